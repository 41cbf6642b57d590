// The display server over XRandR, with the two virtual-display backends: a
// spare output of the driver (the dummy driver's DUMMY1…15, VIRTUAL outputs)
// or an outputless RandR 1.5 monitor on an area of the root window.
#include "KaldrevianDisplayHelper/DisplayServer.h"
#include "KaldrevianDisplayHelper/EDID.h"
#include "Platform/X11/DisplayQueries.h"
#include "Platform/X11/XConnection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

namespace KaldrevianDisplayHelper {
namespace {

// For 1920x1080 this gives "Zorvik1920x1080". restorePhysical tests for the same prefix as a
// literal, so the two must change together.
std::string modeName(PixelSize s) { return "Zorvik" + std::to_string(s.width) + "x" + std::to_string(s.height); }

// rfind starting at position 0 can match only at the front, so the rest of the string is not
// searched.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Owns one snapshot of the screen's outputs, CRTCs and modes, and frees it. Copies are barred
// because two owners would free it twice. The snapshot does not follow later changes, so methods
// take a new one instead of holding one across calls. It is null when the request fails, which
// callers test before use.
struct Resources {
    XRRScreenResources* r = nullptr;
    Resources(::Display* dpy, ::Window root) : r(XRRGetScreenResourcesCurrent(dpy, root)) {}
    ~Resources() {
        if (r) XRRFreeScreenResources(r);
    }
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;
    explicit operator bool() const { return r != nullptr; }
};

class X11Server;

// The monitor backend: the display is an outputless monitor named with the
// display's name; its modes are created on the screen and attached to no output.
class MonitorOutputs : public VirtualOutputs {
public:
    explicit MonitorOutputs(X11Server& server) : server_(server) {}
    const char* backendName() const override { return "monitors"; }
    std::uint32_t create(const VirtualIdentity& identity, const std::vector<PixelSize>& modes) override;
    std::vector<PixelSize> modes() override;
    bool publishModes(const std::vector<PixelSize>& modes) override;
    std::optional<PixelSize> currentMode() override;
    bool show(int x, int y, PixelSize mode) override;
    bool setMode(PixelSize mode) override;
    void remove() override;

private:
    bool setMonitor(Rect rect);
    // The server owns the backend through virtual_, so this reference stays valid for the
    // backend's life.
    X11Server& server_;
    VirtualIdentity identity_;
    Atom name_ = None;
    // The sizes last published, plus the shown one if a new list dropped it. show and setMode
    // accept only sizes found here.
    std::vector<PixelSize> modes_;
    // Empty while no monitor is defined by this object. Its position is what setMode reuses when
    // only the size changes.
    std::optional<Rect> shown_;
};

// The output backend: a spare output and a free CRTC, the modes added to the
// output, and an EDID on it.
class OutputOutputs : public VirtualOutputs {
public:
    explicit OutputOutputs(X11Server& server) : server_(server) {}
    const char* backendName() const override { return "outputs"; }
    std::uint32_t create(const VirtualIdentity& identity, const std::vector<PixelSize>& modes) override;
    std::vector<PixelSize> modes() override;
    bool publishModes(const std::vector<PixelSize>& modes) override;
    std::optional<PixelSize> currentMode() override;
    bool show(int x, int y, PixelSize mode) override;
    bool setMode(PixelSize mode) override;
    void remove() override;

private:
    bool setCrtc(int x, int y, RRMode mode);
    X11Server& server_;
    // None until create claims an output, and None again after remove.
    RROutput output_ = None;
    RRCrtc crtc_ = None;
    std::vector<PixelSize> modes_;
    // Where the CRTC was placed by show. Empty means not shown, and then currentMode reports
    // nothing and setMode refuses.
    std::optional<std::pair<int, int>> origin_;
};

// Holds the RandR operations both backends share, and an undo journal. Between beginConfiguration
// and its end, a change passed to record leaves a closure behind: cancelConfiguration runs them,
// completeConfiguration drops them. Outside a configuration nothing is journaled, so a change
// stands at once.
class X11Server : public DisplayServer {
public:
    Platform::X11::Connection x{std::nullopt};
    ::Display* dpy = nullptr;
    ::Window root = None;

    bool open(BackendChoice choice, std::string* why) {
        dpy = x.get();
        if (!dpy || x.failed()) return fail(why, "the X server cannot be reached");
        root = DefaultRootWindow(dpy);
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        // Monitor objects came with RandR 1.5, and spareOutput below already asks for them, so
        // this check has to come first. Version 1.4 fails, 1.5 and 2.0 pass.
        if (!XRRQueryExtension(dpy, &eventBase, &errorBase) || !XRRQueryVersion(dpy, &major, &minor) ||
            !(major > 1 || (major == 1 && minor >= 5)))
            return fail(why, "the X server lacks RandR 1.5");
        // Only the existence of a spare output matters here. OutputOutputs::create looks again,
        // since the answer may have changed by then.
        const bool spare = spareOutput().first != None;
        if (choice == BackendChoice::outputs && !spare) return fail(why, "the X server has no spare output");
        // The automatic choice prefers a spare output and falls back to a monitor when there is
        // none. An explicit request for outputs has already failed above in that case.
        if (choice == BackendChoice::outputs || (choice == BackendChoice::automatic && spare))
            virtual_ = std::make_unique<OutputOutputs>(*this);
        else
            virtual_ = std::make_unique<MonitorOutputs>(*this);
        return true;
    }

