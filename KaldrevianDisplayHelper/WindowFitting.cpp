#include "KaldrevianDisplayHelper/WindowFitting.h"
#include "KaldrevianDisplayHelper/DisplayHelper.h"
#include "Platform/Core/Log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace KaldrevianDisplayHelper {
namespace {

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC: system uptime

const Platform::Log& windowFittingLog() {
    static const Platform::Log l("com.telvorani.kaldrevian.display-helper", "WindowFitting");
    return l;
}

bool centreInside(const FitRect& r, const FitRect& b) {
    const double cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    return cx >= b.x && cx < b.x + b.width && cy >= b.y && cy < b.y + b.height;
}

bool within(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

bool frameMatches(const FitRect& a, const FitRect& b) {
    return within(a.x, b.x, 2) && within(a.y, b.y, 2) && within(a.x + a.width, b.x + b.width, 2) &&
           within(a.y + a.height, b.y + b.height, 2);
}

double fraction(double offset, double room) {
    if (room <= 0) return 0;
    return std::clamp(offset / room, 0.0, 1.0);
}

void windowFittingPrintLine(std::FILE* out, const std::string& line) {
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

const OnlineDisplay* findDisplay(const std::vector<OnlineDisplay>& list, std::uint32_t id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const OnlineDisplay& d) { return d.id == id; });
    return it == list.end() ? nullptr : &*it;
}

bool inMirrorSet(const std::vector<OnlineDisplay>& list, std::uint32_t id) {
    const auto* p = findDisplay(list, id);
    if (!p) return false;
    for (const auto& d : list)
        if (d.id != id && d.bounds == p->bounds) return true;
    return false;
}

bool mirrorsEachOther(const std::vector<OnlineDisplay>& list, std::uint32_t a, std::uint32_t b) {
    const auto* da = findDisplay(list, a);
    const auto* db = findDisplay(list, b);
    return a != b && da && db && da->bounds == db->bounds;
}

} // namespace

FitRect fitRect(const Rect& r) { return {double(r.x), double(r.y), double(r.width), double(r.height)}; }

FitPoint fitOrigin(const FitRect& w, const FitRect& s, const FitRect& d) {
    const double fx = fraction(w.x - s.x, s.width - w.width);
    const double fy = fraction(w.y - s.y, s.height - w.height);
    // std::round rounds halves away from zero.
    return {std::round(fx * std::max(d.width - w.width, 0.0) + d.x), std::round(fy * std::max(d.height - w.height, 0.0) + d.y)};
}

std::optional<std::vector<KDFitWindow>> collectWindows(WindowMap& map, bool required, std::string& reason, const FitRect& b,
                                                       Clock::time_point deadline) {
    const auto entries = map.list();
    if (!entries) {
        reason = "window_list";
        return std::nullopt;
    }
    std::vector<KDFitWindow> out;
    // An element given to one window; one that a second window also matched is given to neither.
    std::map<WindowElement, std::size_t> given;
    std::vector<WindowElement> refused;
    auto late = [&] { return Clock::now() > deadline; };
    for (const auto& entry : *entries) {
        if (late()) {
            reason = "timeout";
            if (required) return std::nullopt;
            return out;
        }
        if (!entry.bounds || !centreInside(*entry.bounds, b)) continue;
        WindowMap::Failure failure = WindowMap::Failure::none;
        const auto windows = map.windowsOf(entry, &failure);
        if (failure == WindowMap::Failure::accessibility) {
            reason = "accessibility_permission";
            return std::nullopt;
        }
        std::vector<WindowMap::Candidate> candidates;
        for (const auto& c : windows.value_or(std::vector<WindowMap::Candidate>{})) {
            if (late()) {
                reason = "timeout";
                if (required) return std::nullopt;
                return out;
            }
            candidates.push_back(c);
        }
        WindowElement element = 0;
        std::optional<PositionState> state;
        bool ambiguous = false;
        for (const auto& c : candidates) {
            if (!frameMatches(c.frame, *entry.bounds)) continue;
            const PositionState s = map.positionState(c.element);
            if (!state) {
                element = c.element;
                state = s;
                continue;
            }
            if (s != PositionState::fixed || *state != PositionState::fixed) ambiguous = true;
        }
        KDFitWindow w;
        w.number = entry.number;
        w.original = *entry.bounds;
        if (!ambiguous && state == PositionState::fixed) continue; // neither moved nor checked
        if (!ambiguous && state == PositionState::movable) {
            if (auto it = given.find(element); it != given.end()) {
                out[it->second].element = 0;
                given.erase(it);
                refused.push_back(element);
            } else if (std::find(refused.begin(), refused.end(), element) == refused.end()) {
                w.element = element;
                given[element] = out.size();
            }
        }
        out.push_back(w);
    }
    return out;
}

