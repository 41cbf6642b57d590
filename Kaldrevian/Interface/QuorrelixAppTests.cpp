/*
 * Tests the QML views and whole QuorrelixApp instances by what a user would meet: item geometry,
 * texts, pixel colours and the effect of clicks. The first tests put a single QML component into a
 * bare window; the later ones build an application with QuorrelixApp::make, wait for a frame and
 * look items and menu rows up by object name. Two start-ups are covered, one whose gate holds no
 * model (the shared movingOptions) and one with a model from AgentTestHome. State that follows
 * from events is polled with waitFor, while state read straight after a call has to be right by
 * then. Objects that the options point to or capture must outlive the application.
 */
#include "Kaldrevian/Interface/QuorrelixApp.h"

#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/tests/AgentTestHome.h"
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Platform/Core/Settings.h"
#include "testing/ChildProcess.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"

#include <QScreen>

#include <QApplication>
#include <QMenu>
#include <QWidget>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSystemTrayIcon>

#include <QPointer>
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
    // Stays null when loading fails, with the reason in error, so a test asserts on it before
    // touching the window.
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
        // Initial properties are in place before the component completes, so a switch made with
        // checked set never passes through its unchecked state. The caller owns the object
        // returned.
        item = qobject_cast<QQuickItem*>(component.createWithInitialProperties(properties));
        if (!item) {
            error = component.errorString();
            return;
        }
        // This sets the visual parent, which puts the item in the scene but does not make the
        // window its owner; the destructor therefore deletes it.
        item->setParentItem(window->contentItem());
        // A bare QQuickWindow does not stretch its content to fit, so the root item is given the
        // window's size by hand.
        item->setSize(QSizeF(width, height));
        window->show();
    }
    ~ComponentWindow() {
        // The item goes first, while the scene it belongs to still exists. After a failed load it
        // is null and the delete does nothing.
        delete item;
        window.reset();
    }
};

// The application started from a place it must be moved out of.
QuorrelixApp::Options movingOptions(const std::filesystem::path& state) {
    // Callers change single fields of the result, such as the opener, the tray or the icon, before
    // they build the application.
    QuorrelixApp::Options options;
    options.bundlePath = "/home/a/x/AppTranslocation/y";
    // ADD_FAILURE records the failure and carries on, so it can be used in a lambda that returns a
    // value, where the ASSERT macros would not compile.
    options.createModel = [] () -> std::shared_ptr<AgentModel> {
        ADD_FAILURE() << "no model may be made";
        return nullptr;
    };
    // Options keeps a raw pointer to the defaults, so they are owned here, by state folder, and
    // live on after this function returns.
    static std::map<std::string, std::unique_ptr<Platform::UserDefaults>> defaults;
    auto& d = defaults[state.string()];
    // A second call with the same folder destroys the earlier defaults, so an application still
    // using them must be gone by then. Each test passes its own temporary folder.
    d = std::make_unique<Platform::UserDefaults>(state / "defaults.json");
    options.defaults = d.get();
    // The space is deliberate test data: it shows whether the path is percent-encoded when it
    // becomes a URL.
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
        // The column stops growing at 560. In this 1000-wide window, margins of 36 on each side
        // would otherwise leave it 928.
        EXPECT_DOUBLE_EQ(stack->width(), 560);
        const QRect r = windowRect(stack);
        // QRect works in whole pixels with an inclusive right edge: a 560-wide column from 220
        // ends at 779, and its centre comes out as 499. Hence the tolerance of one.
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
        // Below the cap the column is the window less 36 on each side, here 328.
        EXPECT_DOUBLE_EQ(stack->width(), 400 - 72);
        auto* steps = findItem(narrow.item, "agent.installGuide.steps");
        // The title wraps; nothing is wider than the column or taller than its place.
        auto* title = findItem(narrow.item, "agent.installGuide.title");
        // More than one line proves that the narrow width really forces wrapping; otherwise the
        // fit checks below would test nothing new.
        EXPECT_GT(title->property("lineCount").toInt(), 1);
        for (auto* text : {title, steps}) {
            // The content is wider than the item when a word cannot be broken to fit. The half
            // pixel allows for fractional text metrics.
            EXPECT_LE(text->property("contentWidth").toDouble(), text->width() + 0.5);
            EXPECT_GE(text->height() + 0.5, text->property("contentHeight").toDouble());
            EXPECT_FALSE(text->property("truncated").toBool());
        }
        // The column spans 36 to 363, since right() is the last pixel inside, so the limits of 365
        // and 35 leave a little room for rounding.
        EXPECT_LE(windowRect(stack).right(), 400 - 36 + 1);
        EXPECT_GE(windowRect(stack).left(), 36 - 1);
    }
}

