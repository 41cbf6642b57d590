// The setup views on Xvfb over the real host model in a scratch home: launch
// at login with the autostart entry in a scratch config folder, the
// background step's actions, and the file-access section with its guide.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Interface/MacFirstSetupFlow.h"
#include "Kaldrevian/Interface/MacFolderAccessCheck.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Interface/SetupViews.h"
#include "Platform/Core/Log.h"
#include "testing/ServiceOrigin.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace Kaldrevian::Interface {
namespace {

namespace fs = std::filesystem;
using namespace Kaldrevian::Interface::Testing;

// Stored settings of a host that has been used before. The switch test relies on keepAwake being
// true here, as it asserts that value before it clicks the switch off.
constexpr const char* preferences =
    R"({"audio":false,"clipboard":false,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

// A file that is missing or cannot be opened reads as an empty string, so a comparison fails with
// a visible difference and no exception.
std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// The marker for a missing item differs from an empty text, so a failed comparison tells whether
// the item was not found or merely had nothing to say.
std::string text(QQuickItem* item) { return item ? item->property("text").toString().toStdString() : "<no item>"; }

// One QML component in a window of its own.
struct Shown {
    // The window is declared before the item, so the item is destroyed first, while the window it
    // is shown in still exists.
    QQuickWindow window;
    std::unique_ptr<QQuickItem> item;
    QString error;
    // A component that does not load leaves item null and puts the QML errors in error; no
    // exception is thrown. Each test therefore asserts on item before it uses the window.
    Shown(const char* file, const QVariantMap& values, QSize size = {600, 700}) {
        window.resize(size);
        window.setColor(Qt::white);
        QQmlComponent component(&interfaceEngine(), QUrl(QString("qrc:/Zorvik/Interface/qml/") + file));
        // The values are given at creation, so bindings and completion handlers see them from the
        // start. The cast also gives null when the root object is not a visual item.
        item.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(values)));
        if (!item) {
            error = component.errorString();
            return;
        }
        item->setParentItem(window.contentItem());
        // Leaves an equal margin on both sides: at the default width of 600 the item is 560 wide
        // and starts at 20, so 20 remain on the right.
        item->setWidth(size.width() - 40);
        item->setX(20);
        item->setY(20);
        window.show();
    }
    QQuickItem* find(const char* name) { return findItem(item.get(), name); }
    // An absent item and a hidden one both read as not shown. isVisible() takes the parents into
    // account, so an item inside a hidden group counts as hidden too.
    bool shown(const char* name) {
        auto* i = find(name);
        return i && i->isVisible();
    }
    bool enabled(const char* name) {
        auto* i = find(name);
        return i && i->isEnabled();
    }
};

// Gives each test a model and a setup object over a scratch home. A test first sets the program
// arguments it needs, then calls make(), then shows a view.
class SetupViewsTest : public Kaldrevian::Testing::AgentHome {
protected:
    std::shared_ptr<AgentModel> model;
    std::unique_ptr<QObject> setup;
    fs::path autostart() const { return home / "config" / "autostart"; }
    fs::path entry() const { return autostart() / "zorvik.desktop"; }
    fs::path opened() const { return home / "opened.txt"; }
    // Set only when Qt could be started. Each test returns at once while it is false, because the
    // setup function cannot end the test body by returning early.
    bool ready = false;

    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        if (!::Testing::qtApplication(&why)) {
            ZORVIK_SERVER_UNAVAILABLE("no Qt: " << why);
            return;
        }
        ready = true;
    }
    void TearDown() override {
        // The setup object goes first because it observes the model, then the model, and the base
        // class clears up its home last.
        setup.reset();
        model.reset();
        AgentHome::TearDown();
    }
    // With true nothing is stored, so the model takes this for a first installation. With false
    // the first setup is marked as done and preferences are seeded; both have to happen before the
    // model is created, since it reads them then.
    void make(bool newInstallation) {
        if (!newInstallation) {
            markFirstSetupDone();
            seed("host-preferences", preferences);
        }
        model = makeModel();
        drain();
        // The desktop's opener: records its one argument.
        const auto opener = home / "xdg-open";
        // The script writes its argument without a trailing newline, so the file holds exactly the
        // address it was given. The owner's execute permission set next is needed for it to run as
        // a program.
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened().string() << "'\n";
        fs::permissions(opener, fs::perms::owner_all);
        SetupViewsContext context;
        context.model = model;
        context.urlOpener = opener.string();
        // Explicit places keep the test away from the real user's autostart folder and fix the
        // executable path that the tests look for in the entry.
        context.loginItem = Platform::Session::AutostartLoginItem::Places{autostart(), fs::path("/opt/zorvik/libexec/zorvik/zorvik"), std::nullopt};
        setup = makeSetupViews(std::move(context));
    }
    QObject* loginItem() { return setup->property("loginItem").value<QObject*>(); }
    // Reads the defaults file anew, so the answer is what was really stored. An empty result means
    // the key was never written, and that is what EXPECT_FALSE checks here: a stored false would
    // fail it as well.
    std::optional<bool> defaultHandled() {
        return Platform::UserDefaults(defaults->file()).boolean("host.loginItemDefaultHandled");
    }
};

TEST_F(SetupViewsTest, APreviewOfAFirstInstallRegistersNothing) {
    if (!ready) return;
    // Set before make(), because the model is built there and later asks about this argument.
    arguments = {"zorvik", "--ui-preview"};
    make(true);
    // Makes sure that nothing but the preview argument can be the reason for the missing entry; on
    // an older installation the default would be skipped anyway.
    ASSERT_TRUE(model->isNewHostInstallation.get());
    Shown view("LoginItemView.qml", {{"item", QVariant::fromValue(loginItem())}});
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    EXPECT_FALSE(fs::exists(entry())) << "a preview registers nothing";
    EXPECT_FALSE(defaultHandled()) << "and leaves the flag alone";
}

