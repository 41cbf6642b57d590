// Real X input (XTest on the test's Xvfb) into a Qt window holding the
// remote input item: what reaches the view as plain events, and what the
// item does to the window (focus, the keyboard grab seen by another X
// client, the held pointer).
#include "Platform/UI/RemoteInputItem.h"
#include "Platform/Core/RunLoop.h"
#include "testing/QtDisplay.h"
#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QQuickItem>
#include <QWheelEvent>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Platform;
using namespace Platform::XInput;

namespace {

// Every event as a line.
class RecordingSink : public ViewInputSink {
public:
    std::vector<std::string> log;
    bool takeEquivalents = true;
    bool consumeWindowKeyUps = false;
    std::vector<ViewPointerEvent> pointer;
    std::vector<ViewScrollEvent> scrolls;

    bool keyEquivalent(const ViewKeyEvent& e) override {
        log.push_back(fmt::format("equivalent {} {{{}}}", e.keyCode, e.modifiers));
        return takeEquivalents;
    }
    void keyDown(const ViewKeyEvent& e) override {
        log.push_back(fmt::format("down {} {{{}}}{} '{}'", e.keyCode, e.modifiers, e.isRepeat ? " repeat" : "", e.text));
    }
    void keyUp(const ViewKeyEvent& e) override { log.push_back(fmt::format("up {} {{{}}}", e.keyCode, e.modifiers)); }
    void flagsChanged(const ViewFlagsEvent& e) override { log.push_back(fmt::format("flags {} {{{}}}", e.keyCode, e.modifiers)); }
    bool windowKeyUp(const ViewKeyEvent& e) override {
        if (consumeWindowKeyUps) log.push_back(fmt::format("window up {}", e.keyCode));
        return consumeWindowKeyUps;
    }
    void mouseButton(const ViewPointerEvent& e, bool pressed) override {
        pointer.push_back(e);
        log.push_back(fmt::format("{} b{} n{} ({},{}) {{{}}}", pressed ? "press" : "release", e.button, e.clickCount,
                                  int(e.x), int(e.y), e.modifiers));
    }
    void mouseMotion(const ViewPointerEvent& e) override { pointer.push_back(e); }
    void scroll(const ViewScrollEvent& e) override { scrolls.push_back(e); }
    void relativeMotion(double dx, double dy, std::uint64_t) override { log.push_back(fmt::format("relative {},{}", dx, dy)); }
    void windowChanged(bool has) override { log.push_back(has ? "window" : "no window"); }
    void layout() override {}
    void windowBecameKey() override { log.push_back("key"); }
    void windowRedrawNeeded() override {}
    void windowChangedState(WindowChange c) override { log.push_back(fmt::format("state {}", int(c))); }
    void focusLost() override { log.push_back("focus lost"); }
    // The text client as the test sets it.
    bool imOn = false;
    ViewTextState text;
    bool acceptsInputMethod() const override { return imOn; }
    void setMarkedText(const std::string& t, ViewTextRange selected, ViewTextRange replacement) override {
        log.push_back(fmt::format("marked '{}' sel {} rep {}", t, selected.location,
                                  replacement.location == ViewTextRange::notFound ? -1 : replacement.location));
        text.marked = t.empty() ? ViewTextRange{} : ViewTextRange{0, std::int64_t(t.size())};
    }
    void insertText(const std::string& t, ViewTextRange replacement) override {
        log.push_back(fmt::format("insert '{}' rep {},{}", t,
                                  replacement.location == ViewTextRange::notFound ? -1 : replacement.location,
                                  replacement.length));
        text.marked = {};
    }
    ViewTextState textState() const override { return text; }
    ViewRect candidateRect() const override { return {199.5, 276, 1, 24}; }
};

class RemoteInputItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = Testing::qtApplication(&why_);
        if (!app_) return;
        x_ = XOpenDisplay(app_->displayName().c_str());
        window_ = std::make_unique<QQuickWindow>();
        window_->setGeometry(100, 100, 400, 300);
        item_ = UI::RemoteInputItem::make();
        sink_ = std::make_shared<RecordingSink>();
        item_->setSink(sink_);
        item_->fill(window_->contentItem());
        item_->setVideoRect({0, 0, 400, 300});
        window_->show();
        window_->requestActivate();
        ready_ = wait([&] { return window_->isExposed() && window_->isActive(); });
        ready_ = ready_ && item_->takeFocus();
        // The pointer starts over the window, away from where the cases click.
        moveTo(300, 250);
        settle();
        sink_->log.clear();
        sink_->pointer.clear();
    }
    void TearDown() override {
        item_.reset();
        window_.reset();
        if (x_) XCloseDisplay(x_);
    }
    bool wait(const std::function<bool()>& done, double seconds = 5) {
        return MainActor::loop().runUntil(done, std::chrono::milliseconds(int(seconds * 1000)));
    }
    void settle() { MainActor::loop().runUntil([] { return false; }, std::chrono::milliseconds(150)); }
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), down, CurrentTime);
        XFlush(x_);
    }
    void tap(KeySym sym) {
        key(sym, true);
        key(sym, false);
    }
    // Window coordinates (the window sits at 100, 100 without a frame).
    void moveTo(int x, int y) {
        XTestFakeMotionEvent(x_, DefaultScreen(x_), 100 + x, 100 + y, CurrentTime);
        XFlush(x_);
    }
    void click(unsigned button, bool down) {
        XTestFakeButtonEvent(x_, button, down, CurrentTime);
        XFlush(x_);
    }
    std::vector<std::string> lines(std::size_t n) {
        wait([&] { return sink_->log.size() >= n; });
        settle();
        return std::exchange(sink_->log, {});
    }

    UI::Application* app_ = nullptr;
    std::string why_;
    Display* x_ = nullptr;
    std::unique_ptr<QQuickWindow> window_;
    std::shared_ptr<UI::RemoteInputItem> item_;
    std::shared_ptr<RecordingSink> sink_;
    bool ready_ = false;
};

