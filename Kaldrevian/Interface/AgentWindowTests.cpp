// The agent window over the real host model: its frame and sidebar, the home
// page with the status card, the curtain card, the request cards and the
// window-wide reactions. A real viewer asks by code through the code fixture
// (real TLS, WebRTC on loopback); clicks are XTest clicks on Xvfb.
#include "Kaldrevian/Agent/tests/AgentCodeSessionTestSupport.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Interface/AgentViewQt.h"
#include "Kaldrevian/Interface/MacDashboard.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Interface/tests/HostWindowTestSupport.h"
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Log.h"

#include <QAccessible>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QWindow>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace Kaldrevian::Interface {
namespace {

using Platform::seconds;
using namespace Kaldrevian::Interface::Testing;

constexpr const char* windowControlPreferences =
    R"({"audio":false,"clipboard":false,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

QString text(QQuickItem* item) { return item ? item->property("text").toString() : QString("<no item>"); }
std::string textOf(QQuickWindow* w, const char* name) { return text(findItem(w, name)).toStdString(); }
bool shown(QQuickWindow* w, const char* name) {
    auto* item = findItem(w, name);
    return item && item->isVisible();
}

// Scrolls the page so that the item shows.
void scrollIntoView(QQuickWindow* w, QQuickItem* item) {
    auto* detail = findItem(w, "agent.detail");
    auto* flick = detail ? detail->property("contentItem").value<QQuickItem*>() : nullptr;
    auto* content = flick ? flick->property("contentItem").value<QQuickItem*>() : nullptr;
    if (!content || !item) return;
    // A grab runs the layouts' pending polish first.
    grab(w);
    const double top = item->mapToItem(content, QPointF(0, 0)).y();
    const double most = std::max(0.0, flick->property("contentHeight").toDouble() - flick->height());
    flick->setProperty("contentY", std::clamp(top - 20, 0.0, most));
    waitFor([] { return false; }, 0.2);
}

class AgentWindow : public HostWindowHarness {
protected:
    AgentWindow() : HostWindowHarness(windowControlPreferences) {}
    // The licence text, the locale and the link opener the window is made with.
    std::filesystem::path notices;
    std::optional<std::string> locale;
    std::string urlOpener;