// Showing the view is all the test does. The entry, its command line, the stored flag and the
// switch must all follow from that alone.
TEST_F(SetupViewsTest, AFirstInstallRegistersTheLoginItemOnce) {
    if (!ready) return;
    arguments = {"zorvik"};
    make(true);
    ASSERT_TRUE(model->isNewHostInstallation.get());
    Shown view("LoginItemView.qml", {{"item", QVariant::fromValue(loginItem())}});
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    ASSERT_TRUE(fs::exists(entry()));
    // The newlines on both sides make this match a whole line, so a longer path or an extra
    // argument after app would fail.
    EXPECT_NE(readFile(entry()).find("\nExec=/opt/zorvik/libexec/zorvik/zorvik app\n"), std::string::npos);
    EXPECT_EQ(defaultHandled(), std::optional<bool>(true));
    EXPECT_TRUE(view.find("agent.launchAtLogin")->property("checked").toBool());
    EXPECT_FALSE(view.shown("agent.launchAtLogin.approval")) << "no approval step exists here";
}

TEST_F(SetupViewsTest, AFirstInstallWithTheItemPresentOnlySetsTheFlag) {
    if (!ready) return;
    // Registered before the model exists and with the same places that make() uses, so the
    // first-install default meets an item that is already there.
    Platform::Session::AutostartLoginItem item({autostart(), fs::path("/opt/zorvik/libexec/zorvik/zorvik"), std::nullopt});
    ASSERT_EQ(item.registerService(), std::nullopt);
    const auto before = readFile(entry());
    struct stat st {};
    ::stat(entry().c_str(), &st);
    make(true);
    Shown view("LoginItemView.qml", {{"item", QVariant::fromValue(loginItem())}});
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    EXPECT_EQ(defaultHandled(), std::optional<bool>(true));
    struct stat after {};
    ::stat(entry().c_str(), &after);
    // Equal contents would not reveal that the file had been replaced by an identical one. A
    // replacement through a temporary file and a rename gets a new inode number, so comparing that
    // number shows it.
    EXPECT_EQ(after.st_ino, st.st_ino) << "not written again";
    EXPECT_EQ(readFile(entry()), before);
}

TEST_F(SetupViewsTest, TheSwitchesChangeTheItemAndTheModel) {
    if (!ready) return;
    make(false);
    XInput input;
    ASSERT_TRUE(input.ok());
    Shown view("LoginItemView.qml", {{"item", QVariant::fromValue(loginItem())}});
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    EXPECT_FALSE(fs::exists(entry()));
    // The stored preferences make this an older installation, so showing the view neither
    // registers the item nor writes the flag. The flag must appear only after the click below.
    EXPECT_FALSE(defaultHandled()) << "not a new installation";
    EXPECT_EQ(text(view.find("agent.launchAtLogin")), "Mac 로그인 시 자동 실행");
    EXPECT_EQ(text(view.find("agent.startSharingOnLaunch")), "앱 실행 시 원격 접속 켜기");
    EXPECT_EQ(text(view.find("keepMacAwake")), "Mac 잠자기 방지");
    EXPECT_EQ(text(view.find("agent.localNetworkWake")), "같은 네트워크에서 깨우기 허용");

    // On: the entry is written; off: it is removed and both states read false.
    input.click(view.find("agent.launchAtLogin"));
    // Clicks go through the X server and are handled later by the event loop, so each outcome is
    // awaited with a limit and not read straight away.
    ASSERT_TRUE(waitFor([&] { return fs::exists(entry()); }, 10));
    EXPECT_TRUE(loginItem()->property("enabled").toBool());
    EXPECT_EQ(defaultHandled(), std::optional<bool>(true)) << "the first use of the switch";
    saveScreenshot(&view.window, "05-login-items");
    // The second click proves the other direction: the entry must be gone and the switch must read
    // off, with no message left behind by a change that succeeded.
    input.click(view.find("agent.launchAtLogin"));
    ASSERT_TRUE(waitFor([&] { return !fs::exists(entry()); }, 10));
    EXPECT_FALSE(loginItem()->property("enabled").toBool());
    EXPECT_FALSE(loginItem()->property("approvalRequired").toBool());
    EXPECT_FALSE(view.find("agent.launchAtLogin")->property("checked").toBool());
    EXPECT_FALSE(view.shown("agent.loginItem.message"));

    // Keep-awake off disables the standby display's row and leaves its stored value.
    model->setMaintainMonitorContinuity(false);
    // Read from the file before keep-awake changes and compared with it afterwards. Since both are
    // optionals, the comparison notices a changed value as well as a key that was added or
    // removed.
    const auto stored = Platform::UserDefaults(defaults->file()).boolean("host.monitorContinuity");
    ASSERT_TRUE(model->keepMacAwake());
    EXPECT_TRUE(view.enabled("agent.loginItem.continuity"));
    input.click(view.find("keepMacAwake"));
    ASSERT_TRUE(waitFor([&] { return !model->keepMacAwake(); }, 10));
    EXPECT_FALSE(view.enabled("agent.loginItem.continuity"));
    EXPECT_EQ(Platform::UserDefaults(defaults->file()).boolean("host.monitorContinuity"), stored);
    EXPECT_FALSE(model->maintainMonitorContinuity());

    // The model's switches.
    const bool sharing = model->startSharingOnLaunch();
    // Compared with the value read just before the click, so the test holds whatever the starting
    // state is.
    input.click(view.find("agent.startSharingOnLaunch"));
    ASSERT_TRUE(waitFor([&] { return model->startSharingOnLaunch() != sharing; }, 10));
    // The caption checks need this switch to be on at the start; the click then turns it off, and
    // the caption has to go with it.
    ASSERT_TRUE(model->allowLocalNetworkWake());
    EXPECT_TRUE(view.shown("agent.localNetworkWake.caption"));
    // What waking needs on this desktop, no other system's setting.
    EXPECT_EQ(text(view.find("agent.localNetworkWake.requirement")),
              "접속할 때 잠든 Mac 깨우기를 시도합니다. 이 컴퓨터의 펌웨어(BIOS/UEFI)와 네트워크 어댑터에서 Wake-on-LAN이 "
              "켜져 있어야 하고(예: ethtool의 ‘wol g’), 네트워크의 지원이 필요해요.");
    input.click(view.find("agent.localNetworkWake"));
    ASSERT_TRUE(waitFor([&] { return !model->allowLocalNetworkWake(); }, 10));
    EXPECT_FALSE(view.shown("agent.localNetworkWake.caption"));
}

