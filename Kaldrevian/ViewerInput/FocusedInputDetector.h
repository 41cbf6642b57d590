#pragma once
#include <optional>
#include <utility>

namespace Kaldrevian {

// The focused text field of the frontmost application. The accessibility
// probe (AT-SPI) comes with the viewer-input subsystem; until then every
// snapshot answers "no focused field" ("unsupported here"). May block: call
// it off the main actor.
class FocusedInputDetector {
public:
    static constexpr const char* capability = "unsupported here";
    struct Snapshot {
        bool editable = false;
        std::optional<std::pair<double, double>> anchor; // host screen coordinates
        bool hasCaretBounds = false;
        bool isProtected = false; // a secure field
        bool awaitingAccessibility = false;
        bool operator==(const Snapshot&) const = default;
    };
    // point: host screen point (zero for refreshes).
    static Snapshot snapshot(double x, double y, bool refresh, bool wantsRegion);
};

} // namespace Kaldrevian