    void open() {
        makeHost();
        const auto machineInfo = home.path() / "machine-info";
        std::ofstream(machineInfo) << "PRETTY_HOSTNAME=\"Studio Mac\"\n";
        QuorrelixApp::Options options;
        options.bundlePath = "/usr/local/libexec/zorvik";
        options.createModel = [this] { return model; };
        options.defaults = defaults.get();
        options.trayAllowed = false;
        options.updater = updater;
        options.machineInfo = machineInfo;
        options.notices = notices;
        options.locale = locale;
        options.urlOpener = urlOpener;
        application = QuorrelixApp::make(options);
        window = application->mainWindow();
        ASSERT_TRUE(waitForFrame(window));
        ASSERT_TRUE(waitFor([&] { return findItem(window, "agent.view") != nullptr; }, 10)) << "no agent window";
        window->requestActivate();
        waitFor([&] { return window->isActive(); }, 5);
    }
    // A viewer asks with the host's code; the request waits for the owner.
    void request() {
        Platform::runBlocking(model->startCodeConnection(), seconds(20));
        ASSERT_TRUE(waitFor([&] { return codes->openSocketCount() == 1; }));
        const std::string code = model->assistanceConnection->codeAccess()->code();
        ASSERT_FALSE(code.empty());
        makeViewer();
        viewer->connectWithCode(code);
    }
    bool settle(const std::function<bool()>& done, double s = 20) { return Interface::Testing::waitFor(done, s); }
};

TEST_F(AgentWindow, FrameSidebarAndPages) {
    if (!ready) return;
    open();
    auto* sidebar = findItem(window, "agent.sidebar");
    ASSERT_TRUE(sidebar);
    EXPECT_GE(sidebar->width(), 180);
    EXPECT_LE(sidebar->width(), 280);
    EXPECT_NEAR(sidebar->width(), 212, 1);
    EXPECT_EQ(textOf(window, "agent.sidebar.brandName"), "Zorvik");
    auto* brand = findItem(window, "agent.sidebar.brandIcon");
    ASSERT_TRUE(brand);
    EXPECT_EQ(brand->width(), 36);
    EXPECT_EQ(brand->height(), 36);
    const std::vector<std::pair<const char*, const char*>> rows{{"agent.sidebar.home.title", "홈"},
                                                                {"agent.sidebar.account.title", "계정"},
                                                                {"agent.sidebar.settings.title", "설정"},
                                                                {"agent.sidebar.details.title", "정보·진단"}};
    int lastY = -1;
    for (const auto& [name, title] : rows) {
        EXPECT_EQ(textOf(window, name), title);
        const int y = screenRect(findItem(window, name)).y();
        EXPECT_GT(y, lastY) << name;
        lastY = y;
    }
    std::string why;
    EXPECT_TRUE(rendersText(findItem(window, "agent.sidebar.settings.title"), "설정", &why)) << why;
    // The selected row's title too (it was drawn white on its light background).
    EXPECT_TRUE(rendersText(findItem(window, "agent.sidebar.home.title"), "홈", &why)) << why;
    // Signed out: the code hint; no update known: no entry; no request: no dot.
    EXPECT_TRUE(shown(window, "agent.sidebar.codeHint"));
    EXPECT_EQ(textOf(window, "agent.sidebar.codeHint.text"), "코드로 연결 가능");
    EXPECT_FALSE(shown(window, "agent.sidebarUpdate"));
    EXPECT_FALSE(shown(window, "agent.sidebar.home.dot"));

    // The home page: its title, the two headers, the pretty host name.
    EXPECT_EQ(textOf(window, "agent.pageTitle"), "홈");
    EXPECT_EQ(textOf(window, "agent.home.connectionsHeader.title"), "접속할 컴퓨터");
    EXPECT_EQ(textOf(window, "agent.home.thisMac.title"), "이 Mac");
    EXPECT_EQ(textOf(window, "agent.home.thisMac.subtitle"), "Studio Mac");
    auto* page = findItem(window, "agent.page");
    auto* detail = findItem(window, "agent.detail");
    ASSERT_TRUE(page && detail);
    EXPECT_LE(page->width(), 760);
    EXPECT_EQ(windowRect(page).x() - windowRect(detail).x(), 28);
    EXPECT_EQ(windowRect(page).y() - windowRect(detail).y(), 26);
    // Signed out and not sharing: the setup card's place, not the status block.
    EXPECT_FALSE(shown(window, "agent.dashboard"));

    // First show: the capture check resumed, one automatic probe (skipped: unconfigured).
    EXPECT_GE(application->agentViewCalls().resumeCaptureVerification, 1);
    EXPECT_EQ(application->agentViewCalls().automaticProbes, 1);

    // A click on a row selects its page.
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(findItem(window, "agent.sidebar.settings"));
    ASSERT_TRUE(settle([&] { return textOf(window, "agent.pageTitle") == "설정"; }, 10)) << textOf(window, "agent.pageTitle");
    EXPECT_EQ(application->agentPage(), AgentPage{AgentPage::settings});
    // The settings page holds the permissions panel, fed by the model.
    ASSERT_TRUE(shown(window, "agent.permissions"));
    EXPECT_TRUE(findItem(window, "agent.permissions")->property("screen").toBool());
    EXPECT_EQ(findItem(window, "agent.permissions")->property("captureVerified").toBool(), model->screenCaptureVerified.get());
    waitFor([] { return false; }, 0.3);
    saveScreenshot(window, "03-settings-permissions");
    input.click(findItem(window, "agent.sidebar.details"));
    ASSERT_TRUE(settle([&] { return textOf(window, "agent.pageTitle") == "정보·진단"; }, 10));
    // The account page holds the account section (no service configured here: it cannot sign in yet),
    // and its note that the rest of the page comes later.
    input.click(findItem(window, "agent.sidebar.account"));
    ASSERT_TRUE(settle([&] { return textOf(window, "agent.pageTitle") == "계정"; }, 10));
    EXPECT_TRUE(shown(window, "agent.cloudHost"));
    EXPECT_EQ(textOf(window, "agent.cloudAccount.title"), "Apple 계정");
    EXPECT_TRUE(shown(window, "agent.cloudAccount.notReady"));
    input.click(findItem(window, "agent.sidebar.home"));
    ASSERT_TRUE(settle([&] { return shown(window, "agent.home"); }, 10));
    EXPECT_FALSE(shown(window, "agent.browserLogin"));
}

TEST_F(AgentWindow, UpdateEntryFollowsTheUpdater) {
    if (!ready) return;
    open();
    updater->availability = MacUpdateAvailability{std::string("1.4 (57)"), MacUpdateAvailability::Probe::automatic};
    ASSERT_TRUE(settle([&] { return shown(window, "agent.sidebarUpdate"); }, 10));
    EXPECT_EQ(textOf(window, "agent.sidebarUpdate.first"), "업데이트 준비 중");
    EXPECT_EQ(textOf(window, "agent.sidebarUpdate.second"), "1.4 (57)");
    EXPECT_TRUE(shown(window, "agent.sidebarUpdate.busy"));
    EXPECT_FALSE(findItem(window, "agent.sidebarUpdate")->isEnabled());

    // Deferred while a (trusted, so no sheet) viewer is connected: the settings page only.
    Platform::runBlocking(model->startCodeConnection(), seconds(20));
    model->assistanceConnection->codeAccess()->trustViewer(viewerIdentity.publicKey(), "Viewer Mac");
    request();
    ASSERT_TRUE(settle([&] { return bool(model->session); }, 40)) << model->status.get();
    ASSERT_TRUE(model->hasActiveConnection());
    updater->availability = MacUpdateAvailability{std::string("1.4 (57)"), std::nullopt};
    updater->installation.deferred = true;
    ASSERT_TRUE(settle([&] { return textOf(window, "agent.sidebarUpdate.second") == "접속 종료 후 설치"; }, 10))
        << textOf(window, "agent.sidebarUpdate.second");
    EXPECT_EQ(textOf(window, "agent.sidebarUpdate.first"), "업데이트 설치");
    waitFor([] { return false; }, 0.3);
    saveScreenshot(window, "03-sidebar-update");
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(findItem(window, "agent.sidebarUpdate"));
    ASSERT_TRUE(settle([&] { return application->agentPage() == AgentPage{AgentPage::settings}; }, 10));
}

TEST_F(AgentWindow, SignedInHomeShowsTheStatusCardOnceSharingWasOn) {
    if (!ready) return;
    signIn();
    open();
    ASSERT_TRUE(model->cloud->isSignedIn());
    EXPECT_FALSE(shown(window, "agent.sidebar.codeHint"));
    // Signed in, all granted, sharing off, never shared here: the setup card's place.
    ASSERT_FALSE(model->sharing.get());
    EXPECT_FALSE(shown(window, "agent.dashboard"));
    EXPECT_TRUE(shown(window, "agent.home.setup"));

    // Sharing on writes the flag; off again, the status block stays. Off as
    // remote access is turned off: a sharing stop alone leaves the wish to be
    // reachable, whose retry (1, 2, 5 … s later) turns sharing on again, and
    // the button below would then stop it.
    model->startSharing(false);
    ASSERT_TRUE(settle([&] { return model->sharing.get(); }, 30)) << model->status.get();
    EXPECT_TRUE(settle([&] { return defaults->boolean("KaldrevianHomeSetupCompleted").value_or(false); }, 5));
    Platform::runBlocking(model->stopHosting("원격 접근 꺼짐", false, false), seconds(20));
    ASSERT_TRUE(settle([&] { return shown(window, "agent.dashboard") && !model->busy.get(); }, 20));
    EXPECT_TRUE(defaults->boolean("KaldrevianHomeSetupCompleted").value_or(false));
    EXPECT_EQ(textOf(window, "agent.dashboard.headline"), "Mac 화면을 공유하세요");
    std::string why;
    EXPECT_TRUE(rendersText(findItem(window, "agent.dashboard.headline"), "Mac 화면을 공유하세요", &why)) << why;
    EXPECT_EQ(textOf(window, "agent.dashboard.statusLabel.text"), "공유 꺼짐");
    EXPECT_EQ(textOf(window, "agent.dashboard.device.label"), "연결된 기기 없음");
    EXPECT_EQ(textOf(window, "agent.dashboard.network.value"), "공유를 켜면 연결 가능");
    EXPECT_EQ(textOf(window, "agent.dashboard.network.button"), "새로고침");
    EXPECT_EQ(textOf(window, "agent.dashboard.unattended"), "같은 계정 자동 연결");
    EXPECT_EQ(textOf(window, "agent.dashboard.control"), "원격 제어 허용");
    EXPECT_FALSE(shown(window, "agent.dashboard.permissionWarning"));
    auto* toggle = findItem(window, "agent.sharing.toggle");
    ASSERT_TRUE(toggle && toggle->isVisible());
    EXPECT_EQ(text(toggle).toStdString(), "원격 접속 켜기");
    EXPECT_TRUE(toggle->isEnabled());
    waitFor([] { return false; }, 0.3);
    EXPECT_EQ(pageFaults(findItem(window, "agent.page")), std::vector<std::string>{});
    auto* page = findItem(window, "agent.detail")->property("contentItem").value<QQuickItem*>();
    saveScreenshot(grabScrolled(page), "03-home-sharing-off");
    // The same page with the user default that makes the translucent surfaces opaque.
    {
        GlassSource::shared().setDefaults(defaults.get());
        defaults->set("interface.reduceTransparency", Platform::Json::Value(true));
        GlassSource::shared().refresh();
        ASSERT_TRUE(settle([] { return GlassSource::shared().reduceTransparency(); }, 5));
        waitFor([] { return false; }, 0.3);
        saveScreenshot(grabScrolled(page), "03-home-reduce-transparency");
        defaults->set("interface.reduceTransparency", Platform::Json::Value(false));
        GlassSource::shared().refresh();
        GlassSource::shared().setDefaults(nullptr);
    }

    // The button starts sharing; capture waits for a viewer, so the button goes.
    // It sits below the fold: scrolled to first, or the click lands beside it.
    XInput input;
    ASSERT_TRUE(input.ok());
    scrollIntoView(window, toggle);
    input.click(toggle);
    ASSERT_TRUE(settle([&] { return model->sharing.get(); }, 30)) << model->status.get();
    ASSERT_TRUE(settle([&] { return !toggle->isVisible(); }, 10));
    EXPECT_EQ(textOf(window, "agent.dashboard.headline"), "연결할 준비가 됐어요");
    EXPECT_FALSE(shown(window, "agent.dashboard.statusLabel"));
}

TEST_F(AgentWindow, CurtainCard) {
    if (!ready) return;
    open();
    auto* toggle = findItem(window, "agent.curtain.toggle");
    ASSERT_TRUE(toggle);
    EXPECT_EQ(text(toggle).toStdString(), "Mac 화면 가리기");
    EXPECT_FALSE(shown(window, "agent.curtain.notice"));
    XInput input;
    ASSERT_TRUE(input.ok());
    // The setup card above it is tall: the card is scrolled to first.
    scrollIntoView(window, toggle);
    input.click(toggle);
    // The operation runs: the button waits, the small indicator turns.
    ASSERT_TRUE(settle([&] { return model->curtainPending.get() || model->curtainActive.get(); }, 10));
    if (model->curtainPending.get()) {
        settle([&] { return !toggle->isEnabled() || !model->curtainPending.get(); }, 5);
        if (model->curtainPending.get()) {
            EXPECT_FALSE(toggle->isEnabled());
            EXPECT_TRUE(shown(window, "agent.curtain.busy"));
        }
    }
    ASSERT_TRUE(settle([&] { return !model->curtainPending.get(); }, 20));
    ASSERT_TRUE(model->curtainActive.get()) << model->curtainNotice.get().value_or("");
    ASSERT_TRUE(settle([&] { return text(toggle) == QStringLiteral("Mac 화면 가림 해제") && toggle->isEnabled(); }, 10));
    EXPECT_FALSE(shown(window, "agent.curtain.busy"));
    input.click(toggle);
    ASSERT_TRUE(settle([&] { return !model->curtainPending.get() && !model->curtainActive.get(); }, 20));

    // The model's notice, in orange under the switch.
    model->curtainNotice = std::string("Mac 화면을 가리지 못했어요. 다시 시도해 주세요.");
    ASSERT_TRUE(settle([&] { return shown(window, "agent.curtain.notice"); }, 10));
    auto* notice = findItem(window, "agent.curtain.notice");
    EXPECT_EQ(text(notice).toStdString(), "Mac 화면을 가리지 못했어요. 다시 시도해 주세요.");
    EXPECT_EQ(notice->property("color").value<QColor>(), QColor(0xFF, 0x95, 0x00));
}

TEST_F(AgentWindow, ACodeRequestShowsTheDotTheCardAndTheSheet) {
    if (!ready) return;
    open();
    // Another page is shown: the dot still marks the home row only.
    findItem(window, "agent.sidebar.settings")->setProperty("focus", true);
    QMetaObject::invokeMethod(findItem(window, "agent.sidebar.settings"), "clicked");
    ASSERT_TRUE(settle([&] { return application->agentPage() == AgentPage{AgentPage::settings}; }, 10));
    request();
    ASSERT_TRUE(settle([&] { return shown(window, "agent.sidebar.home.dot"); }, 40)) << viewer->status.get();
    for (const char* other : {"agent.sidebar.account.dot", "agent.sidebar.settings.dot", "agent.sidebar.details.dot"})
        EXPECT_FALSE(shown(window, other)) << other;
    EXPECT_EQ(findItem(window, "agent.sidebar.home.dot")->property("color").value<QColor>(), QColor(0xFF, 0x95, 0x00));
    auto* sheet = window->findChild<QObject*>("assistance.approval");
    ASSERT_TRUE(settle([&] { return sheet && sheet->property("opened").toBool(); }, 20));

    // Home: the orange card with the name, the number and the three buttons.
    QMetaObject::invokeMethod(findItem(window, "agent.sidebar.home"), "clicked");
    ASSERT_TRUE(settle([&] { return shown(window, "agent.approvalCard"); }, 10));
    EXPECT_EQ(textOf(window, "agent.approvalCard.title"), "연결 승인 요청");
    EXPECT_EQ(textOf(window, "agent.approvalCard.codeRequest.name"), "Viewer Mac · 코드 연결 요청");
    const std::string code = model->assistanceConnection->confirmationCode.get();
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(textOf(window, "agent.approvalCard.confirmation"), "기기 확인 번호: " + code);
    EXPECT_EQ(textOf(window, "agent.approvalCard.reject"), "거절");
    EXPECT_EQ(textOf(window, "agent.approvalCard.approveOnce"), "이번만 허용");
    EXPECT_EQ(textOf(window, "agent.approvalCard.register"), "내 컴퓨터로 등록");
    EXPECT_FALSE(shown(window, "agent.approvalCard.hello"));
    scrollIntoView(window, findItem(window, "agent.approvalCard"));
    waitFor([] { return false; }, 0.3);
    saveScreenshot(window, "03-home-request");

    // The sheet is modal over the window, so the card's button is pressed as its own signal.
    QMetaObject::invokeMethod(findItem(window, "agent.approvalCard.approveOnce"), "clicked");
    ASSERT_TRUE(settle([&] { return bool(model->session); }, 40)) << model->status.get();
    EXPECT_TRUE(settle([&] { return !shown(window, "agent.approvalCard") && !shown(window, "agent.sidebar.home.dot"); }, 20));
    EXPECT_FALSE(model->assistanceConnection->codeAccess()->trusts(viewerIdentity.publicKey()));
}

TEST_F(AgentWindow, ATrustedViewersRequestShowsNoCard) {
    if (!ready) return;
    open();
    Platform::runBlocking(model->startCodeConnection(), seconds(20));
    model->assistanceConnection->codeAccess()->trustViewer(viewerIdentity.publicKey(), "Viewer Mac");
    bool everShown = false;
    auto watch = model->changes.observe([&] {
        everShown = everShown || model->assistanceConnection->pendingViewerIsUntrusted() || model->pendingName.get();
    });
    request();
    ASSERT_TRUE(settle([&] {
        everShown = everShown || shown(window, "agent.approvalCard") || shown(window, "agent.sidebar.home.dot");
        return bool(model->session);
    }, 40)) << model->status.get();
    EXPECT_FALSE(everShown);
    EXPECT_FALSE(shown(window, "agent.approvalCard"));
}

TEST_F(AgentWindow, AConnectedViewerIsTheDeviceRowAndTheCodeCard) {
    if (!ready) return;
    open();
    // Before the peer connects: no device.
    auto state = [&] { return MacDashboard::make(*model, *model->cloud, *model->accountConnection); };
    EXPECT_FALSE(state().connectedDevice);
    EXPECT_EQ(model->hasConnectedViewer(), model->connectionStatusText() == "접속 중");
    connectByCode();
    ASSERT_TRUE(settle([&] { return model->hasConnectedViewer(); }, 30)) << model->connectionStatusText();
    EXPECT_EQ(model->connectionStatusText(), "접속 중");
    EXPECT_EQ(state().connectedDevice, std::optional<std::string>("Viewer Mac"));
    // Signed out and sharing with everything granted: the status block.
    ASSERT_TRUE(settle([&] { return shown(window, "agent.dashboard"); }, 10));
    ASSERT_TRUE(settle([&] { return textOf(window, "agent.dashboard.device.value") == "Viewer Mac"; }, 10))
        << textOf(window, "agent.dashboard.device.value");
    EXPECT_EQ(textOf(window, "agent.dashboard.device.label"), "접속한 기기");
    EXPECT_EQ(textOf(window, "agent.dashboard.headline"), "Mac을 사용 중입니다");
    EXPECT_EQ(textOf(window, "agent.dashboard.network.value"), "계정 연결 필요");
    EXPECT_EQ(textOf(window, "agent.dashboard.network.button"), "로그인");
    const std::string detail = textOf(window, "agent.dashboard.device.detail");
    EXPECT_TRUE(detail.starts_with("직접 연결 · ") || detail.starts_with("경로 확인 중 · ")) << detail;
    ASSERT_TRUE(shown(window, "agent.codeConnection"));
    EXPECT_EQ(textOf(window, "agent.codeConnection.text"), "코드 연결 중 · Viewer Mac");
    waitFor([] { return false; }, 0.3);
    saveScreenshot(window, "03-home-session");

    // "화면 전송 중단" stops hosting video with its status.
    XInput input;
    ASSERT_TRUE(input.ok());
    auto* toggle = findItem(window, "agent.sharing.toggle");
    ASSERT_TRUE(toggle && toggle->isVisible() && toggle->isEnabled());
    EXPECT_EQ(text(toggle).toStdString(), "화면 전송 중단");
    scrollIntoView(window, toggle);
    input.click(toggle);
    EXPECT_TRUE(settle([&] { return model->status.get() == "화면 전송 중단 · 승인된 기기 접속 대기"; }, 30))
        << model->status.get();
    EXPECT_TRUE(settle([&] { return !model->hasConnectedViewer() && !state().connectedDevice; }, 30));
}

TEST_F(AgentWindow, TheCodeCardEndsTheCodeConnection) {
    if (!ready) return;
    open();
    connectByCode();
    ASSERT_TRUE(settle([&] { return shown(window, "agent.codeConnection"); }, 20));
    EXPECT_EQ(textOf(window, "agent.codeConnection.text"), "코드 연결 중 · Viewer Mac");
    auto* stop = findItem(window, "agent.codeConnection.stop");
    EXPECT_EQ(text(stop).toStdString(), "연결 종료");
    scrollIntoView(window, stop);
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(stop);
    EXPECT_TRUE(settle([&] { return !model->assistanceActive.get() && !model->session; }, 30)) << model->status.get();
    EXPECT_TRUE(settle([&] { return !shown(window, "agent.codeConnection"); }, 10));
}

TEST_F(AgentWindow, PresentedOpensTheRemoteDesktopAndFocusResumes) {
    if (!ready) return;
    open();
    EXPECT_EQ(application->agentViewCalls().remoteDesktopOpens, 0);
    model->assistanceViewer->presented = true;
    ASSERT_TRUE(settle([&] { return application->windows().isOpen("mac-remote-desktop"); }, 10));
    EXPECT_EQ(application->agentViewCalls().remoteDesktopOpens, 1);
    ASSERT_TRUE(model->assistanceViewer->reopenPrimaryMonitor);
    application->windows().dismissWindow("mac-remote-desktop");
    ASSERT_FALSE(application->windows().isOpen("mac-remote-desktop"));
    model->assistanceViewer->reopenPrimaryMonitor();
    EXPECT_TRUE(application->windows().isOpen("mac-remote-desktop"));
    EXPECT_EQ(application->agentViewCalls().remoteDesktopOpens, 2);

    // The main window active again: the capture check resumes and, presented, the account's Macs refresh.
    const auto before = application->agentViewCalls();
    QWindow other;
    other.resize(200, 100);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(settle([&] { return other.isActive() && !window->isActive(); }, 10));
    window->requestActivate();
    ASSERT_TRUE(settle([&] { return window->isActive(); }, 10));
    ASSERT_TRUE(settle([&] { return application->agentViewCalls().accountMacRefreshes > before.accountMacRefreshes; }, 10));
    const auto after = application->agentViewCalls();
    EXPECT_GT(after.resumeCaptureVerification, before.resumeCaptureVerification);
    EXPECT_EQ(after.automaticProbes, before.automaticProbes + 1);
    EXPECT_EQ(after.accountMacRefreshes, before.accountMacRefreshes + 1);

    // Not presented: no refresh on activation.
    application->windows().dismissWindow("mac-remote-desktop");
    model->assistanceViewer->presented = false;
    other.requestActivate();
    ASSERT_TRUE(settle([&] { return other.isActive(); }, 10));
    window->requestActivate();
    ASSERT_TRUE(settle([&] { return window->isActive(); }, 10));
    settle([] { return false; }, 0.3);
    EXPECT_EQ(application->agentViewCalls().accountMacRefreshes, after.accountMacRefreshes);
}

// Nothing makes a hello wait yet; the block is shown from the model's fields and its buttons are harmless.
TEST_F(AgentWindow, TheHelloBlockShowsTheNameAndTheKey) {
    if (!ready) return;
    open();
    Platform::LogCapture logs;
    auto hello = DeviceIdentity::load(true);
    SignalHello waiting;
    waiting.publicKey = hello.publicKey();
    waiting.name = "Phone\u202E";
    model->pendingHello = waiting;
    model->pendingName = std::string("Phone\u202E");
    ASSERT_TRUE(settle([&] { return shown(window, "agent.approvalCard.hello"); }, 10));
    EXPECT_TRUE(shown(window, "agent.sidebar.home.dot"));
    EXPECT_FALSE(shown(window, "agent.approvalCard.codeRequest"));
    // No sheet for a hello.
    auto* sheet = window->findChild<QObject*>("assistance.approval");
    EXPECT_TRUE(!sheet || !sheet->property("visible").toBool());
    // The name without its bidirectional override, then the key's first 16 hex digits.
    EXPECT_EQ(textOf(window, "agent.approvalCard.hello.text"), "Phone에서 접속하려고 합니다.");
    EXPECT_EQ(textOf(window, "agent.approvalCard.hello.key"),
              "기기 확인 번호: " + Platform::hexString(Platform::Crypto::sha256(hello.publicKey())).substr(0, 16));
    EXPECT_EQ(textOf(window, "agent.approvalCard.hello.reject"), "거절");
    EXPECT_EQ(textOf(window, "agent.approvalCard.hello.approve"), "승인");
    scrollIntoView(window, findItem(window, "agent.approvalCard.hello.approve"));
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(findItem(window, "agent.approvalCard.hello.approve"));
    ASSERT_TRUE(settle([&] { return logs.contains("approve_pending_hello state=unsupported here"); }, 10));
    EXPECT_TRUE(model->pendingName.get());
    EXPECT_FALSE(model->session);
    input.click(findItem(window, "agent.approvalCard.hello.reject"));
    EXPECT_TRUE(settle([&] { return model->status.get() == "연결을 거절했습니다"; }, 10)) << model->status.get();
}

TEST(MacConnectionStatus, OneLineWithTheNameAsToolTipAndAccessibleName) {
    ZORVIK_REQUIRE_QT(app);
    QQuickWindow window;
    window.resize(260, 40);
    window.setColor(Qt::white);
    QQmlComponent component(&interfaceEngine(), QUrl("qrc:/Zorvik/Interface/qml/MacConnectionStatus.qml"));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    const QString summary = QStringLiteral("연결됨 · 직접 연결 · 60 fps · 지연 12 ms · HEVC 4:2:0 · 24 Mbps · 1920×1080");
    std::unique_ptr<QQuickItem> pill(qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{"name", QStringLiteral("Studio")}, {"summary", summary}})));
    ASSERT_TRUE(pill);
    pill->setParentItem(window.contentItem());
    pill->setWidth(260);
    window.show();
    ASSERT_TRUE(waitForFrame(&window));
    EXPECT_EQ(pill->objectName().toStdString(), "mac.remote.connectionStatus");
    auto* line = findItem(pill.get(), "mac.remote.connectionStatus.summary");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->property("lineCount").toInt(), 1);
    EXPECT_TRUE(line->property("truncated").toBool());
    QAccessible::setActive(true);
    auto* accessible = QAccessible::queryAccessibleInterface(pill.get());
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Studio · ") + summary);
}

