#pragma once
// What the host asks of its displays beyond their pictures, keyed by the
// display ids the capture service uses (the first RandR output of a monitor).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Platform::X11 {

struct DisplayFacts {
    std::uint16_t vendor = 0;   // EDID manufacturer code (bytes 8-9), 0 without EDID
    std::uint32_t mirrors = 0;  // the display this one mirrors, 0 for none or the group's source
    bool builtIn = false;       // eDP, LVDS or DSI output
    bool active = true;         // connected with a CRTC (a monitor without outputs counts as active)
    bool asleep = false;        // DPMS not On
    std::optional<std::string> name; // EDID monitor name, else the output name
    bool operator==(const DisplayFacts&) const = default;
};

struct DisplaySnapshot {
    std::uint32_t mainDisplayID = 0; // the RandR primary monitor, else the first
    std::map<std::uint32_t, DisplayFacts> displays;
    // The facts of a display; a display not in the snapshot has the defaults.
    DisplayFacts facts(std::uint32_t displayID) const {
        auto it = displays.find(displayID);
        return it == displays.end() ? DisplayFacts{} : it->second;
    }
};

// The displays of the named X server (none: $DISPLAY); empty without a server.
DisplaySnapshot queryDisplays(const std::optional<std::string>& displayName = std::nullopt);

// An EDID blob from a display: only whole 128-byte blocks with a valid
// checksum are read. The manufacturer code and the monitor-name descriptor
// (tag 0xFC, printable ASCII only, trailing blanks cut).
struct EDIDFacts {
    std::uint16_t vendor = 0;
    std::optional<std::string> name;
    bool operator==(const EDIDFacts&) const = default;
};
std::optional<EDIDFacts> parseEDID(const unsigned char* data, std::size_t size);

// A RandR monitor without outputs is known by its name atom with bit 30 set:
// X resource ids never set the top three bits, so it cannot meet an output's
// XID, and it stays the same when monitors before it come or go.
inline constexpr std::uint32_t outputlessMonitorBit = 0x40000000;
inline std::uint32_t outputlessMonitorID(unsigned long nameAtom) { return std::uint32_t(nameAtom) | outputlessMonitorBit; }
// The display helper's outputless monitors carry no EDID: their names stand
// for its vendor number.
inline constexpr std::uint16_t displayHelperVendor = 0x4B44;
inline constexpr const char* standbyDisplayName = "Zorvik Standby Display";
inline constexpr const char* workspaceDisplayName = "Zorvik Remote Workspace";
// A laptop's own panel by its output's name (eDP, LVDS, DSI). Tests that have
// no such output name theirs in ZORVIK_TEST_BUILT_IN_OUTPUTS (comma-separated).
bool isBuiltInOutputName(const std::string& name);

inline bool isDisplayHelperName(const std::string& name) {
    return name == standbyDisplayName || name == workspaceDisplayName;
}

// Printable ASCII of an outside name; control and other bytes dropped.
std::string printableName(const std::string& text);

} // namespace Platform::X11
