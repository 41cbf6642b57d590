#include "KaldrevianDisplayHelper/DisplayHelper.h"
#include "KaldrevianDisplayHelper/KDVirtualDesktop.h"
#include "KaldrevianDisplayHelper/OfferLine.h"
#include "KaldrevianDisplayHelper/WindowFitting.h"
#include "KaldrevianDisplayHelper/X11WindowMap.h"
#include "Platform/Core/Log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace KaldrevianDisplayHelper {
namespace {

const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian.display-helper", "DisplayHelper");
    return l;
}

void printLine(std::FILE* out, const std::string& line) {
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

int fail(std::FILE* out, int code) {
    printLine(out, "ERR " + std::to_string(code));
    return code;
}

const OnlineDisplay* find(const std::vector<OnlineDisplay>& list, std::uint32_t id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const OnlineDisplay& d) { return d.id == id; });
    return it == list.end() ? nullptr : &*it;
}

// On X11 a display mirrors another when both show the same rectangle of the root.
bool mirrors(const std::vector<OnlineDisplay>& list, std::uint32_t a, std::uint32_t b) {
    const auto* da = find(list, a);
    const auto* db = find(list, b);
    return a != b && da && db && da->bounds == db->bounds;
}

// A listed follower and what puts it back: its own CRTC, or its monitor's rectangle.
struct Follower {
    std::uint32_t id = 0;
    std::optional<PhysicalState> crtc; // none: it shares the physical CRTC, or is a monitor
    bool monitor = false;
    Rect bounds;
};

} // namespace

unsigned readNumber(const std::string& text) { return unsigned(std::strtoul(text.c_str(), nullptr, 10)); }

int runDisplayForm(const std::vector<std::string>& args, DisplayServer& server, HelperIO io) {
    std::FILE* out = io.output;
    const bool standby = args[0] == "--standby";
    const std::uint32_t physical = standby ? 0 : readNumber(args[0]);
    const unsigned width = readNumber(args[1]), height = readNumber(args[2]);
    std::vector<std::uint32_t> mirrorIDs;
    for (std::size_t i = 3; i < args.size(); ++i) mirrorIDs.push_back(readNumber(args[i]));

    auto desktop = KDVirtualDesktop::create(server, width, height, standby);
    if (!desktop) return fail(out, 4);
    const std::uint32_t virtualID = desktop->displayID();
    if (!desktop->hasMode(width, height)) return fail(out, 8);
    const PixelSize size{width, height};

    std::optional<PhysicalState> kept;
    if (!standby) kept = server.physicalState(physical);
    auto online = server.onlineDisplays();
    for (auto id : mirrorIDs)
        if (id == 0 || standby || !online || !mirrors(*online, id, physical)) return fail(out, 3);
    if (!mirrorIDs.empty()) {
        if (!online || online->size() > 63) return fail(out, 3);
        const auto* p = find(*online, physical);
        for (const auto& d : *online)
            if (p && d.id != virtualID && d.id != physical && d.bounds == p->bounds &&
                std::find(mirrorIDs.begin(), mirrorIDs.end(), d.id) == mirrorIDs.end())
                return fail(out, 3);
    }
    Rect physicalBounds;
    std::vector<Follower> followers;
    if (!standby) {
        const auto* p = online ? find(*online, physical) : nullptr;
        if (!kept || !p) return fail(out, 3);
        physicalBounds = p->bounds;
        bool inMirrorSet = false;
        for (const auto& d : *online) inMirrorSet = inMirrorSet || mirrors(*online, d.id, physical);
        if (inMirrorSet && mirrorIDs.empty()) return fail(out, 3);
        for (auto id : mirrorIDs) {
            Follower f;
            f.id = id;
            f.bounds = find(*online, id)->bounds;
            f.monitor = (id & 0x40000000u) != 0;
            if (!f.monitor)
                if (auto s = server.physicalState(id); s && s->crtc != kept->crtc) f.crtc = s;
            followers.push_back(f);
        }
    }

    if (!server.beginConfiguration()) return fail(out, 5);
    auto refuse = [&](int code) {
        server.cancelConfiguration();
        return fail(out, code);
    };
    if (!standby) {
        if (!server.setPhysicalSize(*kept, size)) return refuse(6);
        const Rect shared{physicalBounds.x, physicalBounds.y, width, height};
        for (const auto& f : followers) {
            bool ok = true;
            if (f.monitor) ok = server.setMonitorRect(f.id, shared);
            else if (f.crtc) ok = server.setPhysicalSize(*f.crtc, size);
            if (!ok) return refuse(6);
        }
        if (server.asleep()) return refuse(14);
        if (!server.virtualOutputs().show(physicalBounds.x, physicalBounds.y, size)) return refuse(9);
    } else {
        const auto list = server.onlineDisplays();
        if (!list) return refuse(9);
        long right = 0;
        for (const auto& d : *list)
            if (d.id != virtualID) right = std::max(right, d.bounds.right());
        if (!server.virtualOutputs().show(int(right), 0, size)) return refuse(9);
    }
    if (!server.completeConfiguration()) return fail(out, 7);

    bool confirmed = true;
    if (!standby) {
        const auto now = server.onlineDisplays();
        confirmed = now && mirrors(*now, physical, virtualID);
        for (const auto& f : followers) confirmed = confirmed && now && mirrors(*now, f.id, virtualID);
    }
    int pipeErrno = 0;
    if (confirmed) {
        printLine(out, std::to_string(virtualID));
        if (standby) {
            LineReader reader(io.input);
            while (auto line = reader.next()) {
                const auto offer = parseOfferLine(*line);
                const bool offered = offer && desktop->offer(offer->width, offer->height, offer->keepWidth, offer->keepHeight,
                                                             {offer->pointsWidth, offer->pointsHeight},
                                                             {offer->pixelsWidth, offer->pixelsHeight});
                printLine(out, offered ? "offered" : "failed");
            }
            pipeErrno = reader.error();
        } else {
            for (;;) {
                char byte;
                const ssize_t n = ::read(io.input, &byte, 1);
                if (n > 0) continue;
                if (n == 0) break;
                if (errno == EINTR) continue;
                pipeErrno = errno;
                break;
            }
        }
    }
    log().notice("display_helper lifetime_end", {Platform::Log::pub("physical", physical), Platform::Log::pub("virtual", virtualID),
                                                 Platform::Log::pub("pipe_errno", pipeErrno)});

    bool clean = true;
    if (!standby) {
        const auto now = server.onlineDisplays();
        if (now && find(*now, physical) && mirrors(*now, physical, virtualID)) {
            if (!server.beginConfiguration()) {
                clean = false;
            } else if (!server.restorePhysical(*kept)) {
                server.cancelConfiguration();
                clean = false;
            } else {
                bool all = true;
                for (const auto& f : followers) {
                    if (!find(*now, f.id) || !mirrors(*now, f.id, virtualID)) continue;
                    if (f.monitor) all = all && server.setMonitorRect(f.id, f.bounds);
                    else if (f.crtc) all = all && server.restorePhysical(*f.crtc);
                }
                if (!all) {
                    server.cancelConfiguration();
                    clean = false;
                } else if (!server.completeConfiguration()) {
                    clean = false;
                }
            }
        }
    }
    desktop->invalidate();
    return confirmed && clean ? 0 : 7;
}

