// The closed-lid settings block under Xvfb, bound to a real controller that
// speaks to a stand-in daemon, systemd and UPower on a private bus.
#include "Kaldrevian/Displays/MacClosedDisplayController.h"
#include "Kaldrevian/Interface/MacClosedDisplayView.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "testing/DBusDaemon.h"
#include "testing/FakePowerDaemon.h"
#include "testing/FakeSystemd.h"
#include "testing/FakeUPower.h"
#include "testing/QtDisplay.h"
#include "testing/TempDir.h"

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {
namespace {

using ::Testing::FakePowerDaemon;

// SetUp starts a private bus and puts the fakes on it, in the state where the feature can work; a
// test then changes what it needs and calls show, which makes the controller and the block.
// Changes meant for the first reading must therefore come before show.
class ClosedDisplayViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon's socket folder must belong to root: these tests run as root";
        std::string why;
        bus = ::Testing::DBusDaemon::start(&why);
        if (!bus) ZORVIK_SERVER_UNAVAILABLE("dbus-daemon: " << why);
        upower = std::make_unique<::Testing::FakeUPower>(bus->address(), ::Testing::FakeUPower::Manager{false, true, true},
                                                       std::vector<::Testing::FakeUPower::Device>{{"battery_BAT0", 2, true, 1, true}});
        systemd = std::make_unique<::Testing::FakeSystemd>(bus->address());
        ASSERT_TRUE(upower->ok() && systemd->ok());
        // The ordinary starting state; ApprovalNeeded replaces it before it shows the block.
        systemd->setUnitFileState("zorvik-power-helper.service", "enabled");
        defaults = std::make_unique<Platform::UserDefaults>(dir / "defaults.json");
        // Folder creation is subject to the umask, so the mode is set explicitly afterwards.
        std::filesystem::create_directories(dir / "run");
        ::chmod((dir / "run").c_str(), 0755);
        daemon = std::make_unique<FakePowerDaemon>(dir / "run");
    }
    void TearDown() override {
        // The view owns the item shown in the window, so it goes first, then the window, then the
        // controller. GoogleTest runs this after a skipped SetUp too, where resetting null
        // pointers does nothing.
        view.reset();
        window.reset();
        controller.reset();
    }

    bool waitFor(const std::function<bool()>& pred) {
        // Runs the main loop while it waits, because the controller and Qt do their work on it.
        // Gives false when ten seconds pass without the condition.
        return Platform::MainActor::loop().runUntil(pred, Platform::seconds(10));
    }
    // Shows the block bound to a new controller in a window of its own.
    bool show(bool remoteAccess) {
        // The controller gets a plain pointer to the settings, so defaults must outlive it.
        controller = MacClosedDisplayController::create({defaults.get(), dir / "run" / "power-helper.sock", bus->address(), {}});
        view = Interface::MacClosedDisplayView::make(controller, remoteAccess, true);
        if (!view) return false;
        window = std::make_unique<QQuickWindow>();
        window->resize(520, 260);
        window->setColor(Qt::white);
        // This sets the visual parent only; the view stays the item's owner.
        view->item()->setParentItem(window->contentItem());
        view->item()->setX(12);
        view->item()->setY(12);
        // The window's 520 less a margin of 12 on both sides.
        view->item()->setWidth(496);
        window->show();
        return true;
    }
    // Searches the whole tree by objectName and gives null when nothing matches; shown and text
    // handle that, direct uses need the item to exist.
    QQuickItem* find(const char* name) { return view->item()->findChild<QQuickItem*>(name); }
    bool shown(const char* name) {
        auto* i = find(name);
        // isVisible also takes the ancestors into account, so an item in a hidden group counts as
        // not shown.
        return i && i->isVisible();
    }
    std::string text(const char* name) {
        auto* i = find(name);
        // The marker turns a missing item into a readable mismatch instead of a crash.
        return i ? i->property("text").toString().toStdString() : std::string("<missing>");
    }
    // Grabs the window once it has drawn (ZORVIK_GRAB_DIR keeps the picture).
    void grab(const std::string& name) {
        QImage image;
        waitFor([&] {
            // A window that is not ready yet can give a null image, so the grab is repeated until
            // it has content.
            image = window->grabWindow();
            return !image.isNull() && image.width() > 0;
        });
        ASSERT_FALSE(image.isNull());
        // Something besides the white ground was drawn.
        bool drawn = false;
        // Looks at every second pixel in both directions and stops at the first dark one. White
        // has lightness 255, so anything below 128 must have been drawn by the block.
        for (int y = 0; y < image.height() && !drawn; y += 2)
            for (int x = 0; x < image.width() && !drawn; x += 2) drawn = image.pixelColor(x, y).lightness() < 128;
        // Not fatal, so the picture is still saved for a look when the check fails.
        EXPECT_TRUE(drawn) << name;
        if (const char* d = std::getenv("ZORVIK_GRAB_DIR")) image.save(QString(d) + "/closed-lid-" + QString::fromStdString(name) + ".png");
    }

    // Members go in reverse order: the daemon and the settings before the fakes, and the bus last,
    // as the fakes are connected to it.
    std::unique_ptr<::Testing::DBusDaemon> bus;
    std::unique_ptr<::Testing::FakeUPower> upower;
    std::unique_ptr<::Testing::FakeSystemd> systemd;
    ::Testing::TempDir dir{"zorvik-lid-view"};
    std::unique_ptr<Platform::UserDefaults> defaults;
    std::unique_ptr<FakePowerDaemon> daemon;
    std::shared_ptr<MacClosedDisplayController> controller;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<Interface::MacClosedDisplayView> view;
};

