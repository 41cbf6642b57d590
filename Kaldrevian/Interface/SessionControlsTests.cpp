// The session bar, its settings menu and sheets, the monitor picker and the
// clipboard files folder: the Qt-free state over viewers set by the test, and
// the window's QML under Xvfb with a scripted host over loopback.
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Interface/tests/SessionWindowTestSupport.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Interface/MacAssistanceWindowQt.h"
#include "Kaldrevian/Interface/QuickUnlock/QuickUnlockSheet.h"
#include "Kaldrevian/Interface/SessionControlsState.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"
#include "testing/QtDisplay.h"
#include "testing/ScriptedWindowsSession.h"
#include "testing/SyntheticDesktop.h"
#include "testing/TempDir.h"
#include <QFont>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <sys/stat.h>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using namespace Interface::Testing;
using Interface::MacAssistanceWindowView;
using CM = ControlMessage;
using Item = SessionControlsState::Item;

// What a row of the table expects of one item: absent, or shown enabled or disabled.
enum class Shown { absent, enabled, disabled };
Shown shownAs(const SessionControlsState& s, Item item) {
    const auto* m = s.find(item);
    return !m ? Shown::absent : m->enabled ? Shown::enabled : Shown::disabled;
}

class SessionControlsStateTest : public HostSessionHarness {
protected:
    SessionControlsStateTest() : HostSessionHarness(true) {}
    void storePassword(const std::string& password) {
        ASSERT_EQ(secrets->add({"Kaldrevian.QuickUnlock", viewer->connectedMac->id}, Platform::toBytes(password), "test"),
                  Platform::Keychain::errSecSuccess);
    }
    void lockScreen() {
        auto s = preVideo(viewer->session->sessionID, PreVideoCapture::locked, true);
        s.unlockAllowed = true;
        ASSERT_TRUE(host->send(CM{CM::SessionStatus{s}}));
        ASSERT_TRUE(settle([&] { return viewer->preVideoStatus && viewer->preVideoStatus->epoch == s.epoch; }, 10));
    }
};

TEST_F(SessionControlsStateTest, TheMenuAndTheSourceButtonOverViewerStates) {
    makeViewer();
    auto picture = [&](std::size_t displays) {
        viewer->canControl = true;
        viewer->hasVideo = true;
        viewer->screenLocked = false;
        viewer->inputSourceSupported = true;
        std::vector<RemoteDisplay> list;
        for (std::uint32_t i = 1; i <= displays; ++i) list.push_back({i, "Display " + std::to_string(i), 1920, 1080});
        viewer->displays = list;
    };
    struct Row {
        const char* state;
        std::function<void()> set;
        Shown source, switchApp, monitors, unlock, unlockSettings;
    } rows[] = {
        {"Mac, control, picture, 1 display", [&] { picture(1); }, Shown::enabled, Shown::enabled, Shown::absent,
         Shown::absent, Shown::absent},
        {"same, 2 displays", [&] { picture(2); }, Shown::enabled, Shown::enabled, Shown::enabled, Shown::absent,
         Shown::absent},
        {"locked account Mac, no unlock now", [&] {
             picture(2);
             viewer->screenLocked = true;
             viewer->connectedMac = device(Bytes(32, 3));
         }, Shown::disabled, Shown::disabled, Shown::disabled, Shown::disabled, Shown::enabled},
        {"locked code Mac", [&] {
             picture(2);
             viewer->screenLocked = true;
             viewer->connectedMac.reset();
         }, Shown::disabled, Shown::disabled, Shown::disabled, Shown::absent, Shown::absent},
    };
    for (const auto& r : rows) {
        r.set();
        const auto s = SessionControlsState::make(*viewer, nullptr, false);
        EXPECT_EQ(s.sourceAvailable ? Shown::enabled : Shown::disabled, r.source) << r.state;
        EXPECT_EQ(shownAs(s, Item::switchRemoteApp), r.switchApp) << r.state;
        EXPECT_EQ(shownAs(s, Item::monitors), r.monitors) << r.state;
        EXPECT_EQ(shownAs(s, Item::unlock), r.unlock) << r.state;
        EXPECT_EQ(shownAs(s, Item::unlockSettings), r.unlockSettings) << r.state;
        EXPECT_EQ(s.sourceHelp, "연결한 컴퓨터의 한/영을 전환해요.") << r.state;
    }
    // The order and the texts.
    picture(2);
    viewer->screenLocked = true;
    viewer->connectedMac = device(Bytes(32, 3));
    std::vector<std::string> titles;
    for (const auto& m : SessionControlsState::make(*viewer, nullptr, false).menu) titles.push_back(m.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"키보드·마우스", "화면·화질", "원격 앱 전환", "모니터 선택", "Mac 잠금 해제",
                                                "잠금 해제 암호 설정"}));

    // Text input on this computer: the button works without the host's source support.
    picture(1);
    viewer->inputSourceSupported = false;
    EXPECT_FALSE(SessionControlsState::make(*viewer, nullptr, false).sourceAvailable);
    auto profile = viewer->inputProfile.get();
    profile.textInput = DesktopInputTextInput::local;
    viewer->inputProfile = profile;
    const auto local = SessionControlsState::make(*viewer, nullptr, false);
    EXPECT_TRUE(local.sourceAvailable);
    EXPECT_EQ(local.sourceHelp, "이 Mac의 한/영을 전환해요.");
    EXPECT_EQ(shownAs(local, Item::switchRemoteApp), Shown::enabled);
    EXPECT_EQ(shownAs(local, Item::monitors), Shown::absent);
    EXPECT_EQ(shownAs(local, Item::unlock), Shown::absent);
}

