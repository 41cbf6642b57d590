#include "Kaldrevian/Interface/QuorrelixApp.h"

#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/AgentTestHome.h"
#include "Kaldrevian/Interface/InterfaceTestSupport.h"
#include "Platform/Core/Settings.h"
#include "testing/TempDir.h"

#include <QMenu>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace Kaldrevian::Interface {
namespace {

using namespace Kaldrevian::Interface::Testing;

// A QML file of the module in a plain window of the given size.
struct ComponentWindow {
    std::unique_ptr<QQuickWindow> window;
    QQuickItem* item = nullptr;
    QString error;
    ComponentWindow(const QString& file, int width, int height, const QVariantMap& properties = {}) {
        window = std::make_unique<QQuickWindow>();
        window->resize(width, height);
        window->setColor(Qt::white);
        QQmlComponent component(&interfaceEngine(), QUrl("qrc:/Zorvik/Interface/qml/" + file));
        if (!component.isReady()) {
            error = component.errorString();
            return;
        }
        item = qobject_cast<QQuickItem*>(component.createWithInitialProperties(properties));
        if (!item) {
            error = component.errorString();
            return;
        }
        item->setParentItem(window->contentItem());
        item->setSize(QSizeF(width, height));
        window->show();
    }
    ~ComponentWindow() {
        delete item;
        window.reset();
    }
};

// The application started from a place it must be moved out of.
QuorrelixApp::Options movingOptions(const std::filesystem::path& state) {
    QuorrelixApp::Options options;
    options.bundlePath = "/home/a/x/AppTranslocation/y";
    options.createModel = [] () -> std::shared_ptr<AgentModel> {
        ADD_FAILURE() << "no model may be made";
        return nullptr;
    };
    static std::map<std::string, std::unique_ptr<Platform::UserDefaults>> defaults;
    auto& d = defaults[state.string()];
    d = std::make_unique<Platform::UserDefaults>(state / "defaults.json");
    options.defaults = d.get();
    options.installFolder = "/opt/zorvik prefix";
    options.trayAllowed = false;
    return options;
}

TEST(AppWindows, InstallGuideLayoutAndText) {
    ZORVIK_REQUIRE_QT(app);
    {
        ComponentWindow wide("InstallGuide.qml", 1000, 700);
        ASSERT_TRUE(wide.item) << wide.error.toStdString();
        ASSERT_TRUE(waitForFrame(wide.window.get()));
        auto* stack = findItem(wide.item, "agent.installGuide.stack");
        ASSERT_TRUE(stack);
        EXPECT_DOUBLE_EQ(stack->width(), 560);
        const QRect r = windowRect(stack);
        EXPECT_NEAR(r.center().x(), 500, 1);
        EXPECT_NEAR(r.center().y(), 350, 1);
        auto* title = findItem(wide.item, "agent.installGuide.title");
        ASSERT_TRUE(title);
        EXPECT_EQ(title->property("text").toString().toStdString(), "응용 프로그램 폴더에 설치해 주세요");
        std::string why;
        EXPECT_TRUE(rendersText(title, "응용 프로그램 폴더에 설치해 주세요", &why)) << why;
        auto* steps = findItem(wide.item, "agent.installGuide.steps");
        ASSERT_TRUE(steps);
        EXPECT_EQ(steps->property("text").toString().toStdString(),
                  "1. Zorvik을 응용 프로그램 폴더로 옮겨 주세요.\n2. 옮긴 Zorvik을 열고 권한과 기능 준비를 마쳐 주세요.\n3. "
                  "연결할 기기와 같은 Apple 계정으로 로그인하세요.");
        auto* button = findItem(wide.item, "agent.installGuide.openApplications");
        ASSERT_TRUE(button);
        EXPECT_EQ(button->property("text").toString().toStdString(), "응용 프로그램 폴더 열기");
        saveScreenshot(wide.window.get(), "01-install-guide");
    }
    {
        ComponentWindow narrow("InstallGuide.qml", 400, 700);
        ASSERT_TRUE(narrow.item) << narrow.error.toStdString();
        ASSERT_TRUE(waitForFrame(narrow.window.get()));
        auto* stack = findItem(narrow.item, "agent.installGuide.stack");
        EXPECT_DOUBLE_EQ(stack->width(), 400 - 72);
        auto* steps = findItem(narrow.item, "agent.installGuide.steps");
        // The title wraps; nothing is wider than the column or taller than its place.
        auto* title = findItem(narrow.item, "agent.installGuide.title");
        EXPECT_GT(title->property("lineCount").toInt(), 1);
        for (auto* text : {title, steps}) {
            EXPECT_LE(text->property("contentWidth").toDouble(), text->width() + 0.5);
            EXPECT_GE(text->height() + 0.5, text->property("contentHeight").toDouble());
            EXPECT_FALSE(text->property("truncated").toBool());
        }
        EXPECT_LE(windowRect(stack).right(), 400 - 36 + 1);
        EXPECT_GE(windowRect(stack).left(), 36 - 1);
    }
}

TEST(AppWindows, SwitchTrackIsGreenWhenOn) {
    ZORVIK_REQUIRE_QT(app);
    for (bool on : {true, false}) {
        ComponentWindow w("ZorvikSwitch.qml", 120, 60, {{"checked", on}});
        ASSERT_TRUE(w.item) << w.error.toStdString();
        w.item->setSize(QSizeF(w.item->implicitWidth(), w.item->implicitHeight()));
        ASSERT_TRUE(waitForFrame(w.window.get()));
        auto* indicator = w.item->property("indicator").value<QQuickItem*>();
        ASSERT_TRUE(indicator);
        const QImage image = grab(w.window.get());
        const QRect track = windowRect(indicator);
        // The track's end away from the knob.
        const QRect sample = on ? QRect(track.left() + 4, track.center().y() - 2, 6, 4)
                                : QRect(track.right() - 10, track.center().y() - 2, 6, 4);
        const QColor colour = meanColour(image, sample);
        if (on) {
            EXPECT_TRUE(near(colour, QColor(0x34, 0xC7, 0x59))) << colour.name().toStdString();
        } else {
            // The standard switch's own track colour.
            const QColor grey = indicator->property("color").value<QColor>();
            EXPECT_TRUE(near(colour, grey)) << colour.name().toStdString() << " vs " << grey.name().toStdString();
            EXPECT_FALSE(near(colour, QColor(0x34, 0xC7, 0x59)));
        }
    }
}

TEST(AppWindows, MovedApplicationShowsTheGuideAndMakesNoModel) {
    ZORVIK_REQUIRE_QT(app);
    ::Testing::TempDir scratch("app-moving");
    // The desktop's opener stand-in records what it is asked to open.
    const auto opener = scratch.path() / "xdg-open";
    const auto record = scratch.path() / "opened";
    {
        std::ofstream script(opener);
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
    }
    ::chmod(opener.c_str(), 0755);
    auto options = movingOptions(scratch.path());
    options.urlOpener = opener.string();
    auto application = QuorrelixApp::make(options);
    EXPECT_FALSE(application->startup().model.get());
    auto* window = application->mainWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitForFrame(window));
    EXPECT_EQ(window->title().toStdString(), "Zorvik");
    EXPECT_EQ(window->width(), 960);
    EXPECT_EQ(window->height(), 680);
    EXPECT_EQ(window->minimumWidth(), 800);
    EXPECT_EQ(application->modelAtFirstFrame(), false);
    ASSERT_TRUE(findItem(window, "agent.installGuide"));
    EXPECT_EQ(application->updaterWirings(), 0);