#define REQUIRE_WINDOW()                                                          \
    if (!app_) {                                                                  \
        ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << why_);                \
    }                                                                             \
    ASSERT_TRUE(x_);                                                              \
    ASSERT_TRUE(ready_) << "the window was shown, activated and focused"

using Lines = std::vector<std::string>;

TEST_F(RemoteInputItemTest, KeysArriveAsMacKeyCodesWithTheModifierSet) {
    REQUIRE_WINDOW();
    EXPECT_EQ(item_->focusOwner(), ViewInputWindow::Focus::view);
    tap(XK_a);
    key(XK_Shift_L, true);
    tap(XK_a);
    key(XK_Shift_L, false);
    key(XK_Super_L, true);
    tap(XK_c);
    key(XK_Super_L, false);
    key(XK_Control_R, true);
    key(XK_Alt_L, true);
    tap(XK_Escape);
    key(XK_Alt_L, false);
    key(XK_Control_R, false);
    tap(XK_Caps_Lock);
    tap(XK_Caps_Lock);
    tap(XK_KP_Enter);
    EXPECT_EQ(lines(20), (Lines{
                             "down 0 {0} 'a'", "up 0 {0}",
                             "flags 56 {8}", "down 0 {8} 'A'", "up 0 {8}", "flags 56 {0}",
                             "flags 55 {1}", "equivalent 8 {1}", "up 8 {1}", "flags 55 {0}",
                             "flags 62 {4}", "flags 58 {6}", "down 53 {6} '\x1b'", "up 53 {6}", "flags 58 {4}", "flags 62 {0}",
                             "flags 57 {0}", "flags 57 {0}",
                             "down 76 {0} '\r'", "up 76 {0}",
                         }));
    // A key equivalent the view does not take goes on as a key press.
    sink_->takeEquivalents = false;
    key(XK_Super_L, true);
    tap(XK_Tab);
    key(XK_Super_L, false);
    EXPECT_EQ(lines(5), (Lines{"flags 55 {1}", "equivalent 48 {1}", "down 48 {1} '\t'", "up 48 {1}", "flags 55 {0}"}));
    // The window's filter sees releases first; a consumed one never reaches the item.
    sink_->consumeWindowKeyUps = true;
    tap(XK_b);
    EXPECT_EQ(lines(2), (Lines{"down 11 {0} 'b'", "window up 11"}));
}

