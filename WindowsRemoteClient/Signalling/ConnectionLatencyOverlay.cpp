#include "WindowsRemoteClient/Signalling/ConnectionLatencyOverlay.h"

#include "Platform/Core/Localization.h"

#include <cmath>
#include <fmt/format.h>

namespace WindowsRemoteClient {

void ConnectionLatencyOverlay::update(const Kaldrevian::ConnectionHealthSample& sample, double now) {
    if (!std::isfinite(now)) return;
    if (sample.path != path || sample.applicationRTT != applicationRTT) {
        roundTrip.reset();
        path = sample.path;
        applicationRTT = sample.applicationRTT;
    }
    if (!sample.rttMS) return;
    const double ms = *sample.rttMS;
    if (!std::isfinite(ms) || ms > 60'000 || ms < 0 || path.empty()) roundTrip.reset();
    else roundTrip = RoundTrip{ms, now};
}

std::pair<std::string, std::optional<double>> ConnectionLatencyOverlay::roundTripRow(double now) const {
    std::string label = Platform::localized(applicationRTT ? "앱 응답 왕복" : "연결 왕복 RTT");
    if (!roundTrip || !std::isfinite(now) || now - roundTrip->at > 5 || roundTrip->at > now) return {label, std::nullopt};
    return {label, roundTrip->ms};
}

std::string ConnectionLatencyOverlay::millisecondsText(std::optional<double> ms) {
    // fmt ignores the process locale: always a decimal point.
    if (ms && std::isfinite(*ms) && *ms >= 0 && *ms <= 60'000) return fmt::format("{:.1f} ms", *ms);
    return Platform::localized("미측정");
}

} // namespace WindowsRemoteClient