    // The update command is disabled; the menu bar carries the tray's rows (no tray here).
    auto* check = window->findChild<QObject*>("app.checkForUpdates");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->property("text").toString().toStdString(), "업데이트 확인…");
    EXPECT_FALSE(check->property("enabled").toBool());
    EXPECT_FALSE(application->trayUsed());
    ASSERT_TRUE(waitFor([&] { return window->findChild<QObject*>("app.menuRow.1") != nullptr; }, 10));
    auto* row0 = window->findChild<QObject*>("app.menuRow.0");
    auto* row1 = window->findChild<QObject*>("app.menuRow.1");
    ASSERT_TRUE(row0 && row1);
    EXPECT_EQ(row0->property("text").toString().toStdString(), "처음 설정 준비 중");
    EXPECT_FALSE(row0->property("enabled").toBool());
    EXPECT_EQ(row1->property("text").toString().toStdString(), "Zorvik 종료");
    EXPECT_TRUE(row1->property("enabled").toBool());
    saveScreenshot(window, "01-main-window-install-guide");

    // The guide's button opens the install folder through the opener, as a file URL.
    XInput input;
    ASSERT_TRUE(input.ok());
    window->requestActivate();
    auto* button = findItem(window, "agent.installGuide.openApplications");
    ASSERT_TRUE(button);
    input.click(button);
    auto opened = [&] {
        std::ifstream in(record);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    ASSERT_TRUE(waitFor([&] { return !opened().empty(); }, 20)) << "the opener was not started";
    EXPECT_EQ(opened(), "file:///opt/zorvik%20prefix\n");

    // The remote-desktop scene opens empty, once.
    ASSERT_TRUE(application->windows().openWindow("mac-remote-desktop"));
    QQuickWindow* remote = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (auto* w : QGuiApplication::topLevelWindows())
            if (w->objectName() == "mac-remote-desktop" && w->isVisible()) remote = qobject_cast<QQuickWindow*>(w);
        return remote != nullptr;
    }));
    EXPECT_EQ(remote->title().toStdString(), "원격 화면");
    EXPECT_EQ(remote->width(), 1100);
    EXPECT_EQ(remote->height(), 740);
    EXPECT_TRUE(remote->contentItem()->childItems().size() <= 1u); // the window's own background only
    EXPECT_TRUE(application->windows().openWindow("mac-remote-desktop"));
    int open = 0;
    for (auto* w : QGuiApplication::topLevelWindows()) open += w->objectName() == "mac-remote-desktop" && w->isVisible();
    EXPECT_EQ(open, 1);
    application->windows().dismissWindow("mac-remote-desktop");
    EXPECT_TRUE(waitFor([&] {
        for (auto* w : QGuiApplication::topLevelWindows())
            if (w->objectName() == "mac-remote-desktop" && w->isVisible()) return false;
        return true;
    }));
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "defaults.json"));
}

