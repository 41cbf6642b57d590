// The tray menu's actions and the approval sheet against the real host model:
// a real viewer asks by code through the code fixture (real TLS, signed
// documents, WebRTC on loopback), and the quit sequence against an account
// fixture that holds its answer.
#include "Kaldrevian/Agent/tests/AgentCodeSessionTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Interface/AgentMenu.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Log.h"
#include "testing/ServiceOrigin.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QQuickWindow>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace Kaldrevian::Interface {
namespace {

using Platform::seconds;

constexpr const char* controlPreferences =
    R"({"audio":false,"clipboard":false,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

std::optional<AgentMenuRow> rowWith(const std::vector<AgentMenuRow>& rows, const std::string& id) {
    for (const auto& r : rows)
        if (r.id == id) return r;
    return std::nullopt;
}

class CodeRequestMenu : public Kaldrevian::Testing::CodeSessionHarness {
protected:
    std::shared_ptr<MacUpdater> updater = std::make_shared<MacUpdater>();
    std::shared_ptr<AgentMenu> menu;
    int terminations = 0;
    std::function<void(bool)> revokeAnswer;

    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        auto* server = ::Testing::qtXvfb(&why);
        if (!server) {
            ZORVIK_SERVER_UNAVAILABLE("no X server: " << why);
            return;
        }
        prepare(server->displayName(), controlPreferences);
        makeHost();
        AgentMenu::Hooks hooks;
        hooks.terminate = [this] { ++terminations; };
        hooks.confirmRevoke = [this](std::function<void(bool)> answer) { revokeAnswer = std::move(answer); };
        menu = AgentMenu::make(model, updater, hooks);
    }
    void TearDown() override {
        menu.reset();
        CodeSessionHarness::TearDown();
    }
    // A viewer asks with the host's code; the request waits for the owner.
    void request() {
        Platform::runBlocking(model->startCodeConnection(), seconds(20));
        ASSERT_TRUE(waitFor([&] { return codes->openSocketCount() == 1; }));
        const std::string code = model->assistanceConnection->codeAccess()->code();
        ASSERT_FALSE(code.empty());
        makeViewer();
        viewer->connectWithCode(code);
        ASSERT_TRUE(waitFor([&] { return bool(menu->state().pendingRequest); }, 40)) << viewer->status.get();
    }
    bool trusted() { return model->assistanceConnection->codeAccess()->trusts(viewerIdentity.publicKey()); }
};

TEST_F(CodeRequestMenu, ApproveOnceShowsTheNumberFirstAndAdmitsWithoutRemembering) {
    if (!model) return;
    request();
    const auto rows = menu->rows();
    const auto name = rowWith(rows, "5a");
    const auto number = rowWith(rows, "5n");
    ASSERT_TRUE(name && number);
    EXPECT_EQ(name->text, "Viewer Mac · 코드 연결 요청");
    const std::string code = model->assistanceConnection->confirmationCode.get();
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(number->text, "기기 확인 번호: " + code);
    menu->perform(AgentMenuAction::approveOnce);
    ASSERT_TRUE(waitFor([&] { return model->session && model->assistanceActive.get(); }, 40)) << model->status.get();
    EXPECT_FALSE(trusted());
    EXPECT_FALSE(menu->state().pendingRequest);
    // While the code connection runs, row 8 is its fixed text and 3 ends it.
    EXPECT_EQ(rowWith(menu->rows(), "8")->kind, MenuRow::Kind::text);
    EXPECT_TRUE(rowWith(menu->rows(), "3"));

    // "화면 전송 중단" ends capture with its status.
    ASSERT_TRUE(waitFor([&] { return model->captureActive.get(); }, 40)) << model->status.get();
    ASSERT_TRUE(rowWith(menu->rows(), "14")->enabled);
    menu->perform(AgentMenuAction::stopSharing);
    ASSERT_TRUE(waitFor([&] { return !model->captureActive.get(); }, 30));
    EXPECT_TRUE(waitFor([&] { return model->status.get() == "화면 전송 중단 · 승인된 기기 접속 대기"; }, 10))
        << model->status.get();
}

