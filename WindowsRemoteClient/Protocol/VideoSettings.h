/*
 * Holds the preset lists and the two records built on them, one for a fixed choice and one for
 * automatic upper bounds. Values enter from JSON or from the viewer interface type, and neither
 * path runs isValid, so a caller has to do that before relying on them. Automatic limits can then
 * be fitted to a host, which yields a new record and leaves the old one unchanged. Both records
 * share one key-table scheme for reading, writing and comparing.
 */
#pragma once
// The Windows PC encoder's fixed settings and automatic upper limits, and the
// fixed value lists every choice is drawn from. Bitrates in bit/s, long edges
// in pixels.
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include "Kaldrevian/Viewer/WindowsClientInterface.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace WindowsRemoteClient {

namespace VideoPresets {
inline constexpr std::array<std::int64_t, 7> manualLongEdges{960, 1280, 1920, 2560, 3200, 3840, 4096};
// Lacks 3200 and 4096 of the manual list, so a long edge of 3200 is valid as a fixed setting but
// not as an automatic limit.
inline constexpr std::array<std::int64_t, 5> automaticLongEdges{960, 1280, 1920, 2560, 3840};
inline constexpr std::array<std::int64_t, 5> frameRates{15, 30, 60, 90, 120};
inline constexpr std::array<std::int64_t, 8> manualBitrates{3'000'000,  5'000'000,  10'000'000, 15'000'000,
                                                            20'000'000, 30'000'000, 60'000'000, 100'000'000};
// Starts with the eight manual bitrates and goes on to 400 Mbit/s.
inline constexpr std::array<std::int64_t, 12> automaticBitrates{
    3'000'000,  5'000'000,  10'000'000,  15'000'000,  20'000'000,  30'000'000,
    60'000'000, 100'000'000, 150'000'000, 200'000'000, 300'000'000, 400'000'000};
inline constexpr std::array<std::int64_t, 5> defaultOfferedBitrates{5'000'000, 10'000'000, 15'000'000, 20'000'000,
                                                                    30'000'000};
inline constexpr std::array<std::int64_t, 2> highRealtimeBitrates{60'000'000, 100'000'000};
// Each entry is also in frameRates, so each can survive fitting; with this list a limit of 90
// comes down to 60.
inline constexpr std::array<std::int64_t, 3> hostFrameRatesWhenNone{30, 60, 120};

// Compares for equality only, so the order of the list does not matter and an empty list contains
// nothing.
constexpr bool contains(std::span<const std::int64_t> list, std::int64_t v) {
    for (auto x : list)
        if (x == v) return true;
    return false;
}
} // namespace VideoPresets

struct WindowsVideoSettings {
    // The zero defaults are in no preset list, so a record left unfilled fails isValid.
    std::int64_t longEdge = 0;
    std::int64_t fps = 0;
    std::int64_t bitrate = 0;
    std::optional<std::uint32_t> displayID;

    // The display is checked by the controller against the host's own list.
    static bool isValid(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate);

    // Filled by position here and in from(), so the member order of both types must stay in step;
    // swapping two integers would still compile.
    Kaldrevian::WindowsVideoSettings toInterface() const { return {longEdge, fps, bitrate, displayID}; }
    static WindowsVideoSettings from(const Kaldrevian::WindowsVideoSettings& s) {
        return {s.longEdge, s.fps, s.bitrate, s.displayID};
    }

    static auto wireFields() {
        using S = WindowsVideoSettings;
        // The tuple order is the order of the keys in the written JSON. An empty displayID is left
        // out altogether instead of being written as null.
        return std::tuple{Wire::field("longEdge", &S::longEdge), Wire::field("fps", &S::fps),
                          Wire::field("bitrate", &S::bitrate), Wire::field("displayID", &S::displayID)};
    }
    WINDOWS_WIRE_RECORD(WindowsVideoSettings)
};

struct WindowsAutomaticVideoLimits {
    std::int64_t longEdge = 0;
    std::int64_t fps = 0;
    std::int64_t bitrate = 0;

    static bool isValid(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate);
    // Runs the same three-way check on the stored values; fitted() relies on it before searching.
    bool isValid() const { return isValid(longEdge, fps, bitrate); }

    // These limits brought down to what the host offers; none when any of the
    // three has nothing at or below the limit.
    std::optional<WindowsAutomaticVideoLimits> fitted(std::span<const std::int64_t> hostFrameRates,
                                                      std::span<const std::int64_t> hostBitrates,
                                                      std::int64_t maximumLongEdge) const;

    Kaldrevian::WindowsAutomaticVideoLimits toInterface() const { return {longEdge, fps, bitrate}; }
    static WindowsAutomaticVideoLimits from(const Kaldrevian::WindowsAutomaticVideoLimits& l) {
        return {l.longEdge, l.fps, l.bitrate};
    }

    static auto wireFields() {
        using L = WindowsAutomaticVideoLimits;
        // The strings are the wire names, separate from the member names, so renaming a member
        // need not change the JSON.
        return std::tuple{Wire::field("longEdge", &L::longEdge), Wire::field("fps", &L::fps),
                          Wire::field("bitrate", &L::bitrate)};
    }
    WINDOWS_WIRE_RECORD(WindowsAutomaticVideoLimits)
};

} // namespace WindowsRemoteClient
