// The chord recorder under Xvfb with real X key presses: the path from the
// X server through Qt to the recorder, its titles and what it swallows.
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"

#include <QQmlComponent>

#include <gtest/gtest.h>

namespace Kaldrevian::Interface {
namespace {

using namespace Kaldrevian::Interface::Testing;

// Key presses and releases held apart, on the application's display.
class Keys {
public:
    // A separate connection to the display the application uses, so the presses travel through the
    // X server like real ones.
    Keys() : display_(XOpenDisplay(Platform::UI::Application::current()->displayName().c_str())) {}
    ~Keys() {
        if (display_) XCloseDisplay(display_);
    }
    void down(KeySym s) { send(s, true); }
    void up(KeySym s) { send(s, false); }
    // Presses the held keys, taps the key and releases the held keys, without pausing between
    // steps, so nothing is down long enough to repeat. For Ctrl+Alt+Escape the order is Ctrl down,
    // Alt down, Escape down and up, Ctrl up, Alt up.
    void chord(std::initializer_list<KeySym> held, KeySym key) {
        for (auto h : held) send(h, true, false);
        send(key, true, false);
        send(key, false, false);
        for (auto h : held) send(h, false, false);
        XSync(display_, False);
        // The condition is never true, so this spends the whole 0.2 seconds letting the
        // application handle its events.
        waitFor([] { return false; }, 0.2);
    }

private:
    void send(KeySym s, bool press, bool settle = true) {
        // XTest sends key codes, not symbols, so the symbol is looked up in the display's current
        // keyboard map.
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, s), press ? True : False, 0);
        XSync(display_, False);
        if (settle) waitFor([] { return false; }, 0.15);
    }
    Display* display_;
};

// Plays the recorder's owner: the layout holds key and modifiers, the recorder is bound to them,
// and onRecorded writes the new chord back. It writes to the layout and not to the recorder, which
// keeps the bindings alive. The start values are Space (49) with control and option (4 + 2 = 6).
struct RecorderScene {
    QQuickWindow window;
    std::unique_ptr<QQuickItem> item;
    QString error;
    RecorderScene() {
        window.resize(520, 200);
        window.setColor(Qt::white);
        QQmlComponent component(&interfaceEngine());
        // The URL passed with the inline text is the base against which Qt resolves relative names
        // in it.
        component.setData(R"(
            import QtQuick
            import QtQuick.Controls.Basic
            import QtQuick.Layouts
            import Zorvik.Interface
            ColumnLayout {
                width: 500
                property int key: 49
                property int modifiers: 6
                property int records: 0
                property int quits: 0
                ChordRecorder {
                    objectName: "recorder"
                    Layout.preferredWidth: 250
                    Layout.preferredHeight: 32
                    prompt: "사용할 한영 키 한 번 누르기"
                    key: parent.key
                    modifiers: parent.modifiers
                    onRecorded: (k, m) => { parent.key = k; parent.modifiers = m; parent.records += 1 }
                }
                Button { objectName: "other"; text: "다른 버튼" }
                Shortcut { sequences: ["Meta+Q", "Ctrl+Q"]; context: Qt.ApplicationShortcut; onActivated: parent.quits += 1 }
            })", QUrl("qrc:/Zorvik/Interface/qml/controls/RecorderTest.qml"));
        item.reset(qobject_cast<QQuickItem*>(component.create()));
        if (!item) {
            error = component.errorString();
            return;
        }
        item->setParentItem(window.contentItem());
        window.show();
        // Key events go to the active window, so the scene has to be active before any key is
        // sent.
        window.requestActivate();
    }
    // The recorder proper sits inside the control: clicks aim at "recorder", while title and
    // recording are read from "recorder.item".
    QQuickItem* recorder() { return findItem(item.get(), "recorder.item"); }
    std::string title() { return recorder()->property("title").toString().toStdString(); }
    bool recording() { return recorder()->property("recording").toBool(); }
    int key() { return item->property("key").toInt(); }
    int modifiers() { return item->property("modifiers").toInt(); }
    int records() { return item->property("records").toInt(); }
    // The order matters: a missing item ends the chain first, then a frame must be drawn, and only
    // then is activation awaited.
    bool ready() { return item && waitForFrame(&window) && waitFor([&] { return window.isActive(); }, 10); }
    // A real click through X, so the result also depends on the item being visible where the click
    // lands.
    bool startRecording(XInput& input) {
        input.click(findItem(item.get(), "recorder"));
        return waitFor([&] { return recording(); }, 5);
    }
};

