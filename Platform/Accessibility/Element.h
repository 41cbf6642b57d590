#pragma once
// The accessibility tree as the focused-field detector reads it: elements with
// a role, a few states, a frame, text ranges and their bounds, and their
// neighbours. Every read may fail; a failure reads as absent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Accessibility {

enum class Role {
    application,
    window,
    textField,
    textArea,
    comboBox,
    group,
    webArea,
    scrollArea,
    button,
    link,
    popUpButton,
    menuButton,
    menuItem,
    menu,
    menuBar,
    toolbar,
    checkBox,
    radioButton,
    slider,
    scrollBar,
    tab,
    tabGroup,
    toggle,
    other,
};

enum class Subrole { searchField, secureTextField, other };

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct TextRange {
    long location = 0;
    long length = 0;
};

// The count of an element's children, or why there is none.
struct ChildCount {
    enum class Status { ok, noValue, unsupported, failed };
    Status status = Status::failed;
    long count = 0;
};

class Element;
using ElementRef = std::shared_ptr<Element>;

class Element {
public:
    virtual ~Element() = default;
    // The same element of the same application.
    virtual bool sameAs(const Element& other) const = 0;
    virtual std::size_t identity() const = 0; // equal for sameAs elements

    // Applies to this element's later messages.
    virtual void setMessagingTimeout(double seconds) = 0;

    virtual std::optional<Role> role() = 0;
    virtual std::optional<Subrole> subrole() = 0;
    virtual std::optional<bool> editable() = 0;
    virtual std::optional<bool> enabled() = 0;
    virtual std::optional<bool> focused() = 0;
    virtual std::optional<bool> protectedContent() = 0;
    // Screen coordinates, top left origin.
    virtual std::optional<Point> position() = 0;
    virtual std::optional<Point> size() = 0; // x = width, y = height
    virtual std::optional<TextRange> selectedTextRange() = 0;
    virtual std::optional<Rect> boundsForRange(long location, long length) = 0;
    virtual bool valueSettable() = 0;

    virtual ElementRef focusedElement() = 0;
    virtual ElementRef parent() = 0;
    virtual ElementRef window() = 0;
    virtual ElementRef focusedWindow() = 0; // of an application
    virtual ChildCount childCount() = 0;
    // The first `count` children; none when the read fails.
    virtual std::optional<std::vector<ElementRef>> children(long count) = 0;
    virtual std::optional<std::int32_t> processID() = 0;
    // The deepest element of this application under a screen point.
    virtual ElementRef elementAtPoint(float x, float y) = 0;
    // Where the element lives: its application's bus name and its object
    // path, one space apart; none where the tree has no such address.
    virtual std::optional<std::string> address() const { return std::nullopt; }
    // Asks the element's application to give it the keyboard focus; false
    // where the tree cannot ask.
    virtual bool grabFocus() { return false; }
};

// One look at the whole desktop: opened for a query, closed after it.
class Tree {
public:
    virtual ~Tree() = default;
    // The accessibility service answers this process.
    virtual bool trusted() = 0;
    virtual ElementRef systemWide() = 0;
    virtual ElementRef focusedApplication() = 0;
    // The application of the frontmost window, whether or not its tree is open.
    virtual ElementRef frontmostApplication() = 0;
    // The desktop's applications in the tree's order, each read within the
    // timeout; none where the tree cannot list them.
    virtual std::vector<ElementRef> applications(double /*timeoutSeconds*/) { return {}; }

    // Whether an application keeps its accessibility tree open for us.
    virtual std::optional<bool> manualAccessibility(Element& application) = 0;
    virtual bool manualAccessibilitySettable(Element& application) = 0;
    virtual bool setManualAccessibility(Element& application) = 0; // switches it on
};

} // namespace Platform::Accessibility
