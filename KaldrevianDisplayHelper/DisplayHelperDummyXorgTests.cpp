// The output backend on a real Xorg with the dummy driver: the standby
// display is a spare DUMMYn output with the helper's EDID.
#include <gtest/gtest.h>

#include "KaldrevianDisplayHelper/tests/HelperRunTesting.h"
#include "Platform/X11/DisplayQueries.h"
#include "testing/DummyXorg.h"
#include "testing/TempDir.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

using KaldrevianDisplayHelperTesting::HelperRun;

struct OutputFacts {
    std::string name;
    RRCrtc crtc = None;
    std::vector<std::string> modes;
    std::vector<unsigned char> edid;
};

OutputFacts readOutput(::Display* dpy, RROutput output) {
    OutputFacts f;
    XRRScreenResources* r = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
    XRROutputInfo* o = XRRGetOutputInfo(dpy, r, output);
    f.name.assign(o->name, std::size_t(o->nameLen));
    f.crtc = o->crtc;
    for (int i = 0; i < o->nmode; ++i)
        for (int k = 0; k < r->nmode; ++k)
            if (r->modes[k].id == o->modes[i]) f.modes.emplace_back(r->modes[k].name, r->modes[k].nameLength);
    XRRFreeOutputInfo(o);
    XRRFreeScreenResources(r);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XRRGetOutputProperty(dpy, output, XInternAtom(dpy, "EDID", False), 0, 256, False, False, AnyPropertyType, &type,
                             &format, &count, &after, &data) == Success &&
        data) {
        f.edid.assign(data, data + count);
        XFree(data);
    }
    return f;
}

TEST(DisplayHelperDummyXorgTest, StandbyTakesASpareOutputWithTheHelpersEDIDAndFreesIt) {
    Testing::TempDir scratch("dummy-xorg");
    std::string why;
    auto xorg = Testing::DummyXorg::start(scratch.path(), &why);
    if (!xorg) GTEST_SKIP() << "no Xorg with the dummy driver: " << why;
    ::Display* dpy = XOpenDisplay(xorg->displayName().c_str());
    ASSERT_TRUE(dpy);
    const std::map<std::string, std::string> env{{"DISPLAY", xorg->displayName()}, {"HOME", scratch.path().string()}};
    {
        HelperRun helper(ZORVIK_DISPLAY_HELPER, {"--standby", "3200", "1800"}, env, scratch / "stderr");
        const auto line = helper.readLine();
        ASSERT_TRUE(line) << helper.errorOutput();
        const auto output = RROutput(std::stoul(*line));
        const auto facts = readOutput(dpy, output);
        EXPECT_EQ(facts.name.rfind("DUMMY", 0), 0u) << facts.name;
        EXPECT_NE(facts.name, "DUMMY0");
        EXPECT_NE(facts.crtc, None);
        ASSERT_EQ(facts.edid.size(), 128u);
        const auto parsed = Platform::X11::parseEDID(facts.edid.data(), facts.edid.size());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->vendor, 0x4B44);
        EXPECT_EQ(facts.edid[10] | (facts.edid[11] << 8), 2);
        const std::uint32_t serial = facts.edid[12] | (facts.edid[13] << 8) | (facts.edid[14] << 16) |
                                     (std::uint32_t(facts.edid[15]) << 24);
        EXPECT_EQ(serial, 0x4B000002u | ((::getuid() & 0x3FFFFFu) << 2));
        // The host's displays list reads the vendor from the EDID; placed right of DUMMY0.
        const auto snapshot = Platform::X11::queryDisplays(xorg->displayName());
        ASSERT_TRUE(snapshot.displays.count(std::uint32_t(output)));
        EXPECT_EQ(snapshot.displays.at(std::uint32_t(output)).vendor, 0x4B44);
        int n = 0;
        XRRMonitorInfo* m = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
        bool placed = false;
        for (int i = 0; i < n; ++i)
            if (m[i].noutput > 0 && m[i].outputs[0] == output)
                placed = m[i].y == 0 && m[i].width == 3200 && m[i].height == 1800 && m[i].x > 0;
        XRRFreeMonitors(m);
        EXPECT_TRUE(placed);

        helper.write("offer 2560 1440 3200 1800 3200 1800 3200 1800\n");
        EXPECT_EQ(helper.readLine(), "offered");
        const auto offered = readOutput(dpy, output);
        EXPECT_NE(std::find(offered.modes.begin(), offered.modes.end(), "Zorvik2560x1440"), offered.modes.end());

        helper.closeInput();
        EXPECT_EQ(helper.wait(), 0);
        const auto after = readOutput(dpy, output);
        EXPECT_EQ(after.crtc, None);
        for (const auto& mode : after.modes) EXPECT_EQ(mode.rfind("Zorvik", 0), std::string::npos) << mode;
        EXPECT_TRUE(after.edid.empty());
    }
    XCloseDisplay(dpy);
}

} // namespace

namespace {

TEST(DisplayHelperDummyXorgTest, WorkspaceOutputSharesThePhysicalRectangleUntilEndOfInput) {
    Testing::TempDir scratch("dummy-xorg");
    std::string why;
    auto xorg = Testing::DummyXorg::start(scratch.path(), &why);
    if (!xorg) GTEST_SKIP() << "no Xorg with the dummy driver: " << why;
    ::Display* dpy = XOpenDisplay(xorg->displayName().c_str());
    ASSERT_TRUE(dpy);
    XRRScreenResources* r = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
    RROutput physical = None;
    for (int i = 0; i < r->noutput && physical == None; ++i)
        if (readOutput(dpy, r->outputs[i]).name == "DUMMY0") physical = r->outputs[i];
    XRRFreeScreenResources(r);
    ASSERT_NE(physical, None);
    auto crtcRect = [&](RROutput output) {
        const auto facts = readOutput(dpy, output);
        if (facts.crtc == None) return std::string("none");
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
        XRRCrtcInfo* c = XRRGetCrtcInfo(dpy, res, facts.crtc);
        const std::string text = std::to_string(c->x) + "," + std::to_string(c->y) + " " + std::to_string(c->width) + "x" +
                                 std::to_string(c->height) + " mode " + std::to_string(c->mode);
        XRRFreeCrtcInfo(c);
        XRRFreeScreenResources(res);
        return text;
    };
    const auto before = crtcRect(physical);
    const std::map<std::string, std::string> env{{"DISPLAY", xorg->displayName()}, {"HOME", scratch.path().string()}};
    HelperRun helper(ZORVIK_DISPLAY_HELPER, {std::to_string(physical), "1280", "720"}, env, scratch / "stderr");
    const auto line = helper.readLine();
    ASSERT_TRUE(line) << helper.errorOutput();
    const auto output = RROutput(std::stoul(*line));
    EXPECT_EQ(readOutput(dpy, output).name.rfind("DUMMY", 0), 0u);
    EXPECT_EQ(crtcRect(physical).substr(0, 12), "0,0 1280x720");
    EXPECT_EQ(crtcRect(output).substr(0, 12), "0,0 1280x720");
    helper.closeInput();
    EXPECT_EQ(helper.wait(), 0);
    EXPECT_EQ(crtcRect(physical), before);
    EXPECT_EQ(crtcRect(output), "none");
    XCloseDisplay(dpy);
}

} // namespace