    ~X11Server() override {
        // A grab left by an unfinished configuration would keep other clients waiting. On a failed
        // connection no request is sent.
        if (grabbed_ && dpy && !x.failed()) XUngrabServer(dpy);
    }

    VirtualOutputs& virtualOutputs() override { return *virtual_; }

    // Requests since `before` errors were all accepted.
    bool synced(std::uint64_t before) {
        // X errors arrive asynchronously. The round trip makes the server handle every queued
        // request first, so a refusal is counted before the comparison; without it a refused
        // request could pass as accepted.
        XSync(dpy, False);
        return !x.failed() && x.errorCount() == before;
    }
    std::uint64_t errors() const { return x.errorCount(); }

    // Records the undo of a change made inside a configuration.
    void record(std::function<void()> undo) {
        // Outside a configuration the closure is simply dropped.
        if (inConfiguration_) journal_.push_back(std::move(undo));
    }

    std::optional<std::vector<OnlineDisplay>> onlineDisplays() override {
        if (x.failed()) return std::nullopt;
        int n = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
        // A null list with the count still 0 means no monitors and gives an empty list. Null with
        // any other count is a failure and gives no value, so callers can tell the two apart.
        if (!monitors && n != 0) return std::nullopt;
        std::vector<OnlineDisplay> list;
        for (int i = 0; i < n; ++i) {
            const auto& m = monitors[i];
            OnlineDisplay d;
            // A monitor spanning several outputs is known by its first one. One without outputs
            // gets an ID made from its name atom, which setMonitorRect turns back into the atom.
            d.id = m.noutput > 0 ? std::uint32_t(m.outputs[0]) : Platform::X11::outputlessMonitorID(m.name);
            d.bounds = Rect{m.x, m.y, unsigned(m.width), unsigned(m.height)};
            list.push_back(d);
        }
        if (monitors) XRRFreeMonitors(monitors);
        return list;
    }

    std::optional<PhysicalState> physicalState(std::uint32_t id) override {
        if (id & Platform::X11::outputlessMonitorBit) return std::nullopt; // no CRTC of its own
        Resources res(dpy, root);
        if (!res) return std::nullopt;
        // The ID comes from the caller and may name an output that is gone. No XSync is needed:
        // the call below waits for its reply, so its error has been counted when it returns.
        const auto before = errors();
        XRROutputInfo* info = XRRGetOutputInfo(dpy, res.r, RROutput(id));
        if (!info || errors() != before) {
            if (info) XRRFreeOutputInfo(info);
            return std::nullopt;
        }
        // What is needed later is copied out before the info is freed.
        const bool usable = info->connection == RR_Connected && info->crtc != None;
        const RRCrtc crtc = info->crtc;
        XRRFreeOutputInfo(info);
        if (!usable) return std::nullopt;
        XRRCrtcInfo* c = XRRGetCrtcInfo(dpy, res.r, crtc);
        if (!c) return std::nullopt;
        PhysicalState s;
        s.id = id;
        s.crtc = crtc;
        s.mode = c->mode;
        s.rotation = c->rotation;
        s.bounds = Rect{c->x, c->y, c->width, c->height};
        for (int i = 0; i < c->noutput; ++i) s.outputs.push_back(c->outputs[i]);
        XRRFreeCrtcInfo(c);
        // A CRTC without a mode shows nothing, so there is no state worth restoring.
        if (s.mode == None) return std::nullopt;
        s.transform = currentTransform(crtc);
        return s;
    }

    bool asleep() override {
        int event = 0, error = 0;
        if (!DPMSQueryExtension(dpy, &event, &error) || !DPMSCapable(dpy)) return false;
        CARD16 level = 0;
        BOOL enabled = False;
        // Standby, suspend and off all count as asleep, but only while DPMS is enabled. A server
        // without DPMS is reported as awake.
        return DPMSInfo(dpy, &level, &enabled) && enabled && level != DPMSModeOn;
    }

