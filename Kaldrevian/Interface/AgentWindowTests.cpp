// The agent window over the real host model: its frame and sidebar, the home
// page with the status card, the curtain card, the request cards and the
// window-wide reactions. A real viewer asks by code through the code fixture
// (real TLS, WebRTC on loopback); clicks are XTest clicks on Xvfb.
#include "Kaldrevian/Agent/AgentCodeSessionTestSupport.h"
#include "Kaldrevian/Agent/AgentModelTestSupport.h"
#include "Kaldrevian/Interface/MacDashboard.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Interface/InterfaceTestSupport.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Log.h"

#include <QAccessible>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QWindow>

#include <gtest/gtest.h>

#include <fstream>

namespace Kaldrevian::Interface {
namespace {

using Platform::seconds;
using namespace Kaldrevian::Interface::Testing;

constexpr const char* controlPreferences =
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

class AgentWindow : public Kaldrevian::Testing::CodeSessionHarness {
protected:
    std::shared_ptr<MacUpdater> updater = std::make_shared<MacUpdater>();
    std::unique_ptr<QuorrelixApp> application;
    QQuickWindow* window = nullptr;
    bool ready = false;

    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        auto* server = ::Testing::qtXvfb(&why);
        if (!server) {
            ZORVIK_SERVER_UNAVAILABLE("no X server: " << why);
            return;
        }
        if (!::Testing::qtApplication(&why)) {
            ZORVIK_SERVER_UNAVAILABLE("no Qt: " << why);
            return;
        }
        prepare(server->displayName(), controlPreferences);
        ready = true;
    }
    void TearDown() override {
        application.reset();
        CodeSessionHarness::TearDown();
    }
    // The model signed in to the account fixture.
    void signIn() {
        auto key = DeviceIdentity::load(*keychain);
        seed("cloud-credential-" + origin.baseURL(), origin.account().issueCredential(key.publicKey(), "user-1").json);
        plistValues.set("QuorrelixAPIURL", Platform::Json::Value(origin.baseURL()));
    }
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
    EXPECT_TRUE(shown(window, "agent.laterPage"));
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

    // Sharing on writes the flag; off again, the status block stays.
    model->startSharing(false);
    ASSERT_TRUE(settle([&] { return model->sharing.get(); }, 30)) << model->status.get();
    EXPECT_TRUE(settle([&] { return defaults->boolean("KaldrevianHomeSetupCompleted").value_or(false); }, 5));
    Platform::runBlocking(model->stopSharing("stopped"), seconds(20));
    model->setSharing(false);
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
    saveScreenshot(window, "03-home-sharing-off");

    // The button starts sharing; capture waits for a viewer, so the button goes.
    XInput input;
    ASSERT_TRUE(input.ok());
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
