#pragma once
// One window of four captured frames scored at two or three candidate long
// edges: scale, encode with x265 as a live stream would, decode, compare.
#include "ZorvikHEVCQuality/QualityKernels.h"
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace ZorvikHEVCQuality {

struct Measurement {
    std::int32_t edge = 0;      // the requested long edge, not the encoded width
    double mse = 0;
    double edgeMSE = 0;
    std::uint64_t wireBytes = 0;
    std::int64_t encodeUS = 0;
    std::int64_t decodeUS = 0;
};

class QualityCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "Quality measurement cancelled"; }
};

inline constexpr const char* observationUnavailable = "Quality observation unavailable";

struct EncodedSize {
    int width = 0;
    int height = 0;
};
// The candidate's encoded size for a W x H window: scaled by min(edge / long
// side, 1), each side rounded down to even and at least 16.
EncodedSize candidateSize(int width, int height, int edge);

// The modelled bytes on the wire of a window: each frame costs its size + 14,
// the first also 16 + each parameter set's size + 2.
std::uint64_t wireTotal(const std::vector<std::size_t>& frameSizes, const std::vector<std::size_t>& parameterSets);
inline std::uint64_t wireBytesOf(std::uint64_t total) { return (total + 3) / 4; }
// A per-frame mean of four frames' microseconds, truncated toward zero.
inline std::int64_t meanOfFour(std::int64_t totalUS) { return totalUS / 4; }

// What the encoder of one candidate is opened with.
struct EncoderSettings {
    std::string preset;  // "ultrafast" with prioritizeSpeed, else "superfast"
    std::string tune;    // "zerolatency"
    int bframes = 0;
    int keyframeMax = 0; // fps x 4
    int fpsNum = 0, fpsDenom = 1;
    int bitrateKbps = 0;
    std::int64_t dataRateBytes = 0; // per one second; 0 without rateWindow
    int vbvMaxKbps = 0, vbvBufferKbit = 0;
    int frameThreads = 1;
    std::string pools;
};
EncoderSettings encoderSettings(int fps, std::int64_t bitrate, bool rateWindow, bool prioritizeSpeed);

// Hooks for tests of the measurement; the defaults are the product's behaviour.
struct WindowHooks {
    std::function<bool(int frame)> forceKeyFrame;           // default: frame 0 only
    std::function<void(int width, int height)> encodedSize; // each candidate's encoder size
    std::int64_t budgetUS = 1'000'000;                      // longer only where a test is not about time
};

// Throws QualityCancelled when isCurrent turns false, QualityFailure with
// observationUnavailable for its own failures (also past its one-second
// budget), or the kernels' construction failure.
std::vector<Measurement> measureHEVCWindow(const std::vector<QualityPixel>& images, const std::vector<std::int64_t>& timestamps,
                                           const std::vector<std::int32_t>& edges, int fps, int bitrate, bool rateWindow,
                                           bool prioritizeSpeed, const std::function<bool()>& isCurrent,
                                           const WindowHooks& hooks = {});
std::vector<Measurement> measureHEVCWindowWith(QualityKernels& kernels, const std::vector<QualityPixel>& images,
                                               const std::vector<std::int64_t>& timestamps, const std::vector<std::int32_t>& edges,
                                               int fps, int bitrate, bool rateWindow, bool prioritizeSpeed,
                                               const std::function<bool()>& isCurrent, const WindowHooks& hooks = {});

// The measurement's process-wide kernels, made on first use and kept; a
// failure leaves none and the next call tries again. One measurement at a
// time uses it.
QualityKernels& measurementKernels();

} // namespace ZorvikHEVCQuality