std::optional<std::vector<KDFitWindow>> snapshotWindows(WindowMap& map, bool required, const FitRect& b,
                                                        const FittingTiming& timing) {
    std::string reason = "accessibility_permission";
    auto fail = [&]() -> std::optional<std::vector<KDFitWindow>> {
        windowFittingLog().error("selected_desktop_snapshot_failed", {Platform::Log::pub("reason", reason)});
        return std::nullopt;
    };
    if (!map.trusted()) return fail();
    const auto deadline = Clock::now() + timing.snapshotBudget;
    auto list = collectWindows(map, required, reason, b, deadline);
    if (!required || list) return list;
    if (deadline - Clock::now() > std::chrono::milliseconds(100)) {
        std::this_thread::sleep_for(timing.snapshotRetry);
        list = collectWindows(map, required, reason, b, deadline);
        if (list) return list;
    }
    return fail();
}

bool placeWindows(WindowMap& map, std::vector<KDFitWindow>& list, const FitRect& d, const FittingTiming& timing,
                  const std::function<void(int)>& onRound) {
    if (list.empty()) return true;
    int goodRounds = 0;
    for (int round = 0; round < 18; ++round) {
        if (onRound) onRound(round);
        const auto entries = map.list();
        if (!entries) return false;
        bool good = true;
        for (auto& w : list) {
            const auto entry = std::find_if(entries->begin(), entries->end(),
                                            [&](const WindowMap::Entry& e) { return e.number == w.number; });
            if (entry != entries->end() && w.element) {
                if (!entry->bounds) return false;
                const FitRect& now = *entry->bounds;
                const bool exact = within(now.x, w.fitted.x, 2) && within(now.y, w.fitted.y, 2);
                const double topZone = d.y + 40;
                const bool kept = w.fitted.y < topZone && now.y >= w.fitted.y && now.y <= topZone &&
                                  within(now.x, w.fitted.x, 2);
                if (exact || kept) continue;
                const auto state = map.positionState(w.element);
                if (state == PositionState::fixed) continue;
                good = false;
                if (state == PositionState::movable && round % 3 == 0) map.move(w.element, w.fitted);
            } else if (entry != entries->end()) {
                if (!entry->bounds || !centreInside(*entry->bounds, d)) good = false;
            } else if (w.element) {
                if (map.presentAndShown(w.element) && map.positionState(w.element) != PositionState::fixed) good = false;
            }
        }
        if (good) {
            if (++goodRounds == 5) return true;
        } else {
            goodRounds = 0;
        }
        std::this_thread::sleep_for(timing.placementPause);
    }
    return false;
}

bool putBackNeeded(const PreserveOutcome& o) {
    if (!o.moved && !o.session && o.physicalInMirrorSet) return false;
    return o.moved || !o.session;
}

// After a session the put-back's failure is 13 in every form (bounds that
// never return and an offline display included), and a child that exited
// non-zero is always 12.
int preserveDecision(const PreserveOutcome& o) {
    if (!o.moved && !o.session && o.physicalInMirrorSet) return 12;
    if (o.childStatus != 0) return 12;
    if (o.moved || !o.session) {
        const bool placed = o.physicalOnline && o.boundsReturned && o.putBackPlaced;
        if (!(o.session && placed)) return o.session ? 13 : 12;
    }
    return 0;
}

namespace {

class SelfChild : public WorkspaceChild {
public:
    SelfChild(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
    ~SelfChild() override {
        closeInput();
        if (output_ >= 0) ::close(output_);
        if (!status_) waitForExit();
    }
    std::string firstOutput(std::chrono::milliseconds bound) override {
        const auto deadline = Clock::now() + bound;
        std::string text;
        while (text.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{output_, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char chunk[64];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, std::size_t(n));
        }
        return text;
    }
    void closeInput() override {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    int waitForExit() override {
        if (status_) return *status_;
        // It puts the displays back and exits; one that hangs is ended.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (r < 0 && errno != EINTR) {
                status_ = -1;
                return -1;
            }
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return *status_;
    }

private:
    pid_t pid_;
    int input_, output_;
    std::optional<int> status_;
};

class SelfLauncher : public ChildLauncher {
public:
    std::unique_ptr<WorkspaceChild> launch(const std::vector<std::string>& arguments) override {
        const int exe = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (exe < 0) return nullptr;
        char path[4096] = {};
        const ssize_t len = ::readlink("/proc/self/exe", path, sizeof path - 1);
        std::vector<std::string> argText{len > 0 ? std::string(path, std::size_t(len)) : "KaldrevianDisplayHelper"};
        argText.insert(argText.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : argText) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(exe);
            return nullptr;
        }
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(exe);
            ::close(in[0]);
            ::close(in[1]);
            return nullptr;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::fexecve(exe, argv.data(), environ);
            ::_exit(127);
        }
        ::close(exe);
        ::close(in[0]);
        ::close(out[1]);
        if (pid < 0) {
            ::close(in[1]);
            ::close(out[0]);
            return nullptr;
        }
        return std::make_unique<SelfChild>(pid, in[1], out[0]);
    }
};

} // namespace