TEST_F(SessionControlsStateTest, TheUnlockItemFollowsTheSessionsCheckAndTheSendChecksAgain) {
    if (!useSecretService()) GTEST_SKIP() << secretServiceMissing;
    reachByAccount();
    storePassword("pw");
    lockScreen();
    ASSERT_TRUE(viewer->screenLocked.get());
    ASSERT_TRUE(viewer->canSendUnlock());
    auto s = SessionControlsState::make(*viewer, nullptr, false);
    EXPECT_EQ(shownAs(s, Item::unlock), Shown::enabled);
    EXPECT_EQ(shownAs(s, Item::unlockSettings), Shown::enabled);
    // Another listed key than the session's: the item is disabled, and a send past the menu sends nothing.
    viewer->connectedMac->publicKey = Platform::base64Encode(Bytes(32, 9));
    s = SessionControlsState::make(*viewer, nullptr, false);
    EXPECT_EQ(shownAs(s, Item::unlock), Shown::disabled);
    viewer->sendUnlock();
    settle([] { return false; }, 0.3);
    EXPECT_TRUE(host->received("unlock").empty());
    EXPECT_EQ(viewer->unlockNotice.get(), std::optional<std::string>("이 Mac에 저장된 암호를 읽지 못했어요."));
}

TEST_F(SessionControlsStateTest, TheFileItem) {
    makeViewer();
    viewer->canControl = true;
    viewer->hasVideo = true;
    EXPECT_FALSE(SessionControlsState::make(*viewer, nullptr, false).find(Item::windowsFiles));
    // A Mac session that may copy files.
    auto loose = adoptLoose();
    SessionCapabilities caps = viewer->fileCapabilities.get();
    caps.clipboard = true;
    caps.fileRead = true;
    viewer->fileCapabilities = caps;
    ASSERT_TRUE(viewer->canCopyFiles());
    EXPECT_FALSE(SessionControlsState::make(*viewer, nullptr, false).find(Item::windowsFiles)) << "the lab switch is off";
    const auto on = SessionControlsState::make(*viewer, nullptr, true);
    ASSERT_TRUE(on.find(Item::windowsFiles));
    EXPECT_EQ(on.find(Item::windowsFiles)->title, "파일 복사·붙여넣기");
    EXPECT_EQ(on.menu[2].item, Item::windowsFiles) << "after the two settings items";
    // A Windows session without the clipboard: none.
    auto controller = std::make_shared<::Testing::ScriptedWindowsController>([](const std::string&) {});
    viewer->windowsController = controller;
    EXPECT_FALSE(SessionControlsState::make(*viewer, nullptr, true).find(Item::windowsFiles));
    viewer->windowsController.reset();
}