// ---- the pages: home setup card, settings, account and details ----

QQuickItem* item(QQuickWindow* w, const char* name) { return findItem(w, name); }
bool flag(QQuickWindow* w, const char* name, const char* property) {
    auto* i = findItem(w, name);
    return i && i->property(property).toBool();
}

// The host preferences as the model stored them in the keychain.
Platform::Json::Value storedPreferences(KeychainSessionStore& keychain) {
    const auto raw = keychain.read("host-preferences");
    return raw ? Platform::Json::parse(Platform::ByteView(*raw)) : Platform::Json::Value();
}

// "화면·화질 설정" on the settings page opens the remote-display sheet with
// no session; a choice made there is the application viewer's, kept for the
// next session, and "완료" closes the sheet.
TEST_F(AgentWindow, TheRemoteDisplaySettingsOpenWithoutASession) {
    if (!ready) return;
    open();
    ASSERT_TRUE(model->assistanceViewer);
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(item(window, "agent.sidebar.settings"));
    ASSERT_TRUE(settle([&] { return shown(window, "agent.settingsPage"); }, 10));
    auto* button = item(window, "agent.settings.remoteDisplayButton");
    ASSERT_TRUE(button);
    EXPECT_EQ(text(button).toStdString(), "화면·화질 설정");
    scrollIntoView(window, button);
    input.click(button);
    ASSERT_TRUE(settle([&] { return shown(window, "display.title") && shown(window, "display.done"); }, 10)) << "no sheet";
    EXPECT_TRUE(shown(window, "display.workScreen"));
    saveScreenshot(window, "07-settings-remote-display");

    auto* paste = item(window, "display.filePaste");
    ASSERT_TRUE(paste);
    // The switch shows the viewer's stored setting (kept across tests of one process).
    const bool before = model->assistanceViewer->filePasteSetting();
    EXPECT_EQ(paste->property("checked").toBool(), before);
    // The switch sits below the fold of the sheet's form.
    auto* form = item(window, "display.form");
    ASSERT_TRUE(form);
    auto* flick = form->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(flick);
    auto* content = flick->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(content);
    const double y = paste->mapToItem(content, QPointF(0, 0)).y();
    const double most = std::max(0.0, flick->property("contentHeight").toDouble() - flick->height());
    flick->setProperty("contentY", std::clamp(y - 40, 0.0, most));
    grab(window);
    input.click(paste);
    // The viewer reads the stored setting back.
    ASSERT_TRUE(settle([&] { return model->assistanceViewer->filePasteSetting() != before; }, 5))
        << "the choice did not reach the viewer";

    input.click(item(window, "display.done"));
    ASSERT_TRUE(settle([&] { return !shown(window, "display.done"); }, 5)) << "완료 left the sheet open";
    EXPECT_FALSE(model->assistanceViewer->presented.get()) << "no session was started";
}