TEST(AppWindows, SwitchTrackIsGreenWhenOn) {
    ZORVIK_REQUIRE_QT(app);
    for (bool on : {true, false}) {
        ComponentWindow w("ZorvikSwitch.qml", 120, 60, {{"checked", on}});
        ASSERT_TRUE(w.item) << w.error.toStdString();
        // The constructor stretched the switch to 120 by 60; its implicit size puts the indicator
        // back in its natural place.
        w.item->setSize(QSizeF(w.item->implicitWidth(), w.item->implicitHeight()));
        ASSERT_TRUE(waitForFrame(w.window.get()));
        auto* indicator = w.item->property("indicator").value<QQuickItem*>();
        ASSERT_TRUE(indicator);
        const QImage image = grab(w.window.get());
        // The knob rests at the right when on and at the left when off. For a track from x 10 to
        // 49, the sample covers 14 to 19 when on and 39 to 44 when off, a few pixels in from the
        // rounded end.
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
            // The expected grey is read from the control itself, so a change of style does not
            // break the test. The next check makes sure that this colour is not the green.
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
        // The stream has to be closed before the script runs, because the text may still be
        // buffered and Linux refuses to execute a file that is open for writing. The inner block
        // closes it.
        std::ofstream script(opener);
        // Each argument is appended on its own line, and the quoted "$@" keeps one with spaces
        // whole. A second start or an extra argument would therefore show in the record.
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
    // An empty optional is not equal to false, so this also proves that the first frame was
    // noticed.
    EXPECT_EQ(application->modelAtFirstFrame(), false);
    ASSERT_TRUE(findItem(window, "agent.installGuide"));
    // The wiring belongs to the content shown for a model, and the guide takes that content's
    // place.
    EXPECT_EQ(application->updaterWirings(), 0);

    // The update command is disabled; the menu bar carries the tray's rows (no tray here).
    auto* check = window->findChild<QObject*>("app.checkForUpdates");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->property("text").toString().toStdString(), "업데이트 확인…");
    EXPECT_FALSE(check->property("enabled").toBool());
    EXPECT_FALSE(application->trayUsed());
    // The rows appear after the window does. Row 1 is the last of the two expected, so waiting for
    // it covers both.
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
    // Reads the whole record afresh on each poll; while the file does not exist yet, the result is
    // an empty string.
    auto opened = [&] {
        std::ifstream in(record);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // The opener runs as a separate process, so the click returns before anything is written.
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
    // Opening a window that is already open also reports success; the count below shows that no
    // second one was made.
    EXPECT_TRUE(application->windows().openWindow("mac-remote-desktop"));
    int open = 0;
    for (auto* w : QGuiApplication::topLevelWindows()) open += w->objectName() == "mac-remote-desktop" && w->isVisible();
    EXPECT_EQ(open, 1);
    application->windows().dismissWindow("mac-remote-desktop");
    // Dismissal may hide the window or destroy it; both pass, as a hidden one that is still listed
    // does not count.
    EXPECT_TRUE(waitFor([&] {
        for (auto* w : QGuiApplication::topLevelWindows())
            if (w->objectName() == "mac-remote-desktop" && w->isVisible()) return false;
        return true;
    }));
    // Showing the guide and the windows must not save a setting: the defaults file is not even
    // created.
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "defaults.json"));
}