TEST_F(SetupViewsTest, AWriteFailureShowsTheMessage) {
    if (!ready) return;
    // A plain file where the autostart folder should be: no user may write the entry.
    fs::create_directories(autostart().parent_path());
    std::ofstream(autostart()) << "not a folder";
    make(false);
    Shown view("LoginItemView.qml", {{"item", QVariant::fromValue(loginItem())}});
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    // Calls the bridge directly by name, as QML would, so the test covers the error path without
    // depending on a mouse click.
    QMetaObject::invokeMethod(loginItem(), "setLaunchAtLogin", Q_ARG(bool, true));
    ASSERT_TRUE(waitFor([&] { return view.shown("agent.loginItem.message"); }, 10));
    EXPECT_EQ(text(view.find("agent.loginItem.message")),
              "자동 실행을 변경하지 못했어요. 응용 프로그램 폴더의 Zorvik에서 다시 시도하세요.");
    // The registration failed, so the status read afterwards is still not enabled and the switch
    // must not stay on.
    EXPECT_FALSE(view.find("agent.launchAtLogin")->property("checked").toBool());
}

TEST_F(SetupViewsTest, TheBackgroundActions) {
    if (!ready) return;
    make(false);
    {
        // Only helperNeeded is set, so the login item and the helper both read as not ready and
        // the view offers its first request for approval.
        Shown view("MacBackgroundSetupActions.qml", {{"helperNeeded", true}, {"setup", QVariant::fromValue(setup.get())}});
        ASSERT_TRUE(view.item) << view.error.toStdString();
        ASSERT_TRUE(waitForFrame(&view.window));
        EXPECT_EQ(text(findItem(view.find("agent.backgroundActions.login"), "text")), "Mac 로그인 시 자동 실행 · 준비 필요");
        EXPECT_EQ(text(findItem(view.find("agent.backgroundActions.helper"), "text")), "덮개 유지용 도우미 · 준비 필요");
        EXPECT_TRUE(view.shown("agent.backgroundActions.retry"));
        EXPECT_EQ(text(view.find("agent.backgroundActions.retry")), "백그라운드 기능 승인");
        EXPECT_EQ(text(view.find("agent.firstSetup.deferBackground")), "나중에 설정");
        EXPECT_TRUE(view.shown("agent.backgroundActions.caption"));
        for (const char* hidden : {"agent.backgroundActions.approvalText", "agent.backgroundActions.openSettings",
                                   "agent.backgroundActions.failures"})
            EXPECT_FALSE(view.shown(hidden)) << hidden;
    }
    {
        // A helper that is ready but not needed must still be hidden: the need decides whether the
        // row appears, the readiness only what it says.
        Shown view("MacBackgroundSetupActions.qml", {{"loginReady", true}, {"helperNeeded", false}, {"helperReady", true}});
        ASSERT_TRUE(view.item) << view.error.toStdString();
        ASSERT_TRUE(waitForFrame(&view.window));
        EXPECT_EQ(text(findItem(view.find("agent.backgroundActions.login"), "text")), "Mac 로그인 시 자동 실행 · 준비됨");
        EXPECT_FALSE(view.shown("agent.backgroundActions.helper")) << "not needed, even when ready";
    }
    // Both special states at once: a pending approval, which replaces the request button with the
    // one for the settings, and two failures, which bring the failure text, the details and their
    // own retry button.
    Shown view("MacBackgroundSetupActions.qml",
               {{"approvalRequired", true},
                {"failures", QStringList{"자동 실행: generic (13)", "덮개 유지용 도우미: macOS 상태 3"}},
                {"setup", QVariant::fromValue(setup.get())}});
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    EXPECT_TRUE(view.shown("agent.backgroundActions.approvalText"));
    EXPECT_EQ(text(view.find("agent.backgroundActions.openSettings")), "시스템 승인 설정 열기");
    EXPECT_FALSE(view.shown("agent.backgroundActions.retry"));
    EXPECT_EQ(text(view.find("agent.backgroundActions.failureText")),
              "일부 기능을 등록하지 못했어요. 다시 시도하거나 나중에 설정하고 원격 접속 준비를 계속할 수 있어요.");
    EXPECT_TRUE(view.shown("agent.backgroundActions.detailsToggle"));
    EXPECT_FALSE(view.shown("agent.backgroundActions.details")) << "collapsed at first";
    EXPECT_EQ(text(view.find("agent.backgroundActions.retryAgain")), "등록 다시 시도");
    EXPECT_TRUE(view.shown("agent.backgroundActions.retryAgain"));

    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(view.find("agent.backgroundActions.detailsToggle"));
    ASSERT_TRUE(waitFor([&] { return view.shown("agent.backgroundActions.details"); }, 10));
    saveScreenshot(&view.window, "05-background-actions-failures");
    // Known contents beforehand, so the text found later can only have come from the copy button
    // and not from an earlier test or program.
    QGuiApplication::clipboard()->setText("before", QClipboard::Clipboard);
    input.click(view.find("agent.backgroundActions.copyDetails"));
    // The two failure lines joined by one newline, with none at the end; the copied text must
    // match this exactly.
    const std::string expected = "자동 실행: generic (13)\n덮개 유지용 도우미: macOS 상태 3";
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::clipboard()->text().toStdString() == expected; }, 10))
        << QGuiApplication::clipboard()->text().toStdString();
}

