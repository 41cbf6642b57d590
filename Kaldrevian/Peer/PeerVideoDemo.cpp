/*
 * Connects a host and a viewer peer inside one process over loopback, passes frames from the
 * supplied source to the host and counts what the viewer decodes. The calling thread runs the main
 * loop, first until both control channels are ready, then while a capture thread submits frames.
 * Failure text from either peer ends both waits early.
 */
#include "Kaldrevian/Peer/PeerVideoDemo.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Platform/Core/Clock.h"
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace Kaldrevian {

std::string demoFigure(std::optional<double> value, int decimals) {
    return value ? fmt::format("{:.{}f}", *value, decimals) : std::string("—");
}

PeerVideoDemoResult runPeerVideoDemo(const PeerVideoDemoOptions& options) {
    PeerVideoDemoResult result;
    NativePeer::setLocalAddresses({"127.0.0.1"});
    NativePeer::setPublicSTUNEnabled(false);
    SessionPeerConfiguration h, v;
    h.host = true;
    auto host = NativePeer::create(h);
    auto viewer = NativePeer::create(v);
    auto session = UUID::random();
    host->bindSession(session);
    viewer->bindSession(session);
    auto link = [&](const std::shared_ptr<NativePeer>& from, const std::shared_ptr<NativePeer>& to) {
        forwardSignals(from, to);
        // Both peers write to the same field, so a later failure replaces an earlier one.
        from->onFailure = [&result](const std::string& text) { result.failure = text; };
    };
    link(host, viewer);
    link(viewer, host);

    std::atomic<std::uint64_t> decoded{0};
    std::uint64_t decodedAtLastSecond = 0;
    auto onFrame = options.onDecodedFrame;
    viewer->onVideoTrack = [&decoded, onFrame](std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> track) {
        track->setFrameHandler([&decoded, onFrame](const Platform::WebRTC::VideoFrameView& f) {
            ++decoded;
            if (onFrame) onFrame(f);
        });
    };
    StreamMetrics hostLatest = StreamMetrics::initial();
    int seconds = 0;
    host->onMetrics = [&](const StreamMetrics& m) { hostLatest = m; };
    viewer->onMetrics = [&](const StreamMetrics& m) {
        // Time counts only once a frame has been decoded. If the total then goes from 30 to 58
        // between two callbacks, onSecond receives 28.
        if (decoded == 0) return; // until the picture arrives
        ++seconds;
        auto now = decoded.load();
        if (options.onSecond) options.onSecond(m, hostLatest, int(now - decodedAtLastSecond));
        decodedAtLastSecond = now;
    };

    auto& loop = Platform::MainActor::loop();
    host->createOffer(false);
    result.connected = loop.runUntil([&] { return (host->isControlReady() && viewer->isControlReady()) || result.failure; },
                                     Platform::seconds(options.timeoutSeconds));
    // The wait also ends on failure, so a recorded failure must override its result.
    result.connected = result.connected && !result.failure;
    if (result.connected && options.onConnected) options.onConnected(*host);
    if (result.connected && options.source) {
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> sent{0};
        // The capture thread locks this for one submission at a time, so it does not keep the host
        // alive between frames.
        std::weak_ptr<NativePeer> weak = host;
        auto source = options.source;
        double fps = options.fps > 0 ? options.fps : 30;
        std::thread capture([&stop, &sent, weak, source, fps] {
            auto period = std::chrono::duration<double>(1.0 / fps);
            auto next = std::chrono::steady_clock::now();
            for (std::uint32_t n = 1; !stop; ++n) {
                auto sample = source(n);
                sample.presentationTime = Platform::uptimeSeconds();
                if (auto p = weak.lock()) p->submitHostFrame(sample);
                ++sent;
                // Advancing from the previous deadline, not from the current time, keeps the
                // average rate: at 50 fps deadlines stay 20 ms apart, and a late frame shortens
                // the next sleep.
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                std::this_thread::sleep_until(next);
            }
        });
        loop.runUntil([&] { return seconds >= int(options.seconds) || result.failure; }, Platform::seconds(options.timeoutSeconds));
        stop = true;
        // The thread uses stop and sent by reference, so it must finish before they leave scope;
        // joining first also makes the sent count final.
        capture.join();
        result.framesSent = sent;
    }
    result.framesDecoded = decoded;
    // Callbacks refer to locals of this function, so closing and draining have to stay ahead of
    // the return.
    host->close();
    viewer->close();
    loop.drain();
    return result;
}

} // namespace Kaldrevian
