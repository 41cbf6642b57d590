#include "Kaldrevian/Protocol/QualitySettings.h"
#include "Platform/Core/Localization.h"
#include <algorithm>
#include <initializer_list>

namespace Kaldrevian {

namespace StutterTest {
std::string displayName(ZorvikStreamStutterTest t) {
    using T = ZorvikStreamStutterTest;
    switch (t) {
    case T::off: return Platform::localized("끄기 · 기존 동작");
    case T::transport: return Platform::localized("전송 대기 비교");
    case T::encoder: return Platform::localized("인코더 제한 비교");
    case T::combined: return Platform::localized("두 항목 함께 비교");
    case T::displayPacing: return Platform::localized("테스트 2 · 화면 간격 맞춤");
    case T::pacedBacklog: return Platform::localized("최고화질 모드");
    case T::s2: return Platform::localized("일반 모드");
    }
    return {};
}
} // namespace StutterTest

namespace {
bool qualitySettingsOneOf(std::int64_t v, std::initializer_list<std::int64_t> set) { return std::find(set.begin(), set.end(), v) != set.end(); }
bool on(const std::optional<bool>& f) { return f.value_or(false); }

bool isClassicTarget(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate) {
    return qualitySettingsOneOf(longEdge, {960, 1280, 1920, 2560, 3200, 4096}) && qualitySettingsOneOf(fps, {15, 30, 60}) &&
           qualitySettingsOneOf(bitrate, {1'000'000, 2'000'000, 4'000'000, 5'000'000, 6'000'000, 10'000'000, 15'000'000});
}
} // namespace

bool isStreamVideoTarget(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate) {
    return qualitySettingsOneOf(longEdge, {1280, 1920, 2560, 3200, 4096}) && qualitySettingsOneOf(fps, {15, 30, 60, 90, 120}) &&
           qualitySettingsOneOf(bitrate, {3'000'000, 5'000'000, 10'000'000, 15'000'000, 20'000'000, 30'000'000});
}

bool QualitySettings::isValid() const {
    using T = ZorvikStreamTransport;
    using S = ZorvikStreamStutterTest;
    const bool stream = on(zorvikStreamMode);
    const bool tuned = on(userTuned);
    const bool game = on(gameMode);
    const bool webRTC = zorvikStreamTransport == T::webRTC;
    const bool fingerprintValid = zorvikStreamClientFingerprint && zorvikStreamClientFingerprint->size() == 32;
    const bool anyLatency = on(prioritizesLatency) || on(experimentalLatency) || on(preservesResolution);

    // 1. Chroma only on a hand-tuned WebRTC own stream without game mode.
    if (chroma && !(stream && webRTC && tuned && !game)) return false;
    // 2. The automatic-mode ceilings are never accepted.
    if (testSAutomaticVersion || testSMaxLongEdge || testSMaxBitrate) return false;
    // 3. Automatic bit rate.
    if (automaticBitrate && !(!fixedVideo && stream && webRTC && tuned && !game)) return false;
    // 4. Request identity goes with fixedVideo.
    if (!fixedVideo) {
        if (fixedRequestID || fixedRequestEpoch) return false;
    } else if (!fixedRequestID || !fixedRequestEpoch) {
        return false;
    }
    // 5. Fixed video on.
    if (fixedVideo == true) {
        if (!(webRTC && stream && fingerprintValid && tuned && !game && !anyLatency)) return false;
        if (stutterTest && !(*stutterTest == S::off || *stutterTest == S::displayPacing ||
                             *stutterTest == S::pacedBacklog || *stutterTest == S::s2))
            return false;
        return isStreamVideoTarget(longEdge, fps, bitrate);
    }
    // 6. Stutter tests.
    if (stutterTest && *stutterTest != S::off) {
        const bool transportOK = webRTC || (zorvikStreamTransport == T::udp && *stutterTest == S::displayPacing);
        if (!(tuned && stream && !game && transportOK)) return false;
    }
    // 7. Direct UDP.
    if (zorvikStreamTransport == T::udp) {
        if (!(tuned && stutterTest == S::displayPacing && stream && !game)) return false;
    }
    // 8. Game mode.
    if (game && !(tuned && webRTC && stream)) return false;
    // 9. Targets by who chose them.
    if (tuned) {
        if (!isStreamVideoTarget(longEdge, fps, bitrate) || anyLatency) return false;
        if (stream) return (webRTC || zorvikStreamTransport == T::udp) && fingerprintValid;
        return !zorvikStreamTransport && !zorvikStreamClientFingerprint;
    }
    if (stream) {
        return zorvikStreamTransport && (*zorvikStreamTransport == T::tcp || *zorvikStreamTransport == T::webRTC) &&
               fingerprintValid && longEdge == 4096 && (fps == 60 || fps == 120) && bitrate == fps * 250'000 &&
               !anyLatency;
    }
    if (zorvikStreamClientFingerprint || zorvikStreamTransport) return false;
    if (on(preservesResolution) && !on(experimentalLatency)) return false;
    if (on(experimentalLatency) && !on(prioritizesLatency)) return false;
    return isClassicTarget(longEdge, fps, bitrate);
}

} // namespace Kaldrevian
