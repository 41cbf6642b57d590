// The main command's session (scripts/session.sh: local services, Xvfb, the
// test desktop, zorvik host and zorvik viewer by code, five processes) for 20 s
// at 1280x720 and 1920x1080, over WebRTC video and over the own HEVC stream on
// TCP, UDP and the WebRTC data channels (with the sound the default session
// carries, and at 30 fps also without it, as TCP and UDP run):
// glass-to-glass latency p50/p95 from the desktop's frame stamps, frames per
// second, bit rate, and the CPU of the host and viewer processes. Beside each
// in the same run, the bare path at the same size: for WebRTC the peer pair
// alone in this process on synthetic frames (x264 encode, loopback ICE,
// decode); for the own stream the HEVC encoder session and decoder alone
// (libx265, libavcodec) on the test desktop's own pictures (on a private Xvfb,
// taken through MIT-SHM) with the encoder parameters the row's host logged,
// run for 10 s just after each own-stream row so that its ratio stands under
// the same machine load; the ratios and both bit rates are printed.
// Then a still screen over WebRTC and the data channels beside the bare pair
// encoding one picture over and over, and the encoder stage per carrier.
// Then the picture under loss: the viewer in a network namespace of its own,
// nftables dropping 1 % or 5 % of the host's UDP towards it or cutting it for
// 1 s (session.sh --netns-loss / --netns-cut), per carrier, beside WebRTC
// video's session under the same loss in the same run.
#include "Kaldrevian/Encoding/ZorvikStreamHEVCEncoder.h"
#include "Platform/Core/Crypto.h"
#include "Kaldrevian/Peer/PeerVideoDemo.h"
#include "Platform/Video/HEVCDecoder.h"
#include "Platform/Core/Clock.h"
#include "testing/ChildProcess.h"
#include "testing/SyntheticDesktop.h"
#include "testing/Xvfb.h"
#include "Zorvik/FrameStamp.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <atomic>
#include <array>
#include <condition_variable>
#include <thread>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Kaldrevian;

namespace {

constexpr int sessionSeconds = 20;

struct Figures {
    std::optional<double> p50, p95, fps, mbps, hostCPU, viewerCPU, gapMS, rssSlope;
    // The picture's stages: the test desktop's own rate, the host's capture, the WebRTC source.
    std::optional<double> desktopFPS, captureFPS, sourceFPS;
    std::string stages; // the own stream's frame stages row
    // The own stream's bare pair on the session's clock: from the test desktop's stamp (drawn) to decoded, ms.
    std::optional<double> stampP50;
};

// The host process of the session whose state folder is `state`, by its command line.
std::optional<int> hostProcess(const std::string& state) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::ifstream f(entry.path() / "cmdline");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        for (std::size_t at = 0; at < all.size();) {
            const auto end = all.find('\0', at);
            args.push_back(all.substr(at, end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        if (args.size() > 1 && args[1] == "host" && std::find(args.begin(), args.end(), state) != args.end()) return std::stoi(name);
    }
    return std::nullopt;
}

std::optional<double> residentMB(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return std::nullopt;
}

// A process's CPU time so far (user and system), seconds.
std::optional<double> cpuSecondsOf(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    const long tick = ::sysconf(_SC_CLK_TCK);
    if (tick <= 0) return std::nullopt;
    return (utime + stime) / double(tick);
}

// The slope of resident memory, MB a minute, between two uptimes (seconds): the median of the slopes between
// every two samples (Theil-Sen), so that one release or one late buffer does not stand for a trend.
std::optional<double> slopePerMinute(const std::vector<std::pair<double, double>>& samples, double from, double to) {
    std::vector<std::pair<double, double>> use;
    for (const auto& s : samples)
        if (s.first >= from && s.first <= to) use.push_back(s);
    if (use.size() < 5) return std::nullopt;
    std::vector<double> slopes;
    for (std::size_t i = 0; i < use.size(); ++i)
        for (std::size_t j = i + 1; j < use.size(); ++j)
            if (const double dt = use[j].first - use[i].first; dt > 0.5) slopes.push_back((use[j].second - use[i].second) / dt);
    if (slopes.empty()) return std::nullopt;
    std::sort(slopes.begin(), slopes.end());
    const std::size_t n = slopes.size();
    return (n % 2 ? slopes[n / 2] : (slopes[n / 2 - 1] + slopes[n / 2]) / 2) * 60;
}
std::map<std::string, Figures> sessions, bare;

// What the session's host gave its own-stream encoder session: its log's last encoder_session line.
struct EncoderParameters {
    std::int64_t fps = 0, bitrate = 0;
    bool prioritizeSpeed = false, gameMode = false, strictTargets = false;
    int stutterTest = 0, chroma = 0;
};
std::optional<EncoderParameters> encoderParametersIn(const std::string& hostLog) {
    std::string line;
    std::istringstream lines(hostLog);
    for (std::string l; std::getline(lines, l);)
        if (l.find(" encoder_session ") != std::string::npos) line = l;
    if (line.empty()) return std::nullopt;
    auto field = [&](const char* key) -> std::optional<std::string> {
        std::smatch m;
        if (std::regex_search(line, m, std::regex(std::string(" ") + key + "=([^ ]+)"))) return m[1].str();
        return std::nullopt;
    };
    const auto fps = field("fps"), bitrate = field("bitrate"), speed = field("prioritize_speed"), game = field("game_mode"),
               strict = field("strict_targets"), test = field("stutter_test"), chroma = field("chroma");
    if (!fps || !bitrate || !speed || !game || !strict || !test || !chroma) return std::nullopt;
    EncoderParameters p;
    p.fps = std::stoll(*fps);
    p.bitrate = std::stoll(*bitrate);
    p.prioritizeSpeed = *speed == "true";
    p.gameMode = *game == "true";
    p.strictTargets = *strict == "true";
    p.stutterTest = std::stoi(*test);
    p.chroma = std::stoi(*chroma);
    return p;
}
// The encoder parameters of the last own-stream session at each size, for the bare rows run on their own.
std::map<std::string, EncoderParameters> parametersOf;

std::optional<double> number(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex(pattern))) return std::stod(m[1]);
    return std::nullopt;
}

// Session rows by their third argument: the name, the session's --stream and any further options.
// TCP and UDP carry no sound, so the data channels also run without it: the row that compares like with like.
struct Transport {
    const char* name;
    const char* stream;
    const char* extra = "";
};
constexpr std::array<Transport, 5> transports{{
    {"WebRTC", "webrtc"},
    {"own stream, TCP", "tcp"},
    {"own stream, UDP", "udp"},
    {"own stream, data channels", "channels"},
    {"own stream, data channels, no sound", "channels", " --no-sound"},
}};
// The bare path a session row is set beside.
std::string barePath(const std::string& size, std::int64_t transport) {
    return size + (transport ? ", own stream" : ", WebRTC");
}
std::map<std::string, std::string> bareOf;
// The test desktop's frame rate of each session row.
std::map<std::string, std::int64_t> rateOf;