TEST_F(ClosedDisplayViewTest, Active) {
    ZORVIK_REQUIRE_QT(app);
    ASSERT_TRUE(show(true));
    ASSERT_TRUE(waitFor([&] { return controller->active.get(); })) << "appearing passes remote access on";
    ASSERT_TRUE(waitFor([&] { return shown("agent.closedDisplay.active"); }));
    EXPECT_EQ(text("agent.closedDisplay"), "충전 중 덮개를 닫아도 잠자기 방지");
    EXPECT_TRUE(find("agent.closedDisplay")->property("checked").toBool());
    EXPECT_TRUE(find("agent.closedDisplay")->isEnabled());
    EXPECT_EQ(text("agent.closedDisplay.active"), "작동 중 · 덮개를 닫아도 원격접속 대기 유지");
    EXPECT_FALSE(shown("agent.closedDisplay.hint"));
    EXPECT_FALSE(shown("agent.closedDisplay.register"));
    EXPECT_FALSE(shown("agent.closedDisplay.notice"));
    grab("active");

    // The switch turns the feature off through the controller.
    QMetaObject::invokeMethod(find("agent.closedDisplay"), "toggle");
    QMetaObject::invokeMethod(find("agent.closedDisplay"), "toggled");
    ASSERT_TRUE(waitFor([&] { return !controller->enabled.get() && !controller->active.get(); }));
    // The optional tells a stored false from a key that was never written.
    EXPECT_EQ(defaults->boolean("host.closedDisplayEnabled"), std::optional<bool>(false));
}

TEST_F(ClosedDisplayViewTest, Unpowered) {
    ZORVIK_REQUIRE_QT(app);
    // Set before show, so the block starts without external power.
    upower->setOnBattery(true);
    ASSERT_TRUE(show(true));
    ASSERT_TRUE(waitFor([&] { return shown("agent.closedDisplay.hint"); }));
    EXPECT_EQ(text("agent.closedDisplay.hint"), "충전기를 연결해 주세요");
    EXPECT_FALSE(shown("agent.closedDisplay.active"));
    grab("unpowered");
    // Power returns and remote access goes, so the hint has to move from the charger to remote
    // access; the wait covers the time the change needs to arrive.
    upower->setOnBattery(false);
    view->setRemoteAccess(false);
    ASSERT_TRUE(waitFor([&] { return text("agent.closedDisplay.hint") == "원격 접속을 먼저 켜 주세요"; }));
}

TEST_F(ClosedDisplayViewTest, ApprovalNeeded) {
    ZORVIK_REQUIRE_QT(app);
    systemd->setUnitFileState("zorvik-power-helper.service", "disabled");
    // With the unit disabled and enabling it refused, the click below cannot finish the
    // registration and must lead to the approval text.
    systemd->setEnableError("org.freedesktop.DBus.Error.AccessDenied");
    ASSERT_TRUE(show(true));
    ASSERT_TRUE(waitFor([&] { return shown("agent.closedDisplay.register"); }));
    EXPECT_EQ(text("agent.closedDisplay.register"), "백그라운드 기능 승인");
    std::vector<std::string> opened;
    // Possible only after show, which makes the controller, and needed before the click, which
    // must report exactly one command.
    controller->onApprovalSettings = [&](const std::string& command) { opened.push_back(command); };
    QMetaObject::invokeMethod(find("agent.closedDisplay.register"), "clicked");
    ASSERT_TRUE(waitFor([&] { return text("agent.closedDisplay.register") == "시스템 승인 설정 열기"; }));
    EXPECT_EQ(opened, std::vector<std::string>{"as root: systemctl enable --now zorvik-power-helper.service"});
    EXPECT_TRUE(shown("agent.closedDisplay.notice"));
    EXPECT_EQ(text("agent.closedDisplay.notice"),
              "덮개 유지용 도우미의 관리자 승인이 필요해요. 로그인 항목 및 확장 프로그램에서 Zorvik을 허용해 주세요.");
    grab("approval");
}

TEST_F(ClosedDisplayViewTest, RestoreUnconfirmed) {
    ZORVIK_REQUIRE_QT(app);
    // Scripted before show, because the controller made there is what talks to the daemon.
    daemon->script({FakePowerDaemon::word("restorePending"), FakePowerDaemon::word("restorePending")});
    ASSERT_TRUE(show(true));
    ASSERT_TRUE(waitFor([&] { return shown("agent.closedDisplay.restore"); }));
    EXPECT_EQ(text("agent.closedDisplay.notice"), "기존 잠자기 설정 복구를 재시도하고 있어요. 아직 해제를 확인하지 못했어요.");
    EXPECT_FALSE(shown("agent.closedDisplay.active"));
    grab("restore-unconfirmed");
}

} // namespace
} // namespace Kaldrevian