TEST_F(CodeRequestMenu, RegisterRemembersTheViewerAndRevokingAsksFirst) {
    if (!model) return;
    request();
    menu->perform(AgentMenuAction::registerDevice);
    ASSERT_TRUE(waitFor([&] { return bool(model->session); }, 40)) << model->status.get();
    ASSERT_TRUE(waitFor([&] { return trusted(); }, 10));

    menu->perform(AgentMenuAction::revokeAll);
    ASSERT_TRUE(revokeAnswer) << "no question was asked";
    auto answer = std::move(revokeAnswer);
    answer(false); // "취소"
    drain();
    EXPECT_TRUE(trusted());
    menu->perform(AgentMenuAction::revokeAll);
    ASSERT_TRUE(revokeAnswer);
    answer = std::move(revokeAnswer);
    answer(true); // "모두 해제"
    EXPECT_TRUE(waitFor([&] { return !trusted(); }, 10));
}

TEST_F(CodeRequestMenu, RejectEndsTheRequest) {
    if (!model) return;
    request();
    menu->perform(AgentMenuAction::rejectRequest);
    EXPECT_TRUE(waitFor([&] { return !model->assistanceConnection->pending.get() && !menu->state().pendingRequest; }, 20));
    EXPECT_FALSE(model->session);
    EXPECT_FALSE(trusted());
}

TEST_F(CodeRequestMenu, CurtainAndUnattendedSwitches) {
    if (!model) return;
    // The curtain toggle is a local request; the row follows the model.
    menu->perform(AgentMenuAction::toggleCurtain);
    EXPECT_TRUE(model->curtainPending.get() || model->curtainActive.get());
    EXPECT_FALSE(rowWith(menu->rows(), "6")->enabled && model->curtainPending.get());
    ASSERT_TRUE(waitFor([&] { return !model->curtainPending.get(); }, 20));
    EXPECT_TRUE(model->curtainActive.get()) << model->curtainNotice.get().value_or("");
    EXPECT_EQ(rowWith(menu->rows(), "6")->text, "Mac 화면 가림 해제");
    menu->perform(AgentMenuAction::toggleCurtain);
    ASSERT_TRUE(waitFor([&] { return !model->curtainPending.get(); }, 20));
    EXPECT_FALSE(model->curtainActive.get());

    // Unattended access on is refused while capture is not proven (and the device is not signed in).
    model->setScreenCaptureVerified(false);
    menu->perform(AgentMenuAction::unattended, true);
    EXPECT_FALSE(model->unattended());
    EXPECT_FALSE(rowWith(menu->rows(), "9")->checked);
    // Off is written directly.
    model->setUnattended(true);
    menu->perform(AgentMenuAction::unattended, false);
    EXPECT_FALSE(model->unattended());

    menu->perform(AgentMenuAction::allowControl, false);
    EXPECT_FALSE(model->allowControl());
    menu->perform(AgentMenuAction::allowControl, true);
    EXPECT_TRUE(model->allowControl());
}

