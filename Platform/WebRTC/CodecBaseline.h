#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Platform::WebRTC {

// The screen track's encoder and the viewer's decoder alone, with the same
// elements and settings and nothing between them (no RTP, no transport, no
// jitter buffer): the baseline the peer's video path is measured against.
struct CodecBaselineOptions {
    int width = 1280, height = 720;
    double fps = 30;
    std::int64_t bitrateBps = 4000000;
    double seconds = 5;
    // BGRA picture of frame `n`, valid until the next call (feeding thread).
    std::function<const std::uint8_t*(std::uint32_t n)> picture;
    int stride = 0;
};

struct CodecBaselineResult {
    bool ran = false;
    std::string encoder;
    std::uint64_t framesFed = 0, framesDecoded = 0, encodedBytes = 0;
    // Feed to decoded picture, per decoded frame in decoding order.
    std::vector<double> latenciesMS;
    // The feeding window.
    double seconds = 0;
};

// Feeds at the frame rate in real time on a thread of its own; bounded by
// the options' time plus a few seconds for the pipeline to drain.
CodecBaselineResult runCodecBaseline(const CodecBaselineOptions& options);

} // namespace Platform::WebRTC
