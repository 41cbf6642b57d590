#pragma once
// What a remote input view and the toolkit item under it say to each other,
// free of any toolkit: the item turns its toolkit's events into these plain
// events (Mac virtual key codes, the modifier set, view points) for a sink,
// and carries out what the view asks of its window (focus, grabs, cursor).
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform::XInput {

// The modifier set of every view event: Command 1, Option 2, Control 4,
// Shift 8, Function 16. Caps Lock is never part of it.
namespace ViewModifier {
constexpr std::uint64_t command = 1, option = 2, control = 4, shift = 8, function = 16;
}

struct ViewRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool contains(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
    bool operator==(const ViewRect&) const = default;
};

struct ViewKeyEvent {
    std::uint16_t keyCode = 0;   // Mac virtual key code
    std::uint64_t modifiers = 0; // as held during the event, Function included
    bool isRepeat = false;
    std::string text;            // what the key types, if anything
};

// A modifier key or Caps Lock went down or up; modifiers are as after the change.
struct ViewFlagsEvent {
    std::uint16_t keyCode = 0;
    std::uint64_t modifiers = 0;
};

struct ViewPointerEvent {
    double x = 0, y = 0;   // view points, y downward
    int button = 0;        // 0 left, 1 right, 2 middle, 3 back, 4 forward, more for others
    int clickCount = 1;    // presses: 1 single, 2 double, ...
    std::uint64_t modifiers = 0;
    double deltaX = 0, deltaY = 0; // motion: the pointer's own movement in points
};

// Phases as a trackpad reports them; a plain wheel has none.
enum class ViewGesturePhase { none, mayBegin, began, stationary, changed, ended, cancelled };

struct ViewScrollEvent {
    double x = 0, y = 0;
    double deltaX = 0, deltaY = 0; // points when precise, else lines; positive is up and left
    bool precise = false;
    ViewGesturePhase phase = ViewGesturePhase::none;
    ViewGesturePhase momentumPhase = ViewGesturePhase::none;
    std::uint64_t modifiers = 0;
};

// A UTF-16 range of the composition; a location of notFound is "no range"
// (for a replacement: the marked text, else the selection).
struct ViewTextRange {
    static constexpr std::int64_t notFound = INT64_MAX;
    std::int64_t location = notFound;
    std::int64_t length = 0;
    bool operator==(const ViewTextRange&) const = default;
};

// What the input method may read of the composition: the text before the
// remote caret and the marked text, the selection and the marked range.
struct ViewTextState {
    std::string text; // UTF-8
    ViewTextRange selection{0, 0};
    ViewTextRange marked;
};

// The view's side: the item hands it events and window notices.
class ViewInputSink {
public:
    virtual ~ViewInputSink() = default;
    // Key press; true when the view took it (a press with Command goes
    // through keyEquivalent first, then keyDown when that did not take it).
    virtual bool keyEquivalent(const ViewKeyEvent& event) = 0;
    virtual void keyDown(const ViewKeyEvent& event) = 0;
    virtual void keyUp(const ViewKeyEvent& event) = 0;
    virtual void flagsChanged(const ViewFlagsEvent& event) = 0;
    // A key release the window saw before the item did (an application-wide
    // filter for this window); true when the view consumed it.
    virtual bool windowKeyUp(const ViewKeyEvent& event) = 0;
    virtual void mouseButton(const ViewPointerEvent& event, bool pressed) = 0;
    virtual void mouseMotion(const ViewPointerEvent& event) = 0;
    virtual void scroll(const ViewScrollEvent& event) = 0;
    // Relative pointer movement while the pointer is held (deltas in points).
    virtual void relativeMotion(double deltaX, double deltaY, std::uint64_t modifiers) = 0;

    virtual void windowChanged(bool hasWindow) = 0;
    virtual void layout() = 0;
    virtual void windowBecameKey() = 0;
    virtual void windowRedrawNeeded() = 0; // restored from minimised, exposed
    // Resigned key, minimised, closing, entering or leaving full screen.
    enum class WindowChange { resignedKey, minimised, closing, fullScreenTransition };
    virtual void windowChangedState(WindowChange change) = 0;
    virtual void focusLost() = 0;

    // ---- the text input client, while this computer's input method composes ----
    // The item takes input-method events only while this holds.
    virtual bool acceptsInputMethod() const = 0;
    // Preedit text (an empty text cancels it); nothing reaches the remote.
    virtual void setMarkedText(const std::string& text, ViewTextRange selected, ViewTextRange replacement) = 0;
    // Committed text in place of the replacement range.
    virtual void insertText(const std::string& text, ViewTextRange replacement) = 0;
    virtual ViewTextState textState() const = 0;
    // Where the input method's candidates open (view points).
    virtual ViewRect candidateRect() const = 0;
};

// The item's side: what the view asks of its window.
class ViewInputWindow {
public:
    virtual ~ViewInputWindow() = default;
    virtual bool hasWindow() const = 0;
    virtual ViewRect bounds() const = 0;
    // The bounds, or in full screen the screen's usable area in view points,
    // clipped to the bounds (empty when they do not meet).
    virtual ViewRect safeVideoBounds() const = 0;
    // The usable size of the window's screen; none off screen.
    virtual std::optional<std::pair<double, double>> screenUsableSize() const = 0;
    virtual bool isKey() const = 0;          // the active window
    virtual bool hasModalChild() const = 0;  // a dialog over it
    enum class Focus { view, window, other };
    virtual Focus focusOwner() const = 0;    // which item has the window's keyboard focus
    virtual bool takeFocus() = 0;            // true when the view has focus after it
    virtual void dropFocus() = 0;
    virtual bool isFullScreen() const = 0;
    virtual void toggleFullScreen() = 0;
    // System keys reach the view only while it holds the keyboard.
    virtual void setKeyboardGrab(bool on) = 0;
    virtual bool keyboardGrabbed() const = 0;
    // Pointer held and cursor hidden, movement comes as relativeMotion; false when it cannot.
    virtual bool beginRelativePointer() = 0;
    virtual void endRelativePointer() = 0;
    // Where the picture lies (the cursor shows over it).
    virtual void setVideoRect(const ViewRect& rect) = 0;
    // ---- the window around the view, for its controls ----
    // What the window reports of itself; a full-screen change reported by the
    // window manager arrives whoever asked for it (X11 has no "will" notice).
    enum class StateReport { enteredFullScreen, leftFullScreen, becameActive, resignedActive, minimised, restored, closing };
    // The report goes to the observer while the token is held; none without a window.
    virtual std::shared_ptr<void> watchState(std::function<void(StateReport)> observer) { (void)observer; return nullptr; }
    virtual bool isVisible() const { return hasWindow(); }
    virtual bool isMinimized() const { return false; }
    virtual void raiseAndActivate() {}
    virtual void minimize() {}
    // Frames on the desktop, y downward; none off screen.
    virtual std::optional<ViewRect> windowFrame() const { return std::nullopt; }
    virtual std::optional<ViewRect> screenFrame() const { return std::nullopt; }
    // The input method drops its preedit; a window without one has none to drop.
    virtual void discardMarkedText() {}
    // The view's text client switched on or off (acceptsInputMethod changed).
    virtual void inputMethodChanged() {}
};

} // namespace Platform::XInput