TEST(AppWindows, NormalStartMakesTheModelBeforeTheFirstFrame) {
    ZORVIK_REQUIRE_QT(app);
    // The home, the flag, the defaults and the updater are declared before the application, so
    // they are destroyed after it. The model callback and the options refer to them.
    Kaldrevian::Testing::AgentTestHome home;
    home.codeAccess = std::make_shared<Kaldrevian::Testing::CodeAccessSwitches>();
    QuorrelixApp::Options options;
    options.bundlePath = "/usr/local/libexec/zorvik";
    // Starting at false makes the later check fail too if the callback never runs.
    bool madeBeforeWindow = false;
    options.createModel = [&] {
        const auto windows = QGuiApplication::topLevelWindows();
        // Hidden windows are allowed at this point; what counts is that no main window is visible
        // when the model is made.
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
    // The updater must ask the model whether an installation has to wait, so both give the same
    // answer.
    EXPECT_EQ(updater->installation.blocked(), application->startup().model.get()->hasActiveConnection());
    // A new installation: the first-run flow, at its first step.
    ASSERT_TRUE(application->startup().model.get()->firstSetup().active);
    QQuickItem* title = nullptr;
    ASSERT_TRUE(waitFor([&] { return (title = findItem(window, "agent.firstSetup.title")) != nullptr; }, 10));
    EXPECT_EQ(title->property("text").toString().toStdString(), "다른 기기에서 이 Mac을 사용할 준비를 해요");

    // The command follows the updater: configured, then deferred.
    auto* check = window->findChild<QObject*>("app.checkForUpdates");
    ASSERT_TRUE(check);
    EXPECT_FALSE(check->property("enabled").toBool());
    // The command is enabled while the updater is configured and not deferred. The steps here are
    // configured (on), deferred (off) and no longer deferred (on again), each written to the plain
    // field and then awaited in the window.
    updater->configured = true;
    EXPECT_TRUE(waitFor([&] { return check->property("enabled").toBool(); }, 5));
    updater->installation.deferred = true;
    EXPECT_TRUE(waitFor([&] { return !check->property("enabled").toBool(); }, 5));
    updater->installation.deferred = false;
    EXPECT_TRUE(waitFor([&] { return check->property("enabled").toBool(); }, 5));
    saveScreenshot(window, "01-main-window-standin");

    // With a model the remote-desktop scene is the viewer's window, at its size; opened twice it is one
    // window, and without a session it closes by itself at once.
    const auto before = QGuiApplication::topLevelWindows().size();
    ASSERT_TRUE(application->windows().openWindow("mac-remote-desktop"));
    ASSERT_TRUE(application->windows().openWindow("mac-remote-desktop"));
    // Counted straight after the two calls, before the next waitFor gives the viewer a chance to
    // close itself.
    EXPECT_EQ(QGuiApplication::topLevelWindows().size(), before + 1);
    // The viewer may be deleted when it closes; QPointer then turns null instead of dangling, and
    // the last wait accepts either outcome.
    QPointer<QWindow> viewer = QGuiApplication::topLevelWindows().last();
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->objectName().toStdString(), "mac.remote.window"); // not the empty scene
    EXPECT_EQ(viewer->width(), 1100);
    EXPECT_EQ(viewer->height(), 740);
    EXPECT_TRUE(waitFor([&] { return !application->windows().isOpen("mac-remote-desktop"); }, 10));
    EXPECT_TRUE(waitFor([&] { return !viewer || !viewer->isVisible(); }, 10));

    // Without a tray the host's menu is in the menu bar; "모든 기기 승인 취소" asks first.
    auto rowNamed = [&](const std::string& text) -> QObject* {
        for (int i = 0; i < 40; ++i)
            if (auto* r = window->findChild<QObject*>(QStringLiteral("app.menuRow.%1").arg(i)))
                if (r->property("text").toString().toStdString() == text) return r;
        return nullptr;
    };
    QObject* revoke = nullptr;
    ASSERT_TRUE(waitFor([&] { return (revoke = rowNamed("모든 기기 승인 취소")) != nullptr; }, 10));
    EXPECT_TRUE(rowNamed("Zorvik 종료"));
    auto* dialog = window->findChild<QObject*>("agent.revokeConfirm");
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->property("visible").toBool());
    XInput input;
    ASSERT_TRUE(input.ok());
    // Cancel has to come first: the second pass finds the counter still at 0, which proves that
    // cancelling revoked nothing.
    for (const char* answer : {"agent.revokeConfirm.cancel", "agent.revokeConfirm.revoke"}) {
        // Emits the row's signal directly, as if it had been chosen, without having to open the
        // menu bar.
        QMetaObject::invokeMethod(revoke, "triggered");
        // A Qt Quick popup reports opened once its enter transition is over, later than visible,
        // so the buttons have come to rest before the click.
        ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }, 10)) << answer;
        auto* question = findItem(window, "agent.revokeConfirm.question");
        ASSERT_TRUE(question);
        EXPECT_EQ(question->property("text").toString().toStdString(), "승인한 기기를 모두 해제할까요?");
        EXPECT_EQ(findItem(window, "agent.revokeConfirm.cancel")->property("text").toString().toStdString(), "취소");
        EXPECT_EQ(findItem(window, "agent.revokeConfirm.revoke")->property("text").toString().toStdString(), "모두 해제");
        EXPECT_EQ(home.codeAccess->trustedCleared, 0);
        input.click(findItem(window, answer));
        ASSERT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }, 10)) << answer;
    }
    // Exactly one clearing in total, from the second answer.
    EXPECT_TRUE(waitFor([&] { return home.codeAccess->trustedCleared == 1; }, 10));
}