// One run of scripts/session.sh; its output, and the host's memory once a second while it runs.
// Null, or why the run gave no figures.
// cpu, when given: the host's CPU seconds (user and system) at each sample.
const char* runSession(const std::string& size, const char* stream, int seconds, std::int64_t desktopFPS, std::string& output,
                       std::vector<std::pair<double, double>>& rss, double& started, const std::string& extra = "",
                       std::vector<std::pair<double, double>>* cpu = nullptr,
                       std::optional<EncoderParameters>* encoder = nullptr) {
    char folder[] = "/tmp/zorvik-session-bench-XXXXXX";
    if (!::mkdtemp(folder)) return "no work folder";
    const std::string work = std::string(folder) + "/session";
    const std::string command = "bash " ZORVIK_SOURCE_DIR "/scripts/session.sh --build " ZORVIK_BUILD_DIR " --seconds " +
                                std::to_string(seconds) + " --size " + size +
                                " --stream " + stream + " --desktop-fps " + std::to_string(desktopFPS) + " --work " + work +
                                extra + " 2>&1";
    // The host's memory once a second while the session runs.
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        std::optional<int> pid;
        while (sampling) {
            if (!pid) pid = hostProcess(work + "/host");
            if (pid)
                if (auto mb = residentMB(*pid)) rss.emplace_back(Platform::uptimeSeconds(), *mb);
            if (pid && cpu)
                if (auto seconds = cpuSecondsOf(*pid)) cpu->emplace_back(Platform::uptimeSeconds(), *seconds);
            for (int i = 0; i < 10 && sampling; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    struct Joined {
        std::atomic<bool>& flag;
        std::thread& thread;
        std::string folder;
        ~Joined() {
            flag = false;
            thread.join();
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    } joined{sampling, sampler, folder};
    started = Platform::uptimeSeconds();
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "cannot run scripts/session.sh";
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), int(buffer.size()), p)) output += buffer.data();
    if (::pclose(p) != 0) {
        std::fputs(output.c_str(), stderr);
        return "the session did not complete";
    }
    if (encoder) {
        std::ifstream log(work + "/host.log");
        *encoder = encoderParametersIn(std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>()));
    }
    return nullptr;
}

const char* ownBarePair(int width, int height, int seconds, const EncoderParameters& parameters, Figures& f, bool still = false);

// The own stream's bare pair run just after each of its 30 fps rows, with the encoder parameters that row's host
// used, so that the row's ratio compares the same work under the same machine load; by the row's key.
constexpr int besideSeconds = 10;
std::map<std::string, Figures> besideOf;
std::map<std::string, EncoderParameters> besideParameters;
// The machine's load average (one minute) as each row began, by the row's key.
std::map<std::string, double> loadOf;

std::optional<double> loadAverage() {
    std::ifstream f("/proc/loadavg");
    double one = 0;
    if (f >> one) return one;
    return std::nullopt;
}

void Session(benchmark::State& state) {
    const std::string size = std::to_string(state.range(0)) + "x" + std::to_string(state.range(1));
    const auto& transport = transports.at(std::size_t(state.range(2)));
    const std::int64_t desktopFPS = state.range(3);
    // The bare paths run at 30 frames a second: a faster desktop's rows stand beside WebRTC's session at its rate.
    const std::string key = size + (desktopFPS == 30 ? "" : " at " + std::to_string(desktopFPS) + " fps") + ", " + transport.name;
    if (desktopFPS == 30) bareOf[key] = barePath(size, state.range(2));
    rateOf[key] = desktopFPS;
    if (auto load = loadAverage()) loadOf[key] = *load;
    std::string output;
    std::vector<std::pair<double, double>> rss; // uptime, MB
    double scriptStarted = 0;
    std::optional<EncoderParameters> encoder;
    for (auto _ : state)
        if (const char* error = runSession(size, transport.stream, sessionSeconds, desktopFPS, output, rss, scriptStarted,
                                           transport.extra, nullptr, &encoder))
            return state.SkipWithError(error);
    if (encoder) parametersOf[size] = *encoder;
    Figures f;
    f.p50 = number(output, R"(glass-to-glass latency\s+p50 (\d+) ms)");
    f.p95 = number(output, R"(glass-to-glass latency\s+p50 \d+ ms, p95 (\d+) ms)");
    f.fps = number(output, R"(frames shown\s+([0-9.]+) per second)");
    f.mbps = number(output, R"(bit rate\s+([0-9.]+) Mbit/s)");
    f.viewerCPU = number(output, R"(viewer CPU\s+(\d+)% of one core)");
    f.hostCPU = number(output, R"(host CPU\s+(\d+)% of one CPU core)");
    f.gapMS = number(output, R"(longest picture gap\s+(\d+) ms)");
    f.desktopFPS = number(output, R"(host's desktop saw\s+frames=\d+ seconds=[0-9.]+ per-second=([0-9.]+))");
    f.captureFPS = number(output, R"(host capture\s+([0-9.]+) complete frames a second)");
    f.sourceFPS = number(output, R"(the WebRTC source took ([0-9.]+) a second)");
    // The script's step lines count whole seconds from its start.
    const auto firstFrame = number(output, R"(\[(\d+)s\]\s+first frame)");
    // From 5 s after the viewer's first frame (its first key frames and buffers settle) until a second before the
    // viewer's end, before the host lets its session go; without a first frame, from 8 s after the host started.
    if (firstFrame)
        f.rssSlope = slopePerMinute(rss, scriptStarted + *firstFrame + 5, scriptStarted + *firstFrame + sessionSeconds - 1);
    else if (!rss.empty())
        f.rssSlope = slopePerMinute(rss, rss.front().first + 8, rss.front().first + sessionSeconds + 2);
    if (std::smatch m; std::regex_search(output, m, std::regex(R"(frame stages +([^\n]*))"))) f.stages = m[1];
    sessions[key] = f;
    state.counters["host_rss_mb_per_min"] = f.rssSlope.value_or(0);
    state.counters["longest_gap_ms"] = f.gapMS.value_or(0);
    state.counters["latency_ms_p50"] = f.p50.value_or(0);
    state.counters["latency_ms_p95"] = f.p95.value_or(0);
    state.counters["fps"] = f.fps.value_or(0);
    state.counters["mbps"] = f.mbps.value_or(0);
    state.counters["host_cpu_pct"] = f.hostCPU.value_or(0);
    state.counters["viewer_cpu_pct"] = f.viewerCPU.value_or(0);
    state.counters["load_avg"] = loadOf.count(key) ? loadOf[key] : 0;
    if (desktopFPS == 30 && state.range(2) != 0) {
        if (!encoder) return state.SkipWithError("the host's log named no encoder session");
        Figures beside;
        if (const char* error = ownBarePair(int(state.range(0)), int(state.range(1)), besideSeconds, *encoder, beside))
            return state.SkipWithError(error);
        besideOf[key] = beside;
        besideParameters[key] = *encoder;
        state.counters["bare_latency_ms_p50"] = beside.p50.value_or(0);
        state.counters["bare_mbps"] = beside.mbps.value_or(0);
        state.counters["bare_from_stamp_ms_p50"] = beside.stampP50.value_or(0);
    }
}