// The approval sheet in the application's main window, and the tray's rows under a real tray.
TEST_F(CodeRequestMenu, TheApprovalSheetAndTheTrayAnswerTheRequest) {
    if (!model) return;
    std::string why;
    if (!::Testing::qtApplication(&why)) {
        ZORVIK_SERVER_UNAVAILABLE("no Qt: " << why);
        return;
    }
    using namespace Kaldrevian::Interface::Testing;
    QuorrelixApp::Options options;
    options.bundlePath = "/usr/local/libexec/zorvik";
    options.createModel = [this] { return model; };
    options.defaults = defaults.get();
    options.trayAllowed = false;
    options.updater = updater;
    auto application = QuorrelixApp::make(options);
    auto* window = application->mainWindow();
    ASSERT_TRUE(waitForFrame(window));
    auto* sheet = window->findChild<QObject*>("assistance.approval");
    // No request: no sheet.
    EXPECT_TRUE(!sheet || !sheet->property("visible").toBool());

    request();
    ASSERT_TRUE(waitFor([&] {
        sheet = window->findChild<QObject*>("assistance.approval");
        return sheet && sheet->property("visible").toBool() && sheet->property("opened").toBool();
    }, 20));
    EXPECT_DOUBLE_EQ(sheet->property("width").toDouble(), 450);
    auto* title = findItem(window, "assistance.approval.title");
    auto* name = findItem(window, "assistance.approval.name");
    auto* codeField = findItem(window, "assistance.approval.code");
    ASSERT_TRUE(title && name && codeField);
    ASSERT_TRUE(waitFor([&] { return title->isVisible() && title->width() > 0; }, 5));
    EXPECT_TRUE(rendersText(title, "이 Mac 연결 요청", &why)) << why;
    EXPECT_EQ(name->property("text").toString().toStdString(), "Viewer Mac");
    EXPECT_EQ(findItem(window, "assistance.approval.nameCaption")->property("text").toString().toStdString(),
              "상대 기기가 보낸 이름이에요. 기기 확인 번호가 상대 화면과 같은지 확인하세요.");
    // The number is shown without opening anything.
    const std::string code = model->assistanceConnection->confirmationCode.get();
    EXPECT_TRUE(codeField->isVisible());
    EXPECT_EQ(codeField->property("text").toString().toStdString(), code);
    EXPECT_TRUE(codeField->property("readOnly").toBool());
    // A reader gets the number as text, named by what it is.
    const auto spoken = accessibleText(codeField);
    EXPECT_EQ(spoken.role, QAccessible::StaticText);
    EXPECT_EQ(spoken.name, "기기 확인 번호 " + code);
    EXPECT_FALSE(spoken.ignored);
    EXPECT_EQ(findItem(window, "assistance.reject")->property("text").toString().toStdString(), "거절");
    EXPECT_EQ(findItem(window, "assistance.approveOnce")->property("text").toString().toStdString(), "이번만 허용");
    EXPECT_EQ(findItem(window, "assistance.register")->property("text").toString().toStdString(), "내 컴퓨터로 등록");
    // The buttons in their order, left to right.
    EXPECT_LT(screenRect(findItem(window, "assistance.reject")).x(), screenRect(findItem(window, "assistance.approveOnce")).x());
    EXPECT_LT(screenRect(findItem(window, "assistance.approveOnce")).x(), screenRect(findItem(window, "assistance.register")).x());
    waitFor([] { return false; }, 0.3);
    saveScreenshot(window, "02-approval-sheet");

    // Escape and a click outside leave it open.
    XInput input;
    ASSERT_TRUE(input.ok());
    window->requestActivate();
    waitFor([&] { return window->isActive(); }, 5);
    input.key(XK_Escape);
    const QRect frame(window->position(), window->size());
    input.click(QPoint(frame.left() + 12, frame.bottom() - 12));
    waitFor([] { return false; }, 0.5);
    EXPECT_TRUE(sheet->property("visible").toBool());

    // The number can be selected and copied.
    input.click(codeField);
    codeField->setProperty("focus", true);
    QMetaObject::invokeMethod(codeField, "selectAll");
    input.key(XK_c, XK_Control_L);
    EXPECT_TRUE(waitFor([&] { return QGuiApplication::clipboard()->text().toStdString() == code; }, 10))
        << QGuiApplication::clipboard()->text().toStdString();

    // "이번만 허용" answers; the sheet closes when the model clears the request.
    input.click(findItem(window, "assistance.approveOnce"));
    ASSERT_TRUE(waitFor([&] { return bool(model->session); }, 40)) << model->status.get();
    EXPECT_TRUE(waitFor([&] { return !sheet->property("visible").toBool(); }, 20));
    EXPECT_FALSE(trusted());
}