// A check the test lets finish.
struct HeldProbe {
    // Guards release, which the test thread sets while a checking thread may be waiting for it.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // The returned function uses this object, so the HeldProbe has to exist for as long as the
    // check may call it.
    MacFolderAccessCheck::Probe make() {
        return [this] {
            std::unique_lock lock(m);
            // The condition is tested before waiting, so a release that comes early is not lost.
            // The limit of 60 seconds keeps a test that never releases it from hanging for good.
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
            return std::vector<MacFolderAccessResult>{{"바탕화면", MacFolderAccessResult::Access::readable},
                                                      {"문서", MacFolderAccessResult::Access::readable},
                                                      {"다운로드", MacFolderAccessResult::Access::missing}};
        };
    }
    void let() {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    // Lets a waiting probe go when a failed assertion leaves the test early, instead of holding
    // its thread until the time limit.
    ~HeldProbe() { let(); }
};

TEST_F(SetupViewsTest, TheFileAccessSectionAndItsGuide) {
    if (!ready) return;
    make(false);
    // The guide opens on a change from off to on, so the test first makes sure that the switch is
    // off; the click below is then a real change.
    model->setAllowMacFileRead(false);
    XInput input;
    ASSERT_TRUE(input.ok());
    Shown view("MacFileAccessSettings.qml", {{"setup", QVariant::fromValue(setup.get())}});
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    // Searched for among the child objects, not the visual items, because a popup is an object of
    // its own and not part of the item tree that find() walks.
    auto* guide = view.item->findChild<QObject*>("agent.macFiles.guide");
    ASSERT_TRUE(guide);
    EXPECT_EQ(text(view.find("agent.macFileRead")), "Mac 파일 보기");
    EXPECT_FALSE(view.shown("agent.macFiles.setup")) << "off: only the switch";

    // Switching on opens the guide.
    input.click(view.find("agent.macFileRead"));
    ASSERT_TRUE(waitFor([&] { return model->allowMacFileRead(); }, 10));
    ASSERT_TRUE(waitFor([&] { return guide->property("opened").toBool(); }, 10));
    EXPECT_TRUE(view.shown("agent.macFiles.setup"));
    // What the guide shows hangs below its content item, so the searches inside the guide start
    // there and not at the view.
    auto* guideItem = guide->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(guideItem);
    // This desktop's guide: the folders' owner and mode, no settings pane, no list to drag an application into.
    EXPECT_EQ(text(findItem(guideItem, "agent.macFiles.guide.intro")),
              "다른 기기에서 이 컴퓨터의 파일을 보려면 Zorvik이 바탕화면, 문서, 다운로드 폴더를 열 수 있어야 해요. 이 "
              "데스크톱에서는 폴더의 소유자와 권한이 접근을 정해요.");
    EXPECT_FALSE(findItem(guideItem, "agent.macFiles.openPrivacy"));
    EXPECT_FALSE(findItem(guideItem, "agent.macFiles.revealApp"));
    EXPECT_FALSE(findItem(guideItem, "agent.macFiles.guide.portal")->isVisible()) << "not sandboxed";
    EXPECT_EQ(text(findItem(guideItem, "agent.macFiles.check")), "기본 폴더 접근 확인");
    EXPECT_EQ(guide->property("width").toInt(), 480);

    // While a check runs: both check buttons and the pane button wait, and the restart is blocked.
    auto check = folderCheckBehind(view.item->property("access").value<QObject*>());
    ASSERT_TRUE(check);
    HeldProbe held;
    // Replaced before the button is pressed, so the check takes its results from the held probe
    // and not from the folders of the computer running the test.
    check->probe = held.make();
    // The button may lie below the guide's scrolled fold: pressed through its signal.
    QMetaObject::invokeMethod(findItem(guideItem, "agent.macFiles.check"), "clicked");
    ASSERT_TRUE(waitFor([&] { return check->checking.get(); }, 10));
    // A second wait, because the model's flag changes first and the label follows only when the
    // change signal has updated the binding.
    ASSERT_TRUE(waitFor([&] { return text(findItem(guideItem, "agent.macFiles.check")) == "확인 중…"; }, 10));
    EXPECT_FALSE(findItem(guideItem, "agent.macFiles.check")->isEnabled());
    EXPECT_EQ(text(view.find("agent.macFiles.sectionCheck")), "확인 중…");
    EXPECT_FALSE(view.enabled("agent.macFiles.sectionCheck"));
    // The model has no connection here, so the running folder check alone must be enough to block
    // the restart.
    EXPECT_FALSE(findItem(guideItem, "agent.macFiles.restart")->isEnabled());
    EXPECT_TRUE(findItem(guideItem, "agent.macFiles.restartBlocked")->isVisible());
    EXPECT_EQ(text(findItem(guideItem, "agent.macFiles.restartBlocked")), "연결 또는 작업 진행 중");
    held.let();
    ASSERT_TRUE(waitFor([&] { return !check->checking.get(); }, 20));
    ASSERT_TRUE(waitFor([&] { return findItem(guideItem, "agent.macFiles.restart")->isEnabled(); }, 10));
    // The held probe returns three folders, one of them missing. A missing folder is still a
    // result, so all three must arrive.
    EXPECT_EQ(check->results.get().size(), 3u);
    saveScreenshot(&view.window, "05-file-access-guide");

    // Escape closes the guide.
    view.window.requestActivate();
    // The outcome is not asserted. The wait only gives the window time to become active before the
    // key is sent, and the guide closing is the real check.
    waitFor([&] { return view.window.isActive(); }, 5);
    input.key(XK_Escape);
    ASSERT_TRUE(waitFor([&] { return !guide->property("opened").toBool(); }, 10));
    // The view's own flag has to follow a close made with the key. If it stayed true, setting it
    // to true again would be no change and the guide would not reopen.
    EXPECT_FALSE(view.item->property("showGuide").toBool());
}

TEST_F(SetupViewsTest, ShownAlreadyOnTheGuideStaysClosedAndActivationClearsTheResults) {
    if (!ready) return;
    make(false);
    // Turned on before the view exists, so the view finds the setting on when it loads and there
    // is no change left for it to react to.
    model->setAllowMacFileRead(true);
    Shown view("MacFileAccessSettings.qml", {{"setup", QVariant::fromValue(setup.get())}});
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    auto* guide = view.item->findChild<QObject*>("agent.macFiles.guide");
    ASSERT_TRUE(guide);
    // The condition never becomes true, so this is a plain pause of 0.3 seconds. An expectation
    // that nothing opens needs time in which it could have opened.
    waitFor([] { return false; }, 0.3);
    EXPECT_FALSE(guide->property("opened").toBool());
    EXPECT_TRUE(view.shown("agent.macFiles.setup"));

    auto check = folderCheckBehind(view.item->property("access").value<QObject*>());
    ASSERT_TRUE(check);
    // Placed in the model directly, without running a check, so checking stays false and the rule
    // for activation is free to clear the list.
    check->results = std::vector<MacFolderAccessResult>{{"바탕화면", MacFolderAccessResult::Access::readable}};
    ASSERT_TRUE(waitFor([&] { return view.shown("agent.folderResults"); }, 10));
    // The application coming back to the front. Under Xvfb without a window manager
    // Qt's xcb keeps the application active when another client takes the focus, so
    // the test sends the state change as the platform does.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    waitFor([] { return false; }, 0.1);
    EXPECT_TRUE(view.shown("agent.folderResults")) << "nothing changes while away";
    // No check is running, so this activation empties the model's list, and the visible list then
    // disappears through the change signal.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(waitFor([&] { return check->results.get().empty(); }, 10));
    EXPECT_FALSE(view.shown("agent.folderResults"));
}

// Feeds the list from plain maps with the same keys that the bridge produces, so neither a model
// nor a folder is involved.
TEST_F(SetupViewsTest, TheResultList) {
    if (!ready) return;
    Shown view("MacFolderAccessResults.qml",
               {{"results", QVariantList{QVariantMap{{"name", "바탕화면"}, {"access", "readable"}, {"label", "접근 가능"}},
                                         QVariantMap{{"name", "문서"}, {"access", "denied"}, {"label", "권한 필요"}}}}});
    ASSERT_TRUE(view.item) << view.error.toStdString();
    ASSERT_TRUE(waitForFrame(&view.window));
    // The list names each row after its folder, so the rows are found by the Korean names and not
    // by their position.
    auto* desktop = view.find("agent.folderResults.바탕화면");
    auto* documents = view.find("agent.folderResults.문서");
    ASSERT_TRUE(desktop && documents);
    EXPECT_EQ(desktop->property("symbol").toString().toStdString(), "checkmark.circle.fill");
    EXPECT_EQ(documents->property("symbol").toString().toStdString(), "folder.badge.questionmark");
    EXPECT_EQ(text(findItem(documents, "label")), "권한 필요");
    EXPECT_EQ(text(findItem(desktop, "label")), "접근 가능");
    EXPECT_EQ(text(findItem(desktop, "name")), "바탕화면");
    // With nothing to show, the whole component has to hide itself, not just contain no rows.
    Shown empty("MacFolderAccessResults.qml", {{"results", QVariantList{}}});
    ASSERT_TRUE(empty.item);
    EXPECT_FALSE(empty.item->isVisible());
}

} // namespace
} // namespace Kaldrevian::Interface

