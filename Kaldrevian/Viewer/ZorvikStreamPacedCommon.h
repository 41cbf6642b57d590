#pragma once
// What the Mac viewer's paced display and the Windows client's share: their
// hooks, the compressed queue's limits, the failure texts, and the counters
// with their report every 5 s.
#include "Kaldrevian/Encoding/ZorvikStreamCadenceWindow.h"
#include "Kaldrevian/Viewer/ZorvikStreamSamples.h"
#include "Platform/Core/UUID.h"
#include "Platform/UI/DisplayLink.h"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Platform {
class Log;
}

namespace Kaldrevian {

struct ZorvikStreamPacedTerms {
    using Output = std::function<bool(SampleRef sample, const Platform::UUID& generation)>;
    using Ready = std::function<bool()>;
    using Keyframe = std::function<void()>;
    // Makes the display link for the surface (none: no link could be made).
    using LinkMaker = std::function<std::shared_ptr<Platform::UI::DisplayLink>(const Platform::UI::VideoSurface*,
                                                                               Platform::UI::DisplayLink::Handler)>;

    static constexpr std::size_t maximumCompressed = 8;
    static constexpr std::int64_t maximumCompressedBytes = 33554432;
    static constexpr const char* linkFailureText = "화면 주사율 연결을 준비하지 못했어요.";
    static constexpr const char* decoderCreateFailureText =
        "영상 디코더를 준비하지 못했어요. 기존 표시 방식으로 자동 전환하지 않습니다.";
    static constexpr const char* decodeFailureText = "영상 디코딩에 실패했어요. 다시 연결해 주세요.";
    static constexpr const char* formatFailureText = "영상 형식을 준비하지 못했어요.";
    static constexpr const char* sampleFailureText = "화면 표시를 준비하지 못했어요.";
};

// Guarded by the owning display's lock.
struct ZorvikStreamPacingStatistics {
    std::int64_t decoded = 0, submitted = 0, decoderDrops = 0, overflows = 0, underruns = 0, blockedTicks = 0;
    double maximumAgeMS = 0, maximumDecodeMS = 0;
    double lastReport = 0;
    std::optional<double> lastTick;
    double maximumTickGapMS = 0;
    ZorvikStreamCadenceWindow tickCadence, decodeCadence;

    // Logs the figures since the last report ("stutter_pacing" and the two
    // "stutter_intervals" lines) and starts them again.
    void writeReport(const Platform::Log& log, double now, double rate, std::int64_t droppedTotal,
                     std::size_t queueFrames);
};

} // namespace Kaldrevian
