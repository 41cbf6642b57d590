#include "Kaldrevian/Protocol/QualityDecision.h"

namespace Kaldrevian {

QualityDecision QualityDecision::defaults(QualityProfile profile) {
    using P = QualityProfile;
    const P p = QualityProfiles::canonical(profile);
    QualityDecision d;
    d.longEdge = p == P::balancedLatency ? 2560 : 4096;
    if (auto transport = QualityProfiles::streamTransport(p)) {
        d.fps = 120;
        d.bitrate = 30'000'000;
        d.zorvikStreamMode = true;
        d.zorvikStreamTransport = transport;
        d.stutterTest = QualityProfiles::stutterTest(p);
    } else if (p == P::economy) {
        d.fps = 30;
        d.bitrate = 5'000'000;
    } else {
        d.fps = 60;
        d.bitrate = 15'000'000;
    }
    const bool experimental = QualityProfiles::isExperimentalLatency(p);
    d.prioritizesLatency = p == P::lowLatency || experimental;
    d.experimentalLatency = experimental;
    d.preservesResolution = p == P::experimentalPerformance;
    return d;
}

QualityDecision QualityDecision::fromSettings(const QualitySettings& s) {
    auto on = [](const std::optional<bool>& f) { return f.value_or(false); };
    QualityDecision d;
    d.longEdge = s.longEdge;
    d.fps = s.fps;
    d.bitrate = s.bitrate;
    d.stutterTest = s.stutterTest.value_or(ZorvikStreamStutterTest::off);
    d.chroma = s.chroma.value_or(VideoChroma::yuv420);
    const bool held = s.automaticBitrate == false || (s.automaticBitrate.value_or(true) && on(s.fixedVideo));
    if (held) {
        d.fixedVideo = true;
        d.userTuned = true;
        d.zorvikStreamMode = true;
        d.zorvikStreamTransport = s.zorvikStreamTransport;
        return d;
    }
    d.prioritizesLatency = on(s.prioritizesLatency);
    d.experimentalLatency = on(s.prioritizesLatency) && on(s.experimentalLatency);
    d.preservesResolution = on(s.prioritizesLatency) && on(s.experimentalLatency) && on(s.preservesResolution);
    d.zorvikStreamMode = on(s.zorvikStreamMode);
    d.userTuned = on(s.userTuned);
    d.gameMode = on(s.gameMode);
    if (d.zorvikStreamMode) d.zorvikStreamTransport = s.zorvikStreamTransport.value_or(ZorvikStreamTransport::tcp);
    return d;
}

} // namespace Kaldrevian