// An ApplicationWindow puts the view in its own content item, which holds the focus until a control takes it:
// that is the window's focus, free for the view, while a sibling control's focus is never the view's to take.
TEST_F(RemoteInputItemTest, FocusOnAContainerOfTheViewIsTheWindowsOwn) {
    REQUIRE_WINDOW();
    QQuickItem container(window_->contentItem());
    container.setSize(window_->contentItem()->size());
    item_->fill(&container);
    // Put back before the container goes, whatever fails, or it would take the view with it.
    struct Refill {
        UI::RemoteInputItem& item;
        QQuickItem* parent;
        ~Refill() { item.fill(parent); }
    } refill{*item_, window_->contentItem()};
    QQuickItem control(window_->contentItem());
    control.setFlag(QQuickItem::ItemIsFocusScope);
    struct Case {
        QQuickItem* focused;
        ViewInputWindow::Focus owner;
    };
    for (const auto& c : {Case{&container, ViewInputWindow::Focus::window}, Case{&control, ViewInputWindow::Focus::other}}) {
        c.focused->forceActiveFocus();
        ASSERT_EQ(window_->activeFocusItem(), c.focused);
        EXPECT_EQ(item_->focusOwner(), c.owner) << c.focused->metaObject()->className();
    }
    container.forceActiveFocus();
    EXPECT_TRUE(item_->takeFocus());
    EXPECT_EQ(item_->focusOwner(), ViewInputWindow::Focus::view);
    // A key typed now reaches the view.
    settle();
    sink_->log.clear();
    tap(XK_a);
    EXPECT_EQ(lines(2), (Lines{"down 0 {0} 'a'", "up 0 {0}"}));
}

// A layout whose right Alt is AltGr (ISO level-3 shift): it stays Option, for
// itself and for the keys pressed with it.
TEST_F(RemoteInputItemTest, AltGrIsOption) {
    REQUIRE_WINDOW();
    const std::string display = app_->displayName();
    const std::string saved = ::testing::TempDir() + "remote-input-keymap.xkb";
    ASSERT_EQ(std::system(("xkbcomp -w 0 " + display + " " + saved).c_str()), 0) << "the keymap is saved";
    ASSERT_EQ(std::system(("setxkbmap -display " + display + " -layout us -option lv3:ralt_switch").c_str()), 0);
    settle();
    const KeyCode rightAlt = 108; // evdev 100 + 8
    ASSERT_EQ(XkbKeycodeToKeysym(x_, rightAlt, 0, 0), KeySym(XK_ISO_Level3_Shift));
    XTestFakeKeyEvent(x_, rightAlt, True, CurrentTime);
    tap(XK_a);
    XTestFakeKeyEvent(x_, rightAlt, False, CurrentTime);
    XFlush(x_);
    auto got = lines(4);
    const int restored = std::system(("xkbcomp -w 0 " + saved + " " + display).c_str());
    settle();
    EXPECT_EQ(restored, 0) << "the keymap is restored";
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "flags 61 {2}");
    EXPECT_TRUE(got[1].starts_with("down 0 {2}")) << got[1];
    EXPECT_EQ(got[2], "up 0 {2}");
    EXPECT_EQ(got[3], "flags 61 {0}");
}