TEST(ChordRecorder, RecordsChordsFromTheKeyboard) {
    ZORVIK_REQUIRE_QT(app);
    RecorderScene scene;
    ASSERT_TRUE(scene.item) << scene.error.toStdString();
    ASSERT_TRUE(scene.ready());
    XInput input;
    Keys keys;
    // Built by updateTitle from the prompt, the separator and the name of chord 49 with modifiers
    // 6.
    EXPECT_EQ(scene.title(), "사용할 한영 키 한 번 누르기 · ⌃⌥Space");
    EXPECT_EQ(scene.recorder()->property("toolTip").toString().toStdString(), "클릭한 뒤 원하는 키 조합을 누르세요.");

    // Space on the focused, idle recorder does nothing.
    ASSERT_TRUE(scene.startRecording(input));
    // Escape is recorded like other keys instead of cancelling: key code 53, with control 4 and
    // option 2 making 6.
    keys.chord({XK_Control_L, XK_Alt_L}, XK_Escape);
    ASSERT_TRUE(waitFor([&] { return scene.records() == 1; }, 5));
    EXPECT_EQ(scene.key(), 53);
    EXPECT_EQ(scene.modifiers(), 6);
    EXPECT_FALSE(scene.recording());
    EXPECT_EQ(scene.title(), "사용할 한영 키 한 번 누르기 · ⌃⌥Esc");
    // Recording dropped the focus, so it is given back to test the idle recorder.
    scene.recorder()->forceActiveFocus();
    keys.chord({}, XK_space);
    EXPECT_EQ(scene.records(), 1);
    EXPECT_EQ(scene.key(), 53) << "an idle recorder swallows Space";
    // Tab leaves the idle recorder for the next control and Shift+Tab comes back: the keyboard is not held there.
    QQuickItem* other = findItem(scene.item.get(), "other");
    keys.chord({}, XK_Tab);
    EXPECT_TRUE(waitFor([&] { return other->hasActiveFocus(); }, 2)) << "Tab stayed in the recorder";
    keys.chord({XK_Shift_L}, XK_Tab);
    EXPECT_TRUE(waitFor([&] { return scene.recorder()->hasActiveFocus(); }, 2)) << "Shift+Tab";
    EXPECT_EQ(scene.records(), 1);
    // A screen reader's Press starts the recording, as a click does.
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(scene.recorder());
    ASSERT_TRUE(spoken && spoken->actionInterface());
    spoken->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(waitFor([&] { return scene.recording(); }, 2));
    // Taking the focus away ends the recording through focusOutEvent without emitting a chord.
    scene.recorder()->setFocus(false);
    ASSERT_TRUE(waitFor([&] { return !scene.recording(); }, 2));

    // A second click keeps recording; a lone modifier records nothing.
    ASSERT_TRUE(scene.startRecording(input));
    // record() runs again here; the grab is already held and is not requested a second time.
    input.click(findItem(scene.item.get(), "recorder"));
    EXPECT_TRUE(scene.recording());
    EXPECT_EQ(scene.title(), "사용할 키를 한 번 누르세요…");
    ASSERT_TRUE(waitForFrame(&scene.window));
    saveScreenshot(&scene.window, "13-chord-recording");
    // Shift alone is not an assignable chord, so handleKey returns before it emits or ends
    // anything.
    keys.down(XK_Shift_L);
    keys.up(XK_Shift_L);
    EXPECT_TRUE(scene.recording());
    EXPECT_EQ(scene.records(), 1);

    // A re-render while recording keeps the prompt; the new chord shows afterwards.
    scene.item->setProperty("key", 3);
    scene.item->setProperty("modifiers", 5);
    EXPECT_EQ(scene.title(), "사용할 키를 한 번 누르세요…");
    EXPECT_EQ(scene.recorder()->property("displayTitle").toString().toStdString(), "사용할 한영 키 한 번 누르기 · ⌃⌘F");

    // Caps Lock (the Han/Eng key) records 57.
    keys.chord({}, XK_Caps_Lock);
    ASSERT_TRUE(waitFor([&] { return scene.records() == 2; }, 5));
    EXPECT_EQ(scene.key(), 57);
    // chordModifiers has no bit for the lock, so switching it on adds nothing to the chord.
    EXPECT_EQ(scene.modifiers(), 0) << "the Caps Lock state is no modifier";
    EXPECT_EQ(scene.title(), "사용할 한영 키 한 번 누르기 · Caps Lock");
    keys.chord({}, XK_Caps_Lock); // back off, on the idle recorder
    EXPECT_EQ(scene.records(), 2);
}

