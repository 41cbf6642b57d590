#pragma once
// Quick questions the host asks the X server: may it capture the screen, may
// it post input, and which monitor is the user's main one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Platform::X11 {

// The display opens and serves a shared-memory image of the screen.
bool screenCapturePreflight(const std::optional<std::string>& displayName = std::nullopt);
// The XTEST extension is there to post input.
bool inputPostingAvailable(const std::optional<std::string>& displayName = std::nullopt);

class Connection;

// The same two questions on one kept connection, opened on first use and
// again after the server went away (so a restarted server is seen).
class HostProbe {
public:
    explicit HostProbe(std::optional<std::string> displayName = std::nullopt);
    ~HostProbe();
    HostProbe(const HostProbe&) = delete;
    HostProbe& operator=(const HostProbe&) = delete;

    bool screenCapturePreflight();
    bool inputPostingAvailable();
    // Connections opened so far.
    int opened() const;

private:
    Connection* connection(); // with mutex_ held
    std::optional<std::string> name_;
    mutable std::mutex mutex_;
    std::unique_ptr<Connection> x_;
    int opened_ = 0;
};

// EDID manufacturer code of the helper-made virtual displays.
inline constexpr std::uint16_t virtualDisplayManufacturer = 0x4B44;

// The XRandR primary monitor (else the first) as the capture service numbers
// displays; none without a monitor or when its output's EDID names the
// virtual-display maker.
std::optional<std::uint32_t> userMainDisplayID(const std::optional<std::string>& displayName = std::nullopt);
// The manufacturer code in bytes 8-9 of an EDID block; none when too short.
std::optional<std::uint16_t> edidManufacturer(const unsigned char* edid, std::size_t size);

} // namespace Platform::X11
