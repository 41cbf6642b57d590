#include "Platform/X11/DisplayQueries.h"
#include "Platform/X11/DisplayQueriesOnConnection.h"
#include "Platform/X11/XConnection.h"

#include <cstdlib>
#include <string_view>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>

#include <algorithm>
#include <tuple>

namespace Platform::X11 {

std::string printableName(const std::string& text) {
    std::string out;
    for (unsigned char c : text)
        if (c >= 0x20 && c < 0x7F) out.push_back(char(c));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::optional<EDIDFacts> parseEDID(const unsigned char* data, std::size_t size) {
    if (!data || size < 128) return std::nullopt;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 128; ++i) sum += data[i];
    if (sum % 256 != 0) return std::nullopt;
    static const unsigned char header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (!std::equal(header, header + 8, data)) return std::nullopt;
    EDIDFacts facts;
    facts.vendor = std::uint16_t((std::uint16_t(data[8]) << 8) | data[9]);
    // Four 18-byte descriptors from byte 54; a display descriptor starts 00 00 00 <tag>.
    for (int d = 0; d < 4; ++d) {
        const unsigned char* p = data + 54 + 18 * d;
        if (p[0] || p[1] || p[2] || p[3] != 0xFC) continue;
        std::string raw(reinterpret_cast<const char*>(p + 5), 13);
        if (auto end = raw.find('\n'); end != std::string::npos) raw.resize(end);
        auto name = printableName(raw);
        if (!name.empty()) facts.name = name;
        break;
    }
    return facts;
}

namespace {

std::optional<std::vector<unsigned char>> outputEDID(::Display* dpy, RROutput output) {
    Atom atom = XInternAtom(dpy, RR_PROPERTY_RANDR_EDID, True);
    if (atom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XRRGetOutputProperty(dpy, output, atom, 0, 256, False, False, AnyPropertyType, &type, &format, &count, &remaining,
                             &data) != Success)
        return std::nullopt;
    std::optional<std::vector<unsigned char>> bytes;
    if (data && format == 8) bytes = std::vector<unsigned char>(data, data + count);
    if (data) XFree(data);
    return bytes;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace

bool isBuiltInOutputName(const std::string& name) {
    if (startsWith(name, "eDP") || startsWith(name, "LVDS") || startsWith(name, "DSI")) return true;
    const char* listed = std::getenv("ZORVIK_TEST_BUILT_IN_OUTPUTS");
    if (!listed || name.empty()) return false;
    std::string_view rest(listed);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (rest.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

DisplaySnapshot queryDisplays(const std::optional<std::string>& displayName) {
    Connection x(displayName);
    if (!x || x.failed()) return {};
    return queryDisplays(x.get());
}

DisplaySnapshot queryDisplays(::Display* dpy) {
    DisplaySnapshot snapshot;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(dpy, &eventBase, &errorBase) || !XRRQueryVersion(dpy, &major, &minor) ||
        !(major > 1 || (major == 1 && minor >= 5)))
        return snapshot;
    ::Window root = DefaultRootWindow(dpy);
    bool asleep = false;
    int dpmsEvent = 0, dpmsError = 0;
    if (DPMSQueryExtension(dpy, &dpmsEvent, &dpmsError) && DPMSCapable(dpy)) {
        CARD16 level = 0;
        BOOL enabled = False;
        if (DPMSInfo(dpy, &level, &enabled) && enabled && level != DPMSModeOn) asleep = true;
    }
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy, root);
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
    // Each display's rectangle of the screen, for the mirror groups (a
    // monitor's rectangle is its CRTC's area; one without outputs has only it).
    std::vector<std::pair<std::uint32_t, std::tuple<int, int, unsigned, unsigned>>> areas;
    int mainIndex = 0;
    for (int i = 0; i < n; ++i)
        if (monitors[i].primary) {
            mainIndex = i;
            break;
        }
    for (int i = 0; i < n; ++i) {
        const auto& m = monitors[i];
        const std::uint32_t id = m.noutput > 0 ? std::uint32_t(m.outputs[0]) : outputlessMonitorID(m.name);
        if (i == mainIndex) snapshot.mainDisplayID = id;
        DisplayFacts f;
        f.asleep = asleep;
        if (m.noutput == 0)
            if (char* atomName = XGetAtomName(dpy, m.name)) {
                const std::string name = printableName(atomName);
                XFree(atomName);
                if (!name.empty()) f.name = name;
                if (isDisplayHelperName(name)) f.vendor = displayHelperVendor;
            }
        if (m.noutput > 0 && resources) {
            if (XRROutputInfo* info = XRRGetOutputInfo(dpy, resources, m.outputs[0])) {
                const std::string outputName = printableName(std::string(info->name, std::size_t(info->nameLen)));
                f.builtIn = isBuiltInOutputName(outputName);
                f.active = info->connection == RR_Connected && info->crtc != None;
                if (!outputName.empty()) f.name = outputName;
                XRRFreeOutputInfo(info);
            }
            if (auto edid = outputEDID(dpy, m.outputs[0]))
                if (auto parsed = parseEDID(edid->data(), edid->size())) {
                    f.vendor = parsed->vendor;
                    if (parsed->name) f.name = parsed->name;
                }
        }
        if (f.active) areas.push_back({id, {m.x, m.y, unsigned(m.width), unsigned(m.height)}});
        snapshot.displays[id] = f;
    }
    // Displays showing the same CRTC area mirror the group's source: the main display, else the lowest id.
    for (const auto& [id, area] : areas) {
        std::vector<std::uint32_t> group;
        for (const auto& [other, otherArea] : areas)
            if (otherArea == area) group.push_back(other);
        if (group.size() < 2) continue;
        std::uint32_t source = *std::min_element(group.begin(), group.end());
        if (std::find(group.begin(), group.end(), snapshot.mainDisplayID) != group.end()) source = snapshot.mainDisplayID;
        if (id != source) snapshot.displays[id].mirrors = source;
    }
    if (monitors) XRRFreeMonitors(monitors);
    if (resources) XRRFreeScreenResources(resources);
    return snapshot;
}

} // namespace Platform::X11