// The bare figures a session row stands beside: the own stream's pair run just before it, else the bare row.
const Figures* bareFor(const std::string& key) {
    if (auto it = besideOf.find(key); it != besideOf.end()) return &it->second;
    auto path = bareOf.find(key);
    if (path == bareOf.end()) return nullptr;
    auto it = bare.find(path->second);
    return it == bare.end() ? nullptr : &it->second;
}

// The host's CPU for each frame it showed, in milliseconds of one core.
double perFrame(const Figures& f) { return f.fps && *f.fps > 0 && f.hostCPU ? 10.0 * *f.hostCPU / *f.fps : 0.0; }
// Memory over a long session: the host of a 120 s WebRTC session at 1280x720, and beside it the bare peer pair
// (x264, loopback ICE, decode) for as long in this process. Each gives what it gained from 8 s to 40 s (the
// warm-up) and its slope after.
constexpr int longSeconds = 120;
constexpr double warmUpSeconds = 40;
struct Memory {
    std::optional<double> warmUpMB, slope;
};
Memory session720Memory, channels1080Memory, bareMemory;
Memory memoryOf(const std::vector<std::pair<double, double>>& rss) {
    Memory m;
    if (rss.empty()) return m;
    m.slope = slopePerMinute(rss, rss.front().first + warmUpSeconds, rss.front().first + longSeconds - 5); // clear of the end
    // From 8 s, when the picture runs (as the session rows' slope).
    std::optional<double> at8;
    for (const auto& [t, mb] : rss) {
        if (!at8 && t - rss.front().first >= 8) at8 = mb;
        if (at8 && t - rss.front().first >= warmUpSeconds) {
            m.warmUpMB = mb - *at8;
            break;
        }
    }
    return m;
}

// 0: a WebRTC session at 1280x720; 1: the main command's default carrier at 1920x1080 (what the session rows' early
// slope holds of a warm-up).
void LongSessionMemory(benchmark::State& state) {
    const bool channels = state.range(0) == 1;
    std::string output;
    std::vector<std::pair<double, double>> rss;
    for (auto _ : state)
        if (double started = 0; const char* error = runSession(channels ? "1920x1080" : "1280x720", channels ? "channels" : "webrtc",
                                                               longSeconds, 30, output, rss, started))
            return state.SkipWithError(error);
    Memory& m = channels ? channels1080Memory : session720Memory;
    m = memoryOf(rss);
    state.counters["host_rss_mb_per_min"] = m.slope.value_or(0);
    state.counters["warm_up_mb"] = m.warmUpMB.value_or(0);
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The synthetic desktop's picture `n` as the host's capture hands it to the peer.
NativePeer::HostFrameSample desktopFrame(Testing::SyntheticDesktop& desktop, std::uint32_t n) {
    desktop.render(n);
    NativePeer::HostFrameSample s;
    s.pixels = std::make_shared<std::vector<std::uint8_t>>(desktop.pixels());
    s.width = desktop.width();
    s.height = desktop.height();
    s.stride = desktop.stride();
    return s;
}

// The bare path: the peer pair alone, one process, the same frame size.
void BarePeerPair(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    Testing::SyntheticDesktop desktop(width, height);
    std::mutex lock;
    std::map<std::uint32_t, double> submitted;
    std::vector<double> latencies;
    std::uint64_t decoded = 0;
    double cpu = 0, wall = 0;
    std::vector<double> mbps;
    for (auto _ : state) {
        PeerVideoDemoOptions o;
        o.fps = 30;
        o.seconds = sessionSeconds;
        o.timeoutSeconds = sessionSeconds + 20;
        o.source = [&](std::uint32_t n) {
            auto s = desktopFrame(desktop, n);
            std::lock_guard l(lock);
            submitted[n] = Platform::uptimeSeconds();
            return s;
        };
        o.onDecodedFrame = [&](const Platform::WebRTC::VideoFrameView& f) {
            const double at = Platform::uptimeSeconds();
            auto n = Testing::SyntheticDesktop::readNumber(f.data, f.width, f.height, f.stride);
            std::lock_guard l(lock);
            if (!n) return;
            if (auto it = submitted.find(*n); it != submitted.end()) latencies.push_back((at - it->second) * 1000.0);
        };
        o.onSecond = [&](const StreamMetrics& viewer, const StreamMetrics&, int) {
            if (viewer.mbps) mbps.push_back(*viewer.mbps);
        };
        const double cpu0 = cpuSeconds(), wall0 = Platform::uptimeSeconds();
        auto r = runPeerVideoDemo(o);
        cpu += cpuSeconds() - cpu0;
        wall += Platform::uptimeSeconds() - wall0;
        if (!r.connected) state.SkipWithError("peers did not connect");
        decoded += r.framesDecoded;
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) { return latencies.empty() ? 0.0 : latencies[std::size_t(p * double(latencies.size() - 1))]; };
    Figures f;
    f.p50 = pct(0.5);
    f.p95 = pct(0.95);
    f.fps = wall > 0 ? double(decoded) / wall : 0;
    double sum = 0;
    for (double v : mbps) sum += v;
    f.mbps = mbps.empty() ? 0 : sum / double(mbps.size());
    f.hostCPU = wall > 0 ? 100.0 * cpu / wall : 0; // both ends in one process
    bare[barePath(size, 0)] = f;
    state.counters["latency_ms_p50"] = *f.p50;
    state.counters["latency_ms_p95"] = *f.p95;
    state.counters["fps"] = *f.fps;
    state.counters["mbps"] = *f.mbps;
    state.counters["both_ends_cpu_pct"] = *f.hostCPU;
}

// The bare peer pair as long as the long session, this process's memory once a second.
void BarePeerPairMemory(benchmark::State& state) {
    Testing::SyntheticDesktop desktop(1280, 720);
    std::vector<std::pair<double, double>> rss;
    for (auto _ : state) {
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            while (sampling) {
                if (auto mb = residentMB(int(::getpid()))) rss.emplace_back(Platform::uptimeSeconds(), *mb);
                for (int i = 0; i < 10 && sampling; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        PeerVideoDemoOptions o;
        o.fps = 30;
        o.seconds = longSeconds;
        o.timeoutSeconds = longSeconds + 20;
        o.source = [&](std::uint32_t n) { return desktopFrame(desktop, n); };
        auto r = runPeerVideoDemo(o);
        sampling = false;
        sampler.join();
        if (!r.connected) return state.SkipWithError("peers did not connect");
    }
    bareMemory = memoryOf(rss);
    state.counters["rss_mb_per_min"] = bareMemory.slope.value_or(0);
    state.counters["warm_up_mb"] = bareMemory.warmUpMB.value_or(0);
}

// An image of the screen's top rows in memory shared with the X server.
struct SharedImage {
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool attached = false;
    // Null, or the reason given for the step that failed.
    const char* make(Display* display, int width, int height, const char* noImage, const char* noMemory,
                     const char* noAttach) {
        const int screen = DefaultScreen(display);
        image = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)), ZPixmap,
                                nullptr, &shm, unsigned(width), unsigned(height));
        if (!image) return noImage;
        shm.shmid = ::shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * std::size_t(height), IPC_CREAT | 0600);
        if (shm.shmid < 0) return noMemory;
        shm.shmaddr = image->data = static_cast<char*>(::shmat(shm.shmid, nullptr, 0));
        ::shmctl(shm.shmid, IPC_RMID, nullptr);
        if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
            image->data = nullptr;
            return noMemory;
        }
        shm.readOnly = False;
        if (!XShmAttach(display, &shm)) return noAttach;
        XSync(display, False);
        attached = true;
        return nullptr;
    }
    void release(Display* display) {
        if (attached) XShmDetach(display, &shm);
        if (image) {
            if (image->data) ::shmdt(image->data);
            image->data = nullptr;
            XDestroyImage(image);
        }
    }
};

