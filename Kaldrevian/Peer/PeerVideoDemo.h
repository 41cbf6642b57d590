#pragma once
#include "Kaldrevian/Peer/NativePeer.h"
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Kaldrevian {

// A host and a viewer NativePeer on loopback in this process with video: the
// host sends frames from `source` at `fps`, the viewer decodes them and the
// viewer's statistics are reported once a second through `onSecond`.
struct PeerVideoDemoOptions {
    std::function<NativePeer::HostFrameSample(std::uint32_t frameNumber)> source;
    double fps = 30;
    double seconds = 4;
    double timeoutSeconds = 20;
    // Per second: the viewer's metrics and the frames it decoded in that second.
    std::function<void(const StreamMetrics& viewer, const StreamMetrics& host, int decodedFrames)> onSecond;
    // Once both peers are connected, before the first frame is sent.
    std::function<void(NativePeer& host)> onConnected;
    // Every decoded frame (on the stack's thread).
    std::function<void(const Platform::WebRTC::VideoFrameView&)> onDecodedFrame;
};

struct PeerVideoDemoResult {
    bool connected = false;
    std::uint64_t framesSent = 0;
    std::uint64_t framesDecoded = 0;
    std::optional<std::string> failure;
};

// Runs on the main actor's loop (the caller's thread), bounded by the options' times.
PeerVideoDemoResult runPeerVideoDemo(const PeerVideoDemoOptions& options);

// "12.3" or "—".
std::string demoFigure(std::optional<double> value, int decimals = 1);

} // namespace Kaldrevian
