#pragma once
// What the display helper needs of the display server: the online displays,
// the physical display's mode, and the virtual display of one backend. Every
// change made between beginConfiguration and completeConfiguration is
// recorded, and cancelConfiguration undoes the recorded changes in reverse
// order (X has no configuration transaction of its own).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KaldrevianDisplayHelper {

struct Rect {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    long right() const { return long(x) + long(width); }
    bool operator==(const Rect&) const = default;
};

struct PixelSize {
    unsigned width = 0, height = 0;
    bool operator==(const PixelSize&) const = default;
};

struct OnlineDisplay {
    std::uint32_t id = 0;
    Rect bounds;
};

enum class DisplayKind { standby, workspace };

// The virtual display's identity as its EDID (or name) shows it.
struct VirtualIdentity {
    DisplayKind kind = DisplayKind::standby;
    std::string name;       // "Zorvik Standby Display" or "Zorvik Remote Workspace"
    std::uint16_t productID = 0;
    std::uint32_t serial = 0;
    PixelSize base;         // the creation size, for the physical size at 144 pixels per inch
};

// The virtual display of one backend: made by create(), shown by show(),
// gone after remove().
class VirtualOutputs {
public:
    virtual ~VirtualOutputs() = default;
    virtual const char* backendName() const = 0; // "outputs" or "monitors"
    // Makes the display with the modes (not yet shown); its id, 0 on failure.
    virtual std::uint32_t create(const VirtualIdentity& identity, const std::vector<PixelSize>& modes) = 0;
    // The display's modes, in the server's order.
    virtual std::vector<PixelSize> modes() = 0;
    // Replaces the mode list; the mode in force stays.
    virtual bool publishModes(const std::vector<PixelSize>& modes) = 0;
    virtual std::optional<PixelSize> currentMode() = 0;
    // Shows the display with the mode at the origin (recorded when in a configuration).
    virtual bool show(int x, int y, PixelSize mode) = 0;
    virtual bool setMode(PixelSize mode) = 0;
    // Removes the display and the modes it no longer needs.
    virtual void remove() = 0;
};

// A physical display's kept state, for putting it back.
struct PhysicalState {
    std::uint32_t id = 0;
    Rect bounds;
    std::uint64_t crtc = 0, mode = 0;
    unsigned rotation = 1;
    std::vector<std::uint64_t> outputs; // the CRTC's outputs
    std::vector<double> transform;      // 9 values of the CRTC's transform, empty when it has none
};

class DisplayServer {
public:
    virtual ~DisplayServer() = default;
    virtual VirtualOutputs& virtualOutputs() = 0;
    // The online displays (RandR monitors), none when they cannot be read.
    virtual std::optional<std::vector<OnlineDisplay>> onlineDisplays() = 0;
    // The physical display's CRTC state; none when it has no CRTC or is unknown.
    virtual std::optional<PhysicalState> physicalState(std::uint32_t id) = 0;
    // DPMS level not On.
    virtual bool asleep() = 0;
    // Gives the physical display's CRTC a mode of the size at its origin, or
    // a scaling transform to it where the output refuses the mode.
    virtual bool setPhysicalSize(const PhysicalState& kept, PixelSize size) = 0;
    // Puts the kept mode, origin and transform back.
    virtual bool restorePhysical(const PhysicalState& kept) = 0;
    // A follower that is an outputless monitor gets the rectangle.
    virtual bool setMonitorRect(std::uint32_t id, Rect rect) = 0;

    virtual bool beginConfiguration() = 0;
    virtual void cancelConfiguration() = 0;
    virtual bool completeConfiguration() = 0;
};

enum class BackendChoice { automatic, outputs, monitors };

// The X server of $DISPLAY; none when it cannot be reached or lacks RandR 1.5.
std::unique_ptr<DisplayServer> openX11DisplayServer(BackendChoice choice, std::string* why = nullptr);

} // namespace KaldrevianDisplayHelper
