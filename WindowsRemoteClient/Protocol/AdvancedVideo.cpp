/*
 * Decides whether the viewer may ask the PC's encoder for a parameter value. The key is looked up
 * in a fixed table of the viewer's own ranges, and the value then goes to the descriptor held for
 * that key. Both sides must agree, so a generous descriptor cannot widen the viewer's limits, and
 * a wide viewer range cannot override a narrow descriptor.
 */
#include "WindowsRemoteClient/Protocol/AdvancedVideo.h"

#include <algorithm>

namespace WindowsRemoteClient {

namespace {

constexpr std::int64_t kLargest = 32'897;

struct Range {
    std::string_view key;
    std::int64_t minimum, maximum;
    bool transport;
};

// The viewer's own limits on what it asks, whatever the PC's descriptor says.
constexpr Range kRanges[] = {
    {"gopFrames", 0, kLargest, false},        {"rateControl", 0, 4, false},
    {"qualityVsSpeed", 0, 100, false},        {"quality", 0, 100, false},
    {"maxQueuedFrames", 3, 12, true},         {"maxFrameKiB", 256, 32'897, true},
    {"queueAgeMs", 50, 1'000, true},          {"deltaQueueKiB", 64, 4'096, true},
    {"sendBufferKiB", 16, 256, true},         {"chunkBytes", 1'024, 16'348, true},
    {"recoveryIntervalMs", 50, 2'000, true},  {"pressureAgeMs", 10, 500, true},
    {"pressureDurationMs", 100, 5'000, true}, {"recoveryStableMs", 250, 10'000, true},
    {"rateDownPercent", 1, 50, true},
};

} // namespace

bool WindowsAdvancedVideoField::accepts(std::int64_t value) const {
    // An absent flag refuses too: an empty optional is unequal to true, just as false is.
    if (supported != true || modifiable != true) return false;
    if (value < 0 || value > kLargest) return false;
    if (!values.empty()) {
        if (values.size() > 64) return false;
        if (std::any_of(values.begin(), values.end(), [](std::int64_t v) { return v < 0 || v > kLargest; })) return false;
        return std::find(values.begin(), values.end(), value) != values.end();
    }
    if (!minimum || !maximum || !step) return false;
    if (*step < 1 || *minimum < 0 || *maximum > kLargest || *minimum > *maximum) return false;
    // Steps count from the minimum, not from zero: with 10...100 step 5, 17 leaves (17 - 10) % 5 =
    // 2 and is refused. The check above keeps the divisor at 1 or more.
    return value >= *minimum && value <= *maximum && (value - *minimum) % *step == 0;
}

bool WindowsAdvancedVideoFields::allows(std::string_view key, std::int64_t value) const {
    const auto range = std::find_if(std::begin(kRanges), std::end(kRanges), [&](const Range& r) { return r.key == key; });
    if (range == std::end(kRanges)) return false;
    if (key != "gopFrames" && (value < range->minimum || value > range->maximum)) return false;
    if (key == "rateControl" && value != 0 && value != 1 && value != 4) return false;
    const WindowsAdvancedVideoField* descriptor = nullptr;
    if (key == "gopFrames") descriptor = &gopFrames;
    else if (key == "rateControl") descriptor = &rateControl;
    else if (key == "qualityVsSpeed") descriptor = &qualityVsSpeed;
    else if (key == "quality") descriptor = &quality;
    else {
        const std::optional<WindowsAdvancedVideoField>* transport[] = {
            &maxQueuedFrames,    &maxFrameKiB,   &queueAgeMs,         &deltaQueueKiB,    &sendBufferKiB,  &chunkBytes,
            &recoveryIntervalMs, &pressureAgeMs, &pressureDurationMs, &recoveryStableMs, &rateDownPercent};
        // The first four table rows are the parameters handled by name above; the rest must stand
        // in the same order as this array. "chunkBytes" is row 9, so 9 - 4 = 5 picks &chunkBytes.
        // A row added or moved in one place only would consult another parameter's descriptor.
        const auto index = std::size_t(range - std::begin(kRanges)) - 4;
        if (!*transport[index]) return false;
        descriptor = &**transport[index];
    }
    return descriptor->accepts(value);
}

} // namespace WindowsRemoteClient
