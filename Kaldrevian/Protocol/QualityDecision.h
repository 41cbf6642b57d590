#pragma once
#include "Kaldrevian/Protocol/QualityProfile.h"
#include "Kaldrevian/Protocol/QualitySettings.h"
#include <cstdint>
#include <optional>

namespace Kaldrevian {

// The host's encoder target.
struct QualityDecision {
    std::int64_t longEdge = 0;
    std::int64_t fps = 0;
    std::int64_t bitrate = 0;
    bool prioritizesLatency = false;
    bool experimentalLatency = false;
    bool preservesResolution = false;
    bool zorvikStreamMode = false;
    std::optional<ZorvikStreamTransport> zorvikStreamTransport;
    bool userTuned = false;
    bool gameMode = false;
    ZorvikStreamStutterTest stutterTest = ZorvikStreamStutterTest::off;
    bool fixedVideo = false;
    VideoChroma chroma = VideoChroma::yuv420;

    bool operator==(const QualityDecision&) const = default;

    // What capture and encoder are configured with for this target.
    struct EncoderParameters {
        std::int64_t width = 0, height = 0, fps = 0, bitrate = 0;
        bool operator==(const EncoderParameters&) const = default;
    };
    // The source size is the captured display's in pixels, both sides >= 1.
    EncoderParameters encoderParameters(std::int64_t sourceWidth, std::int64_t sourceHeight) const;

    // The default target of a profile (aliases folded).
    static QualityDecision defaults(QualityProfile profile);
    // The target implied by settings; does not validate, so callers run
    // QualitySettings::isValid first on a record from a peer.
    static QualityDecision fromSettings(const QualitySettings& settings);
};

} // namespace Kaldrevian
