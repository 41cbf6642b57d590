#include "Platform/X11/ScreenRefresh.h"
#include "Platform/X11/XConnection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace Platform::X11 {

namespace {
std::optional<double> modeRate(const XRRScreenResources* res, RRMode id) {
    for (int i = 0; i < res->nmode; ++i) {
        const XRRModeInfo& m = res->modes[i];
        if (m.id != id) continue;
        if (m.hTotal == 0 || m.vTotal == 0 || m.dotClock == 0) return std::nullopt;
        return double(m.dotClock) / (double(m.hTotal) * double(m.vTotal));
    }
    return std::nullopt;
}
} // namespace

std::optional<double> primaryRefreshRate(const std::optional<std::string>& displayName) {
    Connection x(displayName);
    if (!x || x.failed()) return std::nullopt;
    ::Display* dpy = x.get();
    int eventBase = 0, errorBase = 0;
    if (!XRRQueryExtension(dpy, &eventBase, &errorBase)) return std::nullopt;
    const Window root = DefaultRootWindow(dpy);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    if (!res) return std::nullopt;
    std::optional<double> rate;
    auto rateOf = [&](RROutput output) -> std::optional<double> {
        XRROutputInfo* info = XRRGetOutputInfo(dpy, res, output);
        if (!info) return std::nullopt;
        std::optional<double> r;
        if (info->crtc) {
            if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, info->crtc)) {
                if (crtc->mode) r = modeRate(res, crtc->mode);
                XRRFreeCrtcInfo(crtc);
            }
        }
        XRRFreeOutputInfo(info);
        return r;
    };
    if (RROutput primary = XRRGetOutputPrimary(dpy, root)) rate = rateOf(primary);
    for (int i = 0; i < res->noutput && !rate; ++i) rate = rateOf(res->outputs[i]);
    XRRFreeScreenResources(res);
    return rate;
}

} // namespace Platform::X11