TEST_F(AgentWindow, TheAdvancedCardShowsWithRebootRecoveryOn) {
    if (!ready) return;
    plistValues.set("ZorvikRebootRecoveryEnabled", Platform::Json::Value(true));
    open();
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(item(window, "agent.sidebar.settings"));
    ASSERT_TRUE(settle([&] { return shown(window, "agent.settingsPage"); }, 10));
    EXPECT_TRUE(settle([&] { return shown(window, "agent.settings.advanced"); }, 10));
}

TEST_F(AgentWindow, SettingsPageCardsAndPreferences) {
    if (!ready) return;
    signIn(); // sharing starts for a signed-in account
    plistValues.set("CFBundleShortVersionString", Platform::Json::Value("1.4.2"));
    plistValues.set("CFBundleVersion", Platform::Json::Value("87"));
    open();
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(item(window, "agent.sidebar.settings"));
    ASSERT_TRUE(settle([&] { return shown(window, "agent.settingsPage"); }, 10));
    EXPECT_EQ(textOf(window, "agent.settings.header.title"), "설정");
    EXPECT_EQ(textOf(window, "agent.settings.header.subtitle"), "이 Mac에 연결할 때의 접근 권한과 대기 상태를 관리해요.");
    const QFont titleFont = item(window, "agent.settings.header.title")->property("font").value<QFont>();
    EXPECT_EQ(titleFont.pixelSize(), 26);
    EXPECT_TRUE(titleFont.bold());
    // The cards, in order, each padded by 8. With reboot recovery switched off in the property list the
    // advanced card would be empty: it is not shown. The language card has no button to open a settings place.
    grab(window);
    ASSERT_TRUE(item(window, "agent.settings.advanced"));
    EXPECT_FALSE(item(window, "agent.settings.advanced")->isVisible());
    EXPECT_FALSE(item(window, "agent.settings.languageButton"));
    // The desktop's language does not change the application's: the card says so, no settings place to go to.
    EXPECT_EQ(textOf(window, "agent.settings.language.caption"),
              "이 버전은 한국어로만 표시돼요. 데스크톱의 언어 설정은 이 앱의 언어를 바꾸지 않아요.");
    const std::vector<const char*> cards{"agent.settings.language",  "mac-permissions",         "agent.settings.access",
                                         "agent.settings.files",     "agent.settings.protection", "agent.settings.autoStart",
                                         "agent.settings.update",    "agent.settings.remoteDisplay"};
    double lastY = -1;
    for (const char* name : cards) {
        auto* card = item(window, name);
        ASSERT_TRUE(card && card->isVisible()) << name;
        EXPECT_EQ(card->property("padding").toDouble(), 8) << name;
        const double y = card->mapToScene(QPointF(0, 0)).y();
        EXPECT_GT(y, lastY) << name;
        lastY = y;
    }
    EXPECT_TRUE(item(window, "mac-permissions")->isAncestorOf(item(window, "agent.permissions")));
    EXPECT_FALSE(item(window, "agent.permissions")->property("compact").toBool());
    EXPECT_EQ(textOf(window, "agent.settings.version"), "1.4.2 (87)");
    waitFor([] { return false; }, 0.3);
    // The whole page, below the fold too: no empty card, no text cut off.
    EXPECT_EQ(pageFaults(item(window, "agent.settingsPage")), std::vector<std::string>{});
    saveScreenshot(grabScrolled(item(window, "agent.detail")->property("contentItem").value<QQuickItem*>()),
                   "07-settings-page");

    // The idle-capture picker: exactly five values; "10분 후" stores 10 in the host preferences.
    auto* picker = item(window, "agent.idleCaptureDelay");
    ASSERT_TRUE(picker);
    const std::vector<std::string> titles{"즉시", "1분 후", "5분 후", "10분 후", "30분 후"};
    ASSERT_EQ(picker->property("count").toInt(), 5);
    for (int i = 0; i < 5; ++i) {
        QString title;
        QMetaObject::invokeMethod(picker, "textAt", Q_RETURN_ARG(QString, title), Q_ARG(int, i));
        EXPECT_EQ(title.toStdString(), titles[size_t(i)]);
    }
    EXPECT_EQ(picker->property("currentIndex").toInt(), 2) << "5 minutes by default";
    // The picker's choice as its popup reports it.
    QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, 3));
    ASSERT_TRUE(settle([&] { return model->idleCaptureMinutes() == 10; }, 5));
    const auto stored = storedPreferences(*keychain);
    const auto* minutes = stored.isObject() ? stored.find("idleCaptureMinutes") : nullptr;
    ASSERT_TRUE(minutes && minutes->isNumber()) << "no idleCaptureMinutes stored";
    EXPECT_EQ(minutes->asDouble(), 10);
    EXPECT_TRUE(settle([&] { return picker->property("currentIndex").toInt() == 3; }, 5));

    // The control switch writes the model at once.
    auto* control = item(window, "agent.settings.allowControl");
    ASSERT_TRUE(control && control->property("checked").toBool());
    scrollIntoView(window, control);
    input.click(control);
    EXPECT_TRUE(settle([&] { return !model->allowControl(); }, 2));
    EXPECT_FALSE(control->property("checked").toBool());
    input.click(control);
    EXPECT_TRUE(settle([&] { return model->allowControl(); }, 2));

    // The received-files section: the folder verbatim and selectable, no progress line while empty.
    auto* folder = item(window, "agent.receivedFiles.folder");
    ASSERT_TRUE(folder);
    EXPECT_EQ(text(folder).toStdString(), model->fileFolder.get());
    EXPECT_TRUE(folder->property("selectByMouse").toBool());
    EXPECT_EQ(item(window, "agent.receivedFiles.allowRead")->property("checked").toBool(), model->allowFileRead.get());
    EXPECT_EQ(item(window, "agent.receivedFiles.allowWrite")->property("checked").toBool(), model->allowFileWrite.get());
    EXPECT_FALSE(shown(window, "agent.receivedFiles.progress"));
    model->fileProgress = std::string("report.pdf · 40%");
    ASSERT_TRUE(settle([&] { return shown(window, "agent.receivedFiles.progress"); }, 5));
    EXPECT_EQ(textOf(window, "agent.receivedFiles.progress"), "report.pdf · 40%");
    model->fileProgress = std::string();
    EXPECT_TRUE(settle([&] { return !shown(window, "agent.receivedFiles.progress"); }, 5));

    // The lift button shows while the curtain is up.
    EXPECT_FALSE(shown(window, "agent.settings.liftCurtain"));
    model->curtainActive = true;
    EXPECT_TRUE(settle([&] { return shown(window, "agent.settings.liftCurtain"); }, 5));
    EXPECT_EQ(textOf(window, "agent.settings.liftCurtain"), "Mac 화면 가림 해제");
    model->curtainActive = false;
    EXPECT_TRUE(settle([&] { return !shown(window, "agent.settings.liftCurtain"); }, 5));

    // An unconfigured updater: the check button, disabled, and the text below it.
    EXPECT_TRUE(shown(window, "agent.checkUpdates"));
    EXPECT_FALSE(item(window, "agent.checkUpdates")->isEnabled());
    EXPECT_FALSE(shown(window, "agent.settings.installUpdate"));
    EXPECT_TRUE(shown(window, "agent.settings.updateUnsupported"));
    EXPECT_EQ(textOf(window, "agent.settings.updateUnsupported"),
              "이 앱은 자동 업데이트를 지원하지 않아요. 다운로드 페이지에서 새 버전을 확인하세요.");
    // A deferred update without a connection: the install button alone, enabled.
    updater->installation.deferred = true;
    ASSERT_TRUE(settle([&] { return shown(window, "agent.settings.installUpdate"); }, 5));
    EXPECT_FALSE(shown(window, "agent.checkUpdates"));
    EXPECT_TRUE(item(window, "agent.settings.installUpdate")->isEnabled());
    updater->installation.deferred = false;
    ASSERT_TRUE(settle([&] { return shown(window, "agent.checkUpdates"); }, 5));

    // "원격 접속 끄기": disabled while sharing is off and while busy; it stops hosting.
    auto* off = item(window, "agent.settings.turnOff");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->isEnabled());
    model->startSharing(false);
    ASSERT_TRUE(settle([&] { return model->sharing.get() && !model->busy.get(); }, 30)) << model->status.get();
    ASSERT_TRUE(settle([&] { return off->isEnabled(); }, 5));
    model->busy = true;
    EXPECT_TRUE(settle([&] { return !off->isEnabled(); }, 5));
    model->busy = false;
    ASSERT_TRUE(settle([&] { return off->isEnabled(); }, 5));
    scrollIntoView(window, off);
    input.click(off);
    EXPECT_TRUE(settle([&] { return !model->sharing.get() && !model->busy.get(); }, 30)) << model->status.get();
    EXPECT_EQ(model->status.get(), "원격 접근 꺼짐");
}