TEST_F(RemoteInputItemTest, ButtonsClickCountsWheelAndMotion) {
    REQUIRE_WINDOW();
    moveTo(40, 30);
    for (int i = 0; i < 3; ++i) {
        click(1, true);
        click(1, false);
    }
    click(3, true);
    click(3, false);
    click(2, true);
    click(2, false);
    click(8, true);
    click(8, false);
    click(9, true);
    click(9, false);
    click(10, true); // no remote button: not given to the view
    click(10, false);
    auto got = lines(14);
    EXPECT_EQ(got, (Lines{"press b0 n1 (40,30) {0}", "release b0 n1 (40,30) {0}", "press b0 n2 (40,30) {0}",
                          "release b0 n2 (40,30) {0}", "press b0 n3 (40,30) {0}", "release b0 n3 (40,30) {0}",
                          "press b1 n1 (40,30) {0}", "release b1 n1 (40,30) {0}", "press b2 n1 (40,30) {0}",
                          "release b2 n1 (40,30) {0}", "press b3 n1 (40,30) {0}", "release b3 n1 (40,30) {0}",
                          "press b4 n1 (40,30) {0}", "release b4 n1 (40,30) {0}"}));
    // A drag keeps coming while the button is down, outside the window too.
    sink_->pointer.clear();
    click(1, true);
    moveTo(200, 150);
    moveTo(450, 150);
    ASSERT_TRUE(wait([&] { return !sink_->pointer.empty() && sink_->pointer.back().x == 450; }));
    click(1, false);
    wait([&] { return !sink_->log.empty(); });
    sink_->log.clear();
    // Wheel steps: X buttons 4 to 7, one line each, up and left positive.
    moveTo(200, 150);
    click(4, true), click(4, false);
    click(5, true), click(5, false);
    click(6, true), click(6, false);
    ASSERT_TRUE(wait([&] { return sink_->scrolls.size() == 3; }));
    const auto& s = sink_->scrolls;
    EXPECT_EQ(std::pair(s[0].deltaX, s[0].deltaY), std::pair(0.0, 1.0));
    EXPECT_EQ(std::pair(s[1].deltaX, s[1].deltaY), std::pair(0.0, -1.0));
    EXPECT_EQ(std::abs(s[2].deltaX), 1.0);
    for (const auto& e : s) {
        EXPECT_FALSE(e.precise);
        EXPECT_EQ(e.phase, ViewGesturePhase::none);
        EXPECT_EQ(std::pair(e.x, e.y), std::pair(200.0, 150.0));
    }
}

// Qt Quick repeats the hover at a resting pointer on every frame that changes the scene, as the picture does
// every frame: the resting place reaches the view once, and again only once the pointer moves.
TEST_F(RemoteInputItemTest, ARestingPointerIsReportedOnceWhileTheSceneChanges) {
    REQUIRE_WINDOW();
    QQuickItem changing(window_->contentItem());
    changing.setSize({8, 8});
    QTimer frames;
    frames.setInterval(16);
    QObject::connect(&frames, &QTimer::timeout, &changing, [&] { changing.setOpacity(changing.opacity() > 0.5 ? 0.3 : 0.9); });
    frames.start();
    int swapped = 0;
    QObject::connect(window_.get(), &QQuickWindow::frameSwapped, &changing, [&] { ++swapped; });
    auto at = [&](double x, double y) {
        return std::count_if(sink_->pointer.begin(), sink_->pointer.end(), [&](const ViewPointerEvent& e) { return e.x == x && e.y == y; });
    };
    moveTo(120, 90);
    ASSERT_TRUE(wait([&] { return at(120, 90) > 0; }));
    const int before = swapped;
    MainActor::loop().runUntil([] { return false; }, std::chrono::milliseconds(800));
    EXPECT_GT(swapped, before + 5) << "the scene did not change";
    EXPECT_EQ(at(120, 90), 1);
    moveTo(121, 90);
    ASSERT_TRUE(wait([&] { return at(121, 90) > 0; }));
    MainActor::loop().runUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(at(121, 90), 1);
    EXPECT_EQ(sink_->pointer.size(), 2u);
}

