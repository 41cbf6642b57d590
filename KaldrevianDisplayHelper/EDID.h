#pragma once
// The 128-byte EDID block of a virtual display made on a spare output.
#include "KaldrevianDisplayHelper/DisplayServer.h"

#include <array>
#include <cstdint>

namespace KaldrevianDisplayHelper {

inline constexpr std::uint16_t helperVendorID = 0x4B44;

// 60 Hz timings with a short blanking, for the modes and the EDID's preferred timing.
struct ModeTimings {
    unsigned hSyncStart, hSyncEnd, hTotal, vSyncStart, vSyncEnd, vTotal;
    unsigned long dotClock; // Hz
};
ModeTimings timingsFor(PixelSize size);

// Vendor 0x4B44, the kind's product and serial, sRGB primaries and white
// point, the size at 144 pixels per inch, the display's name and a checksum.
std::array<std::uint8_t, 128> makeEDID(const VirtualIdentity& identity);

// The kind's identity for the real user id.
VirtualIdentity identityFor(DisplayKind kind, PixelSize base, unsigned uid);

} // namespace KaldrevianDisplayHelper
