// The session screen's "Mac 잠금 해제" against a real `zorvik host`: the host
// runs as a child process in a scratch home, signed in to the account fixture,
// on the accessible desktop (Xvfb, a session bus and its accessibility bus)
// with the test lock screen listed under a scratch helper root, and a
// stand-in logind on a private bus saying its session is locked. The viewer's
// window is this process's, its stored password in gnome-keyring on a private
// bus; the lock screen must receive the password typed by the host.
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Interface/MacAssistanceScreenActions.h"
#include "Kaldrevian/Interface/MacAssistanceWindowQt.h"
#include "Kaldrevian/Interface/SessionControlsState.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Peer/NativePeerStreamSessions.h"
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"
#include "testing/ChildProcess.h"
#include "testing/DBusDaemon.h"
#include "testing/LockScreenDesktop.h"
#include "testing/RequireServer.h"
#include "testing/QtDisplay.h"
#include <QFont>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace Kaldrevian {
namespace {

namespace fs = std::filesystem;
using namespace ViewerTesting;
using namespace Interface::Testing;
using Interface::MacAssistanceWindowView;
using Item = SessionControlsState::Item;

class RealHostUnlock : public HostSessionHarness {
protected:
    RealHostUnlock() : HostSessionHarness(false) {}
    Platform::UI::Application* app = nullptr;
    std::string why;
    std::string zorvik = std::getenv("ZORVIK_EXECUTABLE") ? std::getenv("ZORVIK_EXECUTABLE") : "";
    std::shared_ptr<MacAssistanceWindowView> view;
    std::unique_ptr<::Testing::Child> hostProcess;

    void SetUp() override {
        HostSessionHarness::SetUp();
        setOwnStreamSessions(true); // as zorvik viewer: zorvik host offers its own stream
        app = ::Testing::qtApplication(&why);
        QFont font(QStringLiteral("Noto Sans CJK KR"));
        font.setPixelSize(13);
        QGuiApplication::setFont(font);
    }
    void TearDown() override {
        view.reset();
        waitFor([] { return false; }, 0.1);
        HostSessionHarness::TearDown();
        hostProcess.reset(); // stopped by its pid
    }
    // The host's environment: its own home and folders; the buses and the helper root given.
    std::vector<std::string> hostCommand(const fs::path& home, const std::vector<std::string>& env,
                                         const std::vector<std::string>& args) const {
        std::vector<std::string> c = Testing::isolatedEnvironment(
            {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
             "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
             "XDG_RUNTIME_DIR=" + (home / "run").string(),
             "ZORVIK_KEYCHAIN_DIR=" + (home / "state" / "keychain").string(),
             "ZORVIK_DEFAULTS_FILE=" + (home / "state" / "defaults.json").string(),
             "ZORVIK_INFO_PLIST=" + (home / "Info.json").string(),
             "ZORVIK_SERVICE_CA_FILE=" + (home / "ca.pem").string()});
        c.insert(c.end(), env.begin(), env.end());
        c.push_back(zorvik);
        c.insert(c.end(), args.begin(), args.end());
        return c;
    }
};

TEST_F(RealHostUnlock, TheMenuItemUnlocksTheHostsLockScreenWithTheStoredPassword) {
    if (!app) ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << why);
    ASSERT_FALSE(zorvik.empty()) << "ZORVIK_EXECUTABLE is not set";
    // The host trusts only a lock-screen list that root owns, as installed.
    if (::geteuid() != 0) ZORVIK_SERVER_UNAVAILABLE("the host's lock-screen list must belong to root: run as root");
    if (!useSecretService()) GTEST_SKIP() << secretServiceMissing;
    auto* desktop = ::Testing::AccessibleDesktop::get(&why);
    if (!desktop) ZORVIK_SERVER_UNAVAILABLE("no accessible desktop: " << why);
    auto systemBus = ::Testing::DBusDaemon::start(&why);
    if (!systemBus) ZORVIK_SERVER_UNAVAILABLE("no dbus-daemon: " << why);
    ::Testing::FakeLogind logind(systemBus->address());
    ASSERT_TRUE(logind.ok());

    // The listed lock screen under the scratch helper root's /etc/zorvik/lock-screens.
    ::Testing::TrustedScratch root;
    const fs::path locker = root.copyLockScreen("usr/bin/test-locker");
    fs::create_directories(root.path() / "etc/zorvik");
    ::chmod((root.path() / "etc").c_str(), 0755);
    ::chmod((root.path() / "etc/zorvik").c_str(), 0755);
    {
        std::ofstream list(root.path() / "etc/zorvik/lock-screens");
        list << locker.string() << "\n";
    }
    ::chmod((root.path() / "etc/zorvik/lock-screens").c_str(), 0644);

    // A moving picture on the host's screen, so that its stream always has a frame to send.
    ::Testing::Child moving({ZORVIK_TEST_DESKTOP, "--display", desktop->display().displayName()}, tmp / "desktop.log");
    ASSERT_TRUE(moving.waitFor("window mapped", 1, std::chrono::seconds(20))) << moving.output();