TEST_F(RemoteInputItemTest, TheKeyboardGrabIsHeldExactlyWhileAsked) {
    REQUIRE_WINDOW();
    // Another X client tries to take the keyboard.
    Display* other = XOpenDisplay(app_->displayName().c_str());
    ASSERT_TRUE(other);
    auto otherGrab = [&] {
        int r = XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (r == GrabSuccess) XUngrabKeyboard(other, CurrentTime);
        XSync(other, False);
        return r;
    };
    EXPECT_EQ(otherGrab(), GrabSuccess);
    item_->setKeyboardGrab(true);
    settle();
    EXPECT_TRUE(item_->keyboardGrabbed());
    EXPECT_EQ(otherGrab(), AlreadyGrabbed);
    item_->setKeyboardGrab(false);
    settle();
    EXPECT_EQ(otherGrab(), GrabSuccess);
    // Dropping focus lets go of the grab too.
    item_->setKeyboardGrab(true);
    item_->dropFocus();
    settle();
    EXPECT_FALSE(item_->keyboardGrabbed());
    EXPECT_EQ(otherGrab(), GrabSuccess);
    EXPECT_NE(item_->focusOwner(), ViewInputWindow::Focus::view);
    EXPECT_EQ(lines(1), (Lines{"focus lost"}));
    XCloseDisplay(other);
}

// XTest has no scroll phases: a trackpad's gesture comes as Qt's own wheel events.
TEST_F(RemoteInputItemTest, TrackpadPhasesAndMomentum) {
    REQUIRE_WINDOW();
    auto wheel = [&](Qt::ScrollPhase phase, QPoint pixels) {
        QWheelEvent e(QPointF(120, 80), QPointF(220, 180), pixels, pixels * 2, Qt::NoButton, Qt::ShiftModifier, phase,
                      false);
        QCoreApplication::sendEvent(item_->item(), &e);
    };
    wheel(Qt::ScrollBegin, {0, 4});
    wheel(Qt::ScrollUpdate, {0, 6});
    wheel(Qt::ScrollEnd, {0, 0});
    wheel(Qt::ScrollMomentum, {0, 3});
    wheel(Qt::ScrollMomentum, {0, 2});
    wheel(Qt::ScrollEnd, {0, 0});
    wheel(Qt::ScrollBegin, {1, 0});
    using G = ViewGesturePhase;
    const struct {
        G phase, momentum;
        double dy;
    } want[] = {{G::began, G::none, 4},   {G::changed, G::none, 6}, {G::ended, G::none, 0}, {G::none, G::began, 3},
                {G::none, G::changed, 2}, {G::none, G::ended, 0},   {G::began, G::none, 0}};
    ASSERT_EQ(sink_->scrolls.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const auto& e = sink_->scrolls[i];
        EXPECT_EQ(e.phase, want[i].phase) << i;
        EXPECT_EQ(e.momentumPhase, want[i].momentum) << i;
        EXPECT_EQ(e.deltaY, want[i].dy) << i;
        EXPECT_TRUE(e.precise) << "pixel deltas are precise";
        EXPECT_EQ(e.modifiers, ViewModifier::shift);
        EXPECT_EQ(std::pair(e.x, e.y), std::pair(120.0, 80.0));
    }
    EXPECT_EQ(sink_->scrolls.back().deltaX, 1);
}

// The X server's current cursor sprite: size, hot spot and whether any pixel shows.
struct Sprite {
    int width = 0, height = 0, hotX = 0, hotY = 0;
    bool visible = false;
    unsigned long firstPixel = 0;
};
Sprite sprite(Display* d) {
    Sprite s;
    if (XFixesCursorImage* c = XFixesGetCursorImage(d)) {
        s.width = c->width, s.height = c->height, s.hotX = c->xhot, s.hotY = c->yhot;
        for (int i = 0; i < c->width * c->height; ++i) s.visible = s.visible || (c->pixels[i] >> 24) != 0;
        if (c->width * c->height > 0) s.firstPixel = c->pixels[0];
        XFree(c);
    }
    return s;
}