// Tab goes through every control of each page in turn, below the fold too,
// and of the sheet a page opens; Shift+Tab goes back: no control is reachable
// by the mouse alone.
TEST_F(AgentWindow, EveryControlOfAPageTakesTheKeyboardFocus) {
    if (!ready) return;
    signIn();
    open();
    XInput input;
    ASSERT_TRUE(input.ok());
    for (const char* page : {"home", "account", "settings", "details"}) {
        input.click(item(window, (std::string("agent.sidebar.") + page).c_str()));
        ASSERT_TRUE(settle([&] { return findItem(window, "agent.detail") != nullptr; }, 10));
        waitFor([] { return false; }, 0.5);
        grab(window);
        std::vector<std::pair<QQuickItem*, std::string>> controls;
        controlsBelow(item(window, "agent.detail"), controls);
        ASSERT_FALSE(controls.empty()) << page;
        // The sidebar's rows too.
        controlsBelow(item(window, "agent.sidebar"), controls);
        expectTabReachesEach(input, window, controls, page);
    }

    // The remote-display sheet, opened from the settings page: Tab reaches each of its controls, the form's
    // below its fold too.
    input.click(item(window, "agent.sidebar.settings"));
    ASSERT_TRUE(settle([&] { return shown(window, "agent.settingsPage"); }, 10));
    auto* button = item(window, "agent.settings.remoteDisplayButton");
    ASSERT_TRUE(button);
    scrollIntoView(window, button);
    input.click(button);
    ASSERT_TRUE(settle([&] { return shown(window, "display.done"); }, 10)) << "no sheet";
    waitFor([] { return false; }, 0.5);
    QQuickItem* sheet = item(window, "display.done");
    while (sheet->parentItem() && !sheet->parentItem()->inherits("QQuickOverlay")) sheet = sheet->parentItem();
    std::vector<std::pair<QQuickItem*, std::string>> controls;
    controlsBelow(sheet, controls);
    ASSERT_GE(controls.size(), 3u) << "the sheet's controls";
    expectTabReachesEach(input, window, controls, "the remote-display sheet");
}