    // The host signs in to the account and shares the desktop.
    const fs::path home = tmp / "host-home";
    for (const char* d : {"config", "data", "cache", "run", "state"}) fs::create_directories(home / d);
    for (const char* d : {"run", "state"}) fs::permissions(home / d, fs::perms::owner_all);
    std::ofstream(home / "Info.json") << "{\"QuorrelixAPIURL\":\"" << origin.baseURL() << "\"}";
    std::ofstream(home / "ca.pem") << origin.caPEM();
    origin.account().approveEverySignInAs("user-1");
    {
        ::Testing::Child login(hostCommand(home, {}, {"account", "login", "--no-browser"}), home / "login.log");
        const auto status = login.wait(std::chrono::seconds(60));
        ASSERT_EQ(status, std::optional<int>(0)) << login.output();
    }
    origin.account().approveEverySignInAs(std::nullopt);
    hostProcess = std::make_unique<::Testing::Child>(
        hostCommand(home,
                    {"DISPLAY=" + desktop->display().displayName(), "DBUS_SESSION_BUS_ADDRESS=" + desktop->sessionBus(),
                     "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus->address(), "ZORVIK_HELPER_ROOT=" + root.path().string()},
                    {"host", "--display", desktop->display().displayName(), "--services", origin.baseURL(), "--state",
                     (home / "state").string(), "--name", "Studio Mac", "--sessions", "1"}),
        home / "host.log", ::Testing::Child::KeepStdinOpen{});
    ASSERT_TRUE(hostProcess->waitFor("route published to the account", 1, std::chrono::seconds(90)))
        << hostProcess->output();
    // The host is the account's only device so far.
    std::optional<::Testing::AccountFixture::Device> hostDevice;
    for (const auto& d : origin.account().devices("user-1")) hostDevice = d;
    ASSERT_TRUE(hostDevice) << hostProcess->output();

    // The viewer of the same account, its password for that Mac stored.
    signIn("user-1");
    makeViewer();
    viewer->presented = true;
    viewer->connect(device(hostDevice->publicKey), account);
    // The own stream is paced by the window's surface: the window opens with the session.
    view = MacAssistanceWindowView::open(viewer, [] {});
    ASSERT_TRUE(view);
    ASSERT_TRUE(settle([&] { return viewer->canControl.get() && viewer->hasVideo.get(); }, 60))
        << viewer->status.get() << "\n" << hostProcess->output();
    ASSERT_TRUE(viewer->connectedMac);
    // The toolbar's status pill over the host's picture, as in zorvik viewer --app-window's screenshot.
    ASSERT_TRUE(waitForFrame(view->window(), 10));
    auto* pill = findItem(view->window(), "mac.remote.connectionStatus.summary");
    ASSERT_TRUE(pill);
    EXPECT_TRUE(waitFor([&] { return pill->property("text").toString().toStdString() == "연결됨"; }, 10))
        << pill->property("text").toString().toStdString();
    ASSERT_EQ(secrets->add({"Kaldrevian.QuickUnlock", viewer->connectedMac->id}, Platform::toBytes("pw 1"), "test"),
              Platform::Keychain::errSecSuccess);

    // The screen locks: the lock screen holds the keyboard, logind says so.
    auto screen = ::Testing::startLockScreen(*desktop, locker, {}, &why);
    ASSERT_TRUE(screen) << why;
    logind.setLocked(true);
    ASSERT_TRUE(settle([&] { return viewer->screenLocked.get() && viewer->canUnlock(); }, 30))
        << viewer->status.get() << "\n" << hostProcess->output();

    ASSERT_TRUE(waitForFrame(view->window(), 10));
    XInput x;
    ASSERT_TRUE(x.ok());
    x.click(findItem(view->window(), "mac.remote.settings"));
    const QString unlockName = QStringLiteral("mac.remote.menu.%1").arg(int(Item::unlock));
    auto unlock = [&]() -> QObject* {
        if (auto* i = findItem(view->window(), unlockName)) return i;
        return view->window()->findChild<QObject*>(unlockName);
    };
    ASSERT_TRUE(waitFor([&] { return unlock() && unlock()->property("visible").toBool(); }, 10));
    EXPECT_EQ(unlock()->property("text").toString().toStdString(), "Mac 잠금 해제");
    ASSERT_TRUE(unlock()->property("enabled").toBool());
    x.click(qobject_cast<QQuickItem*>(unlock()));

    // The host types it into the listed lock screen's field and presses Return.
    auto typed = [&](const std::string& line) {
        return settle([&] { return screen->output().find(line) != std::string::npos; }, 30);
    };
    EXPECT_TRUE(typed("text pw 1\n")) << screen->output() << "\n" << hostProcess->output();
    EXPECT_TRUE(typed("return\n")) << screen->output();
    screen.reset();
}

} // namespace
} // namespace Kaldrevian