    // The mode of the size named "Zorvik<W>x<H>", made when missing (and
    // destroyed again when the configuration is cancelled).
    RRMode ensureMode(PixelSize size, bool* created = nullptr) {
        if (created) *created = false;
        // A mode that already exists gets no undo and leaves created false, so cancelling does not
        // destroy something this configuration did not make.
        if (RRMode m = findMode(size)) return m;
        const std::string name = modeName(size);
        const ModeTimings t = timingsFor(size);
        XRRModeInfo info{};
        info.width = size.width;
        info.height = size.height;
        info.dotClock = t.dotClock;
        info.hSyncStart = t.hSyncStart;
        info.hSyncEnd = t.hSyncEnd;
        info.hTotal = t.hTotal;
        info.vSyncStart = t.vSyncStart;
        info.vSyncEnd = t.vSyncEnd;
        info.vTotal = t.vTotal;
        info.modeFlags = RR_HSyncPositive | RR_VSyncPositive;
        // The struct wants a non-const pointer. The local string must live until XRRCreateMode has
        // returned.
        info.name = const_cast<char*>(name.c_str());
        info.nameLength = unsigned(name.size());
        const auto before = errors();
        const RRMode mode = XRRCreateMode(dpy, root, &info);
        if (!synced(before) || mode == None) return None;
        if (created) *created = true;
        record([this, mode] { destroyModeIfUnused(mode); });
        return mode;
    }

    RRMode findMode(PixelSize size) {
        Resources res(dpy, root);
        if (!res) return None;
        const std::string name = modeName(size);
        for (int i = 0; i < res.r->nmode; ++i) {
            const auto& m = res.r->modes[i];
            // The size alone is not enough: the driver's own 1920x1080 mode would match it too and
            // could later be destroyed as one of ours. The name is built from its length and does
            // not count on a terminator.
            if (m.width == size.width && m.height == size.height && std::string(m.name, m.nameLength) == name) return m.id;
        }
        return None;
    }

    std::optional<PixelSize> modeSize(RRMode mode) {
        Resources res(dpy, root);
        if (!res) return std::nullopt;
        for (int i = 0; i < res.r->nmode; ++i)
            if (res.r->modes[i].id == mode) return PixelSize{res.r->modes[i].width, res.r->modes[i].height};
        return std::nullopt;
    }

    // "Modes deleted once unused": no output lists it and no CRTC shows it.
    void destroyModeIfUnused(RRMode mode) {
        Resources res(dpy, root);
        if (!res) return;
        // An output or CRTC whose info cannot be read counts as not using the mode. That is
        // tolerable because the server itself refuses to destroy a mode in use.
        for (int i = 0; i < res.r->noutput; ++i)
            if (XRROutputInfo* o = XRRGetOutputInfo(dpy, res.r, res.r->outputs[i])) {
                const bool listed = std::find(o->modes, o->modes + o->nmode, mode) != o->modes + o->nmode;
                XRRFreeOutputInfo(o);
                if (listed) return;
            }
        for (int i = 0; i < res.r->ncrtc; ++i)
            if (XRRCrtcInfo* c = XRRGetCrtcInfo(dpy, res.r, res.r->crtcs[i])) {
                const bool shown = c->mode == mode;
                XRRFreeCrtcInfo(c);
                if (shown) return;
            }
        const auto before = errors();
        XRRDestroyMode(dpy, mode);
        synced(before); // another client may have taken it meanwhile
    }

    bool addOutputMode(RROutput output, RRMode mode) {
        Resources res(dpy, root);
        if (!res) return false;
        if (XRROutputInfo* o = XRRGetOutputInfo(dpy, res.r, output)) {
            // An output that lists the mode already is a success without an undo, so cancelling
            // keeps that earlier listing.
            const bool listed = std::find(o->modes, o->modes + o->nmode, mode) != o->modes + o->nmode;
            XRRFreeOutputInfo(o);
            if (listed) return true;
        }
        const auto before = errors();
        XRRAddOutputMode(dpy, output, mode);
        if (!synced(before)) return false;
        record([this, output, mode] { deleteOutputMode(output, mode); });
        return true;
    }

    void deleteOutputMode(RROutput output, RRMode mode) {
        const auto before = errors();
        XRRDeleteOutputMode(dpy, output, mode);
        synced(before); // refused while the output shows it: it stays listed
    }

    // Grows the screen to hold the rectangle, within the server's maximum.
    bool screenHolds(long right, long bottom) {
        XWindowAttributes a{};
        // Asks the server for the root window's present size, which earlier growth may have
        // changed.
        XGetWindowAttributes(dpy, root, &a);
        if (right <= a.width && bottom <= a.height) return true;
        int minW = 0, minH = 0, maxW = 0, maxH = 0;
        if (!XRRGetScreenSizeRange(dpy, root, &minW, &minH, &maxW, &maxH)) return false;
        // Each axis only grows. On a 1920x1080 screen, a rectangle ending at right 3200 and bottom
        // 800 gives 3200x1080.
        const int w = int(std::max<long>(a.width, right)), h = int(std::max<long>(a.height, bottom));
        if (w > maxW || h > maxH) return false;
        if (!setScreenSize(w, h)) return false;
        const int oldW = a.width, oldH = a.height;
        record([this, oldW, oldH] { setScreenSize(oldW, oldH); });
        // The first size is kept and the last one replaced. Growing from 1920 to 3200 and then to
        // 4480 wide leaves 1920 and 4480, so shrinkBack undoes both steps in one.
        if (!grownFrom_) grownFrom_ = {oldW, oldH};
        grownTo_ = {w, h};
        return true;
    }