// The host's menu in the tray: opened by a click, its "이번만 허용" admits the viewer.
TEST_F(CodeRequestMenu, TheTrayMenuAnswersTheRequest) {
    if (!model) return;
    using namespace Kaldrevian::Interface::Testing;
    TrayHost tray;
    std::string why;
    if (!tray.start(&why)) {
        ZORVIK_SERVER_UNAVAILABLE(why);
        return;
    }
    QuorrelixApp::Options options;
    options.bundlePath = "/usr/local/libexec/zorvik";
    options.createModel = [this] { return model; };
    options.defaults = defaults.get();
    options.updater = updater;
    auto application = QuorrelixApp::make(options);
    ASSERT_TRUE(application->trayUsed());
    const auto icon = embeddedTrayIcon();
    ASSERT_TRUE(icon) << "the icon was not embedded";
    XInput input;
    ASSERT_TRUE(input.ok());
    auto* menu = application->trayMenu();
    auto texts = [&] {
        std::vector<std::string> t;
        for (auto* a : menu->actions()) t.push_back(a->text().toStdString());
        return t;
    };
    input.click(icon->center());
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }, 10));
    auto shown = texts();
    ASSERT_GE(shown.size(), 10u);
    EXPECT_EQ(shown.back(), "Zorvik 종료");
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Mac 조작 허용"), shown.end());
    waitFor([] { return false; }, 0.3);
    saveScreenshot(menu->grab().toImage(), "02-tray-menu-idle");
    menu->hide();

    request();
    ASSERT_TRUE(waitFor([&] {
        const auto t = texts();
        return std::find(t.begin(), t.end(), "이번만 허용") != t.end();
    }, 10));
    waitFor([] { return false; }, 0.5);
    input.click(icon->center());
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }, 10));
    shown = texts();
    const std::string number = "기기 확인 번호: " + model->assistanceConnection->confirmationCode.get();
    auto at = std::find(shown.begin(), shown.end(), "Viewer Mac · 코드 연결 요청");
    ASSERT_NE(at, shown.end());
    ASSERT_NE(at + 1, shown.end());
    EXPECT_EQ(*(at + 1), number);
    waitFor([] { return false; }, 0.3);
    saveScreenshot(menu->grab().toImage(), "02-tray-menu-request");
    QAction* approve = nullptr;
    for (auto* a : menu->actions())
        if (a->text() == QStringLiteral("이번만 허용")) approve = a;
    ASSERT_TRUE(approve);
    input.click(menu->mapToGlobal(menu->actionGeometry(approve).center()));
    ASSERT_TRUE(waitFor([&] { return bool(model->session); }, 40)) << model->status.get();
    EXPECT_FALSE(trusted());
}

// The quit sequence against an account that holds its answer to the route's withdrawal.
class QuitSequence : public Kaldrevian::Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;
    std::shared_ptr<AgentModel> model;
    std::shared_ptr<MacUpdater> updater = std::make_shared<MacUpdater>();

    void SetUp() override {
        AgentHome::SetUp();
        markFirstSetupDone();
        auto key = DeviceIdentity::load(*keychain);
        seed("host-preferences", controlPreferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        seed("cloud-credential-" + origin.baseURL(), origin.account().issueCredential(key.publicKey(), "user-1").json);
        plistValues.set("QuorrelixAPIURL", Platform::Json::Value(origin.baseURL()));
        auto env = environment();
        env.connectionClient = http;
        model = AgentModel::make(std::move(env));
        drain();
        ASSERT_TRUE(model->cloud->isSignedIn());
    }
    void TearDown() override {
        origin.account().releaseHeld();
        model.reset();
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(200));
        AgentHome::TearDown();
    }
};

TEST_F(QuitSequence, WithoutAViewerItStopsHostingAndEndsOnce) {
    Platform::LogCapture log;
    int terminations = 0;
    auto menu = AgentMenu::make(model, updater, {[&] { ++terminations; }, nullptr});
    menu->perform(AgentMenuAction::quit);
    EXPECT_FALSE(rowWith(menu->rows(), "16")->enabled);
    menu->perform(AgentMenuAction::quit); // a second click does nothing
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return terminations > 0; }, seconds(20)));
    Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(300));
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(log.contains("quit_timeout"));
    // Step 3 withdrew the account route.
    EXPECT_FALSE(origin.account().requests("DELETE", "/v1/direct/hosts/self").empty());
}

TEST_F(QuitSequence, AStopThatNeverAnswersEndsAtTheTimeLimit) {
    ::Testing::AccountFixture::Scripted held;
    held.hold = true;
    origin.account().script("DELETE", "/v1/direct/hosts/self", held);
    Platform::LogCapture log;
    int terminations = 0;
    auto menu = AgentMenu::make(model, updater, {[&] { ++terminations; }, nullptr});
    menu->perform(AgentMenuAction::quit);
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return origin.account().heldCount() > 0; }, seconds(20)))
        << "the withdrawal was not sent";
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return terminations > 0; }, seconds(30)));
    EXPECT_TRUE(log.contains("quit_timeout"));
    EXPECT_EQ(terminations, 1);
    // The held answer comes later: nothing ends twice.
    origin.account().releaseHeld();
    Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(500));
    EXPECT_EQ(terminations, 1);
}

} // namespace
} // namespace Kaldrevian::Interface