TEST(AppWindows, NormalStartMakesTheModelBeforeTheFirstFrame) {
    ZORVIK_REQUIRE_QT(app);
    Kaldrevian::Testing::AgentTestHome home;
    QuorrelixApp::Options options;
    options.bundlePath = "/usr/local/libexec/zorvik";
    bool madeBeforeWindow = false;
    options.createModel = [&] {
        const auto windows = QGuiApplication::topLevelWindows();
        madeBeforeWindow = std::none_of(windows.begin(), windows.end(),
                                        [](QWindow* w) { return w->objectName() == "mainWindow" && w->isVisible(); });
        return home.makeModel();
    };
    Platform::UserDefaults defaults(home.home.path() / "app-defaults.json");
    options.defaults = &defaults;
    options.trayAllowed = false;
    auto updater = std::make_shared<MacUpdater>();
    options.updater = updater;
    auto application = QuorrelixApp::make(options);
    ASSERT_TRUE(application->startup().model.get());
    EXPECT_TRUE(madeBeforeWindow);
    auto* window = application->mainWindow();
    ASSERT_TRUE(waitForFrame(window));
    EXPECT_EQ(application->modelAtFirstFrame(), true);
    // The content for the model came on screen and wired the updater to it.
    ASSERT_TRUE(waitFor([&] { return application->updaterWirings() > 0; }));
    ASSERT_TRUE(updater->installation.blocked);
    EXPECT_EQ(updater->installation.blocked(), application->startup().model.get()->hasActiveConnection());
    auto* status = findItem(window, "agent.standIn.status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->property("text").toString().toStdString(), application->startup().model.get()->status.get());

    // The command follows the updater: configured, then deferred.
    auto* check = window->findChild<QObject*>("app.checkForUpdates");
    ASSERT_TRUE(check);
    EXPECT_FALSE(check->property("enabled").toBool());
    updater->configured = true;
    EXPECT_TRUE(waitFor([&] { return check->property("enabled").toBool(); }, 5));
    updater->installation.deferred = true;
    EXPECT_TRUE(waitFor([&] { return !check->property("enabled").toBool(); }, 5));
    updater->installation.deferred = false;
    EXPECT_TRUE(waitFor([&] { return check->property("enabled").toBool(); }, 5));
    saveScreenshot(window, "01-main-window-standin");
}

} // namespace
} // namespace Kaldrevian::Interface