namespace Kaldrevian::Interface {
namespace {

// The first-run view over a stand-in flow object: the view only lays out
// what its flow publishes, so each step's controls are shown from plain values.
struct FlowView {
    QQuickWindow window;
    // Owns the loaded tree. The view and flow pointers below point into it, so they are valid only
    // while root is set and stay null when loading fails.
    std::unique_ptr<QObject> root;
    QQuickItem* view = nullptr;
    QObject* flow = nullptr;
    QString error;
    explicit FlowView(const QString& step, const QString& extra = {}) {
        window.resize(700, 800);
        window.setColor(Qt::white);
        QQmlComponent component(&interfaceEngine());
        component.setData(QString(R"(
            import QtQuick
            import Zorvik.Interface
            Item {
                width: 700; height: 800
                property alias flow: stub
                QtObject {
                    id: stub
                    objectName: "stub"
                    property string ran: ""
                    property string step: "%1"
                    property string title
                    property string description
                    property bool checkingScreenPermission
                    property string captureNotice
                    property bool restartRequired
                    property bool hasActiveConnection
                    property string restartNotice
                    property bool busy
                    property string status
                    property string accountNotice
                    property var fileResults: []
                    property var fileAdvice: []
                    property string loginSkippedNotice
                    property bool fileChecking
                    property bool restartBlocked
                    property string fileRule
                    property bool loginReady
                    property bool helperNeeded
                    property bool helperReady
                    property bool approvalRequired
                    property var failures: []
                    property QtObject login: null
                    %2
                    function appeared() { ran += "appeared," }
                    function sceneBecameActive() { ran += "active," }
                    function begin() { ran += "begin," }
                    function allowScreen() { ran += "allowScreen," }
                    function verifyCapture() { ran += "verifyCapture," }
                    function finish() { ran += "finish," }
                    function retryConnection() { ran += "retryConnection," }
                    function restart() { ran += "restart," }
                    function loginCardShown() {}
                    function loginCardHidden() {}
                    function primaryAction() {
                        if (step === "welcome") begin()
                        else if (step === "complete") finish()
                    }
                }
                MacFirstSetupView { objectName: "view"; anchors.fill: parent; flow: stub }
            }
        )").arg(step, extra).toUtf8(), QUrl("qrc:/Zorvik/Interface/qml/flow-test.qml"));
        // The source is the text given to setData(); the address passed with it serves only as the
        // base for resolving names and for error messages.
        root.reset(component.create());
        if (!root) {
            error = component.errorString();
            return;
        }
        auto* item = qobject_cast<QQuickItem*>(root.get());
        item->setParentItem(window.contentItem());
        view = findItem(item, "view");
        flow = root->property("flow").value<QObject*>();
        window.show();
    }
    // Visibility is judged from inside the first-run view. An item that is absent for the current
    // step counts as not shown, just like one that is hidden.
    bool shown(const char* name) {
        auto* i = findItem(view, name);
        return i && i->isVisible();
    }
    std::string ran() const { return flow->property("ran").toString().toStdString(); }
};

TEST(FirstSetupView, ReturnOnWelcomePressesTheStartButton) {
    ZORVIK_REQUIRE_QT(app);
    FlowView v("welcome", R"(title: "다른 기기에서 이 Mac을 사용할 준비를 해요")");
    ASSERT_TRUE(v.root) << v.error.toStdString();
    ASSERT_TRUE(waitForFrame(&v.window));
    // Searching backwards from position 0 can only match at the start, so this demands that
    // appeared() was the very first call the view made.
    EXPECT_EQ(v.ran().rfind("appeared,", 0), 0u) << v.ran();
    EXPECT_EQ(v.ran().find("begin"), std::string::npos);
    EXPECT_EQ(text(findItem(v.view, "agent.firstSetup.begin")), "시작하기");
    EXPECT_EQ(text(findItem(v.view, "agent.firstSetup.header")), "▭ Zorvik 준비");
    EXPECT_EQ(findItem(v.view, "agent.firstSetup.title")->property("font").value<QFont>().pixelSize(), 28);
    saveScreenshot(&v.window, "06-welcome");
    XInput input;
    ASSERT_TRUE(input.ok());
    v.window.requestActivate();
    // Asserted here, because the key goes to the active window and would be lost or reach another
    // one otherwise.
    ASSERT_TRUE(waitFor([&] { return v.window.isActive(); }, 10));
    input.key(XK_Return);
    // The comma belongs to the pattern: each call is written with one after it, so only a complete
    // entry matches.
    ASSERT_TRUE(waitFor([&] { return v.ran().find("begin,") != std::string::npos; }, 10)) << v.ran();
    EXPECT_NE(v.ran().find("active,"), std::string::npos) << "the window's activation refreshes: " << v.ran();
}

TEST(FirstSetupView, EachStepShowsItsControls) {
    ZORVIK_REQUIRE_QT(app);
    struct Case {
        const char* name;
        QString step, extra;
        std::vector<const char*> shown, hidden;
    };
    // Neighbouring rows often differ in one value, which ties a control to it. The two rows with a
    // screen notice differ only in restartRequired, for example, so it alone decides whether the
    // restart button appears. The name goes into the failure text, since all rows run in one test.
    const std::vector<Case> cases{
        {"capture while checking: only the indicator", "capture", "checkingScreenPermission: true; captureNotice: \"x\"",
         {"agent.firstSetup.captureChecking"}, {"agent.firstSetup.verifyCapture", "agent.firstSetup.captureNotice"}},
        {"capture afterwards, with the notice", "capture", "captureNotice: \"Mac 잠금을 해제한 뒤 캡처를 확인하세요.\"",
         {"agent.firstSetup.verifyCapture", "agent.firstSetup.captureNotice"}, {"agent.firstSetup.captureChecking"}},
        {"connecting while busy: only the spinner", "connecting", "busy: true; status: \"원격 접근 켜는 중\"",
         {"agent.firstSetup.connectingSpinner"}, {"agent.firstSetup.connectingStatus", "agent.firstSetup.retryConnection"}},
        {"connecting with a status", "connecting", "status: \"원격 접근 꺼짐\"",
         {"agent.firstSetup.connectingSpinner", "agent.firstSetup.connectingStatus", "agent.firstSetup.retryConnection"}, {}},
        {"screen while checking", "screen", "checkingScreenPermission: true",
         {"agent.firstSetup.allowScreen", "agent.firstSetup.screenChecking"}, {"agent.firstSetup.screenRestart"}},
        {"screen notice without an owed relaunch", "screen", "captureNotice: \"x\"", {"agent.firstSetup.screenNotice"},
         {"agent.firstSetup.screenRestart"}},
        {"screen notice with an owed relaunch", "screen", "captureNotice: \"x\"; restartRequired: true",
         {"agent.firstSetup.screenNotice", "agent.firstSetup.screenRestart"}, {}},
        {"files denied", "files",
         "fileRule: \"denied\"; Component.onCompleted: { fileResults = [{name: \"바탕화면\", access: \"readable\", "
         "label: \"접근 가능\"}, {name: \"문서\", access: \"denied\", label: \"권한 필요\"}, {name: \"다운로드\", "
         "access: \"missing\", label: \"폴더 없음\"}]; fileAdvice = [\"‘문서’ 폴더를 열 권한이 없어요: "
         "/home/user/Documents\", \"이 사용자가 폴더의 소유자이고 폴더를 읽고 열 수 있어야 해요.\"] }",
         {"agent.firstSetup.files.deniedText", "agent.firstSetup.files.restart", "agent.firstSetup.deferFiles",
          "agent.firstSetup.files.advice.0", "agent.firstSetup.files.advice.1"},
         {"agent.firstSetup.files.allow", "agent.firstSetup.files.checking", "agent.firstSetup.files.openSettings"}},
        {"files checking", "files", "fileRule: \"checking\"", {"agent.firstSetup.files.checking"},
         {"agent.firstSetup.files.allow", "agent.firstSetup.files.restart"}},
        {"files nothing yet", "files", "fileRule: \"allow\"", {"agent.firstSetup.files.allow"},
         {"agent.firstSetup.files.restart", "agent.firstSetup.files.recheckUnknown"}},
        {"files verified folders", "files", "fileRule: \"chooseFolder\"",
         {"agent.firstSetup.files.chooseText", "agent.firstSetup.files.chooseFolder"}, {"agent.firstSetup.files.allow"}},
        {"files unknown", "files", "fileRule: \"unknown\"",
         {"agent.firstSetup.files.unknownText", "agent.firstSetup.files.recheckUnknown", "agent.firstSetup.files.allow"}, {}},
        {"background", "background", "", {"agent.backgroundActions", "agent.firstSetup.deferBackground"}, {}},
        {"complete", "complete", "", {"agent.firstSetup.finish"}, {"agent.firstSetup.begin", "agent.firstSetup.loginSkipped"}},
        {"complete past a sign-in done before", "complete", "loginSkippedNotice: \"이미 로그인됨\"",
         {"agent.firstSetup.finish", "agent.firstSetup.loginSkipped"}, {}},
        {"connecting past a sign-in done before", "connecting", "loginSkippedNotice: \"이미 로그인됨\"",
         {"agent.firstSetup.loginSkipped"}, {}},
    };
    for (const auto& c : cases) {
        // A new window and flow for each row, so no state carries over from the step before.
        FlowView v(c.step, c.extra);
        ASSERT_TRUE(v.root) << v.error.toStdString();
        ASSERT_TRUE(waitForFrame(&v.window)) << c.name;
        for (const char* n : c.shown) EXPECT_TRUE(v.shown(n)) << c.name << ": " << n;
        for (const char* n : c.hidden) EXPECT_FALSE(v.shown(n)) << c.name << ": " << n;
        if (std::string(c.name) == "files denied") saveScreenshot(&v.window, "06-files-denied");
        if (c.step == "background") saveScreenshot(&v.window, "06-background");
        if (std::string(c.name) == "complete") saveScreenshot(&v.window, "06-complete");
    }
    // Every button of the file actions is disabled while a relaunch is blocked; the notice still shows.
    FlowView blocked("files", "fileRule: \"denied\"; restartBlocked: true; restartNotice: \"앱을 다시 열고 있어요…\"");
    ASSERT_TRUE(blocked.root);
    ASSERT_TRUE(waitForFrame(&blocked.window));
    // Both buttons of the denied state are checked. The rule word decides that they are visible,
    // and restartBlocked separately decides that they cannot be pressed.
    for (const char* n : {"agent.firstSetup.files.restart", "agent.firstSetup.files.recheckDenied"})
        EXPECT_FALSE(findItem(blocked.view, n)->isEnabled()) << n;
    EXPECT_TRUE(blocked.shown("agent.firstSetup.files.restartNotice"));
    // The same block in the state after a folder check that went well, where the buttons are
    // different ones.
    FlowView chosen("files", "fileRule: \"chooseFolder\"; restartBlocked: true");
    ASSERT_TRUE(chosen.root);
    ASSERT_TRUE(waitForFrame(&chosen.window));
    EXPECT_FALSE(findItem(chosen.view, "agent.firstSetup.files.chooseFolder")->isEnabled());
    EXPECT_FALSE(findItem(chosen.view, "agent.firstSetup.files.recheckChosen")->isEnabled());
}

TEST(FirstSetupView, TheTenTitlesAreDrawn) {
    ZORVIK_REQUIRE_QT(app);
    const char* titles[] = {"다른 기기에서 이 Mac을 사용할 준비를 해요", "Mac 화면과 소리를 공유해 주세요",
                            "키보드와 마우스 조작을 허용해 주세요",     "이 Mac의 파일 접근을 준비해 주세요",
                            "자동 실행과 연결 대기를 준비해요",         "권한 적용을 위해 앱을 다시 열어요",
                            "화면 공유를 확인해요",                     "같은 Apple 계정으로 로그인해 주세요",
                            "원격 연결을 준비하고 있어요",              "이 Mac을 사용할 준비가 끝났어요"};
    // The application's interface font, as the application sets it.
    const QFont before = QGuiApplication::font();
    QFont interfaceFont(QStringLiteral("Noto Sans CJK KR"));
    QGuiApplication::setFont(interfaceFont);
    // Puts the font back when the test ends, including when an assertion in the loop returns
    // early; the font is global and would otherwise change the tests that follow.
    struct Restore {
        QFont font;
        ~Restore() { QGuiApplication::setFont(font); }
    } restore{before};
    for (const char* title : titles) {
        // The step stays at welcome for all ten titles, because the view draws whatever title the
        // flow publishes and only the drawing of the text is tested.
        FlowView v("welcome", QString("title: \"%1\"").arg(QString::fromUtf8(title)));
        ASSERT_TRUE(v.root) << v.error.toStdString();
        ASSERT_TRUE(waitForFrame(&v.window));
        std::string why;
        // Checks the drawn text and not just the property, which would be equal even if the font
        // lacked the characters.
        EXPECT_TRUE(rendersText(findItem(v.view, "agent.firstSetup.title"), QString::fromUtf8(title), &why)) << title << ": " << why;
    }
}

} // namespace
} // namespace Kaldrevian::Interface

namespace Kaldrevian::Interface {
namespace {

// The login step in the real view against the account fixture over TLS: the
// card on screen starts a browser sign-in, approving that session signs the
// host in and moves the flow on; the card leaving cancels its sign-in.
class FirstSetupSignIn : public Kaldrevian::Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;
    std::shared_ptr<AgentModel> model;
    std::unique_ptr<QObject> setup;
    std::unique_ptr<Shown> view;
    std::shared_ptr<MacFirstSetupFlow> flow;
    fs::path opened;

