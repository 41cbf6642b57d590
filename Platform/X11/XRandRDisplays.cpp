#include "Platform/X11/XRandRDisplays.h"
#include "Platform/X11/DisplayQueriesOnConnection.h"
#include "Platform/X11/XConnection.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

namespace Platform::X11 {
namespace {

struct Resources {
    XRRScreenResources* r = nullptr;
    ~Resources() {
        if (r) XRRFreeScreenResources(r);
    }
};

const XRRModeInfo* modeInfo(const XRRScreenResources* res, RRMode id) {
    for (int i = 0; i < res->nmode; ++i)
        if (res->modes[i].id == id) return &res->modes[i];
    return nullptr;
}

bool quarterTurn(Rotation r) { return (r & (RR_Rotate_90 | RR_Rotate_270)) != 0; }

std::vector<RandRMode> outputModes(const XRRScreenResources* res, const XRROutputInfo* info) {
    std::vector<RandRMode> modes;
    for (int i = 0; i < info->nmode; ++i)
        if (const XRRModeInfo* m = modeInfo(res, info->modes[i]))
            modes.push_back({std::uint32_t(m->id), int(m->width), int(m->height)});
    return modes;
}

bool hasRandR15(::Display* dpy) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XRRQueryExtension(dpy, &eventBase, &errorBase) && XRRQueryVersion(dpy, &major, &minor) &&
           (major > 1 || (major == 1 && minor >= 5));
}

} // namespace

int desktopScaleOf(const char* resources) {
    if (!resources) return 1;
    static std::once_flag once;
    std::call_once(once, [] { XrmInitialize(); });
    XrmDatabase db = XrmGetStringDatabase(resources);
    if (!db) return 1;
    char* type = nullptr;
    XrmValue value{};
    int scale = 1;
    if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
        const double dpi = std::strtod(value.addr, nullptr);
        if (std::isfinite(dpi) && dpi >= 96) scale = int(std::min(dpi / 96.0, 64.0));
    }
    XrmDestroyDatabase(db);
    return std::max(scale, 1);
}

RandRDisplays readRandRDisplays(const std::optional<std::string>& displayName) {
    RandRDisplays out;
    Connection x(displayName);
    if (!x || x.failed() || !hasRandR15(x.get())) return out;
    ::Display* dpy = x.get();
    out.scale = desktopScaleOf(XResourceManagerString(dpy));
    const DisplaySnapshot snapshot = queryDisplays(dpy);
    Resources res{XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy))};
    if (!res.r) return out;
    std::set<std::uint32_t> mirrorSources;
    for (const auto& [id, f] : snapshot.displays)
        if (f.mirrors) mirrorSources.insert(f.mirrors);
    std::set<std::uint32_t> listed;
    for (const auto& [id, f] : snapshot.displays) {
        RandRDisplay d;
        d.id = id;
        d.active = f.active;
        d.asleep = f.asleep;
        d.builtIn = f.builtIn;
        d.mirrors = f.mirrors;
        d.inMirrorSet = f.mirrors != 0 || mirrorSources.count(id) > 0;
        d.vendor = f.vendor;
        // A monitor without outputs is an area of the screen: online, without modes.
        if (XRROutputInfo* info = XRRGetOutputInfo(dpy, res.r, RROutput(id))) {
            d.outputName.assign(info->name, std::size_t(info->nameLen));
            d.online = info->connection == RR_Connected;
            d.modes = outputModes(res.r, info);
            if (info->crtc != None)
                if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res.r, info->crtc)) {
                    d.x = crtc->x;
                    d.y = crtc->y;
                    d.width = int(crtc->width);
                    d.height = int(crtc->height);
                    if (crtc->mode != None) d.currentMode = std::uint32_t(crtc->mode);
                    XRRFreeCrtcInfo(crtc);
                }
            XRRFreeOutputInfo(info);
        }
        listed.insert(id);
        if (d.online) out.displays.push_back(std::move(d));
    }
    // Connected outputs that show nothing are online displays too.
    for (int i = 0; i < res.r->noutput; ++i) {
        const RROutput output = res.r->outputs[i];
        if (listed.count(std::uint32_t(output))) continue;
        XRROutputInfo* info = XRRGetOutputInfo(dpy, res.r, output);
        if (!info) continue;
        if (info->connection == RR_Connected) {
            RandRDisplay d;
            d.id = std::uint32_t(output);
            d.outputName.assign(info->name, std::size_t(info->nameLen));
            // A laptop's panel switched off with its lid closed stays connected: still built in.
            d.builtIn = isBuiltInOutputName(d.outputName);
            d.active = false;
            d.asleep = snapshot.displays.empty() ? false : snapshot.displays.begin()->second.asleep;
            d.modes = outputModes(res.r, info);
            out.displays.push_back(std::move(d));
        }
        XRRFreeOutputInfo(info);
    }
    if (out.displays.size() > 63) out.displays.resize(63);
    return out;
}