// The test desktop (the program the session's host shares) on a private Xvfb,
// its screen taken whole through MIT-SHM as the host takes it.
class DesktopPictures {
public:
    // Null, or why there are no pictures. still: the desktop draws one picture and rests.
    const char* start(int width, int height, bool still) {
        std::string why;
        xvfb_ = Testing::Xvfb::start(width, height, &why);
        if (!xvfb_) return "no Xvfb for the bare pair's desktop";
        char folder[] = "/tmp/zorvik-bare-desktop-XXXXXX";
        if (!::mkdtemp(folder)) return "no work folder";
        folder_ = folder;
        std::vector<std::string> args{ZORVIK_BUILD_DIR "/testing/zorvik-test-desktop", "--display", xvfb_->displayName(),
                                      "--fps", "30"};
        if (still) args.insert(args.end(), {"--still-after", "0"});
        desktop_ = std::make_unique<Testing::Child>(args, folder_ + "/desktop.log");
        if (!desktop_->waitFor("window mapped", 1, std::chrono::seconds(20))) return "the test desktop did not map its window";
        display_ = XOpenDisplay(xvfb_->displayName().c_str());
        if (!display_ || !XShmQueryExtension(display_)) return "no MIT-SHM on the bare pair's Xvfb";
        if (const char* why = whole_.make(display_, width, height, "the bare pair's screen is not 32-bit",
                                          "no shared memory for the bare pair's screen",
                                          "the bare pair's Xvfb did not attach the shared memory"))
            return why;
        if (whole_.image->bytes_per_line != width * 4) return "the bare pair's screen is not 32-bit";
        // The stamp's rows alone, to watch for the next picture without taking the whole screen each time.
        const int stripHeight = std::min(height, Zorvik::FrameStamp::blockSize(width) * Zorvik::FrameStamp::rows);
        if (const char* why = strip_.make(display_, width, stripHeight, "no shared image for the stamp's rows",
                                          "no shared memory for the stamp's rows",
                                          "the bare pair's Xvfb did not attach the stamp's memory"))
            return why;
        // Until the desktop's first stamped picture is on the screen.
        for (int i = 0; i < 200; ++i) {
            if (grab() && frame_) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "the test desktop drew no stamped picture";
    }
    ~DesktopPictures() {
        strip_.release(display_);
        whole_.release(display_);
        if (display_) XCloseDisplay(display_);
        desktop_.reset();
        xvfb_.reset();
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }
    static std::optional<Zorvik::FrameStamp::Stamp> stampOf(const XImage* image) {
        const auto* px = reinterpret_cast<const std::uint8_t*>(image->data);
        const int stride = image->bytes_per_line;
        return Zorvik::FrameStamp::read(image->width, image->height, [&](int x, int y) {
            const auto* p = px + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4;
            return (int(p[0]) + int(p[1]) + int(p[2])) / 3;
        });
    }
    // The frame number the screen's stamp shows now.
    std::optional<std::uint32_t> stripFrame() {
        if (!XShmGetImage(display_, DefaultRootWindow(display_), strip_.image, 0, 0, AllPlanes)) return std::nullopt;
        const auto stamp = stampOf(strip_.image);
        return stamp ? std::optional<std::uint32_t>(stamp->frame) : std::nullopt;
    }
    // The screen now; its stamp's frame number in frame().
    bool grab() {
        if (!XShmGetImage(display_, DefaultRootWindow(display_), whole_.image, 0, 0, AllPlanes)) return false;
        const auto stamp = stampOf(whole_.image);
        frame_ = stamp ? std::optional<std::uint32_t>(stamp->frame) : std::nullopt;
        drawnMS_ = stamp ? std::optional<std::uint64_t>(stamp->wallMS) : std::nullopt;
        return true;
    }
    // The desktop's next picture, taken as soon as its stamp changes (the host's capture follows the screen's
    // damage as closely), waiting at most `ms`: what is on the screen now may have waited there a while.
    bool grabNext(int ms) {
        const auto shown = stripFrame();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            if (const auto now = stripFrame(); now && now != shown) break;
        }
        return grab(); // late: what the screen shows
    }
    const std::uint8_t* pixels() const { return reinterpret_cast<const std::uint8_t*>(whole_.image->data); }
    int stride() const { return whole_.image->bytes_per_line; }
    // When the desktop drew the picture last taken (its stamp, wall clock ms).
    std::optional<std::uint64_t> drawnMS() const { return drawnMS_; }

private:
    std::unique_ptr<Testing::Xvfb> xvfb_;
    std::unique_ptr<Testing::Child> desktop_;
    std::string folder_;
    ::Display* display_ = nullptr;
    SharedImage whole_, strip_;
    std::optional<std::uint32_t> frame_;
    std::optional<std::uint64_t> drawnMS_;
};