std::unique_ptr<ChildLauncher> selfLauncher() { return std::make_unique<SelfLauncher>(); }

int runPreserve(const std::vector<std::string>& args, PreserveParts parts,
                std::optional<std::vector<std::string>> childArguments) {
    std::signal(SIGPIPE, SIG_IGN);
    auto& server = *parts.server;
    auto& map = *parts.windows;
    auto finish = [&](int code) {
        if (code != 0) windowFittingPrintLine(parts.output, "ERR " + std::to_string(code));
        return code;
    };
    const std::uint32_t physical = readNumber(args[0]);
    const bool mirrorIDsGiven = args.size() > 3;
    if (server.asleep()) return finish(14);
    const auto online = server.onlineDisplays();
    const auto* p = online ? findDisplay(*online, physical) : nullptr;
    if (!p || (!mirrorIDsGiven && inMirrorSet(*online, physical))) return finish(3);
    const FitRect b = fitRect(p->bounds);
    auto recorded = snapshotWindows(map, true, b, parts.timing);
    if (!recorded) return finish(10);
    std::vector<KDFitWindow> windows = std::move(*recorded);

    auto child = parts.launcher->launch(childArguments.value_or(args));
    if (!child) return finish(11);
    const std::string first = child->firstOutput(parts.timing.childReply);
    const std::uint32_t virtualID = unsigned(std::strtoul(first.c_str(), nullptr, 10));

    PreserveOutcome o;
    std::vector<KDFitWindow> putBack;
    bool reset = true;
    if (virtualID != 0) {
        const auto now = server.onlineDisplays();
        const auto* v = now ? findDisplay(*now, virtualID) : nullptr;
        if (v && mirrorsEachOther(*now, physical, virtualID)) {
            const FitRect vb = fitRect(v->bounds);
            for (auto& w : windows) w.fitted = fitOrigin(w.original, b, vb);
            if (!placeWindows(map, windows, vb, parts.timing)) {
                o.moved = true;
            } else {
                reset = false;
                windowFittingPrintLine(parts.output, std::to_string(virtualID));
                for (;;) {
                    char byte;
                    const ssize_t n = ::read(parts.input, &byte, 1);
                    if (n > 0 || (n < 0 && errno == EINTR)) continue;
                    break;
                }
                const auto end = server.onlineDisplays();
                if (end && findDisplay(*end, physical) && mirrorsEachOther(*end, physical, virtualID)) {
                    auto e = snapshotWindows(map, false, vb, parts.timing).value_or(std::vector<KDFitWindow>{});
                    const auto entries = map.list();
                    for (const auto& w : windows) {
                        if (!w.element) continue;
                        if (std::any_of(e.begin(), e.end(), [&](const KDFitWindow& r) { return r.number == w.number; }))
                            continue;
                        const bool listed = entries && std::any_of(entries->begin(), entries->end(), [&](const WindowMap::Entry& x) {
                                                return x.number == w.number;
                                            });
                        if (!listed || map.positionState(w.element) != PositionState::movable) continue;
                        const auto frame = map.frame(w.element);
                        if (!frame || !centreInside(*frame, vb)) continue;
                        KDFitWindow added;
                        added.element = w.element;
                        added.number = w.number;
                        added.original = *frame;
                        e.push_back(added);
                    }
                    for (auto& r : e) {
                        const auto u = std::find_if(windows.begin(), windows.end(),
                                                    [&](const KDFitWindow& w) { return w.number == r.number; });
                        if (u != windows.end() && within(u->fitted.x, r.original.x, 2) && within(u->fitted.y, r.original.y, 2))
                            r.fitted = {u->original.x, u->original.y};
                        else
                            r.fitted = fitOrigin(r.original, vb, b);
                    }
                    putBack = std::move(e);
                    o.session = o.moved = true;
                } else {
                    o.session = true;
                }
            }
        }
    }
    if (reset) {
        for (auto& w : windows) w.fitted = {w.original.x, w.original.y};
        putBack = windows;
        o.session = false;
    }
    child->closeInput();
    o.childStatus = child->waitForExit();

    const auto after = server.onlineDisplays();
    o.physicalInMirrorSet = after && inMirrorSet(*after, physical);
    if (putBackNeeded(o)) {
        o.physicalOnline = after && findDisplay(*after, physical);
        o.boundsReturned = false;
        o.putBackPlaced = false;
        if (o.physicalOnline) {
            for (int check = 0; check < 15 && !o.boundsReturned; ++check) {
                if (check > 0) std::this_thread::sleep_for(parts.timing.boundsPause);
                const auto list = server.onlineDisplays();
                const auto* now = list ? findDisplay(*list, physical) : nullptr;
                o.boundsReturned = now && fitRect(now->bounds) == b;
            }
            if (o.boundsReturned) o.putBackPlaced = placeWindows(map, putBack, b, parts.timing);
        }
    }
    return finish(preserveDecision(o));
}

} // namespace KaldrevianDisplayHelper