TEST_F(AgentWindow, HomeSetupCardPermissionsThenRelaunch) {
    if (!ready) return;
    postingGranted = false; // accessibility missing
    signIn();
    open();
    ASSERT_TRUE(model->cloud->isSignedIn());
    ASSERT_TRUE(settle([&] { return shown(window, "agent.home.setup"); }, 10));
    EXPECT_EQ(textOf(window, "agent.home.setup.title"), "내 Mac 연결 준비");
    EXPECT_EQ(textOf(window, "agent.home.setup.caption"),
              "처음 한 번, 권한·파일·자동 실행 준비를 모두 확인한 뒤 Apple 로그인으로 이어가세요.");
    const std::vector<std::string> titles{"권한 설정", "앱 다시 열기", "Apple 로그인", "연결 시작"};
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(textOf(window, ("agent.home.setup.step" + std::to_string(n) + ".title").c_str()), titles[size_t(n - 1)]);
    // The permissions stage: step 1 current, the compact panel, then the files-and-launch preparation.
    EXPECT_TRUE(shown(window, "agent.home.setup.permissions"));
    EXPECT_FALSE(shown(window, "agent.home.setup.start"));
    EXPECT_TRUE(flag(window, "agent.home.setup.step1", "current"));
    EXPECT_FALSE(flag(window, "agent.home.setup.step1", "done"));
    EXPECT_TRUE(flag(window, "agent.home.setup.step3", "done"));
    ASSERT_TRUE(shown(window, "agent.permissions"));
    EXPECT_TRUE(item(window, "agent.permissions")->property("compact").toBool());
    EXPECT_TRUE(shown(window, "agent.home.setup.fileAccess"));
    EXPECT_TRUE(shown(window, "agent.loginItemView"));
    EXPECT_TRUE(shown(window, "agent.receivedFiles"));
    scrollIntoView(window, item(window, "agent.home.setupCard"));
    saveScreenshot(window, "07-home-setup-permissions");

    // A permission check: the card is busy though the model is not, and the file section's relaunch waits.
    model->checkingScreenPermission = true;
    EXPECT_TRUE(settle([&] { return flag(window, "agent.home.setup", "busy"); }, 5));
    EXPECT_FALSE(model->busy.get());
    auto* files = item(window, "agent.macFileAccess");
    ASSERT_TRUE(files);
    auto* setupObject = files->property("setup").value<QObject*>();
    ASSERT_TRUE(setupObject);
    EXPECT_TRUE(settle([&] { return setupObject->property("restartBlocked").toBool(); }, 5));
    model->checkingScreenPermission = false;
    EXPECT_TRUE(settle([&] { return !flag(window, "agent.home.setup", "busy"); }, 5));

    // Accessibility granted in this launch: the relaunch is offered, step 2 current.
    model->requestAccessibilityPermission();
    postingGranted = true;
    model->refreshPermissions();
    ASSERT_TRUE(settle([&] { return shown(window, "agent.home.setup.relaunch"); }, 10))
        << "restart " << model->permissionRestartRequired.get() << " ready " << model->permissionSetupReadyToRestart.get();
    EXPECT_TRUE(flag(window, "agent.home.setup.step2", "current"));
    EXPECT_TRUE(flag(window, "agent.home.setup.step1", "done"));
    ASSERT_TRUE(shown(window, "agent.setup.restart"));
    EXPECT_EQ(textOf(window, "agent.setup.restart"), "앱 다시 열기");
    EXPECT_TRUE(item(window, "agent.setup.restart")->isEnabled());
    EXPECT_FALSE(shown(window, "agent.setup.restartBlocked"));
    // The capture is proven: the permissions panel waits in its collapsed group.
    EXPECT_TRUE(shown(window, "agent.setup.permissionsGroup"));
    EXPECT_FALSE(shown(window, "agent.permissions"));
}