    bool setScreenSize(int w, int h) {
        const int screen = DefaultScreen(dpy);
        // Keeps the screen's present pixel density, taken from the width and used for both axes.
        // If the width is unknown, 96 pixels per inch stands in.
        const double mmPerPixel = DisplayWidth(dpy, screen) > 0
                                      ? double(DisplayWidthMM(dpy, screen)) / DisplayWidth(dpy, screen)
                                      : 25.4 / 96;
        const auto before = errors();
        // The physical size is held to at least 1 mm: at 96 pixels per inch a single pixel is
        // about 0.26 mm and would round to 0.
        XRRSetScreenSize(dpy, root, w, h, std::max(1, int(std::lround(w * mmPerPixel))),
                         std::max(1, int(std::lround(h * mmPerPixel))));
        return synced(before);
    }

    // The screen back to its size before the helper grew it, when nobody changed it since.
    void shrinkBack() {
        if (!grownFrom_ || !grownTo_) return;
        XWindowAttributes a{};
        XGetWindowAttributes(dpy, root, &a);
        // Only an exact match is undone. If the helper grew the screen to 3200x1080 and another
        // client made it 3840x1080, it stays. Both records are then cleared either way, so a
        // second call does nothing.
        if (a.width == grownTo_->first && a.height == grownTo_->second) setScreenSize(grownFrom_->first, grownFrom_->second);
        grownFrom_.reset();
        grownTo_.reset();
    }

    // Mode None with no outputs turns the CRTC off.
    bool setCrtc(RRCrtc crtc, int x0, int y0, RRMode mode, Rotation rotation, std::vector<RROutput> outputs) {
        Resources res(dpy, root);
        if (!res) return false;
        const auto before = errors();
        // The request can fail in two ways: by an X error, or by a status such as an outdated
        // configuration time. Both are checked. The fresh snapshot supplies the configuration time
        // that is sent.
        const Status s = XRRSetCrtcConfig(dpy, res.r, crtc, CurrentTime, x0, y0, mode, rotation,
                                          outputs.empty() ? nullptr : outputs.data(), int(outputs.size()));
        return synced(before) && s == RRSetConfigSuccess;
    }

    // Takes nine values row by row, or an empty vector for identity. RandR keeps the transform
    // pending until the CRTC is next configured, so callers follow this with setCrtc.
    bool setTransform(RRCrtc crtc, const std::vector<double>& values) {
        XTransform t{};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                t.matrix[r][c] = XDoubleToFixed(values.empty() ? (r == c ? 1.0 : 0.0) : values[std::size_t(r * 3 + c)]);
        const bool identity = values.empty();
        // Identity needs no resampling, while a scaled picture is smoothed.
        const char* filter = identity ? "nearest" : "bilinear";
        const auto before = errors();
        XRRSetCrtcTransform(dpy, crtc, &t, filter, nullptr, 0);
        return synced(before);
    }

    bool setPhysicalSize(const PhysicalState& kept, PixelSize size) override {
        std::vector<RROutput> outputs(kept.outputs.begin(), kept.outputs.end());
        // The screen is grown first because the server refuses a CRTC that reaches outside it.
        if (!screenHolds(long(kept.bounds.x) + size.width, long(kept.bounds.y) + size.height)) return false;
        const RRMode mode = ensureMode(size);
        bool added = mode != None;
        // All outputs on the CRTC show the same mode, so each must list it. After the first
        // refusal the rest are not asked.
        for (auto o : outputs) added = added && addOutputMode(o, mode);
        auto restore = [this, kept] { restoreCrtc(kept); };
        if (added) {
            // A transform left from the kept state would also distort the new mode, so it is
            // cleared first. When there is none, the request is skipped, because servers without
            // transforms refuse even the identity.
            const bool identity = kept.transform.empty() || setTransform(RRCrtc(kept.crtc), {});
            if (identity && setCrtc(RRCrtc(kept.crtc), kept.bounds.x, kept.bounds.y, mode, Rotation(kept.rotation), outputs)) {
                record(restore);
                return true;
            }
            if (!identity) return false;
        }
        // The output refused the mode: a scaling transform over the kept mode, where the driver has one.
        const auto keptSize = modeSize(RRMode(kept.mode));
        // A zero width or height would divide by zero below.
        if (!keptSize || size.width == 0 || size.height == 0) return false;
        XRRCrtcTransformAttributes* probe = nullptr;
        // Only the success of the call counts; the attributes are freed unread.
        if (!XRRGetCrtcTransform(dpy, RRCrtc(kept.crtc), &probe) || !probe) return false;
        XFree(probe);
        const std::vector<double> scale = {double(keptSize->width) / size.width, 0, 0, 0, double(keptSize->height) / size.height, 0,
                                           0, 0, 1};
        // Recorded before the change, unlike above: the transform may be accepted and the CRTC
        // then refused, and cancelling must clear up that half-done state too.
        record(restore);
        return setTransform(RRCrtc(kept.crtc), scale) &&
               setCrtc(RRCrtc(kept.crtc), kept.bounds.x, kept.bounds.y, RRMode(kept.mode), Rotation(kept.rotation), outputs);
    }