int runDisplayHelper(std::vector<std::string> args, HelperIO io,
                     std::function<std::unique_ptr<DisplayServer>(BackendChoice)> openServer) {
    std::signal(SIGPIPE, SIG_IGN);
    BackendChoice choice = BackendChoice::automatic;
    if (args.size() >= 2 && args[0] == "--backend" && (args[1] == "outputs" || args[1] == "monitors")) {
        choice = args[1] == "outputs" ? BackendChoice::outputs : BackendChoice::monitors;
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 3 || args.size() > 66) return fail(io.output, 2);
    const bool preserve = args[0] == "--preserve" && args.size() >= 4;
    std::unique_ptr<DisplayServer> server;
    std::string why;
    if (openServer) server = openServer(choice);
    else server = openX11DisplayServer(choice, &why);
    if (!server) {
        log().notice("display_helper no_display_server", {Platform::Log::pub("why", why)});
        return fail(io.output, preserve ? 3 : 4);
    }
    if (preserve) {
        std::vector<std::string> childArgs(args.begin() + 1, args.end());
        if (choice != BackendChoice::automatic)
            childArgs.insert(childArgs.begin(), {"--backend", choice == BackendChoice::outputs ? "outputs" : "monitors"});
        auto windows = openX11WindowMap();
        auto launcher = selfLauncher();
        PreserveParts parts;
        parts.server = server.get();
        parts.windows = windows.get();
        parts.launcher = launcher.get();
        parts.input = io.input;
        parts.output = io.output;
        return runPreserve(std::vector<std::string>(args.begin() + 1, args.end()), parts, childArgs);
    }
    return runDisplayForm(args, *server, io);
}

} // namespace KaldrevianDisplayHelper
