/*
 * Derives figures from successive statistics readings. Both update methods compare a reading with
 * the one kept in previous, so calls must come in order, and they give no value for unusable
 * input. The policy functions convert between enum and text.
 */
#include "Kaldrevian/Peer/PeerTimingRecords.h"
#include <cmath>

namespace Kaldrevian {

namespace {
bool usable(std::optional<double> v) { return v && std::isfinite(*v) && *v >= 0; }
} // namespace

std::optional<double> MediaTimingAverage::update(const std::string& id, std::optional<double> seconds, std::optional<double> frames) {
    if (!usable(seconds) || !usable(frames)) {
        previous.reset();
        return std::nullopt;
    }
    std::optional<double> result;
    // Requiring more frames rules out division by zero. Going from 1.0 s and 100 frames to 1.5 s
    // and 150 frames gives 10 ms.
    if (previous && previous->id == id && *seconds >= previous->seconds && *frames > previous->frames) {
        double average = (*seconds - previous->seconds) * 1000.0 / (*frames - previous->frames);
        if (std::isfinite(average) && average >= 0) result = average;
    }
    // Stored even without a result, so a new id or restarted counter becomes the next baseline.
    previous = Sample{id, *seconds, *frames};
    return result;
}

std::optional<double> RemotePacketLossSample::update(const std::string& id, double reportUS, double statsUS, std::optional<double> fractionLost) {
    bool ok = std::isfinite(reportUS) && reportUS >= 0 && std::isfinite(statsUS) && reportUS <= statsUS &&
              statsUS - reportUS <= 3'000'000 && fractionLost && std::isfinite(*fractionLost) && *fractionLost >= 0 &&
              *fractionLost <= 1;
    if (!ok) return std::nullopt;
    // Rejects repeated or older reports for the same id, leaving previous as it was.
    if (previous && previous->id == id && reportUS <= previous->timestamp) return std::nullopt;
    previous = Sample{id, reportUS};
    return *fractionLost * 100.0;
}

std::string_view rawValue(ReceiveLatencyPolicy policy) {
    return policy == ReceiveLatencyPolicy::experimental ? "experimental" : "standard";
}

std::optional<ReceiveLatencyPolicy> receiveLatencyPolicy(std::string_view raw) {
    if (raw == "standard") return ReceiveLatencyPolicy::standard;
    if (raw == "experimental") return ReceiveLatencyPolicy::experimental;
    return std::nullopt;
}

} // namespace Kaldrevian
