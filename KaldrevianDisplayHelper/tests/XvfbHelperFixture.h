#pragma once
// A private Xvfb for the helper's tests: the screen starts at 5120 × 3200
// (XRandR there can only shrink below it) with its one output "screen" at
// 1920 × 1080 in a mode this fixture's connection holds (Xvfb drops a
// client's modes with its connection).
#include <gtest/gtest.h>

#include "KaldrevianDisplayHelper/tests/HelperRunTesting.h"
#include "testing/RequireServer.h"
#include "testing/TempDir.h"
#include "testing/Xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

namespace KaldrevianDisplayHelperTesting {

using namespace std::chrono_literals;

struct Monitor {
    std::string name;
    int x, y, width, height, outputs;
};

class DisplayHelperXvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb = Testing::Xvfb::start(5120, 3200, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("no Xvfb: " << why);
        dpy = XOpenDisplay(xvfb->displayName().c_str());
        ASSERT_TRUE(dpy);
        root = DefaultRootWindow(dpy);
        XRRScreenResources* r = XRRGetScreenResourcesCurrent(dpy, root);
        ASSERT_TRUE(r && r->noutput == 1 && r->ncrtc == 1);
        screenOutput = r->outputs[0];
        crtc = r->crtcs[0];
        // The mode lives as long as this connection: Xvfb drops a client's modes with it.
        XRRModeInfo info{};
        std::string name = "1920x1080_screen";
        info.width = 1920, info.height = 1080, info.hTotal = 2080, info.vTotal = 1110;
        info.dotClock = 2080ul * 1110 * 60;
        info.name = name.data();
        info.nameLength = unsigned(name.size());
        screenMode = XRRCreateMode(dpy, root, &info);
        XRRAddOutputMode(dpy, screenOutput, screenMode);
        ASSERT_EQ(XRRSetCrtcConfig(dpy, r, crtc, CurrentTime, 0, 0, screenMode, RR_Rotate_0, &screenOutput, 1), RRSetConfigSuccess);
        XRRFreeScreenResources(r);
        XSync(dpy, False);
        home = std::make_unique<Testing::TempDir>("display-helper-home");
    }
    void TearDown() override {
        if (dpy) XCloseDisplay(dpy);
    }

    std::map<std::string, std::string> environment() const {
        return {{"DISPLAY", xvfb->displayName()}, {"HOME", home->path().string()}, {"LANG", "C"}};
    }
    std::unique_ptr<HelperRun> run(const std::vector<std::string>& args, bool socketInput = false,
                                   std::map<std::string, std::string> env = {}) {
        auto e = environment();
        for (auto& [k, v] : env) e[k] = v;
        return std::make_unique<HelperRun>(ZORVIK_DISPLAY_HELPER, args, e, *home / ("stderr-" + std::to_string(++runs)),
                                           socketInput);
    }

    std::vector<Monitor> monitors() {
        std::vector<Monitor> list;
        int n = 0;
        XRRMonitorInfo* m = XRRGetMonitors(dpy, root, True, &n);
        for (int i = 0; i < n; ++i) {
            char* name = XGetAtomName(dpy, m[i].name);
            list.push_back({name ? name : "", m[i].x, m[i].y, m[i].width, m[i].height, m[i].noutput});
            if (name) XFree(name);
        }
        if (m) XRRFreeMonitors(m);
        return list;
    }
    std::optional<Monitor> monitor(const std::string& name) {
        for (const auto& m : monitors())
            if (m.name == name) return m;
        return std::nullopt;
    }
    // The screen's CRTC: its rectangle and mode.
    std::string crtcState() {
        XRRScreenResources* r = XRRGetScreenResourcesCurrent(dpy, root);
        XRRCrtcInfo* c = XRRGetCrtcInfo(dpy, r, crtc);
        std::ostringstream s;
        s << c->x << "," << c->y << " " << c->width << "x" << c->height << " mode " << c->mode;
        XRRFreeCrtcInfo(c);
        XRRFreeScreenResources(r);
        return s.str();
    }
    std::vector<std::string> modeNames() {
        std::vector<std::string> names;
        XRRScreenResources* r = XRRGetScreenResourcesCurrent(dpy, root);
        for (int i = 0; i < r->nmode; ++i) names.push_back(std::string(r->modes[i].name, r->modes[i].nameLength));
        XRRFreeScreenResources(r);
        return names;
    }
    bool listsMode(const std::string& name) {
        const auto names = modeNames();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    std::string arrangement() {
        std::ostringstream s;
        for (const auto& m : monitors()) s << m.name << " " << m.x << "," << m.y << " " << m.width << "x" << m.height << "; ";
        s << crtcState();
        return s.str();
    }
    void addMonitor(const std::string& name, int x, int y, int w, int h) {
        XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
        m->name = XInternAtom(dpy, name.c_str(), False);
        m->x = x, m->y = y, m->width = w, m->height = h, m->mwidth = w / 4, m->mheight = h / 4;
        XRRSetMonitor(dpy, root, m);
        XRRFreeMonitors(m);
        XSync(dpy, False);
    }
    std::uint32_t atomID(const std::string& name) {
        return std::uint32_t(XInternAtom(dpy, name.c_str(), False)) | 0x40000000u;
    }
    std::string screenID() const { return std::to_string(screenOutput); }

    std::unique_ptr<Testing::Xvfb> xvfb;
    std::unique_ptr<Testing::TempDir> home;
    ::Display* dpy = nullptr;
    ::Window root = None;
    RROutput screenOutput = None;
    RRCrtc crtc = None;
    RRMode screenMode = None;
    int runs = 0;
};

} // namespace KaldrevianDisplayHelperTesting