TEST_F(AgentWindow, HomeSetupCardStartsHostingWithUnattendedAccessOff) {
    if (!ready) return;
    signIn();
    open();
    ASSERT_TRUE(settle([&] { return shown(window, "agent.home.setup.start"); }, 10))
        << findItem(window, "agent.home.setup")->property("stage").toString().toStdString();
    // Unattended access is off in the model: step 4 is not done and the start button shows.
    ASSERT_FALSE(model->unattended());
    EXPECT_FALSE(flag(window, "agent.home.setup.step4", "done"));
    EXPECT_TRUE(flag(window, "agent.home.setup.step4", "current"));
    EXPECT_TRUE(flag(window, "agent.home.setup.step3", "done"));
    ASSERT_TRUE(shown(window, "agent.setup.start"));
    EXPECT_EQ(textOf(window, "agent.setup.start"), "원격 연결 시작");
    EXPECT_TRUE(item(window, "agent.setup.start")->isEnabled());
    EXPECT_TRUE(shown(window, "agent.home.setup.fileAccess"));
    scrollIntoView(window, item(window, "agent.home.setupCard"));
    saveScreenshot(window, "07-home-setup-start");
    // While busy: "연결 준비 중…", disabled.
    model->busy = true;
    ASSERT_TRUE(settle([&] { return textOf(window, "agent.setup.start") == "연결 준비 중…"; }, 5));
    EXPECT_FALSE(item(window, "agent.setup.start")->isEnabled());
    model->busy = false;
    ASSERT_TRUE(settle([&] { return item(window, "agent.setup.start")->isEnabled(); }, 5));

    // Start: control and unattended access on, sharing on, and the card gives way to the status block.
    XInput input;
    ASSERT_TRUE(input.ok());
    scrollIntoView(window, item(window, "agent.setup.start"));
    input.click(item(window, "agent.setup.start"));
    ASSERT_TRUE(settle([&] { return model->sharing.get(); }, 30)) << model->status.get();
    EXPECT_TRUE(model->unattended());
    EXPECT_TRUE(model->allowControl());
    EXPECT_TRUE(settle([&] { return shown(window, "agent.dashboard") && !shown(window, "agent.home.setup"); }, 10));
}

TEST_F(AgentWindow, AccountPageSendsTheOwnerHomeWhileNotReady) {
    if (!ready) return;
    postingGranted = false;
    open();
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(item(window, "agent.sidebar.account"));
    ASSERT_TRUE(settle([&] { return shown(window, "agent.accountPage"); }, 10));
    EXPECT_EQ(textOf(window, "agent.account.header.title"), "계정");
    EXPECT_FALSE(shown(window, "agent.account.header.subtitle"));
    ASSERT_TRUE(shown(window, "agent.account.prompt"));
    EXPECT_EQ(textOf(window, "agent.account.prompt.text"), "로그인 전에 Mac 연결 준비를 마쳐 주세요.");
    EXPECT_FALSE(shown(window, "agent.cloudHost"));
    EXPECT_FALSE(shown(window, "agent.account.connection")) << "signed out";
    input.click(item(window, "agent.account.prepareAtHome"));
    ASSERT_TRUE(settle([&] { return application->agentPage() == AgentPage{AgentPage::home}; }, 10));
    EXPECT_TRUE(settle([&] { return shown(window, "agent.home"); }, 5));
}

TEST_F(AgentWindow, AccountPageSignedInAndAFailedRefresh) {
    if (!ready) return;
    signIn();
    open();
    ASSERT_TRUE(model->cloud->isSignedIn());
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(item(window, "agent.sidebar.account"));
    ASSERT_TRUE(settle([&] { return shown(window, "agent.accountPage"); }, 10));
    EXPECT_FALSE(shown(window, "agent.account.prompt"));
    EXPECT_TRUE(shown(window, "agent.cloudHost"));
    ASSERT_TRUE(shown(window, "agent.account.connection"));
    EXPECT_EQ(textOf(window, "agent.account.connection.text"),
              "이 Mac의 원격 접속을 켜면 같은 Apple 계정에서 바로 연결할 수 있어요.");
    waitFor([] { return false; }, 0.3);
    saveScreenshot(window, "07-account-page");

    // The service fails the account refresh: the account's notice says so.
    ::Testing::AccountFixture::Scripted failing;
    failing.status = 500;
    failing.body = R"({"error":"internal_error"})";
    origin.account().script("POST", "/v1/snapshot", failing);
    model->cloud->notice = std::nullopt;
    input.click(item(window, "agent.account.refresh"));
    const std::string prefix = "연결 상태를 확인하지 못했습니다: ";
    EXPECT_TRUE(settle([&] { return model->cloud->notice.get().value_or("").starts_with(prefix); }, 30))
        << model->cloud->notice.get().value_or("<none>");
}

