/*
 * Stamps a new set of stream metrics with the current time and renders a set as overlay text. The
 * first two lines are there for every set, with a dash for a missing number; later lines appear
 * only when their value is present.
 */
#include "Kaldrevian/Protocol/StreamMetrics.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Localization.h"
#include <fmt/format.h>

namespace Kaldrevian {

StreamMetrics StreamMetrics::initial() {
    StreamMetrics m;
    // Wall time, not a monotonic clock, to match the system_clock type of started.
    m.started = Platform::Clock::current().wallNow();
    return m;
}

namespace {
// The inner braces take the precision from decimals: 2.345 with 1 gives "2.3".
std::string num(std::optional<double> v, int decimals) {
    if (!v) return "—";
    return fmt::format("{:.{}f}", *v, decimals);
}
} // namespace

std::string StreamMetrics::overlayText() const {
    using Platform::localized;
    std::string t = connectionType + " · " + codec + "\n";
    t += resolution + " · " + num(fps, 1) + " FPS · " + num(mbps, 2) + " Mbps\nRTT " + num(rttMS, 0) + " ms · Loss " +
         num(lossPercent, 2) + "%";
    // Decimal megabits: 2500000 becomes 2.5 and prints as "2.50". An empty value stays empty.
    auto mega = [](std::optional<double> bps) { return bps ? std::optional<double>(*bps / 1'000'000.0) : std::nullopt; };
    if (configuredFPS) t += localized("\n송신 FPS 한도 ") + num(configuredFPS, 0);
    if (bitrateCeilingBps) t += localized("\n앱 비트레이트 한도 ") + num(mega(bitrateCeilingBps), 2) + " Mbps";
    if (encoderTargetBitrateBps) t += localized("\n인코더 목표 ") + num(mega(encoderTargetBitrateBps), 2) + " Mbps";
    if (availableBitrate) t += localized("\n송신 대역폭 추정 ") + num(mega(availableBitrate), 2) + " Mbps";
    if (encodeMS) t += localized("\n영상 인코딩 ") + num(encodeMS, 1) + " ms";
    // One of the two is enough for the line; the other then prints as a dash.
    if (decodeMS || bufferMS)
        t += localized("\n영상 해독 ") + num(decodeMS, 1) + localized(" ms · 수신 대기 ") + num(bufferMS, 1) + " ms";
    if (sendQueueMS) t += localized("\n송신 패킷 대기 ") + num(sendQueueMS, 1) + " ms";
    if (targetBufferMS) t += localized("\n수신 목표 대기 ") + num(targetBufferMS, 1) + " ms";
    if (presentationQueueMS) t += localized("\n표시 요청 대기 ") + num(presentationQueueMS, 1) + " ms";
    if (drawSubmissionMS) t += localized("\nGPU 그리기 제출 ") + num(drawSubmissionMS, 1) + " ms";
    // staleCaptureDrops shows only together with captureFPS.
    if (captureFPS)
        t += localized("\n캡처 전달 ") + num(captureFPS, 1) + localized(" FPS · 오래된 프레임 제외 ") + num(staleCaptureDrops, 0);
    if (captureAgeMS) t += localized("\n캡처 전달 나이 ") + num(captureAgeMS, 1) + " ms";
    if (sourceSubmitMS) t += localized("\n인코더 전달 ") + num(sourceSubmitMS, 1) + " ms";
    if (encoderImplementation) t += localized("\n인코더 ") + *encoderImplementation;
    // No leading newline here or for the limitation reason: both extend the line before them.
    if (averageQP) t += localized(" · 평균 QP ") + num(averageQP, 1);
    if (qualityLimitationReason) t += localized(" · 제한 ") + *qualityLimitationReason;
    return t;
}

} // namespace Kaldrevian