// The own stream's bare path: the test desktop's pictures (30 a second, each
// taken as soon as the desktop has drawn it) through a libx265 session made with the encoder parameters the
// session's host used, one picture in the encoder at a time, and straight into
// the viewer's decoder session. The BGRA picture becomes full-range NV12 as
// the host's capture makes it, before the clock starts. still: the desktop
// rests on one picture, encoded again and again (what a host that kept
// encoding a still screen would spend). Null, or why it gave no figures.
const char* ownBarePair(int width, int height, int seconds, const EncoderParameters& parameters, Figures& f, bool still) {
    constexpr int fps = 30;
    DesktopPictures desktop;
    if (const char* error = desktop.start(width, height, still)) return error;
    std::vector<double> latencies, fromStamp;
    std::uint64_t decoded = 0, bytes = 0;
    double cpu = 0, wall = 0;
    {
        auto session = ZorvikStreamHEVCEncoder::makeSession(
            width, height, parameters.fps, parameters.bitrate, parameters.prioritizeSpeed, true, parameters.gameMode,
            ZorvikStreamStutterTest(parameters.stutterTest), true, 0, false, parameters.strictTargets,
            VideoChroma(parameters.chroma));
        if (!session) return "no software HEVC session";
        std::unique_ptr<Platform::Video::HEVCDecoderSession> decoder;
        std::vector<std::uint8_t> u(std::size_t((width + 1) / 2) * std::size_t((height + 1) / 2)), v(u.size());
        std::mutex lock;
        std::condition_variable done;
        const double cpu0 = cpuSeconds(), wall0 = Platform::uptimeSeconds();
        for (int i = 0; i < seconds * fps; ++i) {
            // A still desktop draws nothing new: then the bare pair keeps the session's rate itself.
            if (still) {
                const double due = wall0 + double(i) / fps;
                if (const double wait = due - Platform::uptimeSeconds(); wait > 0)
                    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
            }
            if (!(still ? desktop.grab() : desktop.grabNext(100))) return "the bare pair's screen could not be taken";
            const auto drawn = desktop.drawnMS();
            auto picture = Platform::Video::PixelBuffer::create(Platform::Video::PixelFormat::nv12, width, height);
            if (!picture) return "no picture";
            picture->setRange(Platform::Video::ColorRange::full);
            const int cw = (width + 1) / 2;
            if (libyuv::ARGBToJ420(desktop.pixels(), desktop.stride(), picture->plane(0), picture->stride(0), u.data(), cw,
                                   v.data(), cw, width, height) != 0)
                return "no picture";
            libyuv::MergeUVPlane(u.data(), cw, v.data(), cw, picture->plane(1), picture->stride(1), cw, (height + 1) / 2);
            const double submitted = Platform::uptimeSeconds();
            std::shared_ptr<const Platform::Video::EncodedSample> out;
            bool answered = false;
            session->encodeFrame(picture, Platform::Video::MediaTime::make(i, fps), Platform::Video::MediaTime::invalid(), i == 0,
                                 [&](std::int32_t, std::uint32_t, std::shared_ptr<const Platform::Video::EncodedSample> sample) {
                                     std::lock_guard l(lock);
                                     out = std::move(sample);
                                     answered = true;
                                     done.notify_all();
                                 });
            {
                std::unique_lock l(lock);
                if (!done.wait_for(l, std::chrono::seconds(5), [&] { return answered; })) {
                    l.unlock();
                    session->invalidate(); // no late answer into this frame's state
                    return "the encoder did not answer within 5 s";
                }
            }
            if (!out) continue;
            if (!decoder && out->format) {
                int status = 0;
                decoder = Platform::Video::HEVCDecoderSession::create(*out->format, {}, &status);
                if (!decoder) return "no HEVC decoder session";
            }
            if (!decoder) continue;
            bytes += out->data.size();
            if (decoder->decode(out->data, std::uint64_t(i)).kind == Platform::Video::HEVCDecoderSession::Result::Kind::picture) {
                ++decoded;
                latencies.push_back((Platform::uptimeSeconds() - submitted) * 1000.0);
                // As the session's check counts it: whole milliseconds of the wall clock against the stamp.
                if (drawn) fromStamp.push_back(double(std::int64_t(Platform::wallMilliseconds()) - std::int64_t(*drawn)));
            }
        }
        cpu += cpuSeconds() - cpu0;
        wall += Platform::uptimeSeconds() - wall0;
        session->invalidate();
    }
    std::sort(latencies.begin(), latencies.end());
    std::sort(fromStamp.begin(), fromStamp.end());
    auto pct = [&](double p) { return latencies.empty() ? 0.0 : latencies[std::size_t(p * double(latencies.size() - 1))]; };
    f = Figures{};
    f.p50 = pct(0.5);
    f.p95 = pct(0.95);
    if (!fromStamp.empty()) f.stampP50 = fromStamp[(fromStamp.size() - 1) / 2];
    f.fps = wall > 0 ? double(decoded) / wall : 0;
    f.mbps = wall > 0 ? double(bytes) * 8 / wall / 1e6 : 0;
    f.hostCPU = wall > 0 ? 100.0 * cpu / wall : 0;
    return nullptr;
}

void BareEncoderAndDecoder(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const auto parameters = parametersOf.find(size);
    if (parameters == parametersOf.end()) return state.SkipWithError("no own-stream session at this size ran first to give its encoder's parameters");
    Figures f;
    for (auto _ : state)
        if (const char* error = ownBarePair(width, height, sessionSeconds, parameters->second, f)) return state.SkipWithError(error);
    bare[barePath(size, 1)] = f;
    state.counters["latency_ms_p50"] = *f.p50;
    state.counters["latency_ms_p95"] = *f.p95;
    state.counters["fps"] = *f.fps;
    state.counters["mbps"] = *f.mbps;
    state.counters["both_ends_cpu_pct"] = *f.hostCPU;
}

// The bare pair with its x265 pool at a given size (0: as the session sizes it from the expected rate), on the
// parameters of the last own-stream session at that size: whether a pool sized for the desktop's 30 frames a
// second rather than the encoder's expected 60 gives the picture sooner.
void BareEncoderPool(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1)), threads = int(state.range(2));
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // TCP's where that row ran: the carrier whose encoder stage stands for the others.
    const EncoderParameters* parameters = nullptr;
    if (auto t = besideParameters.find(size + ", own stream, TCP"); t != besideParameters.end()) parameters = &t->second;
    else if (auto any = parametersOf.find(size); any != parametersOf.end()) parameters = &any->second;
    if (!parameters) return state.SkipWithError("no own-stream session at this size ran first to give its encoder's parameters");
    Figures f;
    Platform::Video::CompressionSession::setSoftwareWorkerThreads(threads);
    const char* error = nullptr;
    for (auto _ : state) error = ownBarePair(width, height, besideSeconds, *parameters, f);
    Platform::Video::CompressionSession::setSoftwareWorkerThreads(0);
    if (error) return state.SkipWithError(error);
    state.counters["threads"] = threads ? threads
                                        : Platform::Video::CompressionSession::softwareWorkerThreadsFor(
                                              width, height, double(parameters->fps), std::thread::hardware_concurrency());
    state.counters["latency_ms_p50"] = f.p50.value_or(0);
    state.counters["latency_ms_p95"] = f.p95.value_or(0);
    state.counters["fps"] = f.fps.value_or(0);
    state.counters["mbps"] = f.mbps.value_or(0);
    state.counters["both_ends_cpu_pct"] = f.hostCPU.value_or(0);
}

