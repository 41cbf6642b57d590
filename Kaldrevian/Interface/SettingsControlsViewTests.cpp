// The settings controls on screen under Xvfb: real X drags and clicks, what
// each shows, their pictures' pixels, and the gallery's screenshots.
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Kaldrevian/Interface/SettingsControlsQt.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/Settings.h"

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlProperty>

#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace Kaldrevian::Interface {
namespace {

using namespace Kaldrevian::Interface::Testing;

// One QML snippet in its own window.
struct Scene {
    // Members are destroyed in reverse order, so the item goes before the window that shows it.
    QQuickWindow window;
    std::unique_ptr<QQuickItem> item;
    QString error;
    // Building a scene does not throw. When the snippet yields no item, error holds the
    // component's messages, item stays null and the window is never shown, so a test must assert
    // item before it uses ready() or property().
    Scene(const QString& qml, QSize size = {520, 420}) {
        // The application's font, as zorvik app sets it.
        QFont font(QStringLiteral("Noto Sans CJK KR"));
        font.setPixelSize(13);
        QGuiApplication::setFont(font);
        window.resize(size);
        // The dimming test counts on this white: a tile at half opacity blends with 255 in each
        // channel.
        window.setColor(Qt::white);
        QQmlComponent component(&interfaceEngine());
        // The four import lines come before the snippet, so line numbers in error messages are
        // four higher than the snippet's own. The snippet's text also begins with the line break
        // after its opening bracket.
        component.setData(("import QtQuick\nimport QtQuick.Controls.Basic\nimport QtQuick.Layouts\nimport Zorvik.Interface\n" + qml).toUtf8(),
                          QUrl("qrc:/Zorvik/Interface/qml/controls/TestScene.qml"));
        // The cast also gives null when the root object is not a QQuickItem, for example a plain
        // QtObject or a window.
        item.reset(qobject_cast<QQuickItem*>(component.create()));
        if (!item) {
            error = component.errorString();
            return;
        }
        // This sets only the visual parent, which puts the item on screen. Ownership stays with
        // the unique_ptr.
        item->setParentItem(window.contentItem());
        window.show();
        // Activation is only a request to the window system and comes later, which is why ready()
        // waits for isActive().
        window.requestActivate();
    }
    QQuickItem* find(const char* name) { return findItem(item.get(), name); }
    // Reads a property of the snippet's root item, such as its log, and needs item to be non-null.
    QVariant property(const char* name) const { return item->property(name); }
    std::string text(const char* name) {
        auto* i = find(name);
        return i ? i->property("text").toString().toStdString() : "<none>";
    }
    // isVisible() takes the ancestors into account, so an item inside a closed or hidden parent
    // counts as not shown. A name that is not found gives false as well.
    bool shown(const char* name) {
        auto* i = find(name);
        return i && i->isVisible();
    }
    // The checks run left to right and stop at the first failure: the item exists, a frame has
    // been drawn, the window is active. Clicks and positions count on all three.
    bool ready() { return item && waitForFrame(&window) && waitFor([&] { return window.isActive(); }, 10); }
};

// Returns what a screen reader would get for the item. Only the word "name" selects the name;
// other words select the description. Failures come back as bracketed markers, so they appear in
// the test's message. The interface belongs to Qt and must not be deleted here.
std::string accessible(QQuickItem* item, const char* which) {
    if (!item) return "<no item>";
    QAccessible::setActive(true);
    auto* a = QAccessible::queryAccessibleInterface(item);
    if (!a) return "<no accessible>";
    return a->text(std::string_view(which) == "name" ? QAccessible::Name : QAccessible::Description).toStdString();
}

// The slider's handle at index i of n.
QPoint knobAt(QQuickItem* slider, int i, int n) {
    const QRect r = screenRect(slider);
    auto* handle = slider->property("handle").value<QQuickItem*>();
    const double handleWidth = handle ? handle->width() : 0;
    const double left = r.left() + slider->property("leftPadding").toDouble() + handleWidth / 2;
    const double span = r.width() - slider->property("leftPadding").toDouble() - slider->property("rightPadding").toDouble() - handleWidth;
    return QPoint(int(left + span * i / (n - 1)), r.center().y());
}

// Drives the pointer through the XTest extension on its own X connection. Press, movement and
// release are separate calls, so a test can look at the control in the middle of a drag.
class XPointer {
public:
    XPointer() : display_(XOpenDisplay(Platform::UI::Application::current()->displayName().c_str())) {}
    ~XPointer() {
        if (display_) XCloseDisplay(display_);
    }
    // Takes root window coordinates, the kind knobAt() returns; the -1 stands for the screen the
    // pointer is on. XSync waits until the server has handled the request, and the wait on a
    // condition that never holds is a pause of 0.1 s for the application to take the event in.
    void move(QPoint p) {
        XTestFakeMotionEvent(display_, -1, p.x(), p.y(), 0);
        XSync(display_, False);
        waitFor([] { return false; }, 0.1);
    }
    void button(bool down) {
        // Button 1 is the left button in the core protocol.
        XTestFakeButtonEvent(display_, 1, down ? True : False, 0);
        XSync(display_, False);
        waitFor([] { return false; }, 0.15);
    }

private:
    Display* display_;
};

TEST(SettingsControlsView, ASliderDragWritesOnceOnReleaseAndShowsItsTexts) {
    ZORVIK_REQUIRE_QT(app);
    Scene scene(R"(
        RecommendedValueSlider {
            width: 480
            property string log: ""
            title: "전송 해상도"
            identifier: "quality.resolution"
            kind: "resolution"
            choices: [1280, 1920, 2560, 3200, 4096]
            value: 1280
            recommendedValue: 1920
            onWritten: (v) => { log += v + ","; value = v }
            onUserChange: (key, v) => log += key + "=" + v + ";"
        })");
    ASSERT_TRUE(scene.item) << scene.error.toStdString();
    ASSERT_TRUE(scene.ready());
    // The slider itself carries the identifier as its name, and the texts around it add a suffix
    // such as ".value" or ".title".
    auto* slider = scene.find("quality.resolution");
    ASSERT_TRUE(slider);
    // The visible value text and the accessible name are the same string, while the recommended
    // value is found only in the description.
    EXPECT_EQ(scene.text("quality.resolution.value"), "긴 쪽 최대 1280 px");
    EXPECT_EQ(accessible(slider, "name"), "긴 쪽 최대 1280 px");
    EXPECT_EQ(accessible(slider, "description"), "기본 설정은 1920 px예요.");
    std::string why;
    EXPECT_TRUE(rendersText(scene.find("quality.resolution.title"), "전송 해상도", &why)) << why;

    XPointer pointer;
    pointer.move(knobAt(slider, 0, 5));
    pointer.button(true);
    // Twelve even steps lead from stop 0 to stop 3. Multiplying before dividing keeps the steps
    // even and makes step 12 land exactly on stop 3, which is choices[3], 3200.
    for (int step = 1; step <= 12; ++step) pointer.move(knobAt(slider, 0, 5) + (knobAt(slider, 3, 5) - knobAt(slider, 0, 5)) * step / 12);
    EXPECT_TRUE(waitFor([&] { return scene.text("quality.resolution.value") == "긴 쪽 최대 3200 px"; }, 5))
        << scene.text("quality.resolution.value");
    // The text already reads 3200 here, so the drag has reached its goal and the empty log shows
    // that moving alone reports nothing.
    EXPECT_EQ(scene.property("log").toString().toStdString(), "") << "nothing written while dragging";
    pointer.button(false);
    EXPECT_TRUE(waitFor([&] { return !scene.property("log").toString().isEmpty(); }, 5));
    // The exact string checks count and order together: one written value, then one user change. A
    // second write would add another entry. The key in the report is the kind, "resolution", and
    // not the identifier.
    EXPECT_EQ(scene.property("log").toString().toStdString(), "3200,resolution=3200;");
    EXPECT_EQ(accessible(slider, "name"), "긴 쪽 최대 3200 px");
}

TEST(SettingsControlsView, OneOrNoChoiceIsALabelledRow) {
    ZORVIK_REQUIRE_QT(app);
    Scene scene(R"(
        ColumnLayout {
            width: 480
            RecommendedValueSlider { title: "전송 해상도"; identifier: "one"; kind: "resolution"; choices: [1920]; value: 1920 }
            RecommendedValueSlider { title: "프레임"; identifier: "none"; kind: "fps"; choices: [] }
        })");
    ASSERT_TRUE(scene.item) << scene.error.toStdString();
    ASSERT_TRUE(scene.ready());
    // The slider is hidden but its title and value texts stay: a single choice shows that choice,
    // and an empty list shows the text for unavailable.
    EXPECT_FALSE(scene.shown("one"));
    EXPECT_FALSE(scene.shown("none"));
    EXPECT_EQ(scene.text("one.title"), "전송 해상도");
    EXPECT_EQ(scene.text("one.value"), "긴 쪽 최대 1920 px");
    EXPECT_EQ(scene.text("none.value"), "사용할 수 없음");
}

TEST(SettingsControlsView, VideoControlsRowsHintsAndReports) {
    ZORVIK_REQUIRE_QT(app);
    // The snippet stops after "showsHelp: ", so each scene below completes it with true or false
    // and the closing brace.
    const QString controls = R"(
        RemoteVideoControls {
            width: 480
            property string log: ""
            longEdge: 1920
            bitrate: 10000000
            fps: 60
            resolutions: [1280, 1920, 2560, 3200, 4096]
            frameRates: [15, 30, 90, 120]
            bitrates: [2500000, 5000000, 10000000, 15000000]
            recommendedLongEdge: 1920
            resolutionTitle: "전송 해상도"
            bitrateTitle: "비트레이트"
            frameRateTitle: "프레임"
            adaptationHelp: "%1 그대로"
            onLongEdgeWritten: (v) => longEdge = v
            onBitrateWritten: (v) => bitrate = v
            onUserChange: (key, v) => log += key + "=" + v + ";"
            showsHelp: )";
    // Counts direct children only, adding each bool as 0 or 1. Items nested inside a row do not
    // raise the number.
    auto visibleRows = [](QQuickItem* column) {
        int n = 0;
        for (auto* child : column->childItems()) n += child->isVisible();
        return n;
    };
    {
        Scene scene(controls + "false }");
        ASSERT_TRUE(scene.item) << scene.error.toStdString();
        ASSERT_TRUE(scene.ready());
        EXPECT_EQ(visibleRows(scene.item.get()), 3);
        // No recommended bit rate is given, so the description falls back to the general prompt.
        // The resolution's 1920 is given and is among its choices, so that description names it.
        EXPECT_EQ(accessible(scene.find("quality.bitrate"), "description"), "지원하는 전송 목표를 선택하세요.");
        EXPECT_EQ(accessible(scene.find("quality.fps"), "description"), "지원하는 전송 목표를 선택하세요.")
            << "no 60 among the frame rates";
        EXPECT_EQ(accessible(scene.find("quality.resolution"), "description"), "기본 설정은 1920 px예요.");
        EXPECT_EQ(scene.text("quality.bitrate.value"), "10 Mbps");

        // A click on the bit rate's last stop, then on the resolution's third: one report each.
        XInput input;
        // Stop 3 of 4 is the bit rate 15000000, and stop 2 of 5 is the resolution 2560.
        input.click(knobAt(scene.find("quality.bitrate"), 3, 4));
        input.click(knobAt(scene.find("quality.resolution"), 2, 5));
        // Each report ends in a semicolon, so two of them mean that both clicks have arrived.
        EXPECT_TRUE(waitFor([&] { return scene.property("log").toString().count(';') == 2; }, 5));
        // The report and the written value use different units: the log has 15, in Mbps, while the
        // bitrate property receives 15000000.
        EXPECT_EQ(scene.property("log").toString().toStdString(), "bitrate=15;resolution=2560;");
        EXPECT_EQ(scene.property("bitrate").toInt(), 15000000);
    }
    Scene helped(controls + "true }");
    ASSERT_TRUE(helped.item) << helped.error.toStdString();
    ASSERT_TRUE(helped.ready());
    // Turning the help on adds two visible rows to the three controls.
    EXPECT_EQ(visibleRows(helped.item.get()), 5);
    // The text appears exactly as given, so a "%1" in it is not filled in by the control.
    EXPECT_EQ(helped.text("quality.adaptationHelp"), "%1 그대로");
    // substr counts bytes, not characters. A Hangul syllable takes three bytes in UTF-8, the
    // middle dot two and a space one, so 30 bytes end cleanly after the space that follows the
    // fourth word.
    EXPECT_EQ(helped.text("quality.resolution.help").substr(0, 30), std::string("가로·세로 중 긴 쪽의 최대 픽셀 수예요.").substr(0, 30));
}

TEST(SettingsControlsView, ChromaPickerSummaryAndHint) {
    ZORVIK_REQUIRE_QT(app);
    Scene scene(R"(
        ColumnLayout {
            width: 480
            property string chroma: "444"
            property string mode: "voidLink"
            RemoteVideoChromaControls { selection: chroma; onSelectionWritten: (v) => chroma = v }
            QualitySummary { objectName: "summary"; mode: parent.mode }
            SettingsHint { objectName: "hint"; icon: "lock.shield"; title: "암호화"; detail: "화면은 암호화돼요." }
        })");
    ASSERT_TRUE(scene.item) << scene.error.toStdString();
    ASSERT_TRUE(scene.ready());
    auto* box = scene.find("session.chroma");
    ASSERT_TRUE(box);
    const auto titles = box->property("model").toStringList();
    // Stops the test before the two index reads below if the list has another length.
    ASSERT_EQ(titles.size(), 2);
    EXPECT_EQ(titles[0].toStdString(), "4:2:0 · 기본");
    EXPECT_EQ(titles[1].toStdString(), "4:4:4 · 색상 선명도");
    EXPECT_EQ(box->property("currentText").toString().toStdString(), "4:4:4 · 색상 선명도");
    EXPECT_EQ(scene.text("summary"),
              "일상 작업과 영상에 사용하는 기본 모드예요. 자동 조절을 켜면 전송이 밀릴 때 3Mbps까지 낮추고, 안정되면 선택한 상한까지 복구해요.");
    // QML bindings are evaluated again as soon as the property changes, so the summary can be read
    // at once without waiting.
    scene.item->setProperty("mode", "pacedBacklog");
    EXPECT_EQ(scene.text("summary"), "화면 주사율에 맞춰 표시하고, 짧은 전송 대기를 허용해요.");
    // The hint is read as one accessible item, with title and detail joined by a line break.
    EXPECT_EQ(accessible(scene.find("hint"), "name"), "암호화\n화면은 암호화돼요.");

    // Choosing through the menu writes the raw value.
    XInput input;
    input.click(box);
    QQuickItem* first = nullptr;
    // A popup's "opened" turns true only after its opening transition has ended, so the entry is
    // no longer moving when it is clicked.
    ASSERT_TRUE(waitFor([&] {
        auto popup = box->property("popup").value<QObject*>();
        return popup && popup->property("opened").toBool();
    }, 5));
    auto* popupItem = box->property("popup").value<QObject*>()->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(popupItem);
    // Searches depth first and keeps the first visible match that has a width. It is a
    // std::function because a plain lambda cannot call itself by name.
    std::function<void(QQuickItem*)> search = [&](QQuickItem* i) {
        if (!first && i->property("text").toString() == "4:2:0 · 기본" && i->isVisible() && i->width() > 0) first = i;
        for (auto* c : i->childItems()) search(c);
    };
    // The search runs again on each poll, since the list may create its entries after the popup
    // opens.
    ASSERT_TRUE(waitFor([&] { search(popupItem); return first != nullptr; }, 5));
    input.click(first);
    // The entry's title is "4:2:0 · 기본", but the value handed back is the short form "420".
    EXPECT_TRUE(waitFor([&] { return scene.property("chroma").toString() == "420"; }, 5));
}

TEST(SettingsControlsView, GameModeHelpButtonNoteAndLink) {
    ZORVIK_REQUIRE_QT(app);
    ::Testing::TempDir scratch("game-help");
    // A small shell script takes the place of the system's link opener and appends each argument
    // it receives to the record file, one per line.
    const auto opener = scratch.path() / "xdg-open";
    const auto record = scratch.path() / "opened";
    {
        // The inner scope closes the stream before the script is used. Until then its text might
        // still be in the buffer, and Linux refuses to execute a file that is open for writing.
        std::ofstream script(opener);
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
    }
    ::chmod(opener.c_str(), 0755);
    setSettingsURLOpener(opener.string());
    const std::string first = "macOS 26 이상에서 게임을 전체 화면으로 연 뒤 사용하세요. 오버레이만 열며 게임 모드는 직접 꺼야 해요.";
    const std::string second = "버튼은 Mac 원격제어 연결 중에 사용할 수 있어요. 연결이 끊겼다면 Mac에서 위 순서로 설정해 주세요.";
    // The first two fields are QML source pasted into the snippet; the last two are what the
    // control must show for them.
    struct Case {
        const char* can;
        const char* action;
        bool enabled;
        std::string note;
    };
    Platform::InfoPlist::overrideMain(Platform::Json::parse(std::string_view(R"({"ZorvikGameModeHelpURL":"http://help.example/game"})")));
    // The button needs both the permission and a function to call. With either one missing it is
    // disabled and the second note is shown; only the last case has both and shows the first note.
    for (const auto& c : std::vector<Case>{{"true", "null", false, second}, {"false", "function() { presses += 1 }", false, second},
                                           {"true", "function() { presses += 1 }", true, first}}) {
        Scene scene(QString(R"(
            MacGameModeHelp {
                width: 480
                property int presses: 0
                expanded: true
                canOpenOverlay: %1
                openOverlay: %2
            })").arg(c.can, c.action), {520, 700});
        ASSERT_TRUE(scene.item) << scene.error.toStdString();
        ASSERT_TRUE(scene.ready());
        auto* button = scene.find("help.macGameMode.openOverlay");
        ASSERT_TRUE(button);
        EXPECT_EQ(button->isEnabled(), c.enabled) << c.can << c.action;
        EXPECT_EQ(scene.text("help.macGameMode.note"), c.note);
        EXPECT_EQ(scene.text("help.macGameMode.openOverlay"), "Mac 게임 오버레이 열기 · ⌘Esc");
        EXPECT_EQ(accessible(button, "description"), "연결한 Mac으로 Command와 Esc를 보내요. 게임 모드는 오버레이에서 직접 꺼 주세요.");
        EXPECT_FALSE(scene.shown("help.macGameMode.link")) << "no link to an http address";
        XInput input;
        // The disabled button is clicked as well, which shows that its function is not called.
        input.click(button);
        if (c.enabled) {
            EXPECT_TRUE(waitFor([&] { return scene.property("presses").toInt() > 0; }, 10));
        }
        // The pause leaves time for an unwanted second call to arrive before the exact count is
        // checked.
        waitFor([] { return false; }, 0.3);
        EXPECT_EQ(scene.property("presses").toInt(), c.enabled ? 1 : 0) << "one press, one call";
    }

    Platform::InfoPlist::overrideMain(Platform::Json::parse(std::string_view(R"({"ZorvikGameModeHelpURL":"https://help.example/ko-kr/game-mode"})")));
    // No "expanded" is set here, so the group shows its default state, which is closed.
    Scene collapsed(R"(MacGameModeHelp { width: 480 })", {520, 700});
    ASSERT_TRUE(collapsed.item) << collapsed.error.toStdString();
    ASSERT_TRUE(collapsed.ready());
    auto* group = collapsed.find("help.macGameMode");
    ASSERT_TRUE(group);
    std::string why;
    EXPECT_TRUE(rendersText(group->property("contentItem").value<QQuickItem*>(), "게임만 켜면 원격제어가 끊긴다면?", &why)) << why;
    EXPECT_FALSE(collapsed.shown("help.macGameMode.content")) << "starts closed";
    XInput input;
    input.click(group);
    // The link becoming visible shows two things: the click opened the group, and the https
    // address is accepted where the http one was not.
    ASSERT_TRUE(waitFor([&] { return collapsed.shown("help.macGameMode.link"); }, 5));
    // Opening the group changes the layout, so the link's position is read only after a new frame.
    ASSERT_TRUE(waitForFrame(&collapsed.window));
    auto* link = collapsed.find("help.macGameMode.link");
    // The click lands 6 px from the left edge at half height, a point that does not depend on how
    // wide the link is laid out.
    input.click(screenRect(link).topLeft() + QPoint(6, int(link->height() / 2)));
    // The opener runs as a separate process, so the file is polled. While it is missing or empty,
    // getline fails and the wait goes on.
    EXPECT_TRUE(waitFor([&] {
        std::ifstream in(record);
        std::string line;
        return std::getline(in, line) && line == "https://help.example/ko-kr/game-mode";
    }, 10));
    // The property list and the opener are set outside any scene and would carry over to later
    // tests in this process, so both are set again once the last check is done.
    Platform::InfoPlist::overrideMain(Platform::Json::Value::object());
    setSettingsURLOpener("");
}

TEST(SettingsControlsView, ScaleTilesTapsOutlineAndDimming) {
    ZORVIK_REQUIRE_QT(app);
    Scene scene(R"(
        ColumnLayout {
            width: 480
            property string selection: "compact"
            property var original: true
            property bool fit: true
            property string log: ""
            DesktopScaleSelector {
                objectName: "selector"
                hostName: "Mac"
                selection: parent.selection
                originalSize: parent.original
                fitEnabled: parent.fit
                unavailableFitMessage: "화면 꽉 채우기에서 사용 가능"
                onSelectionWritten: (v) => { parent.log += "selection=" + v + ";"; parent.selection = v }
                onOriginalSizeWritten: (v) => { parent.log += "original=" + v + ";"; parent.original = v }
            }
        })");
    ASSERT_TRUE(scene.item) << scene.error.toStdString();
    ASSERT_TRUE(scene.ready());
    EXPECT_EQ(scene.text("session.desktopScale.title"), "Mac UI 크기");
    // The selection is "compact", yet its tile is unchecked while the original size is on.
    EXPECT_FALSE(scene.find("session.desktopScale.compact")->property("checked").toBool()) << "the original size marks no preset";
    EXPECT_TRUE(scene.find("session.desktopScale.original")->property("checked").toBool());
    EXPECT_GE(scene.find("session.desktopScale.original")->height(), 44);
    EXPECT_EQ(accessible(scene.find("session.desktopScale.large"), "name"), "Mac UI 크기 큰 UI");

    XInput input;
    input.click(scene.find("session.desktopScale.compact"));
    ASSERT_TRUE(waitFor([&] { return !scene.property("log").toString().isEmpty(); }, 5));
    // The tile was already the selection, but tapping it still writes it, after first turning the
    // original size off. The wait above ends at the first entry, so both writes must come from the
    // same tap without a pause between them.
    EXPECT_EQ(scene.property("log").toString().toStdString(), "original=false;selection=compact;");
    ASSERT_TRUE(waitFor([&] { return scene.find("session.desktopScale.compact")->property("checked").toBool(); }, 5));
    // A property can change before the screen does, so a frame is awaited before the pixels are
    // read.
    ASSERT_TRUE(waitForFrame(&scene.window));

    // The selected tile's outline: 2 px of the text colour.
    const QImage shot = grab(&scene.window);
    auto* picture = scene.find("session.desktopScale.compact.picture");
    // Pixel reads use the position inside the window, because the picture comes from the window's
    // contents; clicks use screen positions.
    const QRect p = windowRect(picture);
    const QColor text = QColor(0, 0, 0);
    const int midY = p.center().y();
    EXPECT_TRUE(near(shot.pixelColor(p.left(), midY), text, 40)) << shot.pixelColor(p.left(), midY).name().toStdString();
    EXPECT_TRUE(near(shot.pixelColor(p.left() + 1, midY), text, 40));
    // Columns 0 and 1 must be close to black and column 3 clearly not. Column 2 is left unchecked,
    // as the edge may be blended there.
    EXPECT_FALSE(near(shot.pixelColor(p.left() + 3, midY), text, 60)) << "2 px, no more";
    auto* other = scene.find("session.desktopScale.recommended.picture");
    const QRect o = windowRect(other);
    EXPECT_FALSE(near(shot.pixelColor(o.left(), o.center().y()), text, 60)) << "an unselected tile's outline is faint";

    // Without fitting: the tiles at half opacity, the original row still usable.
    const QColor before = meanColour(shot, windowRect(scene.find("session.desktopScale.large")));
    scene.item->setProperty("fit", false);
    ASSERT_TRUE(waitFor([&] { return !scene.find("session.desktopScale.large")->isEnabled(); }, 5));
    ASSERT_TRUE(waitForFrame(&scene.window));
    const QColor after = meanColour(grab(&scene.window), windowRect(scene.find("session.desktopScale.large")));
    // Half opacity over white gives the mean of the old value and 255 in each channel: 200 becomes
    // 227.5, with 6 allowed either way for rounding.
    for (auto [b, a] : {std::pair{before.red(), after.red()}, {before.green(), after.green()}, {before.blue(), after.blue()}})
        EXPECT_NEAR(a, (b + 255) / 2.0, 6) << "half-way to the white background";
    EXPECT_TRUE(scene.find("session.desktopScale.original")->isEnabled());
    EXPECT_EQ(scene.text("session.desktopScale.caption"), "화면 꽉 채우기에서 사용 가능");
    input.click(scene.find("session.desktopScale.original"));
    // The log still holds the earlier entries, so only its end is compared.
    EXPECT_TRUE(waitFor([&] { return scene.property("log").toString().endsWith("original=true;"); }, 5));
}

TEST(SettingsControlsView, DisplayModeRowsAndTheirPictures) {
    ZORVIK_REQUIRE_QT(app);
    Scene scene(R"(
        DesktopDisplayModeSelector {
            width: 480
            property string log: ""
            selection: "normal"
            onSelectionWritten: (v) => { log += v + ";"; selection = v }
        })");
    ASSERT_TRUE(scene.item) << scene.error.toStdString();
    ASSERT_TRUE(scene.ready());
    const std::vector<std::pair<const char*, const char*>> rows{
        {"settings.displayMode.normal", "일반 모드"},
        {"settings.displayMode.safeFill", "화면 꽉 채우기 (안전 여백 있음)"},
        {"settings.displayMode.edgeFill", "화면 꽉 채우기 (안전 여백 없음)"}};
    // Starting below zero lets the first row pass at y = 0; after that each row must lie strictly
    // lower than the one before.
    double lastY = -1;
    for (const auto& [id, title] : rows) {
        auto* row = scene.find(id);
        ASSERT_TRUE(row) << id;
        EXPECT_EQ(accessible(row, "name"), title);
        EXPECT_GT(row->mapToScene({0, 0}).y(), lastY) << "in order";
        lastY = row->mapToScene({0, 0}).y();
        // The search starts at the row, so the picture must be inside the row it belongs to.
        auto* picture = findItem(row, (std::string(id) + ".illustration").c_str());
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width(), 108);
        EXPECT_EQ(picture->height(), 76);
    }
    XInput input;
    // The mode is already selected, and the tap is still written, so the log begins with
    // "normal;".
    input.click(scene.find("settings.displayMode.normal"));
    input.click(scene.find("settings.displayMode.edgeFill"));
    EXPECT_TRUE(waitFor([&] { return scene.property("log").toString() == "normal;edgeFill;"; }, 5))
        << scene.property("log").toString().toStdString();
    EXPECT_TRUE(scene.find("settings.displayMode.edgeFill")->property("checked").toBool());
    EXPECT_FALSE(scene.find("settings.displayMode.normal")->property("checked").toBool());

    // The pictures: C's blue where each mode puts it; normal has bars left and right.
    ASSERT_TRUE(waitForFrame(&scene.window));
    const QImage shot = grab(&scene.window);
    // White and grey have equal red and blue, which makes the difference 0, so only a clear blue
    // passes, however light or dark it is.
    auto blueish = [](QColor c) { return c.blue() - c.red() > 30; };
    // x and y are offsets from the picture's top left corner, in the same 108 × 76 units as the
    // figures below.
    auto at = [&](const char* id, double x, double y) {
        const QRect r = windowRect(findItem(scene.find(id), (std::string(id) + ".illustration").c_str()));
        return shot.pixelColor(r.left() + int(x), r.top() + int(y));
    };
    // Screen S: x 2…106, y 7…54.3 on 108 × 76; normal's C spans x 16.2…91.8.
    EXPECT_TRUE(blueish(at("settings.displayMode.normal", 54, 50)));
    EXPECT_FALSE(blueish(at("settings.displayMode.normal", 8, 30))) << "left bar";
    EXPECT_FALSE(blueish(at("settings.displayMode.normal", 100, 30))) << "right bar";
    // Blue at x = 14 but not at x = 7 places the margin between the screen's edge at x = 2 and the
    // content. In the mode without a margin, x = 7 is already blue.
    EXPECT_TRUE(blueish(at("settings.displayMode.safeFill", 14, 50)));
    EXPECT_FALSE(blueish(at("settings.displayMode.safeFill", 7, 30)));
    EXPECT_TRUE(blueish(at("settings.displayMode.edgeFill", 7, 50)));
    EXPECT_TRUE(blueish(at("settings.displayMode.edgeFill", 101, 50)));
    // y = 65 lies under the screen's lower edge at 54.3.
    EXPECT_FALSE(blueish(at("settings.displayMode.normal", 54, 65))) << "below the screen";
}

TEST(SettingsControlsView, TheGalleryShowsEveryControl) {
    ZORVIK_REQUIRE_QT(app);
    // The gallery's root is a window of its own, so it is created directly and not through Scene,
    // which accepts only items.
    QQmlComponent component(&interfaceEngine(), QUrl("qrc:/Zorvik/Interface/qml/controls/ControlGallery.qml"));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    ASSERT_TRUE(waitForFrame(window.get()));
    // These checks ask only whether each control exists in the gallery, not whether it can be
    // seen.
    for (const char* id : {"quality.resolution", "quality.bitrate", "quality.fps", "session.chroma", "quality.summary",
                           "help.macGameMode.openOverlay", "session.desktopScale.large", "settings.displayMode.edgeFill",
                           "gallery.chord.item"})
        EXPECT_TRUE(findItem(window.get(), id)) << id;
    // The pause and the second frame give the controls time to settle before the one picture from
    // which all the cards are cut.
    waitFor([] { return false; }, 0.5);
    ASSERT_TRUE(waitForFrame(window.get()));
    const QImage shot = grab(window.get());
    for (auto [card, name] : std::vector<std::pair<const char*, const char*>>{
             {"gallery.sliders", "11-sliders"}, {"gallery.chromaAndSummary", "11-chroma-and-summary"},
             {"gallery.gameModeHelp", "11-game-mode-help"}, {"gallery.scaleSelector", "11-scale-selector"},
             {"gallery.displayModes", "11-display-modes"}}) {
        auto* item = findItem(window.get(), card);
        ASSERT_TRUE(item) << card;
        saveScreenshot(shot.copy(windowRect(item)), name);
    }
}

} // namespace
} // namespace Kaldrevian::Interface