TEST(MonitorSelectionTap, TheTapRule) {
    const std::vector<RemoteDisplay> displays{{1, "Built-in"}, {2, "Studio Display"}};
    struct Row {
        const char* what;
        bool available;
        std::uint32_t tapped;
        std::optional<std::uint32_t> select;
        bool close;
    } rows[] = {
        {"another display", true, 2, 2u, true},
        {"the selected one closes without a select", true, 1, std::nullopt, true},
        {"unavailable: nothing", false, 2, std::nullopt, false},
        {"no longer listed: nothing, the sheet stays", true, 7, std::nullopt, false},
    };
    for (const auto& r : rows) {
        const auto tap = MonitorSelectionTap::decide(displays, 1, r.available, r.tapped);
        EXPECT_EQ(tap.select, r.select) << r.what;
        EXPECT_EQ(tap.close, r.close) << r.what;
    }
}

TEST(ClipboardFilesFolder, MadePrivateAndNeverALink) {
    ::Testing::TempDir dir;
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::string saved = before ? before : "";
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    const auto folder = clipboardFilesFolder();
    EXPECT_EQ(folder, dir.path() / "zorvik" / "WindowsClipboardFiles");
    std::string why;
    ASSERT_TRUE(prepareClipboardFilesFolder(folder, &why)) << why;
    struct stat st{};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder made open by someone is made private again.
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(prepareClipboardFilesFolder(folder, &why)) << why;
    ::lstat(folder.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A link in its place (to a folder elsewhere) is refused.
    std::filesystem::remove(folder);
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", folder);
    EXPECT_FALSE(prepareClipboardFilesFolder(folder, &why));
    EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
    if (before) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

// ---- the window ----

class SessionControlsWindow : public SessionWindowHarness {
protected:
    void openWindow() {
        view = MacAssistanceWindowView::open(viewer, [] {});
        ASSERT_TRUE(view);
        ASSERT_TRUE(waitForFrame(view->window(), 10));
    }
    QQuickItem* item(const QString& name) const { return findItem(view->window(), name); }
    // Popups live in the window's overlay: found by their object name among all objects.
    QObject* object(const QString& name) const {
        if (auto* i = item(name)) return i;
        return view->window()->findChild<QObject*>(name);
    }
    bool shows(const QString& name) const {
        if (auto* i = item(name)) return i->isVisible();
        if (auto* o = object(name)) return o->property("visible").toBool();
        return false;
    }
    bool enabled(const QString& name) const {
        auto* i = item(name);
        return i && i->isEnabled();
    }
    QString text(const QString& name) const {
        auto* i = item(name);
        return i ? i->property("text").toString() : QString();
    }
    // A session with control whose host sends a 640 x 400 screen; the picture shows once the window is open.
    void sessionWithPicture(std::vector<RemoteDisplay> displays = {}) {
        reachByAccount();
        feedHostScreen(640, 400);
        ASSERT_TRUE(settle([&] { return viewer->renderer->track != nullptr; }, 20));
        auto ready = readyRecord(UUID::random(), viewer->renderer->track->trackID());
        ready.geometry.logicalWidth = ready.geometry.pixelWidth = 640;
        ready.geometry.logicalHeight = ready.geometry.pixelHeight = 400;
        ready.capabilities.control = true;
        if (!displays.empty()) ready.displays = displays;
        ASSERT_TRUE(host->send(CM{CM::Ready{ready}}));
        ASSERT_TRUE(settle([&] { return viewer->geometry == ready.geometry; }, 20)) << viewer->status.get();
    }
    void waitForPicture() {
        ASSERT_TRUE(settle([&] { return viewer->canControl.get() && viewer->hasVideo.get(); }, 30)) << viewer->status.get();
    }
};

#define REQUIRE_QT()                                                  \
    if (!app) ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << why)

TEST_F(SessionControlsWindow, TheBarWhileTransitioningAndWhileUsingThisComputer) {
    REQUIRE_QT();
    makeViewer();
    viewer->presented = true;
    viewer->hasVideo = true;
    viewer->canControl = true;
    viewer->inputSourceSupported = true;
    openWindow();
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.sessionBar"); }, 10));
    EXPECT_EQ(text("mac.remote.inputSource").toStdString(), "한/영");
    EXPECT_EQ(text("mac.remote.returnLocal").toStdString(), "내 컴퓨터로");
    EXPECT_EQ(text("mac.remote.fullScreen").toStdString(), "전체화면");
    EXPECT_EQ(text("mac.remote.settings").toStdString(), "설정");
    EXPECT_EQ(text("mac.remote.end").toStdString(), "연결 종료");
    EXPECT_EQ(item("mac.remote.inputSource")->property("toolTipText").toString().toStdString(), "연결한 컴퓨터의 한/영을 전환해요.");
    ASSERT_TRUE(waitForFrame(view->window()));
    saveScreenshot(view->window(), "10-session-bar");
    auto controls = view->controls();
    controls->transitioning = true;
    ASSERT_TRUE(waitFor([&] { return !enabled("mac.remote.returnLocal"); }, 10));
    EXPECT_FALSE(enabled("mac.remote.fullScreen"));
    EXPECT_TRUE(enabled("mac.remote.inputSource"));
    EXPECT_TRUE(enabled("mac.remote.settings"));
    EXPECT_TRUE(enabled("mac.remote.end"));
    controls->transitioning = false;
    // The title follows at once.
    controls->isFullScreen = true;
    EXPECT_TRUE(waitFor([&] { return text("mac.remote.fullScreen") == QStringLiteral("전체화면 나가기"); }, 10));
    controls->isFullScreen = false;
    EXPECT_TRUE(waitFor([&] { return text("mac.remote.fullScreen") == QStringLiteral("전체화면"); }, 10));
    // No source support: disabled.
    viewer->inputSourceSupported = false;
    viewer->changes.notify(); // as the viewer's ready record does with its other fields
    EXPECT_TRUE(waitFor([&] { return !enabled("mac.remote.inputSource"); }, 10));
    EXPECT_EQ(item("mac.remote.inputSource")->property("toolTipText").toString().toStdString(), "연결한 컴퓨터의 한/영을 전환해요.")
        << "the tool tip stays while disabled";
    // Given back: the resume row under the bar.
    EXPECT_FALSE(shows("mac.remote.resumeRow"));
    controls->usingLocalComputer = true;
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.resumeRow"); }, 10));
    EXPECT_TRUE(shows("mac.remote.sessionBar"));
    EXPECT_EQ(text("mac.remote.resume").toStdString(), "다시 조작하기");
    ASSERT_TRUE(waitForFrame(view->window()));
    std::string reason;
    EXPECT_TRUE(rendersText(item("mac.remote.resumeText"), QStringLiteral("연결은 유지 중이에요."), &reason)) << reason;
    saveScreenshot(view->window(), "10-resume-row");
    XInput x;
    ASSERT_TRUE(x.ok());
    x.click(item("mac.remote.resume"));
    EXPECT_TRUE(waitFor([&] { return !controls->usingLocalComputer.get(); }, 10));
    EXPECT_TRUE(waitFor([&] { return !shows("mac.remote.resumeRow"); }, 10));
}

TEST_F(SessionControlsWindow, TheSettingsMenuAndItsSheets) {
    REQUIRE_QT();
    makeViewer();
    viewer->presented = true;
    viewer->hasVideo = true;
    viewer->canControl = true;
    viewer->displays = std::vector<RemoteDisplay>{{1, "Built-in", 1440, 900}, {2, "%s 화면", 1920, 1080}};
    viewer->selectedDisplay = 1u;
    openWindow();
    XInput x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.settings"); }, 10));
    x.click(item("mac.remote.settings"));
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.settingsMenu"); }, 10));
    ASSERT_TRUE(waitFor([&] { return object(QStringLiteral("mac.remote.menu.%1").arg(int(Item::monitors))) != nullptr; }, 10));
    ASSERT_TRUE(waitForFrame(view->window()));
    saveScreenshot(view->window(), "10-settings-menu");
    // "모니터 선택" opens the picker.
    auto* monitorsItem = qobject_cast<QQuickItem*>(object(QStringLiteral("mac.remote.menu.%1").arg(int(Item::monitors))));
    ASSERT_TRUE(monitorsItem);
    EXPECT_EQ(monitorsItem->property("text").toString().toStdString(), "모니터 선택");
    x.click(monitorsItem);
    ASSERT_TRUE(waitFor([&] { return view->actions()->showingMonitors.get() && shows("mac.remote.monitorSelection"); }, 10));
    ASSERT_TRUE(waitFor([&] { return item("mac.remote.monitor.2") != nullptr; }, 10));
    // Names verbatim; the current display checked.
    bool verbatim = false;
    for (auto* child : item("mac.remote.monitor.2")->findChildren<QQuickItem*>())
        if (child->property("text").toString() == QStringLiteral("%s 화면")) verbatim = true;
    EXPECT_TRUE(verbatim);
    EXPECT_TRUE(shows("mac.remote.monitor.check.1"));
    EXPECT_FALSE(shows("mac.remote.monitor.check.2"));
    EXPECT_EQ(item("mac.remote.monitor.check.1")->property("accessibleName").toString().toStdString(), "현재 모니터");
    EXPECT_FALSE(shows("mac.remote.monitorSelection.unavailable"));
    ASSERT_TRUE(waitForFrame(view->window()));
    std::string reason;
    EXPECT_TRUE(rendersText(item("mac.remote.monitorSelection.title"), QStringLiteral("모니터 선택"), &reason)) << reason;
    saveScreenshot(view->window(), "10-monitor-selection");
    // The selected one closes without a select.
    x.click(item("mac.remote.monitor.1"));
    EXPECT_TRUE(waitFor([&] { return !view->actions()->showingMonitors.get(); }, 10));
    EXPECT_EQ(viewer->selectedDisplay.get(), 1u);

    // Unavailable: rows disabled, the second text, and "닫기" closes.
    viewer->screenLocked = true;
    view->actions()->showMonitors();
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.monitorSelection.unavailable"); }, 10));
    EXPECT_EQ(text("mac.remote.monitorSelection.unavailable").toStdString(), "화면 연결을 확인하고 있어요.");
    EXPECT_FALSE(enabled("mac.remote.monitor.2"));
    EXPECT_FALSE(view->tapMonitor(2));
    ASSERT_TRUE(waitForFrame(view->window()));
    x.click(item("mac.remote.monitorSelection.close"));
    EXPECT_TRUE(waitFor([&] { return !view->actions()->showingMonitors.get(); }, 10))
        << "dialog " << shows("mac.remote.monitorSelection") << " button at " << screenRect(item("mac.remote.monitorSelection.close")).x()
        << "," << screenRect(item("mac.remote.monitorSelection.close")).y() << " enabled " << enabled("mac.remote.monitorSelection.close");
    // No displays: the empty text.
    viewer->screenLocked = false;
    viewer->displays = std::vector<RemoteDisplay>{};
    view->actions()->showMonitors();
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.monitorSelection.empty"); }, 10));
    EXPECT_EQ(text("mac.remote.monitorSelection.empty").toStdString(), "사용할 수 있는 모니터가 없어요.");
    ASSERT_TRUE(waitForFrame(view->window()));
    x.click(item("mac.remote.monitorSelection.close"));
    EXPECT_TRUE(waitFor([&] { return !view->actions()->showingMonitors.get(); }, 10))
        << "dialog " << shows("mac.remote.monitorSelection") << " button at " << screenRect(item("mac.remote.monitorSelection.close")).x()
        << "," << screenRect(item("mac.remote.monitorSelection.close")).y();
    EXPECT_TRUE(waitFor([&] { return !view->actions()->showingMonitors.get(); }, 10));

    // The settings sheets close with their own buttons and clear their flags.
    for (auto [menuItem, sheet, close] : {std::tuple{Item::inputSettings, "mac.remote.sheet.input", "input.cancel"},
                                          {Item::displaySettings, "mac.remote.sheet.display", "display.done"}}) {
        view->triggerMenu(menuItem);
        ASSERT_TRUE(waitFor([&] { return shows(sheet) && item(close) && item(close)->isVisible(); }, 10)) << sheet;
        ASSERT_TRUE(waitForFrame(view->window()));
        x.click(item(close));
        EXPECT_TRUE(waitFor([&] { return !shows(sheet); }, 10)) << sheet;
    }
    EXPECT_FALSE(view->actions()->showingInputSettings.get());
    EXPECT_FALSE(view->actions()->showingDisplaySettings.get());
    // The unlock sheet without a connected Mac is empty.
    ASSERT_FALSE(viewer->connectedMac);
    view->actions()->showUnlockSettings();
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.sheet.unlock"); }, 10));
    EXPECT_FALSE(view->quickUnlock());
    x.click(item("mac.remote.sheet.unlock.close"));
    EXPECT_TRUE(waitFor([&] { return !view->actions()->showingUnlockSettings.get(); }, 10));
}

TEST_F(SessionControlsWindow, AMenuItemReleasesTheHeldKeyBeforeItsSheet) {
    REQUIRE_QT();
    sessionWithPicture();
    openWindow();
    waitForPicture();
    ASSERT_TRUE(waitFor([&] { return view->desktop() != nullptr && view->window()->isActive(); }, 10));
    // "a" held down in the picture, as a user's key.
    auto* desktop = view->desktop()->quickItem();
    XInput x;
    ASSERT_TRUE(x.ok());
    x.click(desktop);
    ASSERT_TRUE(waitFor([&] { return view->desktop()->view()->keyboardFocusGranted(); }, 10));
    Display* d = XOpenDisplay(app->displayName().c_str());
    ASSERT_TRUE(d);
    const KeyCode a = XKeysymToKeycode(d, XK_a);
    XTestFakeKeyEvent(d, a, True, 0);
    XSync(d, False);
    ASSERT_TRUE(settle([&] {
        for (const auto& [c, e] : host->inputs())
            if (e.kind == InputKind::keyDown && e.keyCode == std::optional<std::uint16_t>(0)) return true;
        return false;
    }, 10));
    const auto before = host->inputs().size();
    // "잠금 해제 암호 설정" leaves it held (the sheet's own window then takes the focus, which lets go of it).
    view->actions()->showUnlockSettings(); // what the item runs (it is offered while locked)
    EXPECT_FALSE(view->desktop()->view()->heldKeys().empty());
    EXPECT_TRUE(view->actions()->showingUnlockSettings.get());
    view->actions()->showingUnlockSettings = false;
    ASSERT_TRUE(waitFor([&] { return !view->quickUnlock(); }, 10));
    view->window()->requestActivate();
    ASSERT_TRUE(waitFor([&] { return view->window()->isActive(); }, 10));
    x.click(desktop);
    XTestFakeKeyEvent(d, a, False, 0);
    XTestFakeKeyEvent(d, a, True, 0);
    XSync(d, False);
    ASSERT_TRUE(waitFor([&] { return !view->desktop()->view()->heldKeys().empty(); }, 10));
    // "키보드·마우스" lets go of it first.
    view->triggerMenu(Item::inputSettings);
    EXPECT_TRUE(view->desktop()->view()->heldKeys().empty());
    EXPECT_TRUE(view->actions()->showingInputSettings.get());
    EXPECT_TRUE(settle([&] {
        auto inputs = host->inputs();
        for (std::size_t i = before; i < inputs.size(); ++i)
            if (inputs[i].second.kind == InputKind::releaseAll) return true;
        return false;
    }, 10));
    XTestFakeKeyEvent(d, a, False, 0);
    XSync(d, False);
    XCloseDisplay(d);
}

TEST_F(SessionControlsWindow, TheMonitorPickerSelectsAnotherDisplayAtTheHost) {
    REQUIRE_QT();
    sessionWithPicture({{1, "Built-in", 1440, 900}, {2, "Studio Display", 1920, 1080}});
    openWindow();
    waitForPicture();
    ASSERT_TRUE(waitFor([&] { return viewer->displays.get().size() == 2; }, 10));
    view->triggerMenu(Item::monitors);
    ASSERT_TRUE(waitFor([&] { return shows("mac.remote.monitorSelection") && item("mac.remote.monitor.2"); }, 10));
    // A display that vanished does nothing; the sheet stays.
    EXPECT_FALSE(view->tapMonitor(9));
    EXPECT_TRUE(view->actions()->showingMonitors.get());
    XInput x;
    ASSERT_TRUE(x.ok());
    x.click(item("mac.remote.monitor.2"));
    EXPECT_TRUE(waitFor([&] { return !view->actions()->showingMonitors.get(); }, 10));
    ASSERT_TRUE(settle([&] { return !host->received("selectDisplay").empty(); }, 10));
    const auto sent = host->received("selectDisplay");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Platform::toString(sent[0].message.encode()), "{\"selectDisplay\":{\"_0\":2}}");
}

