// The reboot-recovery panel's window under Xvfb (Qt Quick) over a real
// controller: systemd a stand-in on a private bus, the reboot helper a
// scripted one on its socket, the defaults in a scratch folder. Items are
// found by objectName and clicked through XTEST.
#include "Kaldrevian/Interface/RebootRecovery/MacRebootRecoverySettings.h"
#include "Kaldrevian/Recovery/MacRebootRecovery.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "testing/DBusDaemon.h"
#include "testing/FakeSystemd.h"
#include "testing/QtDisplay.h"
#include "testing/RequireServer.h"
#include "testing/ScriptedRebootDaemon.h"
#include "testing/TempDir.h"

#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <unistd.h>

namespace Kaldrevian {
namespace {

using Testing::ScriptedRebootDaemon;

constexpr const char* unitName = "zorvik-reboot-helper.service";
// The notice expected when the helper's service still needs the user's approval.
constexpr const char* approveService = "시스템 설정에서 조르빅의 백그라운드 서비스를 승인한 뒤 돌아와 주세요.";

class RebootRecoveryPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the reboot helper's clients speak only to a root server: these tests run as root";
        std::string why;
        bus = Testing::DBusDaemon::start(&why);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("dbus-daemon: " << why);
        systemd = std::make_unique<Testing::FakeSystemd>(bus->address());
        ASSERT_TRUE(systemd->ok());
        // With the unit already enabled, enable() passes without asking for approval; the approval
        // test overrides this.
        systemd->setUnitFileState(unitName, "enabled");
        daemon = std::make_unique<ScriptedRebootDaemon>(dir / "reboot-helper.sock");
        defaults = std::make_unique<Platform::UserDefaults>(dir / "defaults.json");
        setGate(true);
    }
    // Also runs after a skipped SetUp(), when both pointers are still null.
    void TearDown() override {
        panel.reset();
        recovery.reset();
        // The condition is never true, so the loop runs for the full 50 ms. Spawned operations may
        // still hold the controller, and this gives them time to finish while the defaults, the
        // plist and the helper they use exist.
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(50));
    }
    void setGate(bool on) {
        Platform::Json::Value v = Platform::Json::Value::object();
        v.set("ZorvikRebootRecoveryEnabled", Platform::Json::Value(on));
        // Assigned in place because the controller keeps the raw pointer from makeRecovery(); a
        // new object would leave it pointing at the old one.
        if (plist) *plist = Platform::InfoPlist(v);
        else plist = std::make_unique<Platform::InfoPlist>(v);
    }
    void makeRecovery() {
        RebootRecoveryServices s;
        s.defaults = defaults.get();
        s.infoPlist = plist.get();
        s.systemBus = bus->address();
        s.daemonSocket = daemon->socket();
        s.sshFolder = dir / "ssh";
        s.autostartFolder = dir / "autostart";
        s.executable = dir / "zorvik";
        s.installedApplication = [this] { return std::optional<std::filesystem::path>(dir / "zorvik"); };
        s.arguments = std::vector<std::string>{"zorvik", "recovery", "window"};
        s.userName = "owner";
        recovery = MacRebootRecovery::create(s);
    }
    bool open() {
        // A controller made by turnOn() or by an earlier open() is reused, so a test can prepare
        // its state first or reopen the panel over the same state.
        if (!recovery) makeRecovery();
        Interface::RebootRecoveryPanelServices services;
        // The host services are recorded instead of performed: no browser opens, and the SSH state
        // is "active" whatever the machine runs.
        services.setStartSharingOnLaunch = [this](bool on) { startSharing = on; };
        services.openGuide = [this](const std::string& section) { guides.push_back(section); };
        services.sshState = [] { return std::optional<std::string>("active"); };
        panel = Interface::MacRebootRecoverySettings::show(recovery, services);
        // True only once the window is exposed; before that, a click sent through the X server
        // could miss it.
        return panel && waitFor([&] { return panel->window()->isExposed(); });
    }
    static bool waitFor(const std::function<bool()>& done, double s = 10) {
        // Runs the main loop while it waits, so Qt events, bus replies and spawned tasks move on.
        // Returns false when the time, in seconds, runs out.
        return Platform::MainActor::loop().runUntil(done, Platform::seconds(s));
    }
    QQuickItem* find(const char* name) const {
        auto* w = panel->window();
        // Searches below the content item first, then among the root object's children. An object
        // that is not a QQuickItem, or a name that is not there, gives null.
        if (auto* i = w->contentItem()->findChild<QQuickItem*>(name)) return i;
        if (auto* root = static_cast<QQuickView*>(w)->rootObject())
            if (auto* o = root->findChild<QObject*>(name)) return qobject_cast<QQuickItem*>(o);
        return nullptr;
    }
    bool shown(const char* name) const {
        auto* i = find(name);
        // isVisible() takes the ancestors into account, so an item inside a collapsed group is not
        // shown. A missing item is not shown either, so a false result alone does not prove that
        // the item exists.
        return i && i->isVisible();
    }
    std::string text(const char* name) const {
        auto* i = find(name);
        // The marker makes a wrong or missing objectName stand out in a failed comparison, where
        // an empty string could pass for an empty label.
        return i ? i->property("text").toString().toStdString() : std::string("<missing>");
    }
    // A real click at the item's centre.
    void click(const char* name) {
        auto* item = find(name);
        // A failed ASSERT in this helper leaves only the helper; the test itself goes on to its
        // next check.
        ASSERT_TRUE(item) << name;
        ASSERT_TRUE(waitFor([&] { return item->isVisible() && item->width() > 0; })) << name;
        // Where it stays: a layout that just changed may still move it.
        QPointF centre = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2));
        // Takes the position as settled when two readings 30 ms apart agree, and gives up waiting
        // after 100 rounds, about 3 seconds.
        for (int i = 0; i < 100; ++i) {
            Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(30));
            const QPointF now = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2));
            if (now == centre) break;
            centre = now;
        }
        // A separate connection to the same display: XTEST input goes through the X server and
        // reaches the window as a user's would, so an overlapping or disabled item is noticed.
        Display* x = XOpenDisplay(app()->displayName().c_str());
        ASSERT_TRUE(x);
        // The button events carry no position, so the pointer has to be moved first.
        XTestFakeMotionEvent(x, DefaultScreen(x), int(centre.x()), int(centre.y()), CurrentTime);
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        // The click is only sent here. The panel handles it when the loop runs next, which is why
        // callers follow with waitFor().
        XFlush(x);
        XCloseDisplay(x);
    }
    void type(const char* name, const std::vector<KeySym>& keys) {
        panel->window()->requestActivate();
        // The X server delivers keys to the focused window, so typing before the window is active
        // would lose them.
        ASSERT_TRUE(waitFor([&] { return panel->window()->isActive(); }));
        click(name);
        auto* field = find(name);
        // The click gives the field its focus; without this wait the first keys could arrive
        // before it.
        ASSERT_TRUE(waitFor([&] { return field->hasActiveFocus(); })) << name;
        Display* x = XOpenDisplay(app()->displayName().c_str());
        ASSERT_TRUE(x);
        for (KeySym k : keys) {
            // No modifier is held, so only characters on unshifted keys come out as given: XK_h
            // types "h", but XK_H would type "h" too.
            XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), True, CurrentTime);
            XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), False, CurrentTime);
        }
        XFlush(x);
        XCloseDisplay(x);
    }
    static Platform::UI::Application* app() { return Testing::qtApplication(); }
    // Saved under ZORVIK_GRAB_DIR when set.
    void grab(const std::string& name) {
        QImage image;
        // A grab can be empty until the window has rendered, so it is repeated until an image has
        // a width.
        waitFor([&] {
            image = panel->window()->grabWindow();
            return !image.isNull() && image.width() > 0;
        });
        ASSERT_FALSE(image.isNull());
        if (const char* d = std::getenv("ZORVIK_GRAB_DIR"))
            image.save(QString(d) + "/reboot-recovery-" + QString::fromStdString(name) + ".png");
    }
    // Call before open(): it makes a new controller and runs enable() to its end, so the panel
    // starts with recovery already on.
    void turnOn() {
        makeRecovery();
        Platform::runBlocking(recovery->enable());
        ASSERT_TRUE(recovery->enabled.get());
        // As the helper reports it from now on (the panel refreshes when it opens).
        daemon->answer("status", ScriptedRebootDaemon::word("enabled"));
    }

    // Declared first and so destroyed last, after the helper and the defaults whose files lie in
    // it.
    Testing::TempDir dir{"zorvik-recovery-panel"};
    std::unique_ptr<Testing::DBusDaemon> bus;
    std::unique_ptr<Testing::FakeSystemd> systemd;
    std::unique_ptr<ScriptedRebootDaemon> daemon;
    std::unique_ptr<Platform::UserDefaults> defaults;
    std::unique_ptr<Platform::InfoPlist> plist;
    std::shared_ptr<MacRebootRecovery> recovery;
    std::unique_ptr<Interface::MacRebootRecoverySettings> panel;
    // Holds the last value the panel passed to the host; it starts false, so true can only come
    // from a confirmed setup.
    bool startSharing = false;
    std::vector<std::string> guides;
};