// A still screen: the test desktop moves for its first 8 s, then draws only
// for the checks' input; the session runs 22 s. The bit rate once nothing new
// has come for 2 s (the summary's row), the freezes and still time counted,
// and the host's CPU from 14 to 20 s after the first frame (the rest). Beside
// them WebRTC's session and the bare libx265 pair encoding one and the same
// picture 30 times a second, as a host that kept encoding would.
struct Still {
    std::optional<double> restMbps, restSeconds, frozenS, stillS, restCPU;
};
std::map<std::string, Still> stills;
std::map<std::string, Figures> bareStill;
constexpr int stillSeconds = 22;

void StillSession(benchmark::State& state) {
    const std::string size = std::to_string(state.range(0)) + "x" + std::to_string(state.range(1));
    const auto& transport = transports.at(std::size_t(state.range(2)));
    const std::string key = size + ", " + transport.name;
    std::string output;
    std::vector<std::pair<double, double>> rss, cpu;
    double scriptStarted = 0;
    std::optional<EncoderParameters> encoder;
    for (auto _ : state)
        if (const char* error = runSession(size, transport.stream, stillSeconds, 30, output, rss, scriptStarted,
                                           " --account --still-after 8", &cpu, &encoder))
            return state.SkipWithError(error);
    if (encoder) parametersOf[size] = *encoder;
    Still f;
    f.restMbps = number(output, R"(bit rate at rest\s+([0-9.]+) Mbit/s)");
    f.restSeconds = number(output, R"(bit rate at rest\s+[0-9.]+ Mbit/s over the last ([0-9.]+) s)");
    f.frozenS = number(output, R"(frozen picture\s+([0-9.]+) s)");
    f.stillS = number(output, R"(still picture\s+([0-9.]+) s)");
    if (const auto firstFrame = number(output, R"(\[(\d+)s\]\s+first frame)")) {
        const double from = scriptStarted + *firstFrame + 14, to = scriptStarted + *firstFrame + 20;
        std::optional<std::pair<double, double>> a, b;
        for (const auto& c : cpu) {
            if (c.first < from || c.first > to) continue;
            if (!a) a = c;
            b = c;
        }
        if (a && b && b->first - a->first > 2) f.restCPU = 100.0 * (b->second - a->second) / (b->first - a->first);
    }
    stills[key] = f;
    state.counters["rest_mbps"] = f.restMbps.value_or(-1);
    state.counters["rest_host_cpu_pct"] = f.restCPU.value_or(-1);
    state.counters["frozen_s"] = f.frozenS.value_or(-1);
}

void BareStillPicture(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const auto parameters = parametersOf.find(std::to_string(width) + "x" + std::to_string(height));
    if (parameters == parametersOf.end()) return state.SkipWithError("no own-stream session at this size ran first to give its encoder's parameters");
    Figures f;
    for (auto _ : state)
        if (const char* error = ownBarePair(width, height, 6, parameters->second, f, true)) return state.SkipWithError(error);
    bareStill[std::to_string(width) + "x" + std::to_string(height)] = f;
    state.counters["mbps"] = f.mbps.value_or(0);
    state.counters["both_ends_cpu_pct"] = f.hostCPU.value_or(0);
}

// The picture under loss, per carrier (WebRTC video is the baseline) and impairment.
struct Impairment {
    const char* name;
    const char* args; // session.sh's
    int cutMS;        // 0: random loss
};
constexpr std::array<Impairment, 3> impairments{{
    {"1 % loss", " --netns-loss 1", 0},
    {"5 % loss", " --netns-loss 5", 0},
    {"1 s cut", " --netns-cut 1000", 1000},
}};
// As the namespace session tests: the checks' input takes up to about 10 s, the loss runs for the rest.
constexpr int lossSessionSeconds = 34;
struct Lossy {
    std::optional<double> frozenS, freezes, fps, gapMS, lossS, dropped;
    std::optional<double> cutSpanMS; // how long the cut's rule really stood
    // Frozen seconds in each 20 s of loss (the summary counts the whole session; before the loss nothing is lost).
    std::optional<double> frozenPer20() const {
        if (!frozenS || !lossS || *lossS <= 0) return std::nullopt;
        return *frozenS * 20 / *lossS;
    }
};
// By impairment, then carrier.
std::map<int, std::map<std::int64_t, Lossy>> lossy;

void LossSession(benchmark::State& state) {
    const auto& impairment = impairments.at(std::size_t(state.range(0)));
    const auto& transport = transports.at(std::size_t(state.range(1)));
    std::string output;
    std::vector<std::pair<double, double>> rss;
    double started = 0;
    for (auto _ : state)
        if (const char* error = runSession("1280x720", transport.stream, lossSessionSeconds, 30, output, rss, started, impairment.args))
            return state.SkipWithError(error);
    Lossy f;
    f.frozenS = number(output, R"(frozen picture\s+([0-9.]+) s in \d+ freezes)");
    f.freezes = number(output, R"(frozen picture\s+[0-9.]+ s in (\d+) freezes)");
    f.fps = number(output, R"(frames shown\s+([0-9.]+) per second)");
    f.gapMS = number(output, R"(longest picture gap\s+(\d+) ms)");
    // The script's step lines count whole seconds from its start.
    const auto ended = number(output, R"(\[(\d+)s\]\s+the session ended)");
    if (impairment.cutMS) {
        f.dropped = number(output, R"(nftables cut\s+(\d+) UDP datagrams)");
        f.cutSpanMS = number(output, R"(nftables cut .*\(the rule stood (\d+) ms\))");
    } else {
        f.dropped = number(output, R"(nftables loss\s+(\d+) of)");
        if (const auto on = number(output, R"(\[(\d+)s\]\s+nftables drops)"); on && ended) f.lossS = *ended - *on;
    }
    lossy[int(state.range(0))][state.range(1)] = f;
    state.counters["frozen_s"] = f.frozenS.value_or(-1);
    state.counters["fps"] = f.fps.value_or(0);
    state.counters["longest_gap_ms"] = f.gapMS.value_or(0);
    state.counters["dropped"] = f.dropped.value_or(0);
}

} // namespace