    void TearDown() override {
        // The view goes first, so its card is gone before the sign-in is cancelled; the setup
        // object follows. Stopping the hosting is asynchronous and is waited for, up to 20
        // seconds, while the model still exists. The 200 milliseconds of the main loop let work
        // that is already queued run before the base class clears up.
        view.reset();
        if (model) model->cloud->cancelBrowserLogin();
        setup.reset();
        if (model) Platform::runBlocking(model->stopHosting("원격 접근 꺼짐", false, true), Platform::seconds(20));
        model.reset();
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(200));
        AgentHome::TearDown();
    }
    // A host at the login step, its flow in the main window's view.
    void showLoginStep() {
        // Screen recording and input control both count as granted, so the flow does not stop at
        // either of those steps.
        screenGranted = postingGranted = true;
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        // Both service addresses point to the local fixture, and the HTTPS client trusts its
        // certificate. This has to be in place before environment() is called and the model is
        // made, or the sign-in would not reach the fixture.
        plistValues.set("QuorrelixAPIURL", Platform::Json::Value(origin.baseURL()));
        plistValues.set("QuorrelixRendezvousURL", Platform::Json::Value(origin.baseURL("/direct")));
        MacFirstSetupState record;
        // Describes a setup that was started and whose file and background steps were put off.
        // Together with the granted permissions and the verified capture, this leaves login as the
        // next step.
        record.active = record.started = record.fileDeferred = record.backgroundDeferred = true;
        MacFirstSetupState::save(*defaults, record);
        // The desktop's opener: records the page it was given.
        const auto opener = home / "xdg-open";
        opened = home / "opened.txt";
        // Writes to a temporary name and then renames it. A rename within one folder is atomic, so
        // once opened.txt exists it is complete, and the test can wait for the file and read it at
        // once.
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '" << opened.string()
                              << ".tmp' '" << opened.string() << "'\n";
        fs::permissions(opener, fs::perms::owner_all);
        auto env = environment();
        env.cloud.urlOpener = opener.string();
        model = AgentModel::make(env);
        drain();
        // Without this, the flow would stop at the capture step before it reached the login.
        model->setScreenCaptureVerified(true);
        SetupViewsContext context;
        context.model = model;
        context.loginItem = Platform::Session::AutostartLoginItem::Places{home / "autostart", std::nullopt, std::nullopt};
        // A fixed answer, so that the test does not depend on whether it runs on a laptop and the
        // closed-lid helper is not asked for.
        context.hasInternalBattery = [] { return false; };
        setup = makeSetupViews(std::move(context));
        QObject* bridge = nullptr;
        // The class behind the setup object is not visible here, so the method is called by name,
        // as QML does. The setup object is passed as owner, which ties the flow's lifetime to it.
        QMetaObject::invokeMethod(setup.get(), "makeFirstSetupFlow", Q_RETURN_ARG(QObject*, bridge), Q_ARG(QObject*, setup.get()));
        ASSERT_TRUE(bridge);
        flow = firstSetupFlowBehind(bridge);
        ASSERT_TRUE(flow);
        view = std::make_unique<Shown>("MacFirstSetupView.qml", QVariantMap{{"flow", QVariant::fromValue(bridge)}});
        ASSERT_TRUE(view->item) << view->error.toStdString();
        // The window is 700 high and the item starts at 20, so 660 leaves 20 free at the bottom.
        view->item->setHeight(660);
        ASSERT_TRUE(waitForFrame(&view->window));
        // Checks the starting point that both tests build on. If an earlier step were still open,
        // the later failures would point to the wrong cause.
        ASSERT_EQ(MacFirstSetupState::name(flow->currentStep()), std::string("login"));
        EXPECT_TRUE(model->firstSetup().prerequisitesReady);
        EXPECT_TRUE(view->shown("agent.firstSetup.login"));
    }
    // The session the card started, once its page was opened.
    std::string startedSession() {
        // The page being opened is the sign that the session has been created at the service, so
        // the list is read only afterwards. No page within 30 seconds gives an empty string.
        if (!waitFor([&] { return fs::exists(opened); }, 30)) return "";
        const auto sessions = origin.account().loginSessions();
        // Exactly one session is accepted. None and two both give an empty string, so a card that
        // started twice fails the test here.
        return sessions.size() == 1 ? sessions.front() : "";
    }
};

TEST_F(FirstSetupSignIn, TheLoginCardSignsTheHostIn) {
    ZORVIK_REQUIRE_QT(app);
    // Capturing starts before the model is made, so a host recovery logged too early is counted as
    // well.
    Platform::LogCapture logs;
    showLoginStep();
    // A failed ASSERT inside a helper returns only from that helper. Without this test the body
    // would go on with a flow or view that was never set.
    if (HasFatalFailure()) return;
    const std::string session = startedSession();
    ASSERT_FALSE(session.empty()) << "the card's task opened no page";
    EXPECT_EQ(readFile(opened).rfind(origin.baseURL(), 0), 0u) << readFile(opened);
    ASSERT_TRUE(waitFor([&] { return view->shown("agent.browserLogin.code"); }, 10));
    ASSERT_TRUE(waitForFrame(&view->window));
    saveScreenshot(&view->window, "06-login");
    // Counts afresh on each call, so the same lambda shows zero before the approval and at least
    // one after it.
    auto recoveries = [&] {
        int n = 0;
        for (const auto& r : logs.records())
            if (r.event == "host_recovery") ++n;
        return n;
    };
    EXPECT_EQ(recoveries(), 0) << "ready, but not signed in: no host recovery";
    EXPECT_FALSE(model->sharing.get());

    origin.account().approveLogin(session, "user-1");
    ASSERT_TRUE(waitFor([&] { return model->cloud->isSignedIn(); }, 60)) << "the approval did not sign the host in";
    ASSERT_TRUE(waitFor([&] { return flow->currentStep() != MacFirstSetupState::Step::login; }, 10));
    // Both steps are accepted, because it depends on timing whether the connection is ready by the
    // time the test looks.
    EXPECT_TRUE(flow->currentStep() == MacFirstSetupState::Step::connecting ||
                flow->currentStep() == MacFirstSetupState::Step::complete);
    EXPECT_TRUE(model->firstSetup().prerequisitesReady);
    // Signed in with the prerequisites ready: the host recovery runs and brings the sharing up (the account route
    // needs the rooms service, which this fixture has not: zorvik app's own walk publishes it).
    EXPECT_TRUE(waitFor([&] { return model->sharing.get(); }, 60)) << "the host recovery did not start the sharing";
    ASSERT_GE(recoveries(), 1);
    // Looks only at the first recovery, hence the break: that is the one which must not have run
    // before the sign-in.
    for (const auto& r : logs.records())
        if (r.event == "host_recovery") {
            EXPECT_NE(r.line.find("signed_in=1"), std::string::npos) << r.line;
            break;
        }
    EXPECT_FALSE(view->shown("agent.firstSetup.login"));
    // The finished sign-in hides the card, and hiding queues a stop of its sign-in. This makes
    // sure that the stop did not reach a session already approved.
    EXPECT_EQ(origin.account().loginState(session), std::optional<std::string>("approved")) << "a finished sign-in is not cancelled";
}

TEST_F(FirstSetupSignIn, TheLoginCardLeavingCancelsItsSignIn) {
    ZORVIK_REQUIRE_QT(app);
    showLoginStep();
    if (HasFatalFailure()) return;
    const std::string session = startedSession();
    ASSERT_FALSE(session.empty()) << "the card's task opened no page";
    // Confirms that a sign-in is really in progress; otherwise finding none later would prove
    // nothing.
    ASSERT_TRUE(model->cloud->browserLoginSession.get());

    // Screen recording lost: the flow goes back to the screen step and the card leaves.
    screenGranted = false;
    // The changed grant is noticed only when the permissions are read again; drain() then lets the
    // change reach the flow and the view.
    model->refreshPermissions();
    drain();
    ASSERT_EQ(MacFirstSetupState::name(flow->currentStep()), std::string("screen"));
    EXPECT_FALSE(view->shown("agent.firstSetup.login"));
    // Awaited and not read at once, since hiding the card only queues the stop. The next check
    // covers the other half, that the service was told as well.
    EXPECT_TRUE(waitFor([&] { return !model->cloud->browserLoginSession.get(); }, 10)) << "the sign-in went on without its card";
    EXPECT_TRUE(waitFor([&] { return origin.account().loginState(session) == std::optional<std::string>("cancelled"); }, 20))
        << "the service was not told";
    // The account polls every 2 s: an approval now signs nobody in.
    origin.account().approveLogin(session, "user-1");
    // A pause of 5 seconds, long enough for two polls at 2 and 4 seconds. A poll that was still
    // running would have picked up the approval by then.
    waitFor([] { return false; }, 5);
    EXPECT_FALSE(model->cloud->isSignedIn());
    EXPECT_EQ(origin.account().loginSessions().size(), 1u) << "no second sign-in started";
}

} // namespace
} // namespace Kaldrevian::Interface