    // The CRTC's transform, empty for none (identity).
    std::vector<double> currentTransform(RRCrtc crtc) {
        std::vector<double> values;
        XRRCrtcTransformAttributes* t = nullptr;
        // A failed query looks the same as no transform.
        if (!XRRGetCrtcTransform(dpy, crtc, &t) || !t) return values;
        bool identity = true;
        for (int r = 0; r < 3; ++r)
            for (int col = 0; col < 3; ++col) {
                const double v = XFixedToDouble(t->currentTransform.matrix[r][col]);
                values.push_back(v);
                // The server's values are 16.16 fixed point with steps of about 0.000015, so this
                // tolerance accepts nothing but a true identity.
                identity = identity && std::fabs(v - (r == col ? 1.0 : 0.0)) < 1e-9;
            }
        XFree(t);
        // Identity is stored as empty so that restoreCrtc can compare two transforms as plain
        // vectors.
        if (identity) values.clear();
        return values;
    }

    bool restoreCrtc(const PhysicalState& kept) {
        std::vector<RROutput> outputs(kept.outputs.begin(), kept.outputs.end());
        // Servers without transforms refuse even the identity: set one only when it changes anything.
        const bool t = currentTransform(RRCrtc(kept.crtc)) == kept.transform || setTransform(RRCrtc(kept.crtc), kept.transform);
        // The transform's result is tested last, so the mode and position are put back even when
        // the transform was refused; the caller still gets false.
        return setCrtc(RRCrtc(kept.crtc), kept.bounds.x, kept.bounds.y, RRMode(kept.mode), Rotation(kept.rotation), outputs) && t;
    }

    bool restorePhysical(const PhysicalState& kept) override {
        // The modes the helper gave the physical outputs go once it shows its own again.
        std::optional<RRMode> ours;
        // The helper's mode has to be noted now, since after the restore the CRTC no longer shows
        // it.
        if (XRRCrtcInfo* c = currentCrtc(RRCrtc(kept.crtc))) {
            if (c->mode != RRMode(kept.mode)) ours = c->mode;
            XRRFreeCrtcInfo(c);
        }
        if (!restoreCrtc(kept)) return false;
        // The prefix check spares a mode that another client chose in the meantime. Deletion waits
        // until the restore, because the server refuses to take away a mode that is being shown.
        if (ours && modeNameOf(*ours).rfind("Zorvik", 0) == 0) {
            for (auto o : kept.outputs) deleteOutputMode(RROutput(o), *ours);
            destroyModeIfUnused(*ours);
        }
        return true;
    }

    // The caller frees the result with XRRFreeCrtcInfo. It is a separate allocation and outlives
    // the snapshot used to get it.
    XRRCrtcInfo* currentCrtc(RRCrtc crtc) {
        Resources res(dpy, root);
        return res ? XRRGetCrtcInfo(dpy, res.r, crtc) : nullptr;
    }

    // An unknown ID gives an empty string, which fails the prefix test in restorePhysical.
    std::string modeNameOf(RRMode mode) {
        Resources res(dpy, root);
        if (!res) return {};
        for (int i = 0; i < res.r->nmode; ++i)
            if (res.r->modes[i].id == mode) return std::string(res.r->modes[i].name, res.r->modes[i].nameLength);
        return {};
    }

    bool setMonitorRect(std::uint32_t id, Rect rect) override {
        // Only monitors without outputs can be moved this way. IDs of real outputs lack the bit
        // and are refused.
        if (!(id & Platform::X11::outputlessMonitorBit)) return false;
        const Atom name = Atom(id & ~Platform::X11::outputlessMonitorBit);
        int n = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, False, &n);
        // The struct copy outlives the list, but its outputs pointer does not, so only the plain
        // fields are read afterwards.
        std::optional<XRRMonitorInfo> old;
        for (int i = 0; i < n; ++i)
            if (monitors[i].name == name && monitors[i].noutput == 0) old = monitors[i];
        if (monitors) XRRFreeMonitors(monitors);
        if (!old) return false;
        const Rect before{old->x, old->y, unsigned(old->width), unsigned(old->height)};
        // putMonitor deletes and redefines the monitor, so the primary flag must be carried over
        // by hand.
        const bool primary = old->primary;
        if (!putMonitor(name, rect, primary)) return false;
        record([this, name, before, primary] { putMonitor(name, before, primary); });
        return true;
    }