std::optional<std::string> setRandRMode(const std::optional<std::string>& displayName, std::uint32_t displayID,
                                        std::uint32_t modeID) {
    Connection x(displayName);
    if (!x || x.failed()) return std::string("the X server cannot be opened");
    ::Display* dpy = x.get();
    if (!hasRandR15(dpy)) return std::string("the X server has no RandR 1.5");
    const ::Window root = DefaultRootWindow(dpy);
    Resources res{XRRGetScreenResourcesCurrent(dpy, root)};
    if (!res.r) return std::string("the screen resources cannot be read");
    XRROutputInfo* info = XRRGetOutputInfo(dpy, res.r, RROutput(displayID));
    if (!info) return std::string("no output ") + std::to_string(displayID);
    const RRCrtc crtcID = info->crtc;
    const bool listedMode = std::find(info->modes, info->modes + info->nmode, RRMode(modeID)) != info->modes + info->nmode;
    XRRFreeOutputInfo(info);
    if (crtcID == None) return std::string("the display drives no CRTC");
    const XRRModeInfo* mode = modeInfo(res.r, RRMode(modeID));
    if (!listedMode || !mode) return std::string("the display has no mode ") + std::to_string(modeID);

    // The screen's new size: the bounding box of every CRTC with the change made.
    int boxW = 0, boxH = 0;
    std::unique_ptr<XRRCrtcInfo, decltype(&XRRFreeCrtcInfo)> target(nullptr, &XRRFreeCrtcInfo);
    for (int i = 0; i < res.r->ncrtc; ++i) {
        XRRCrtcInfo* c = XRRGetCrtcInfo(dpy, res.r, res.r->crtcs[i]);
        if (!c) continue;
        int w = int(c->width), h = int(c->height);
        if (res.r->crtcs[i] == crtcID) {
            w = int(quarterTurn(c->rotation) ? mode->height : mode->width);
            h = int(quarterTurn(c->rotation) ? mode->width : mode->height);
        }
        if (c->mode != None || res.r->crtcs[i] == crtcID) {
            boxW = std::max(boxW, c->x + w);
            boxH = std::max(boxH, c->y + h);
        }
        if (res.r->crtcs[i] == crtcID) target.reset(c);
        else XRRFreeCrtcInfo(c);
    }
    if (!target) return std::string("the display's CRTC cannot be read");
    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    if (XRRGetScreenSizeRange(dpy, root, &minW, &minH, &maxW, &maxH) && (boxW > maxW || boxH > maxH))
        return "the screen cannot grow to " + std::to_string(boxW) + "x" + std::to_string(boxH);

    const int screen = DefaultScreen(dpy);
    const int curW = DisplayWidth(dpy, screen), curH = DisplayHeight(dpy, screen);
    const double mmPerPixelW = curW > 0 ? double(DisplayWidthMM(dpy, screen)) / curW : 0.2646;
    const double mmPerPixelH = curH > 0 ? double(DisplayHeightMM(dpy, screen)) / curH : 0.2646;
    auto resize = [&](int w, int h) {
        XRRSetScreenSize(dpy, root, w, h, int(std::lround(w * mmPerPixelW)), int(std::lround(h * mmPerPixelH)));
    };
    const std::uint64_t errorsBefore = x.errorCount();
    XGrabServer(dpy);
    // Grow first when the new CRTC rectangle does not fit; shrink only after
    // the CRTC changed (the server refuses a screen smaller than a CRTC).
    if (boxW > curW || boxH > curH) resize(std::max(boxW, curW), std::max(boxH, curH));
    const Status status = XRRSetCrtcConfig(dpy, res.r, crtcID, CurrentTime, target->x, target->y, RRMode(modeID),
                                           target->rotation, target->outputs, target->noutput);
    if (status == RRSetConfigSuccess && (boxW != curW || boxH != curH)) resize(boxW, boxH);
    XUngrabServer(dpy);
    XSync(dpy, False);
    if (x.failed()) return std::string("the X server went away");
    if (status != RRSetConfigSuccess) return "the server refused the mode (status " + std::to_string(status) + ")";
    if (x.errorCount() != errorsBefore) return "the server reported error " + std::to_string(x.lastErrorCode());
    return std::nullopt;
}

} // namespace Platform::X11