TEST_F(SessionControlsWindow, TheLockedAccountMacsMenuUnlocksWithTheStoredPassword) {
    REQUIRE_QT();
    if (!useSecretService()) GTEST_SKIP() << secretServiceMissing;
    reachByAccount();
    ASSERT_EQ(secrets->add({"Kaldrevian.QuickUnlock", viewer->connectedMac->id}, Platform::toBytes("pw 1"), "test"),
              Platform::Keychain::errSecSuccess);
    auto s = preVideo(viewer->session->sessionID, PreVideoCapture::locked, true);
    s.unlockAllowed = true;
    ASSERT_TRUE(host->send(CM{CM::SessionStatus{s}}));
    ASSERT_TRUE(settle([&] { return viewer->screenLocked.get() && viewer->canUnlock(); }, 10));
    openWindow();
    XInput x;
    ASSERT_TRUE(x.ok());
    x.click(item("mac.remote.settings"));
    const QString unlockName = QStringLiteral("mac.remote.menu.%1").arg(int(Item::unlock));
    ASSERT_TRUE(waitFor([&] { return object(unlockName) && object(unlockName)->property("visible").toBool(); }, 10));
    EXPECT_EQ(object(unlockName)->property("text").toString().toStdString(), "Mac 잠금 해제");
    EXPECT_TRUE(object(unlockName)->property("enabled").toBool());
    ASSERT_TRUE(waitForFrame(view->window()));
    saveScreenshot(view->window(), "10-settings-menu-locked");
    x.click(qobject_cast<QQuickItem*>(object(unlockName)));
    ASSERT_TRUE(settle([&] { return !host->received("unlock").empty(); }, 10));
    EXPECT_EQ(Platform::toString(host->received("unlock")[0].message.encode()), "{\"unlock\":{\"_0\":\"pw 1\"}}");
    // The password sheet opens for the connected Mac, fresh.
    view->actions()->showUnlockSettings();
    ASSERT_TRUE(waitFor([&] { return view->quickUnlock() != nullptr; }, 10));
    EXPECT_FALSE(shows("mac.remote.sheet.unlock"));
}

} // namespace
} // namespace Kaldrevian