    // Defines (or redefines) an outputless monitor; the server refuses to
    // redefine one in place, so an existing one goes first.
    bool putMonitor(Atom name, Rect rect, bool primary = false) {
        int n = 0;
        bool exists = false;
        if (XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, False, &n)) {
            for (int i = 0; i < n; ++i) exists = exists || monitors[i].name == name;
            XRRFreeMonitors(monitors);
        }
        if (exists && !deleteMonitor(name)) return false;
        // Zero outputs is what makes the monitor outputless.
        XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
        if (!m) return false;
        m->name = name;
        m->primary = primary;
        m->automatic = False;
        m->x = rect.x, m->y = rect.y;
        m->width = int(rect.width), m->height = int(rect.height);
        // 144 pixels per inch.
        m->mwidth = int(std::lround(rect.width * 25.4 / 144)), m->mheight = int(std::lround(rect.height * 25.4 / 144));
        const auto before = errors();
        XRRSetMonitor(dpy, root, m);
        XRRFreeMonitors(m);
        return synced(before);
    }

    bool deleteMonitor(Atom name) {
        const auto before = errors();
        XRRDeleteMonitor(dpy, root, name);
        return synced(before);
    }

    // A DUMMY or VIRTUAL output without a CRTC that no monitor names, and a
    // free CRTC it can use. The dummy driver keeps an output "connected" once
    // it had a mode, so a connected one without a CRTC counts as spare too.
    std::pair<RROutput, RRCrtc> spareOutput() {
        Resources res(dpy, root);
        if (!res) return {None, None};
        // An output that a monitor names counts as taken even when it has no CRTC.
        std::vector<RROutput> named;
        int n = 0;
        if (XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, False, &n)) {
            for (int i = 0; i < n; ++i)
                for (int k = 0; k < monitors[i].noutput; ++k) named.push_back(monitors[i].outputs[k]);
            XRRFreeMonitors(monitors);
        }
        for (int i = 0; i < res.r->noutput; ++i) {
            const RROutput output = res.r->outputs[i];
            XRROutputInfo* o = XRRGetOutputInfo(dpy, res.r, output);
            if (!o) continue;
            const std::string name(o->name, std::size_t(o->nameLen));
            RRCrtc free = None;
            if ((startsWith(name, "DUMMY") || startsWith(name, "VIRTUAL")) && o->crtc == None &&
                std::find(named.begin(), named.end(), output) == named.end())
                for (int k = 0; k < o->ncrtc && free == None; ++k)
                    if (XRRCrtcInfo* c = XRRGetCrtcInfo(dpy, res.r, o->crtcs[k])) {
                        // A CRTC is free only with neither a mode nor outputs. An output whose
                        // CRTCs are all busy is passed over, and the search goes on with the next.
                        if (c->mode == None && c->noutput == 0) free = o->crtcs[k];
                        XRRFreeCrtcInfo(c);
                    }
            XRRFreeOutputInfo(o);
            if (free != None) return {output, free};
        }
        return {None, None};
    }

    bool beginConfiguration() override {
        if (x.failed()) return false;
        // The grab makes other clients' requests wait, so none of them can change the displays
        // halfway through the configuration.
        XGrabServer(dpy);
        grabbed_ = true;
        journal_.clear();
        inConfiguration_ = true;
        return true;
    }

    void cancelConfiguration() override {
        // Cleared first, because the undos go through methods that may call record, and that would
        // grow the journal while it is being walked.
        inConfiguration_ = false;
        // Newest first, since later changes rest on earlier ones. After growing the screen, making
        // a mode, listing it and showing it, the CRTC must let go before the mode can be unlisted,
        // destroyed and the screen shrunk.
        for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) (*it)();
        journal_.clear();
        endGrab();
    }

    bool completeConfiguration() override {
        inConfiguration_ = false;
        journal_.clear();
        // Still under the grab. Only a lost connection fails here; refused requests were already
        // reported by the methods that sent them.
        XSync(dpy, False);
        const bool ok = !x.failed();
        endGrab();
        return ok;
    }

private:
    void endGrab() {
        // The sync pushes the ungrab out at once; left in the buffer, it would keep other clients
        // waiting. With a failed connection only the flag is cleared, as the server drops a grab
        // when its client goes.
        if (grabbed_ && !x.failed()) {
            XUngrabServer(dpy);
            XSync(dpy, False);
        }
        grabbed_ = false;
    }
    static bool fail(std::string* why, const char* text) {
        if (why) *why = text;
        return false;
    }
    // Set by open once its checks have passed. virtualOutputs dereferences it unchecked, so open
    // must have succeeded before.
    std::unique_ptr<VirtualOutputs> virtual_;
    std::vector<std::function<void()>> journal_;
    bool inConfiguration_ = false, grabbed_ = false;
    std::optional<std::pair<int, int>> grownFrom_, grownTo_;
};

