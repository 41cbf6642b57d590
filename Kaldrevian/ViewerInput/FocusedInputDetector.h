#pragma once
// On the host: whether the keyboard focus (or the element under a point the
// viewer clicked) is a text field, whether it is protected, and where its
// caret is. Reads the accessibility tree; blocks on it, so never call it on
// the main actor.
#include "Platform/Accessibility/Element.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace Kaldrevian {

class FocusedInputDetector {
public:
    using Element = Platform::Accessibility::Element;
    using ElementRef = Platform::Accessibility::ElementRef;
    using Tree = Platform::Accessibility::Tree;
    using Point = Platform::Accessibility::Point;
    using Rect = Platform::Accessibility::Rect;

    struct Snapshot {
        bool editable = false;
        std::optional<std::pair<double, double>> anchor; // host screen coordinates
        bool hasCaretBounds = false;
        bool isProtected = false; // a secure field
        bool awaitingAccessibility = false;
        bool operator==(const Snapshot&) const = default;
    };

    // When an application's tree was last switched on, by process; shared by
    // overlapping queries so that one is asked at most every 4 s.
    class ManualAccessibilityRequests {
    public:
        static ManualAccessibilityRequests& shared();
        std::mutex lock;
        std::map<std::int32_t, double> requestedAt; // system uptime, seconds
    };

    // On this desktop's accessibility tree. Without a point: the keyboard
    // focus; with one: the element under it.
    static Snapshot snapshot(std::optional<Point> point, bool caretWanted);
    // The host model's probe: a refresh asks about the keyboard focus, a click
    // about its point; the caret only when a region is wanted.
    static Snapshot hostSnapshot(double x, double y, bool refresh, bool wantsRegion);

    static Snapshot snapshot(Tree& tree, std::optional<Point> point, bool caretWanted,
                             ManualAccessibilityRequests& requests);

    // Building blocks.
    static std::optional<Rect> frame(Element& e);
    static std::optional<Rect> boundsForRange(Element& e, long location, long length);
    static bool requestManualAccessibility(Tree& tree, Element& application, ManualAccessibilityRequests& requests);
    static Snapshot textInputState(Element& e, std::optional<Point> point, bool caretWanted);
    static std::optional<Rect> caretBounds(Element& e);
    static ElementRef focusChainElement(const ElementRef& root, ElementRef& remembered);
    static std::optional<Snapshot> focusChainSnapshot(const ElementRef& root, ElementRef& remembered, bool caretWanted);
    static ElementRef findEditableDescendant(const ElementRef& root, double deadline, Point point);

    static constexpr double messagingTimeout = 0.1;
    static constexpr double requestInterval = 4;
    static constexpr double requestLifetime = 60;
    static constexpr int focusChainLimit = 4;
    static constexpr int parentWalkLimit = 32;
    static constexpr int searchBudget = 192;
    static constexpr double searchTime = 0.25;
};

} // namespace Kaldrevian