std::vector<std::pair<std::string, bool>> menuRows(QMenu* menu) {
    std::vector<std::pair<std::string, bool>> rows;
    // A separator would turn up as a row with empty text, so comparing the full list also rules
    // out stray separators.
    for (auto* action : menu->actions()) rows.emplace_back(action->text().toStdString(), action->isEnabled());
    return rows;
}

// The last term rejects pale blues: (0, 122, 255) passes, while (110, 180, 200) fails because blue
// exceeds red by just 90.
bool isBlue(QColor c) { return c.blue() > 180 && c.red() < 120 && c.green() < 190 && c.blue() - c.red() > 100; }
bool isWhite(QColor c) { return c.red() > 200 && c.green() > 200 && c.blue() > 200; }

// The top-right 6 × 6 corner of the 18 × 18 mark: a blue disc with a white ring.
bool hasBadge(const QImage& image) {
    // The fixed coordinates below are valid only for this size.
    if (image.size() != QSize(18, 18)) return false;
    const QColor centre = image.pixelColor(14, 3);
    // One white sample is enough, taken at the left, right, top or bottom of the disc, since
    // smoothing may tint the others.
    bool ring = false;
    for (auto [x, y] : {std::pair{12, 3}, std::pair{17, 3}, std::pair{14, 0}, std::pair{14, 6}, std::pair{15, 0}, std::pair{15, 6}})
        ring = ring || isWhite(image.pixelColor(x, y));
    return isBlue(centre) && ring;
}

TEST(AppWindows, TrayItemEmbedsCarriesTheBadgeAndOpensItsMenu) {
    ZORVIK_REQUIRE_QT(app);
    // Declared before the application so that the tray outlives the icon embedded in it.
    TrayHost tray;
    std::string why;
    if (!tray.start(&why)) {
        ZORVIK_SERVER_UNAVAILABLE(why);
        return;
    }
    ::Testing::TempDir scratch("app-tray");
    auto options = movingOptions(scratch.path());
    options.trayAllowed = true;
    auto updater = std::make_shared<MacUpdater>();
    // Set before the application is built, so the very first icon and tooltip must already show
    // the update.
    updater->availability = MacUpdateAvailability{std::string("1.4 (57)")};
    options.updater = updater;
    auto application = QuorrelixApp::make(options);
    ASSERT_TRUE(application->trayUsed());
    auto* icon = application->trayIcon();
    ASSERT_TRUE(icon);
    // Embedded: the tray's window holds the icon's window.
    const auto embedded = embeddedTrayIcon();
    ASSERT_TRUE(embedded) << "the icon was not embedded";
    EXPECT_TRUE(icon->isVisible());
    EXPECT_EQ(icon->toolTip().toStdString(), "Zorvik 업데이트 있음");
    EXPECT_TRUE(hasBadge(application->trayIconImage()));
    // The embedded icon shows the badge at its top-right corner on the screen.
    QRect place = *embedded;
    // The tray may still move or resize the icon, so its place is read again on each poll; the
    // click further down uses the latest one.
    ASSERT_TRUE(waitFor([&] {
        if (const auto now = embeddedTrayIcon(0)) place = *now;
        const QImage shown = QGuiApplication::primaryScreen()->grabWindow(0, place.x(), place.y(), place.width(), place.height()).toImage();
        // The top-right third is taken in proportion because the tray chooses the size. A 24 by 24
        // icon gives x 16 to 23 and y 0 to 7.
        const QRect corner(shown.width() * 2 / 3, 0, shown.width() / 3, shown.height() / 3);
        int blue = 0;
        for (int y = corner.top(); y <= corner.bottom(); ++y)
            for (int x = corner.left(); x <= corner.right(); ++x) blue += isBlue(shown.pixelColor(x, y));
        return blue > 0;
    }, 10));

    // No wait follows, so the tooltip and the icon have to change within this assignment.
    updater->availability = MacUpdateAvailability{};
    EXPECT_EQ(icon->toolTip().toStdString(), "Zorvik");
    EXPECT_FALSE(hasBadge(application->trayIconImage()));

    // A click on the icon opens the menu without a model.
    XInput input;
    ASSERT_TRUE(input.ok());
    input.click(place.center());
    auto* menu = application->trayMenu();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }, 10));
    const std::vector<std::pair<std::string, bool>> expected{{"처음 설정 준비 중", false}, {"Zorvik 종료", true}};
    EXPECT_EQ(menuRows(menu), expected);
    // A condition that is never true makes this a plain pause of 0.3 seconds, which lets the menu
    // finish painting before the screenshot.
    waitFor([] { return false; }, 0.3);
    saveScreenshot(menu->grab().toImage(), "01-tray-menu");
    menu->hide();
}

