// Encode and decode of the busiest Windows control messages and a ready
// with advanced video, beside the bare Boost.JSON parse and serialisation of
// the same bytes; prints each time per message and the ratio.
#include "WindowsRemoteClient/Protocol/ControlMessage.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

using namespace WindowsRemoteClient;

namespace {

ControlMessage mouseMove() {
    InputEvent e;
    e.sessionID = UUID::random();
    e.epoch = UUID::random();
    e.sequence = 123456;
    e.kind = InputKind::mouseMove;
    e.createdAtMS = 1'700'000'000'123;
    e.point = NormalizedPoint{0.123456789, 0.87654321};
    return {ControlMessage::Input{e}};
}

ControlMessage hostPointer() {
    HostPointerPosition p{UUID::random(), UUID::random(), 98765, NormalizedPoint{0.5, 0.25}, std::nullopt, false};
    return {ControlMessage::HostPointer{p}};
}

ControlMessage readyWithAdvancedVideo() {
    SessionReady r;
    r.hostTimestampMS = 1.8e12;
    r.videoTrackID = "video-1";
    for (std::uint32_t i = 0; i < 4; ++i) r.displays.push_back({i, "Monitor " + std::to_string(i), 2560, 1440});
    r.geometry = Kaldrevian::DisplayGeometry{UUID::random(), 1, 0, 0, 2560, 1440, 2560, 1440};
    r.capabilities = {true, true, true, true, true, true};
    r.screenLocked = false;
    r.windowsVideoFrameRates = std::vector<std::int64_t>{30, 60, 90, 120};
    r.windowsVideoBitrates = std::vector<std::int64_t>{5'000'000, 10'000'000, 20'000'000, 50'000'000};
    r.windowsAdvancedVideoVersion = 1;
    WindowsAdvancedVideoCapabilities a;
    a.codec = "hevc", a.pixelFormat = "nv12", a.adapter = "GPU", a.encoderName = "Encoder";
    WindowsAdvancedVideoField f;
    f.supported = true, f.modifiable = true, f.current = 60, f.minimum = 0, f.maximum = 600, f.step = 1;
    a.fields.gopFrames = a.fields.rateControl = a.fields.qualityVsSpeed = a.fields.quality = f;
    a.fields.maxQueuedFrames = a.fields.chunkBytes = a.fields.queueAgeMs = f;
    a.configuration = WindowsAdvancedVideoConfiguration{1, 1920, 60, 20'000'000, true, false, 3840};
    r.windowsAdvancedVideo = a;
    return {ControlMessage::Ready{r}};
}

ControlMessage clipboardText() {
    const std::size_t head = std::string(R"({"clipboardText":{"_0":"5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","_1":")").size();
    return {ControlMessage::ClipboardText{UUID::random(), std::string(100'000 - head - 3, 'c')}};
}

double nanosPerRun(const std::function<void()>& f) {
    using Clock = std::chrono::steady_clock;
    int n = 1;
    for (;;) {
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) f();
        const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        if (ns > 2e8 || n >= (1 << 24)) return ns / n;
        n *= 2;
    }
}

void measure(const char* name, const ControlMessage& m) {
    const Bytes bytes = m.encode();
    const std::string text(bytes.begin(), bytes.end());
    volatile std::size_t sink = 0;
    const double decode = nanosPerRun([&] { sink = sink + ControlMessage::decode(bytes).caseKey().size(); });
    const double bareParse = nanosPerRun([&] { sink = sink + boost::json::parse(text).as_object().size(); });
    const auto parsed = boost::json::parse(text);
    const double encode = nanosPerRun([&] { sink = sink + m.encode().size(); });
    const double bareSerialize = nanosPerRun([&] { sink = sink + boost::json::serialize(parsed).size(); });
    std::printf("%-24s %7zu B  decode %10.0f ns  bare parse %10.0f ns  ratio %.2f (target <= 3)\n", name, bytes.size(), decode,
                bareParse, decode / bareParse);
    std::printf("%-24s %7zu B  encode %10.0f ns  bare write %10.0f ns  ratio %.2f (target <= 2)\n", name, bytes.size(), encode,
                bareSerialize, encode / bareSerialize);
}

} // namespace

int main() {
    measure("input mouseMove", mouseMove());
    measure("hostPointer", hostPointer());
    measure("ready, advanced video", readyWithAdvancedVideo());
    measure("clipboardText 100,000 B", clipboardText());
    return 0;
}