TEST_F(AgentWindow, DetailsPageStatusCodeAndPrivacy) {
    if (!ready) return;
    signIn();
    plistValues.set("QuorrelixPrivacyURL", Platform::Json::Value("https://example.test/legal/privacy-ko.html"));
    locale = "ja_JP.UTF-8";
    notices = home.path() / "ThirdPartyNotices.txt";
    std::ofstream(notices) << "Qt 6 — LGPL-3.0-only\nGStreamer — LGPL-2.1-or-later\n";
    // The desktop's opener, standing in for the browser: it writes down the address it was given.
    const auto opened = home.path() / "opened.txt";
    urlOpener = (home.path() / "xdg-open").string();
    std::ofstream(urlOpener) << "#!/bin/sh\nprintf '%s' \"$1\" > " << opened.string() << "\n";
    std::filesystem::permissions(urlOpener, std::filesystem::perms::owner_all);
    open();
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(item(window, "agent.sidebar.details"));
    ASSERT_TRUE(settle([&] { return shown(window, "agent.detailsPage"); }, 10));
    EXPECT_EQ(textOf(window, "agent.details.header.title"), "정보·진단");
    EXPECT_EQ(textOf(window, "agent.details.sharing.value"), "꺼짐");
    EXPECT_EQ(textOf(window, "agent.details.screen.value"), model->homeStatusText());
    EXPECT_EQ(textOf(window, "agent.details.resolution.value"), model->captureResolutionText());
    EXPECT_EQ(textOf(window, "agent.details.recent.value"), model->status.get());
    EXPECT_EQ(textOf(window, "agent.details.route.value"), model->accountConnection->status.get());
    // No stream statistics: no video performance group.
    EXPECT_FALSE(shown(window, "agent.details.metrics"));
    // A non-operator: three cards under the header.
    EXPECT_TRUE(shown(window, "agent.details.status"));
    EXPECT_FALSE(shown(window, "details.operations"));
    EXPECT_TRUE(shown(window, "details.diagnostics"));
    EXPECT_TRUE(shown(window, "agent.details.privacy"));

    // This Mac's code: collapsed at first; the device identifier the service knows.
    ASSERT_TRUE(shown(window, "agent.details.code"));
    EXPECT_FALSE(shown(window, "agent.details.code.text"));
    input.click(item(window, "agent.details.code.disclosure"));
    ASSERT_TRUE(settle([&] { return shown(window, "agent.details.code.text"); }, 5));
    const std::string code = textOf(window, "agent.details.code.text");
    ASSERT_TRUE(model->cloud->credential.get());
    EXPECT_EQ(code, model->cloud->credential.get()->deviceId);
    EXPECT_EQ(code.size(), 64u);
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
    EXPECT_TRUE(origin.account().device(code).has_value());
    waitFor([] { return false; }, 0.3);
    saveScreenshot(window, "07-details-page");

    // Privacy and licences: the two screens at 240 and 120 high.
    auto* group = item(window, "agent.details.privacyGroup.disclosure");
    ASSERT_TRUE(group);
    scrollIntoView(window, group);
    input.click(group);
    ASSERT_TRUE(settle([&] { return shown(window, "agent.privacy") && shown(window, "agent.notices"); }, 5));
    EXPECT_EQ(item(window, "agent.privacy")->height(), 240);
    EXPECT_EQ(item(window, "agent.notices")->height(), 120);
    EXPECT_EQ(textOf(window, "agent.notices.text"), "Qt 6 — LGPL-3.0-only\nGStreamer — LGPL-2.1-or-later\n");
    EXPECT_EQ(textOf(window, "agent.privacy.title"), "연결과 개인정보");
    EXPECT_EQ(item(window, "agent.privacy.hint")->property("title").toString().toStdString(), "기기 사이에서 암호화");
    EXPECT_EQ(textOf(window, "agent.privacy.p9"),
              "연결 후 받은 Mac 화면 한 장을 작은 미리보기로 이 기기의 보호된 캐시에 보관합니다. 설정에서 지울 수 있고 "
              "로그아웃하거나 등록 기기를 해제하면 삭제합니다.");
    auto* p3 = item(window, "agent.privacy.p3");
    std::string why;
    scrollIntoView(window, item(window, "agent.privacy"));
    EXPECT_TRUE(rendersText(p3, QStringLiteral("계정 서버에는 화면 영상이나 파일 본문을 올리지 않습니다. 광고 추적도 하지 않아요."), &why))
        << why;
    waitFor([] { return false; }, 0.3);
    saveScreenshot(window, "07-privacy");
    // Japanese: the English page, said so.
    auto* link = item(window, "agent.privacy.link");
    ASSERT_TRUE(link && link->isVisible());
    EXPECT_EQ(text(link).toStdString(), "개인정보처리방침·문의 (영어)");
    auto* privacy = item(window, "agent.privacy");
    auto* flick = privacy->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(flick);
    flick->setProperty("contentY", std::max(0.0, flick->property("contentHeight").toDouble() - flick->height()));
    waitFor([] { return false; }, 0.3);
    input.click(link);
    ASSERT_TRUE(settle([&] { return std::filesystem::exists(opened) && std::filesystem::file_size(opened) > 0; }, 10));
    std::ifstream in(opened);
    std::string address((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(address, "https://example.test/legal/privacy-en.html");

    // The licence file is read each time it is shown: gone, then not UTF-8, the failure text.
    std::filesystem::remove(notices);
    input.click(group);
    ASSERT_TRUE(settle([&] { return !shown(window, "agent.notices"); }, 5));
    input.click(item(window, "agent.details.privacyGroup.disclosure"));
    ASSERT_TRUE(settle([&] { return shown(window, "agent.notices"); }, 5));
    EXPECT_EQ(textOf(window, "agent.notices.text"), "라이선스 파일을 읽을 수 없습니다.");
}

TEST_F(AgentWindow, ASessionShowsVideoPerformanceAndHoldsTheInstall) {
    if (!ready) return;
    open();
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(item(window, "agent.sidebar.details"));
    ASSERT_TRUE(settle([&] { return shown(window, "agent.detailsPage"); }, 10));
    EXPECT_FALSE(shown(window, "agent.details.metrics"));
    connectByCode();
    ASSERT_TRUE(settle([&] { return model->metrics.get().fps.has_value(); }, 40)) << "no frame rate measured";
    ASSERT_TRUE(settle([&] { return shown(window, "agent.details.metrics"); }, 5));
    EXPECT_EQ(textOf(window, "agent.details.sharing.value"), "켜짐");
    scrollIntoView(window, item(window, "agent.details.metrics.disclosure"));
    input.click(item(window, "agent.details.metrics.disclosure"));
    ASSERT_TRUE(settle([&] { return shown(window, "agent.details.metrics.text"); }, 5));
    EXPECT_FALSE(textOf(window, "agent.details.metrics.text").empty());
    EXPECT_EQ(item(window, "agent.details.metrics.text")->property("font").value<QFont>().family(), "monospace");

    // A deferred update with a connection: the install button shows, disabled; never both buttons.
    updater->installation.deferred = true;
    input.click(item(window, "agent.sidebar.settings"));
    ASSERT_TRUE(settle([&] { return shown(window, "agent.settings.installUpdate"); }, 10));
    EXPECT_FALSE(item(window, "agent.settings.installUpdate")->isEnabled());
    EXPECT_FALSE(shown(window, "agent.checkUpdates"));
    updater->installation.deferred = false;
}

// The route's retry and delay texts are its retrying state; the card reads that fact.
class RouteRetrying : public Kaldrevian::Testing::AgentHome {};

TEST_F(RouteRetrying, TheRoutesRetryTextsAreRetrying) {
    auto model = makeModel();
    drain();
    auto& route = *model->accountConnection;
    const std::vector<std::pair<std::string, bool>> statuses{
        {"연결 서버 재시도 중 · HTTP 503 · unavailable", true},
        {"연결 서버 재시도 중 · 네트워크 응답 지연", true},
        {"네트워크 응답 지연", true},
        {"승인된 iPhone의 연결을 기다립니다.", false},
        {"연결 대기 경로를 다시 연결하고 있어요.", false},
        {"", false},
    };
    for (const auto& [status, retrying] : statuses) {
        route.status = status;
        // The fact agrees with the texts it replaces.
        const bool textRule = status.find("재시도") != std::string::npos || status.find("지연") != std::string::npos;
        EXPECT_EQ(textRule, retrying) << status;
        EXPECT_EQ(route.isRetrying(), retrying) << status;
        auto s = MacDashboard::make(*model, *model->cloud, route);
        s.signedIn = s.unattended = s.sharing = s.accountRouteRunning = true;
        EXPECT_EQ(MacDashboard::networkStatus(s), retrying ? "연결 상태 확인 중" : "같은 계정에서 연결 가능") << status;
    }
}

} // namespace
} // namespace Kaldrevian::Interface
