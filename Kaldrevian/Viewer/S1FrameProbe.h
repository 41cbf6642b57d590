#pragma once
// The paced display's diagnostic recorder and its screen-change sampler.
// Everything records only while the probe's lease is open; a probe is made
// closed and nothing in the viewer opens it. The probe is a plain value
// guarded by its display's lock; the sampler serves one motion job at a time.
#include "Kaldrevian/Transport/S1FrameTiming.h"
#include "Platform/Video/PixelBuffer.h"
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kaldrevian {

// A picture's pixel format as a four-character code. This stack's formats:
// NV12 is '420v' and BGRA 'BGRA'; the software decoder's planar I420 and I444
// are 'y420' and 'y444', which the measurement does not read directly.
std::uint32_t pixelFormatCode(Platform::Video::PixelFormat format);
// The formats the measurement reads as they come ('420f', '420v', '444f',
// '444v', 'x420', 'xf20', 'BGRA').
bool measuredDirectly(std::uint32_t code);

struct S1FrameProbe {
    static constexpr std::size_t maximumSamples = 240;
    static constexpr int gridRows = 9, gridColumns = 16;
    // The event names recorded; any other is ignored.
    static constexpr std::array<const char*, 10> eventNames = {
        "디코딩 FPS",   "표시 콜백 FPS", "디코더 폐기",   "표시 전 화면 교체", "렌더러 대기 틱",
        "표시 시각 초과 틱", "표시 간격 대기 틱", "화면 없음 틱", "첫 화면 대기 틱", "표시 제출 거절"};

    double leaseUntil = -std::numeric_limits<double>::infinity();
    double leaseStart = std::numeric_limits<double>::infinity();
    std::map<std::string, std::vector<std::pair<double, double>>> values;
    std::map<std::string, std::vector<std::pair<double, std::int64_t>>> events;
    std::vector<double> submissions;
    std::optional<std::vector<double>> lastGrid;
    double lastImageAt = -std::numeric_limits<double>::infinity();
    std::optional<double> lastSubmission;
    bool recoveryPending = false;
    std::optional<S1FrameTrace> trace;

    bool leaseOpen(double at) const { return at <= leaseUntil; }
    // Empties the records; the lease stays.
    void reset();
    // A finite, non-negative value at a time within the lease; the name keeps its last second, at most 240.
    void recordValue(const std::string& name, double value, double at);
    // A count of at least 1 of an allowed event within the lease; the same bounds.
    void recordEvent(const std::string& name, std::int64_t count, double at);
    // One screen-change measurement: the luma of a 9 x 16 grid compared with
    // the last grid, at most every 0.25 s.
    void measureMotion(const Platform::Video::PixelBuffer& image, double at);
};

// Reduces a decoded picture of any format to one reused 128 x 72 BGRA
// buffer (libyuv box scaling, then conversion) for the measurement.
class S1MotionSampler {
public:
    static constexpr int width = 128, height = 72;
    struct Result {
        Platform::Video::PixelBufferRef buffer; // none on failure
        int status = 0;                         // the failing step's status
    };
    // Replaces the conversion (tests: a conversion that fails, which the
    // libyuv one never does for a valid picture).
    using Transfer = std::function<Result(const Platform::Video::PixelBuffer& image)>;
    S1MotionSampler() = default;
    explicit S1MotionSampler(Transfer transfer) : replaced_(std::move(transfer)) {}

    Result transfer(const Platform::Video::PixelBuffer& image);

private:
    Transfer replaced_;
    std::shared_ptr<Platform::Video::PixelBuffer> scaled_, buffer_;
};

} // namespace Kaldrevian