TEST_F(RemoteInputItemTest, TheHostsCursorShowsOverThePictureOnly) {
    REQUIRE_WINDOW();
    int event = 0, error = 0;
    ASSERT_TRUE(XFixesQueryExtension(x_, &event, &error));
    item_->setVideoRect({100, 50, 200, 200});
    // A 16 x 16 opaque red picture with its hot spot at (3, 5).
    std::vector<std::uint8_t> red(16 * 16 * 4);
    for (std::size_t i = 0; i < red.size(); i += 4) red[i] = 255, red[i + 3] = 255;
    item_->setCursorPicture(red, 16, 16, 16, 16, 3, 5);
    auto hosts = [&] {
        auto s = sprite(x_);
        return s.width == 16 && s.height == 16 && s.hotX == 3 && s.hotY == 5 && (s.firstPixel & 0xffffffffu) == 0xffff0000u;
    };
    moveTo(150, 100);
    ASSERT_TRUE(wait(hosts)) << "the host's cursor over the picture";
    moveTo(20, 20);
    ASSERT_TRUE(wait([&] { return !hosts(); })) << "the arrow outside the picture";
    moveTo(160, 110);
    ASSERT_TRUE(wait(hosts));
    item_->setArrowCursor();
    ASSERT_TRUE(wait([&] { return !hosts(); })) << "back to the arrow";
}

// The held pointer: raw motion gives the movement, the pointer stays in the
// window (moved back to its middle near an edge, which counts for nothing),
// and is shown again where it was taken.
TEST_F(RemoteInputItemTest, TheHeldPointerSendsRawMotionAndIsPutBackWhereItWas) {
    REQUIRE_WINDOW();
    auto pointerAt = [&] {
        Window root, child;
        int rx = 0, ry = 0, wx, wy;
        unsigned mask;
        XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return std::pair(rx, ry);
    };
    auto summed = [&] {
        double x = 0, y = 0;
        for (const auto& line : sink_->log) {
            double dx = 0, dy = 0;
            if (std::sscanf(line.c_str(), "relative %lf,%lf", &dx, &dy) == 2) x += dx, y += dy;
        }
        return std::pair(x, y);
    };
    moveTo(200, 150);
    wait([&] { return !sink_->pointer.empty() && sink_->pointer.back().x == 200; });
    ASSERT_TRUE(sprite(x_).visible);
    ASSERT_TRUE(item_->beginRelativePointer());
    EXPECT_TRUE(wait([&] { return !sprite(x_).visible; })) << "the cursor is hidden while the pointer is held";

    // 50 moves of (3, 1): every one counted once.
    for (int i = 0; i < 50; ++i) XTestFakeRelativeMotionEvent(x_, 3, 1, CurrentTime);
    XFlush(x_);
    EXPECT_TRUE(wait([&] { return summed() == std::pair(150.0, 50.0); })) << summed().first << "," << summed().second;
    settle();
    EXPECT_EQ(summed(), std::pair(150.0, 50.0)) << "no move counts twice and a put-back counts for nothing";

    // Towards the right edge (the window spans 100 ... 499): the moves still go right.
    sink_->log.clear();
    XTestFakeMotionEvent(x_, DefaultScreen(x_), 495, 250, CurrentTime);
    XFlush(x_);
    settle();
    sink_->log.clear();
    for (int i = 0; i < 20; ++i) XTestFakeRelativeMotionEvent(x_, 10, 0, CurrentTime);
    XFlush(x_);
    EXPECT_TRUE(wait([&] { return summed().first >= 200; })) << "moves at the edge were lost: " << summed().first;
    for (const auto& line : sink_->log) EXPECT_EQ(line.rfind("relative -", 0), std::string::npos) << line;
    const auto held = pointerAt();
    EXPECT_TRUE(held.first >= 100 && held.first < 500 && held.second >= 100 && held.second < 400)
        << "the pointer stays in the window: " << held.first << "," << held.second;

    // Let go: shown again where it was taken.
    item_->endRelativePointer();
    EXPECT_TRUE(wait([&] { return sprite(x_).visible; })) << "and shown again after";
    EXPECT_EQ(pointerAt(), std::pair(300, 250)) << "the pointer is back where it was held";
    sink_->pointer.clear();
    sink_->log.clear();
    XTestFakeRelativeMotionEvent(x_, 5, 0, CurrentTime);
    XFlush(x_);
    // The put-back's own motion may come first, at the point where the pointer was taken.
    EXPECT_TRUE(wait([&] { return !sink_->pointer.empty() && sink_->pointer.back().x == 205; }))
        << "the pointer moves freely again";
    EXPECT_EQ(sink_->log, Lines{});
}

} // namespace