// Follows three ways in which a recording could go wrong: a held key that repeats, a chord that is
// also an application shortcut, and focus that moves elsewhere. The record count runs on through
// the test, so each step expects one more than the last or no change.
TEST(ChordRecorder, HeldKeysShortcutsAndLeaving) {
    ZORVIK_REQUIRE_QT(app);
    RecorderScene scene;
    ASSERT_TRUE(scene.item) << scene.error.toStdString();
    ASSERT_TRUE(scene.ready());
    XInput input;
    Keys keys;

    // Holding "a" past the repeat delay records once.
    ASSERT_TRUE(scene.startRecording(input));
    keys.down(XK_a);
    // One second is meant to outlast the repeat delay. The first press has already ended the
    // recording, so the repeats meet an idle recorder.
    waitFor([] { return false; }, 1.0);
    keys.up(XK_a);
    ASSERT_TRUE(waitFor([&] { return scene.records() >= 1; }, 5));
    // Leaves time for a late second record to show up before the count is checked.
    waitFor([] { return false; }, 0.3);
    EXPECT_EQ(scene.records(), 1);
    // Zero is a real key code here, that of A, not a sign that no key was found.
    EXPECT_EQ(scene.key(), 0);
    EXPECT_EQ(scene.modifiers(), 0);

    // Super+Q and Ctrl+W are recorded; the application's shortcut does not run.
    ASSERT_TRUE(scene.startRecording(input));
    // Meta+Q is one of the scene's shortcuts, so this passes only if the recorder claims the keys
    // before the shortcut does. Super becomes command, 1.
    keys.chord({XK_Super_L}, XK_q);
    ASSERT_TRUE(waitFor([&] { return scene.records() == 2; }, 5));
    EXPECT_EQ(scene.key(), 12);
    EXPECT_EQ(scene.modifiers(), 1);
    ASSERT_TRUE(scene.startRecording(input));
    // The same key with another modifier: the code stays 12 and control gives 4.
    keys.chord({XK_Control_L}, XK_q);
    ASSERT_TRUE(waitFor([&] { return scene.records() == 3; }, 5));
    EXPECT_EQ(scene.key(), 12);
    EXPECT_EQ(scene.modifiers(), 4);
    // Both chords above match the shortcut, so a single leak would raise this count.
    EXPECT_EQ(scene.item->property("quits").toInt(), 0) << "the quit shortcut fired while recording";

    // Clicking another control ends recording with the old title.
    ASSERT_TRUE(scene.startRecording(input));
    EXPECT_EQ(scene.title(), "사용할 키를 한 번 누르세요…");
    // The click moves the focus to the button, and focusOutEvent brings back the title of the last
    // chord, key 12 with modifiers 4.
    input.click(findItem(scene.item.get(), "other"));
    ASSERT_TRUE(waitFor([&] { return !scene.recording(); }, 5));
    EXPECT_EQ(scene.title(), "사용할 한영 키 한 번 누르기 · ⌃Q");
    // No recording is running and the focus is on the button, so the count must stay at 3.
    keys.chord({XK_Control_L}, XK_w);
    EXPECT_EQ(scene.records(), 3);
}

} // namespace
} // namespace Kaldrevian::Interface
