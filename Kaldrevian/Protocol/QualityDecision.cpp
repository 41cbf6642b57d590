#include "Kaldrevian/Protocol/QualityDecision.h"
#include <algorithm>
#include <cmath>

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

QualityDecision::EncoderParameters QualityDecision::encoderParameters(std::int64_t W, std::int64_t H) const {
    auto max2 = [](std::int64_t x) { return double(std::max<std::int64_t>(x, 2)); };
    double s = 1;
    bool handSet = false;
    if (!zorvikStreamMode) {
        s = std::min(4096 / max2(W), 3200 / max2(H));
        if (s >= 1) s = 1;
    }
    if (userTuned) {
        s = std::min(s, double(longEdge) / max2(std::max(W, H)));
        handSet = true;
    }
    double epsilon = 0;
    if (prioritizesLatency && !preservesResolution) {
        const double a = std::min(1080 / max2(std::min(W, H)), s);
        const double b = double(std::clamp<std::int64_t>(longEdge, 2, 4096)) / max2(std::max(W, H));
        s = std::min(s, std::max(a, b));
        epsilon = 0.0000001;
    }
    auto side = [&](std::int64_t n) {
        const auto v = std::int64_t(std::trunc(double(n) * s + epsilon));
        return std::max<std::int64_t>(v - (v % 2), 2);
    };
    EncoderParameters p;
    p.width = side(W);
    p.height = side(H);
    p.fps = std::max<std::int64_t>(fps, 1);
    if (handSet || zorvikStreamMode) {
        p.fps = std::min<std::int64_t>(p.fps, 120);
        p.bitrate = std::clamp<std::int64_t>(bitrate, 500'000, 30'000'000);
    } else {
        p.fps = std::min<std::int64_t>(p.fps, 60);
        const double k = bitrate > 6'000'000 ? 0.13 : 0.08;
        const auto cap = std::int64_t(std::trunc(k * double(p.width) * double(p.height) * double(p.fps)));
        p.bitrate = std::max<std::int64_t>(500'000, std::min({bitrate, cap, std::int64_t(15'000'000)}));
    }
    return p;
}

} // namespace Kaldrevian
