#include "Kaldrevian/Peer/HostFrameDelivery.h"
#include <limits>

namespace Kaldrevian {

bool HostCaptureFigures::admit(double pts, double now, bool fromQueue) {
    double age = (now - pts) * 1000.0;
    std::lock_guard l(lock_);
    if (!fromQueue && lastSubmittedHostTime_ <= now && now - lastSubmittedHostTime_ < 0.1 && age > 100 && age < 60000) {
        ++staleCaptureDrops_;
        return false;
    }
    lastSubmittedHostTime_ = now;
    return true;
}

void HostCaptureFigures::submitted(double pts, double now, double done) {
    double age = (now - pts) * 1000.0;
    std::lock_guard l(lock_);
    if (age >= 0 && age <= 60000) {
        captureAgeTotal_ += age;
        ++captureAgeCount_;
    }
    submitTotal_ += std::max(0.0, (done - now) * 1000.0);
    ++submitCount_;
}

HostCaptureFigures::Reading HostCaptureFigures::take() {
    std::lock_guard l(lock_);
    Reading r;
    if (captureAgeCount_) r.captureAgeMS = captureAgeTotal_ / captureAgeCount_;
    if (submitCount_) r.sourceSubmitMS = submitTotal_ / submitCount_;
    r.submitted = submitCount_;
    r.staleCaptureDrops = staleCaptureDrops_;
    captureAgeTotal_ = submitTotal_ = 0;
    captureAgeCount_ = submitCount_ = staleCaptureDrops_ = 0;
    return r;
}

namespace {
// Decimal UInt32: digits only, one leading "+" allowed, "-" only before all-zero digits.
std::optional<std::uint32_t> parseUInt32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    if (negative && v != 0) return std::nullopt;
    return std::uint32_t(v);
}
} // namespace

std::optional<std::uint32_t> displayTrackID(const std::vector<std::string>& names, bool* unparsable) {
    static constexpr std::string_view prefix = "zorvik-monitor-";
    if (unparsable) *unparsable = false;
    for (const auto& n : names) {
        if (n.rfind(prefix, 0) != 0) continue;
        auto id = parseUInt32(std::string_view(n).substr(prefix.size()));
        if (!id && unparsable) *unparsable = true;
        return id;
    }
    return std::nullopt;
}

} // namespace Kaldrevian