TEST_F(RebootRecoveryPanelTest, NothingWithTheSwitchOffUnlessSomethingIsLeft) {
    ZORVIK_REQUIRE_QT(qt);
    setGate(false);
    // The window itself opens even with nothing to offer; shown only decides whether its content
    // is visible.
    ASSERT_TRUE(open());
    EXPECT_EQ(panel->window()->title().toStdString(), "재부팅 복구 (실험)");
    // Checked because shown() is also false for a missing item; this proves that the item is there
    // and hidden.
    ASSERT_TRUE(find("agent.rebootRecovery.experimental"));
    EXPECT_FALSE(shown("agent.rebootRecovery.experimental"));
    EXPECT_FALSE(shown("agent.rebootRecovery.disclosure"));
    grab("switch-off");

    // A router port left behind keeps the panel, with the retry button.
    panel.reset();
    // Stored on the controller the second open() reuses. Gate and recovery both stay off, so the
    // mapping alone makes the panel appear.
    recovery->storeMapping(RebootRouterMapping{"http://10.0.0.1:5000/d.xml", "uuid:r", "http://10.0.0.1:5000/c", "svc",
                                               50000, "10.0.0.2", "ZorvikRecovery-0123ABCD-EF0", "93.184.216.34"});
    ASSERT_TRUE(open());
    ASSERT_TRUE(waitFor([&] { return shown("agent.rebootRecovery.disclosure"); }));
    EXPECT_EQ(text("agent.rebootRecovery.disclosure"), "▸  재부팅 복구 (실험)");
    EXPECT_FALSE(shown("agent.rebootRecovery.content")) << "collapsed at first";
    click("agent.rebootRecovery.disclosure");
    ASSERT_TRUE(waitFor([&] { return shown("agent.rebootRecovery.content"); }));
    EXPECT_TRUE(shown("agent.rebootRecovery.retryRemoval"));
    EXPECT_EQ(text("agent.rebootRecovery.retryRemoval"), "남은 외부 연결 제거 다시 시도");
    EXPECT_TRUE(shown("agent.rebootRecovery.setup"));
    EXPECT_EQ(text("agent.rebootRecovery.setup"), "실험 기능 설정");
    EXPECT_FALSE(shown("agent.rebootRecovery.configured"));
    // The address fields belong to a configured recovery; a leftover port offers only its removal
    // and a new setup.
    EXPECT_FALSE(shown("agent.rebootRecovery.endpoint"));
    EXPECT_EQ(text("agent.rebootRecovery.badge"), "실험 기능 · 호환성 확인 중");
    EXPECT_EQ(text("agent.rebootRecovery.remoteLogin"), "macOS 원격 로그인 설정 열기");
    EXPECT_EQ(text("agent.rebootRecovery.sshState"), "SSH 서버 실행 중 (ssh.service)");
    EXPECT_FALSE(shown("agent.rebootRecovery.notice")) << "no notice yet";
    grab("leftover-port");
    click("agent.rebootRecovery.remoteLogin");
    ASSERT_TRUE(waitFor([&] { return guides.size() == 1; }));
    EXPECT_EQ(guides[0], "remote-login-ssh-server");
}