// ---- monitor backend ----

std::uint32_t MonitorOutputs::create(const VirtualIdentity& identity, const std::vector<PixelSize>& modes) {
    identity_ = identity;
    name_ = XInternAtom(server_.dpy, identity.name.c_str(), False);
    if (name_ == None) return 0;
    // Only the modes are made here; the monitor itself appears with show. Its ID can be returned
    // already because it depends on the name atom alone.
    if (!publishModes(modes)) return 0;
    return Platform::X11::outputlessMonitorID(name_);
}

std::vector<PixelSize> MonitorOutputs::modes() {
    std::vector<PixelSize> listed;
    // Asks the server each time, so a mode that has since disappeared is left out although modes_
    // still holds it.
    for (const auto& m : modes_)
        if (server_.findMode(m) != None) listed.push_back(m);
    return listed;
}

bool MonitorOutputs::publishModes(const std::vector<PixelSize>& modes) {
    const auto current = currentMode();
    // New modes are made before old ones go. A refusal returns early with modes_ and the old modes
    // untouched.
    for (const auto& m : modes)
        if (server_.ensureMode(m) == None) return false;
    for (const auto& old : modes_)
        if (std::find(modes.begin(), modes.end(), old) == modes.end() && !(current && *current == old))
            if (RRMode id = server_.findMode(old)) server_.destroyModeIfUnused(id);
    modes_ = modes;
    // The shown mode survives even when the new list lacks it. With 1280x720 and 1920x1080
    // published, 1920x1080 shown and a new list of 1280x720 and 1600x900, the result is those two
    // followed by 1920x1080.
    if (current && std::find(modes_.begin(), modes_.end(), *current) == modes_.end()) modes_.push_back(*current);
    return true;
}

std::optional<PixelSize> MonitorOutputs::currentMode() {
    if (!shown_) return std::nullopt;
    const auto online = server_.onlineDisplays();
    if (!online) return std::nullopt;
    // The size comes from the server and not from shown_, so a change by another client is
    // reported as it is.
    for (const auto& d : *online)
        if (d.id == Platform::X11::outputlessMonitorID(name_)) return PixelSize{d.bounds.width, d.bounds.height};
    return std::nullopt;
}

bool MonitorOutputs::setMonitor(Rect rect) { return server_.putMonitor(name_, rect); }

bool MonitorOutputs::show(int x, int y, PixelSize mode) {
    if (std::find(modes_.begin(), modes_.end(), mode) == modes_.end()) return false;
    if (!server_.screenHolds(long(x) + mode.width, long(y) + mode.height)) return false;
    const Rect rect{x, y, mode.width, mode.height};
    if (!setMonitor(rect)) return false;
    shown_ = rect;
    server_.record([this] {
        server_.deleteMonitor(name_);
        shown_.reset();
    });
    return true;
}

bool MonitorOutputs::setMode(PixelSize mode) {
    if (!shown_ || std::find(modes_.begin(), modes_.end(), mode) == modes_.end()) return false;
    // The position stays, so a larger mode extends to the right and downwards only.
    if (!server_.screenHolds(long(shown_->x) + mode.width, long(shown_->y) + mode.height)) return false;
    const Rect rect{shown_->x, shown_->y, mode.width, mode.height};
    if (!setMonitor(rect)) return false;
    shown_ = rect;
    return true;
}

void MonitorOutputs::remove() {
    if (server_.x.failed()) return;
    // The monitor goes first, then its modes, and the screen shrinks last, when nothing of this
    // display needs the area.
    if (shown_) server_.deleteMonitor(name_);
    shown_.reset();
    for (const auto& m : modes_)
        if (RRMode id = server_.findMode(m)) server_.destroyModeIfUnused(id);
    modes_.clear();
    server_.shrinkBack();
}

// ---- output backend ----

std::uint32_t OutputOutputs::create(const VirtualIdentity& identity, const std::vector<PixelSize>& modes) {
    const auto [output, crtc] = server_.spareOutput();
    if (output == None) return 0;
    output_ = output;
    crtc_ = crtc;
    if (!publishModes(modes)) {
        remove();
        return 0;
    }
    const auto edid = makeEDID(identity);
    const Atom property = XInternAtom(server_.dpy, RR_PROPERTY_RANDR_EDID, False);
    const auto before = server_.errors();
    // Format 8 means the data is sent as single bytes, so the count is the EDID's size in bytes.
    XRRChangeOutputProperty(server_.dpy, output_, property, XA_INTEGER, 8, PropModeReplace, edid.data(), int(edid.size()));
    if (!server_.synced(before)) {
        remove();
        return 0;
    }
    return std::uint32_t(output_);
}

