#include "KaldrevianDisplayHelper/EDID.h"
#include "Platform/X11/DisplayQueries.h"

#include <cmath>
#include <cstring>
#include <string>

namespace KaldrevianDisplayHelper {

ModeTimings timingsFor(PixelSize size) {
    ModeTimings t{};
    t.hSyncStart = size.width + 48;
    t.hSyncEnd = size.width + 80;
    t.hTotal = size.width + 160;
    t.vSyncStart = size.height + 3;
    t.vSyncEnd = size.height + 8;
    t.vTotal = size.height + 30;
    t.dotClock = (unsigned long)t.hTotal * t.vTotal * 60;
    return t;
}

VirtualIdentity identityFor(DisplayKind kind, PixelSize base, unsigned uid) {
    VirtualIdentity id;
    id.kind = kind;
    const bool standby = kind == DisplayKind::standby;
    id.name = standby ? Platform::X11::standbyDisplayName : Platform::X11::workspaceDisplayName;
    id.productID = standby ? 2 : 1;
    id.serial = (standby ? 0x4B000002u : 0x4B000001u) | ((uid & 0x3FFFFFu) << 2);
    id.base = base;
    return id;
}

namespace {

unsigned chroma(double v) { return unsigned(std::lround(v * 1024.0)) & 0x3FF; }

void nameDescriptor(std::uint8_t* d, const std::string& part) {
    d[3] = 0xFC;
    std::memset(d + 5, ' ', 13);
    std::memcpy(d + 5, part.data(), part.size());
    if (part.size() < 13) d[5 + part.size()] = '\n';
}

} // namespace

std::array<std::uint8_t, 128> makeEDID(const VirtualIdentity& identity) {
    std::array<std::uint8_t, 128> e{};
    static const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(e.data(), header, 8);
    e[8] = std::uint8_t(helperVendorID >> 8);
    e[9] = std::uint8_t(helperVendorID & 0xFF);
    e[10] = std::uint8_t(identity.productID & 0xFF);
    e[11] = std::uint8_t(identity.productID >> 8);
    for (int i = 0; i < 4; ++i) e[12 + i] = std::uint8_t(identity.serial >> (8 * i));
    e[16] = 0;        // no week
    e[17] = 2024 - 1990;
    e[18] = 1, e[19] = 4; // EDID 1.4
    e[20] = 0x80;     // digital input
    const double mmW = identity.base.width * 25.4 / 144.0, mmH = identity.base.height * 25.4 / 144.0;
    e[21] = std::uint8_t(std::lround(mmW / 10.0));
    e[22] = std::uint8_t(std::lround(mmH / 10.0));
    e[23] = 120;      // gamma 2.2
    e[24] = 0x06;     // sRGB default colour space, preferred timing is native
    const unsigned rx = chroma(0.64), ry = chroma(0.33), gx = chroma(0.30), gy = chroma(0.60);
    const unsigned bx = chroma(0.15), by = chroma(0.06), wx = chroma(0.3127), wy = chroma(0.3290);
    e[25] = std::uint8_t(((rx & 3) << 6) | ((ry & 3) << 4) | ((gx & 3) << 2) | (gy & 3));
    e[26] = std::uint8_t(((bx & 3) << 6) | ((by & 3) << 4) | ((wx & 3) << 2) | (wy & 3));
    e[27] = std::uint8_t(rx >> 2), e[28] = std::uint8_t(ry >> 2), e[29] = std::uint8_t(gx >> 2), e[30] = std::uint8_t(gy >> 2);
    e[31] = std::uint8_t(bx >> 2), e[32] = std::uint8_t(by >> 2), e[33] = std::uint8_t(wx >> 2), e[34] = std::uint8_t(wy >> 2);
    for (int i = 38; i < 54; ++i) e[i] = 0x01; // no standard timings
    // Descriptor 1: the creation size as the preferred timing, where the
    // fields hold it (12-bit sizes, a 16-bit clock in 10 kHz).
    std::uint8_t* d = e.data() + 54;
    const PixelSize size = identity.base;
    const ModeTimings t = timingsFor(size);
    const unsigned long clock = t.dotClock / 10000;
    if (size.width < 4096 && size.height < 4096 && clock <= 0xFFFF) {
        const unsigned hBlank = t.hTotal - size.width, vBlank = t.vTotal - size.height;
        const unsigned hOff = t.hSyncStart - size.width, hPulse = t.hSyncEnd - t.hSyncStart;
        const unsigned vOff = t.vSyncStart - size.height, vPulse = t.vSyncEnd - t.vSyncStart;
        const unsigned mw = unsigned(std::lround(mmW)), mh = unsigned(std::lround(mmH));
        d[0] = std::uint8_t(clock & 0xFF), d[1] = std::uint8_t(clock >> 8);
        d[2] = std::uint8_t(size.width & 0xFF), d[3] = std::uint8_t(hBlank & 0xFF);
        d[4] = std::uint8_t(((size.width >> 8) << 4) | (hBlank >> 8));
        d[5] = std::uint8_t(size.height & 0xFF), d[6] = std::uint8_t(vBlank & 0xFF);
        d[7] = std::uint8_t(((size.height >> 8) << 4) | (vBlank >> 8));
        d[8] = std::uint8_t(hOff & 0xFF), d[9] = std::uint8_t(hPulse & 0xFF);
        d[10] = std::uint8_t(((vOff & 0xF) << 4) | (vPulse & 0xF));
        d[11] = std::uint8_t(((hOff >> 8) << 6) | ((hPulse >> 8) << 4) | ((vOff >> 4) << 2) | (vPulse >> 4));
        d[12] = std::uint8_t(mw & 0xFF), d[13] = std::uint8_t(mh & 0xFF);
        d[14] = std::uint8_t(((mw >> 8) << 4) | (mh >> 8));
        d[17] = 0x1E; // digital separate sync, both positive
    } else {
        d[3] = 0x10; // dummy descriptor
    }
    // Descriptors 2 and 3: the name; one name descriptor holds 13 characters.
    nameDescriptor(e.data() + 72, identity.name.substr(0, 13));
    if (identity.name.size() > 13) nameDescriptor(e.data() + 90, identity.name.substr(13, 13));
    else e[90 + 3] = 0x10;
    e[108 + 3] = 0x10;
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i) sum += e[i];
    e[127] = std::uint8_t((256 - sum % 256) % 256);
    return e;
}

} // namespace KaldrevianDisplayHelper