TEST(AppWindows, TrayIconWithoutItsResourceIsTheThemeIcon) {
    ZORVIK_REQUIRE_QT(app);
    TrayHost tray;
    std::string why;
    if (!tray.start(&why)) {
        ZORVIK_SERVER_UNAVAILABLE(why);
        return;
    }
    ::Testing::TempDir scratch("app-tray-theme");
    auto options = movingOptions(scratch.path());
    options.trayAllowed = true;
    // Nothing creates this file in the fresh folder, so loading the mark must fail.
    options.brandIcon = (scratch.path() / "missing.svg").string();
    auto themed = QuorrelixApp::make(options);
    const QImage theme = themed->trayIconImage();
    // The first application ends before the second starts, as both would use the same defaults and
    // the same tray.
    themed.reset();
    options.brandIcon = brandIconResource;
    auto branded = QuorrelixApp::make(options);
    const QImage brand = branded->trayIconImage();
    branded.reset();

    const QIcon fallback = QIcon::fromTheme(QStringLiteral("video-display"));
    // A null icon would draw nothing, and two empty images would then compare as equal.
    ASSERT_FALSE(fallback.isNull()) << "the theme has no video-display icon";
    // The expected picture is drawn the way the icon should be, at 18 by 18 on a transparent
    // ground.
    QImage expected(18, 18, QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::transparent);
    {
        QPainter painter(&expected);
        painter.drawPixmap(0, 0, fallback.pixmap(18, 18));
    }
    // QImage compares images of different formats as unequal, so both sides are converted to the
    // same one first.
    EXPECT_EQ(theme.convertToFormat(QImage::Format_ARGB32), expected.convertToFormat(QImage::Format_ARGB32));
    EXPECT_NE(brand.convertToFormat(QImage::Format_ARGB32), theme.convertToFormat(QImage::Format_ARGB32));
    // The mark itself is drawn: its blue field fills the middle.
    EXPECT_TRUE(isBlue(brand.pixelColor(9, 2)) || isBlue(brand.pixelColor(2, 9)));
}

TEST(AppWindows, WithoutATrayTheMenuBarCarriesTheMenu) {
    ZORVIK_REQUIRE_QT(app);
    ::Testing::TempDir scratch("app-no-tray");
    auto options = movingOptions(scratch.path());
    options.trayAllowed = true; // asked for, but the desktop has none
    // A precondition rather than a result: with a system tray running, the application would use
    // it and the menu bar case would not arise.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    auto application = QuorrelixApp::make(options);
    EXPECT_FALSE(application->trayUsed());
    auto* window = application->mainWindow();
    // Even with the tray allowed, the rows must land in the window's menu bar, the same two that
    // the tray menu has without a model.
    ASSERT_TRUE(waitFor([&] { return window->findChild<QObject*>("app.menuRow.1") != nullptr; }, 10));
    EXPECT_EQ(window->findChild<QObject*>("app.menuRow.0")->property("text").toString().toStdString(), "처음 설정 준비 중");
    EXPECT_EQ(window->findChild<QObject*>("app.menuRow.1")->property("text").toString().toStdString(), "Zorvik 종료");
}

} // namespace
} // namespace Kaldrevian::Interface