// Width, height, transport, the test desktop's frames per second.
// The transports of one size run one after another, so that a load that changes over the run
// parts the sizes rather than the transports.
BENCHMARK(Session)
    ->Args({1280, 720, 0, 30})
    ->Args({1280, 720, 1, 30})
    ->Args({1280, 720, 2, 30})
    ->Args({1280, 720, 3, 30})
    ->Args({1280, 720, 4, 30})
    ->Args({1920, 1080, 0, 30})
    ->Args({1920, 1080, 1, 30})
    ->Args({1920, 1080, 2, 30})
    ->Args({1920, 1080, 3, 30})
    ->Args({1920, 1080, 4, 30})
    ->Args({1280, 720, 0, 60})
    ->Args({1280, 720, 1, 60})
    ->Args({1280, 720, 2, 60})
    ->Args({1280, 720, 3, 60})
    ->Args({1920, 1080, 0, 60})
    ->Args({1920, 1080, 1, 60})
    ->Args({1920, 1080, 2, 60})
    ->Args({1920, 1080, 3, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
// Width, height, transport (WebRTC, data channels).
BENCHMARK(StillSession)->Args({1920, 1080, 0})->Args({1920, 1080, 3})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BareStillPicture)->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(LongSessionMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BarePeerPairMemory)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BarePeerPair)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BareEncoderAndDecoder)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kSecond);
// Width, height, x265 pool threads (0: sized as the session sizes it).
BENCHMARK(BareEncoderPool)
    ->Args({1280, 720, 0})->Args({1280, 720, 2})
    ->Args({1920, 1080, 0})->Args({1920, 1080, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
// Impairment (1 %, 5 %, a 1 s cut), transport (WebRTC, UDP, data channels); WebRTC first under each impairment.
BENCHMARK(LossSession)
    ->Args({0, 0})->Args({0, 2})->Args({0, 3})
    ->Args({1, 0})->Args({1, 2})->Args({1, 3})
    ->Args({2, 0})->Args({2, 2})->Args({2, 3})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nsession / bare path (WebRTC: the peer pair; own stream: encoder + decoder on the test desktop's pictures with the "
                "row's encoder parameters, run just after the row, %d s; same frame size, same run)\n", besideSeconds);
    for (const auto& [size, s] : sessions) {
        const Figures* found = bareFor(size);
        if (!found) continue;
        const auto& b = *found;
        auto ratio = [](std::optional<double> a, std::optional<double> c) {
            return a && c && *c > 0 ? *a / *c : 0.0;
        };
        std::printf("  %-36s latency p50 %.0f / %.0f ms (x%.2f), p95 %.0f / %.0f ms (x%.2f), fps %.1f / %.1f, "
                    "Mbit/s %.1f / %.1f, CPU host+viewer %.0f%% / both ends %.0f%% (x%.2f)\n",
                    size.c_str(), s.p50.value_or(0), b.p50.value_or(0), ratio(s.p50, b.p50), s.p95.value_or(0),
                    b.p95.value_or(0), ratio(s.p95, b.p95), s.fps.value_or(0), b.fps.value_or(0), s.mbps.value_or(0), b.mbps.value_or(0),
                    s.hostCPU.value_or(0) + s.viewerCPU.value_or(0), b.hostCPU.value_or(0),
                    ratio(std::optional<double>(s.hostCPU.value_or(0) + s.viewerCPU.value_or(0)), b.hostCPU));
        // What both encoders were given, so that a reader sees the work matches.
        if (auto p = besideParameters.find(size); p != besideParameters.end()) {
            const auto& e = p->second;
            const auto x = size.find('x');
            const int w = std::stoi(size.substr(0, x)), h = std::stoi(size.substr(x + 1));
            std::printf("  %-36s both encoders: the test desktop's picture, %lld fps expected, %.1f Mbit/s target, speed %s, "
                        "game mode %s, stutter test %d, chroma %d, x265 pool %d threads\n",
                        "", static_cast<long long>(e.fps), double(e.bitrate) / 1e6, e.prioritizeSpeed ? "on" : "off",
                        e.gameMode ? "on" : "off", e.stutterTest, e.chroma,
                        Platform::Video::CompressionSession::softwareWorkerThreadsFor(w, h, double(e.fps),
                                                                                      std::thread::hardware_concurrency()));
            // The bare pair on the session's own clock (its grab and conversion, the desktop's drawing in it too).
            if (b.stampP50)
                std::printf("  %-36s the bare pair from the desktop's stamp to decoded: p50 %.0f ms (the session x%.2f)\n", "",
                            *b.stampP50, ratio(s.p50, b.stampP50));
        }
    }
    // Against WebRTC's session at the same size: the host's CPU for each frame it showed, and the picture's rate and gaps.
    std::printf("\nown stream / WebRTC session (same size, same run); targets: host CPU per frame <= 1.5x WebRTC's at 1080p30, "
                "latency <= 2x the bare pair, UDP >= 29 fps with no gap over 200 ms, host memory < 0.1 MB a minute\n");
    for (const auto& [key, s] : sessions) {
        const auto comma = key.find(", ");
        const std::string size = key.substr(0, comma), transport = key.substr(comma + 2);
        if (transport == "WebRTC" || rateOf[key] != 30) continue;
        auto w = sessions.find(size + ", WebRTC");
        const double own = perFrame(s), webrtc = w == sessions.end() ? 0.0 : perFrame(w->second);
        const Figures* b = bareFor(key);
        const double latency = b && b->p50 && *b->p50 > 0 && s.p50 ? *s.p50 / *b->p50 : 0.0;
        std::printf("  %-36s host CPU %.2f / %.2f ms a frame (x%.2f), latency x%.2f of the bare pair, %.1f fps, longest gap %.0f ms, "
                    "host memory %+.2f MB a minute (WebRTC's %+.2f), load average %.1f as it began\n",
                    key.c_str(), own, webrtc, webrtc > 0 ? own / webrtc : 0.0, latency, s.fps.value_or(0), s.gapMS.value_or(0),
                    s.rssSlope.value_or(0), w == sessions.end() ? 0.0 : w->second.rssSlope.value_or(0),
                    loadOf.count(key) ? loadOf[key] : 0.0);
        if (!s.stages.empty()) std::printf("  %-36s frame stages: %s\n", "", s.stages.c_str());
        // What the engine alone spends on a frame (libx265 and libavcodec, one process) against WebRTC's whole host:
        // the floor under the host's ratio.
        if (b && webrtc > 0 && perFrame(*b) > 0)
            std::printf("  %-36s the bare encoder + decoder alone: %.2f ms a frame (x%.2f of WebRTC's host)\n", "",
                        perFrame(*b), perFrame(*b) / webrtc);
    }
    // The desktop moving 60 times a second: what each transport shows of it.
    std::printf("\nthe test desktop at 60 frames a second, per size and transport; targets: >= 58 fps at 1280x720 and >= 50 at "
                "1920x1080 on every carrier, >= 58 on WebRTC\n");
    for (const auto& [key, s] : sessions) {
        if (rateOf[key] != 60) continue;
        const std::string size = key.substr(0, key.find(", "));
        auto w = sessions.find(size + ", WebRTC");
        const double own = perFrame(s), webrtc = w == sessions.end() ? 0.0 : perFrame(w->second);
        std::printf("  %-46s %.1f fps, longest gap %.0f ms, latency p50 %.0f ms, host CPU %.0f%% of a core, %.2f ms a frame "
                    "(x%.2f of WebRTC's), host memory %+.2f MB a minute\n",
                    key.c_str(), s.fps.value_or(0), s.gapMS.value_or(0), s.p50.value_or(0), s.hostCPU.value_or(0), own,
                    webrtc > 0 ? own / webrtc : 0.0, s.rssSlope.value_or(0));
        // Where frames are lost on the way: each stage's frames a second (0: the session printed none).
        std::printf("  %-46s stages: desktop drew %.1f, host captured %.1f, WebRTC source took %.1f, viewer showed %.1f a second\n", "",
                    s.desktopFPS.value_or(0), s.captureFPS.value_or(0), s.sourceFPS.value_or(0), s.fps.value_or(0));
    }
    // The still screen beside WebRTC's and beside the bare pair that keeps encoding the same picture.
    std::printf("\nstill screen (the test desktop still from 8 s on); targets: under 0.3 Mbit/s from 2 s into the rest, "
                "host under 5 %% of a core, no freeze\n");
    for (const auto& [key, st] : stills) {
        const auto b = bareStill.find(key.substr(0, key.find(", ")));
        std::printf("  %-36s at rest %.3f Mbit/s over %.1f s, host %.1f%% of a core (14-20 s after the first frame, the desktop's never-resting tone and its sound path included), frozen %.2f s, "
                    "still %.2f s; the bare pair encoding the same picture 30 times a second: %.3f Mbit/s, %.0f%% of a core\n",
                    key.c_str(), st.restMbps.value_or(-1), st.restSeconds.value_or(0), st.restCPU.value_or(-1), st.frozenS.value_or(-1),
                    st.stillS.value_or(-1), b == bareStill.end() ? 0.0 : b->second.mbps.value_or(0),
                    b == bareStill.end() ? 0.0 : b->second.hostCPU.value_or(0));
    }
    // The encoder stage per carrier at each size, and the data channels' against TCP's.
    std::printf("\nencoder stage (submit to encoded, the host's median) per carrier; target: data channels within 1.1x of TCP\n");
    for (const auto& [key, s] : sessions) {
        if (s.stages.empty()) continue;
        const auto stage = number(s.stages, R"(submit→encoded ([0-9.]+) ms)");
        const auto comma = key.find(", ");
        double tcp = 0;
        if (auto t = sessions.find(key.substr(0, comma) + ", own stream, TCP"); t != sessions.end())
            tcp = number(t->second.stages, R"(submit→encoded ([0-9.]+) ms)").value_or(0);
        std::printf("  %-46s %.2f ms (x%.2f of TCP's)\n", key.c_str(), stage.value_or(0), tcp > 0 ? stage.value_or(0) / tcp : 0.0);
    }
    // Every session's host memory over its run, WebRTC's included.
    std::printf("\nhost memory slope over each session's picture (5 s after the first frame to the session's end, median of "
                "the slopes between samples; early in a session, so its warm-up is in it: the long sessions below give "
                "the slope after it); target: < 0.1 MB a minute\n");
    for (const auto& [key, s] : sessions) {
        if (s.rssSlope) std::printf("  %-46s %+.2f MB a minute\n", key.c_str(), *s.rssSlope);
        else std::printf("  %-46s no figure (too few samples)\n", key.c_str());
    }
    // Each carrier under loss beside WebRTC video under the same loss; the own stream's ratio to WebRTC's.
    if (!lossy.empty())
        std::printf("\n1280x720 under loss between two network namespaces, %d s sessions; own stream / WebRTC video (x ratio); "
                    "targets: 5 %% under 1 s frozen in 20 s and >= 27 fps, 1 %% no gap over 200 ms, data channels at 5 %% no gap "
                    "over 500 ms, picture back within 300 ms of a cut's end\n",
                    lossSessionSeconds);
    for (const auto& [which, rows] : lossy) {
        const auto& impairment = impairments.at(std::size_t(which));
        const auto base = rows.find(0);
        const Lossy* w = base == rows.end() ? nullptr : &base->second;
        auto ratio = [](std::optional<double> a, std::optional<double> b) {
            return a && b && *b > 0 ? fmt::format("x{:.2f}", *a / *b) : std::string("x-");
        };
        for (const auto& [carrier, f] : rows) {
            const std::string key = std::string(impairment.name) + ", " + transports.at(std::size_t(carrier)).name;
            // After a cut, the frozen time of the whole session; under loss, in each 20 s of it.
            const auto frozen = [&](const Lossy& x) { return impairment.cutMS ? x.frozenS : x.frozenPer20(); };
            const char* over = impairment.cutMS ? "in the session" : "in 20 s";
            std::string line;
            if (carrier == 0 || !w)
                line = fmt::format("  {:<40} frozen {:.2f} s {} ({:.0f} freezes), {:.1f} fps, longest gap {:.0f} ms", key,
                                   frozen(f).value_or(-1), over, f.freezes.value_or(-1), f.fps.value_or(0), f.gapMS.value_or(0));
            else
                line = fmt::format("  {:<40} frozen {:.2f} / {:.2f} s {} {} ({:.0f} freezes), {:.1f} / {:.1f} fps {}, "
                                   "longest gap {:.0f} / {:.0f} ms {}",
                                   key, frozen(f).value_or(-1), frozen(*w).value_or(-1), over, ratio(frozen(f), frozen(*w)),
                                   f.freezes.value_or(-1), f.fps.value_or(0), w->fps.value_or(0), ratio(f.fps, w->fps),
                                   f.gapMS.value_or(0), w->gapMS.value_or(0), ratio(f.gapMS, w->gapMS));
            // After a cut the longest gap holds the cut: what is left is the picture's way back, from the moment the
            // rule was gone (on a loaded machine it stands past the cut's length).
            const auto back = [&](const Lossy& x) -> std::optional<double> {
                if (!x.gapMS) return std::nullopt;
                return *x.gapMS - x.cutSpanMS.value_or(impairment.cutMS);
            };
            if (impairment.cutMS && back(f)) {
                line += fmt::format(", back {:.0f} ms after the cut's end", *back(f));
                if (carrier != 0 && w && back(*w)) line += fmt::format(" (WebRTC's {:.0f} ms)", *back(*w));
            }
            line += fmt::format(", {:.0f} datagrams dropped\n", f.dropped.value_or(0));
            std::fputs(line.c_str(), stdout);
        }
    }
    if (session720Memory.slope || bareMemory.slope)
        std::printf("\nhost memory over a %d s WebRTC session at 1280x720 / the bare peer pair as long (target under 0.1 MB a minute): "
                    "%+.2f / %+.2f MB from 8 s to %.0f s, then %+.3f / %+.3f MB a minute\n",
                    longSeconds, session720Memory.warmUpMB.value_or(0), bareMemory.warmUpMB.value_or(0), warmUpSeconds,
                    session720Memory.slope.value_or(0), bareMemory.slope.value_or(0));
    if (channels1080Memory.slope)
        std::printf("host memory over a %d s data-channel session at 1920x1080: %+.2f MB from 8 s to %.0f s, then %+.3f MB a minute\n",
                    longSeconds, channels1080Memory.warmUpMB.value_or(0), warmUpSeconds, channels1080Memory.slope.value_or(0));
    return 0;
}