std::vector<PixelSize> OutputOutputs::modes() {
    std::vector<PixelSize> listed;
    Resources res(server_.dpy, server_.root);
    if (!res || output_ == None) return listed;
    XRROutputInfo* o = XRRGetOutputInfo(server_.dpy, res.r, output_);
    if (!o) return listed;
    // The output lists only mode IDs; their sizes are in the screen's resources. Modes the driver
    // itself put on the output are therefore included, not just those in modes_.
    for (int i = 0; i < o->nmode; ++i)
        for (int k = 0; k < res.r->nmode; ++k)
            if (res.r->modes[k].id == o->modes[i]) listed.push_back({res.r->modes[k].width, res.r->modes[k].height});
    XRRFreeOutputInfo(o);
    return listed;
}

bool OutputOutputs::publishModes(const std::vector<PixelSize>& modes) {
    const auto current = currentMode();
    for (const auto& m : modes) {
        // Making a mode on the screen is not enough here: the output must list it too before a
        // CRTC can show it there.
        const RRMode id = server_.ensureMode(m);
        if (id == None || !server_.addOutputMode(output_, id)) return false;
    }
    for (const auto& old : modes_)
        if (std::find(modes.begin(), modes.end(), old) == modes.end() && !(current && *current == old))
            if (RRMode id = server_.findMode(old)) {
                // Unlisting comes first, as destroyModeIfUnused leaves alone any mode that an
                // output still lists.
                server_.deleteOutputMode(output_, id);
                server_.destroyModeIfUnused(id);
            }
    modes_ = modes;
    if (current && std::find(modes_.begin(), modes_.end(), *current) == modes_.end()) modes_.push_back(*current);
    return true;
}

std::optional<PixelSize> OutputOutputs::currentMode() {
    // Without an origin this display is not shown, whatever the CRTC may be doing for someone
    // else.
    if (crtc_ == None || !origin_) return std::nullopt;
    XRRCrtcInfo* c = server_.currentCrtc(crtc_);
    if (!c) return std::nullopt;
    const RRMode mode = c->mode;
    XRRFreeCrtcInfo(c);
    if (mode == None) return std::nullopt;
    return server_.modeSize(mode);
}

bool OutputOutputs::setCrtc(int x, int y, RRMode mode) {
    return server_.setCrtc(crtc_, x, y, mode, RR_Rotate_0, {output_});
}

bool OutputOutputs::show(int x, int y, PixelSize mode) {
    const RRMode id = server_.findMode(mode);
    if (id == None || std::find(modes_.begin(), modes_.end(), mode) == modes_.end()) return false;
    if (!server_.screenHolds(long(x) + mode.width, long(y) + mode.height)) return false;
    if (!setCrtc(x, y, id)) return false;
    origin_ = {x, y};
    // The undo switches the CRTC off rather than restoring an earlier state, because spareOutput
    // picked it for being unused.
    server_.record([this] {
        server_.setCrtc(crtc_, 0, 0, None, RR_Rotate_0, {});
        origin_.reset();
    });
    return true;
}

bool OutputOutputs::setMode(PixelSize mode) {
    const RRMode id = server_.findMode(mode);
    if (!origin_ || id == None) return false;
    if (!server_.screenHolds(long(origin_->first) + mode.width, long(origin_->second) + mode.height)) return false;
    return setCrtc(origin_->first, origin_->second, id);
}

void OutputOutputs::remove() {
    if (output_ == None || server_.x.failed()) return;
    // The CRTC is switched off before anything else: while it shows a mode, the output cannot give
    // that mode up, and the screen cannot shrink below its area.
    if (origin_) server_.setCrtc(crtc_, 0, 0, None, RR_Rotate_0, {});
    origin_.reset();
    for (const auto& m : modes_)
        if (RRMode id = server_.findMode(m)) {
            server_.deleteOutputMode(output_, id);
            server_.destroyModeIfUnused(id);
        }
    modes_.clear();
    const auto before = server_.errors();
    XRRDeleteOutputProperty(server_.dpy, output_, XInternAtom(server_.dpy, RR_PROPERTY_RANDR_EDID, False));
    server_.synced(before); // a property that was never set
    server_.shrinkBack();
    // Makes a second call return at the top.
    output_ = None;
}

} // namespace

// Returns null on failure, with the reason in why when that is not null. A server handed out has
// therefore been opened and has its backend.
std::unique_ptr<DisplayServer> openX11DisplayServer(BackendChoice choice, std::string* why) {
    auto server = std::make_unique<X11Server>();
    if (!server->open(choice, why)) return nullptr;
    return server;
}

} // namespace KaldrevianDisplayHelper