TEST_F(RebootRecoveryPanelTest, ConfirmingTheSetupTurnsOnSharingEvenWhenItStopsAtApproval) {
    ZORVIK_REQUIRE_QT(qt);
    // Together with the refused authorization below, this makes enable() stop at the approval step
    // instead of finishing.
    systemd->setUnitFileState(unitName, "disabled");
    systemd->setEnableError("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
    ASSERT_TRUE(open());
    click("agent.rebootRecovery.disclosure");
    ASSERT_TRUE(waitFor([&] { return shown("agent.rebootRecovery.setup"); }));
    click("agent.rebootRecovery.setup");
    ASSERT_TRUE(waitFor([&] { return shown("agent.rebootRecovery.confirmSetup.action"); }));
    EXPECT_EQ(text("agent.rebootRecovery.confirmSetup.action"), "실험 기능 설정하기");
    grab("confirm-setup");
    // Cancelling changes nothing.
    click("agent.rebootRecovery.confirmSetup.cancel");
    ASSERT_TRUE(waitFor([&] { return !shown("agent.rebootRecovery.confirmSetup.action"); }));
    // Opening the question and cancelling it must not reach confirmSetup(), which is the step that
    // turns sharing on.
    EXPECT_FALSE(startSharing);
    EXPECT_FALSE(recovery->setupRequested);
    click("agent.rebootRecovery.setup");
    ASSERT_TRUE(waitFor([&] { return shown("agent.rebootRecovery.confirmSetup.action"); }));
    click("agent.rebootRecovery.confirmSetup.action");
    ASSERT_TRUE(waitFor([&] { return shown("agent.rebootRecovery.notice"); }));
    // True although the setup has not finished, because confirmSetup() sets it before starting
    // enable().
    EXPECT_TRUE(startSharing);
    EXPECT_EQ(text("agent.rebootRecovery.notice"), approveService);
    EXPECT_TRUE(shown("agent.rebootRecovery.approval"));
    EXPECT_EQ(text("agent.rebootRecovery.approval"), "백그라운드 서비스 승인 열기");
    grab("approval");
    click("agent.rebootRecovery.approval");
    ASSERT_TRUE(waitFor([&] { return guides.size() == 1; }));
    EXPECT_EQ(guides[0], "installing-the-helpers");

    // Approved; back at the application: the setup carries on without a second question.
    systemd->setEnableError(std::nullopt);
    // Both answers have to change: the error is lifted and the unit reads as enabled, which is how
    // the next refresh learns of the approval.
    systemd->setUnitFileState(unitName, "enabled");
    // (The panel refreshes when the application becomes active; the test runs that refresh.)
    Platform::runBlocking(recovery->refreshStatus());
    ASSERT_TRUE(waitFor([&] { return shown("agent.rebootRecovery.configured"); }));
    // The exact list shows that the resumed setup asked the helper for its status and configured
    // it once; a repeated configure would fail here.
    EXPECT_EQ(daemon->requests(), (std::vector<std::string>{"status", "configure true"}));
    EXPECT_EQ(text("agent.rebootRecovery.notice"),
              "로그인 복구를 준비했어요. 원격 로그인과 외부 연결 주소를 설정한 뒤 휴대폰에서 등록해 주세요.");
}

TEST_F(RebootRecoveryPanelTest, TheAddressIsWrittenOnlyBySaving) {
    ZORVIK_REQUIRE_QT(qt);
    // Stored before turnOn() makes the controller, so the controller starts with this port.
    defaults->set("rebootRecovery.port", Platform::Json::Value(std::int64_t(2222)));
    turnOn();
    ASSERT_TRUE(open());
    click("agent.rebootRecovery.disclosure");
    ASSERT_TRUE(waitFor([&] { return shown("agent.rebootRecovery.port"); }));
    EXPECT_EQ(text("agent.rebootRecovery.port"), "2222") << "no digit grouping";
    EXPECT_EQ(find("agent.rebootRecovery.endpoint")->property("placeholderText").toString().toStdString(),
              "외부 주소 또는 공유기 도메인");
    EXPECT_TRUE(shown("agent.rebootRecovery.configured"));
    EXPECT_TRUE(shown("agent.rebootRecovery.prepareRouter"));
    EXPECT_EQ(text("agent.rebootRecovery.registerHint"),
              "휴대폰 기기 메뉴의 ‘고급 기능 → 재부팅 복구 설정 (실험)’에서 등록하세요. 공유기 초기화나 외부 주소가 바뀌면 "
              "다시 설정해야 할 수 있어요.");
    // The trailing space is deliberate: memory keeps "home.net " as typed, while saving has to
    // write "home.net".
    type("agent.rebootRecovery.endpoint", {XK_h, XK_o, XK_m, XK_e, XK_period, XK_n, XK_e, XK_t, XK_space});
    ASSERT_TRUE(waitFor([&] { return recovery->endpoint.get() == "home.net "; })) << recovery->endpoint.get();
    // The click puts the cursor somewhere inside the text, so End comes first; Backspace then
    // makes 2222 into 222, and the 3 makes it 2223.
    type("agent.rebootRecovery.port", {XK_End, XK_BackSpace, XK_3});
    ASSERT_TRUE(waitFor([&] { return recovery->port.get() == 2223; })) << recovery->port.get();
    // A second UserDefaults reads the file afresh, so the check sees what was written and not what
    // the controller holds in memory.
    Platform::UserDefaults before(dir / "defaults.json");
    EXPECT_FALSE(before.value("rebootRecovery.endpoint")) << "typing writes nothing";
    EXPECT_EQ(before.integer("rebootRecovery.port"), std::optional<std::int64_t>(2222));
    grab("typed");
    click("agent.rebootRecovery.saveEndpoint");
    ASSERT_TRUE(waitFor([&] {
        Platform::UserDefaults now(dir / "defaults.json");
        return now.string("rebootRecovery.endpoint") == std::optional<std::string>("home.net");
    }));
    Platform::UserDefaults saved(dir / "defaults.json");
    EXPECT_EQ(saved.integer("rebootRecovery.port"), std::optional<std::int64_t>(2223));
    // The field has to follow the stored form as well, so the typed space disappears from the
    // panel.
    ASSERT_TRUE(waitFor([&] { return text("agent.rebootRecovery.endpoint") == "home.net"; }));

    // A refused address: the setup's text, nothing written.
    recovery->endpoint = std::string("mac.local");
    click("agent.rebootRecovery.saveEndpoint");
    ASSERT_TRUE(waitFor([&] { return text("agent.rebootRecovery.notice") == "이 Mac에서 재부팅 후 원격 복구 설정을 먼저 완료해 주세요."; }))
        << text("agent.rebootRecovery.notice");
    // The earlier address must survive a refusal, so the file still reads "home.net" while the
    // controller holds "mac.local".
    Platform::UserDefaults unchanged(dir / "defaults.json");
    EXPECT_EQ(unchanged.string("rebootRecovery.endpoint"), std::optional<std::string>("home.net"));
    grab("refused");

    // The router's question, cancelled: nothing asked of the router.
    click("agent.rebootRecovery.prepareRouter");
    ASSERT_TRUE(waitFor([&] { return shown("agent.rebootRecovery.confirmRouter.action"); }));
    EXPECT_EQ(text("agent.rebootRecovery.confirmRouter.action"), "외부 연결 준비");
    grab("confirm-router");
    click("agent.rebootRecovery.confirmRouter.cancel");
    ASSERT_TRUE(waitFor([&] { return !shown("agent.rebootRecovery.confirmRouter.action"); }));
    // No mapping and not busy: cancelling has started no router operation.
    EXPECT_FALSE(recovery->storedMapping());
    EXPECT_FALSE(recovery->busy.get());
}

TEST_F(RebootRecoveryPanelTest, EverythingIsDisabledWhileBusy) {
    ZORVIK_REQUIRE_QT(qt);
    turnOn();
    // The helper's reply is held back until releaseHeld(), so busy stays true long enough to be
    // observed.
    daemon->answer("configure false", ScriptedRebootDaemon::hold("disabled"));
    ASSERT_TRUE(open());
    click("agent.rebootRecovery.disclosure");
    ASSERT_TRUE(waitFor([&] { return shown("agent.rebootRecovery.turnOff"); }));
    click("agent.rebootRecovery.turnOff");
    ASSERT_TRUE(waitFor([&] { return recovery->busy.get(); }));
    ASSERT_TRUE(waitFor([&] { return !find("agent.rebootRecovery.content")->isEnabled(); }));
    // isEnabled() includes the ancestors, so disabling the content group is enough to disable each
    // control in it.
    EXPECT_FALSE(find("agent.rebootRecovery.saveEndpoint")->isEnabled());
    grab("busy");
    daemon->releaseHeld();
    ASSERT_TRUE(waitFor([&] { return !recovery->busy.get(); }));
    ASSERT_TRUE(waitFor([&] { return find("agent.rebootRecovery.content")->isEnabled(); }));
    EXPECT_EQ(text("agent.rebootRecovery.notice"), "로그인 복구를 껐어요. macOS의 원격 로그인 설정은 시스템 설정에서 관리합니다.");
    // With recovery off the panel goes back to offering the setup; it stays visible because the
    // gate is still on.
    EXPECT_TRUE(shown("agent.rebootRecovery.setup"));
}

} // namespace
} // namespace Kaldrevian