namespace {

// Input-method events sent to the item as an input method sends them: no
// IBus or Fcitx runs on this machine, so Qt's own events stand in for one.
TEST_F(RemoteInputItemTest, InputMethodEventsReachTheTextClientOnlyWhileItIsOn) {
    REQUIRE_WINDOW();
    auto* item = item_->item();
    auto send = [&](const QString& preedit, const QString& commit, int cursor = -1, int replaceFrom = 0,
                    int replaceLength = 0) {
        QList<QInputMethodEvent::Attribute> attributes;
        if (cursor >= 0) attributes.append({QInputMethodEvent::Cursor, cursor, 1});
        QInputMethodEvent e(preedit, attributes);
        if (!commit.isEmpty() || replaceLength) e.setCommitString(commit, replaceFrom, replaceLength);
        QCoreApplication::sendEvent(item, &e);
    };
    // Off: no input method for the item, and its events are not taken.
    item_->inputMethodChanged();
    EXPECT_FALSE(item->flags().testFlag(QQuickItem::ItemAcceptsInputMethod));
    EXPECT_FALSE(item->inputMethodQuery(Qt::ImEnabled).toBool());
    send("ㅎ", "", 1);
    EXPECT_EQ(sink_->log, Lines{});

    sink_->imOn = true;
    item_->inputMethodChanged();
    EXPECT_TRUE(item->flags().testFlag(QQuickItem::ItemAcceptsInputMethod));
    EXPECT_TRUE(item->inputMethodQuery(Qt::ImEnabled).toBool());
    send("ㅎ", "", 1);
    send("하", "", 1);
    send("", "하");
    EXPECT_EQ(std::exchange(sink_->log, {}), (Lines{"marked 'ㅎ' sel 1 rep -1", "marked '하' sel 1 rep -1", "insert '하' rep -1,0"}));
    // A commit that replaces text before the caret; an empty preedit cancels the marked text.
    sink_->text = ViewTextState{"abc", {3, 0}, {}};
    send("", "X", -1, -2, 2);
    send("ㄱ", "", 1);
    send("", "");
    EXPECT_EQ(std::exchange(sink_->log, {}), (Lines{"insert 'X' rep 1,2", "marked 'ㄱ' sel 1 rep -1", "marked '' sel 0 rep -1"}));
    // What the input method reads: the candidate rectangle and the text around the caret.
    EXPECT_EQ(item->inputMethodQuery(Qt::ImCursorRectangle).toRectF(), QRectF(199.5, 276, 1, 24));
    EXPECT_EQ(item->inputMethodQuery(Qt::ImSurroundingText).toString(), QString("abc"));
    EXPECT_EQ(item->inputMethodQuery(Qt::ImCursorPosition).toInt(), 3);
}

} // namespace
