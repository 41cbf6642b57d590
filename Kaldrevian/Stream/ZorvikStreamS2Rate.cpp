// The host's S2 target-rate controller: the admission gate that pauses the
// encoder's intake under a local backlog, the 0.1 s evaluation that lowers the
// target on sustained pressure and raises it after confirmed healthy
// delivery, the apply step, and the data-channel route that resets the
// controller's memory on a new path. Stream queue only.
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"
#include <algorithm>
#include <cmath>

namespace Kaldrevian {

namespace {
constexpr double evaluationSpacing = 0.1;
constexpr double applySpacing = 0.5;
constexpr std::int64_t targetFloor = 3'000'000;
constexpr std::uint64_t outstandingLimit = 16'384;
constexpr double recentRate = 3.0;
} // namespace

void ZorvikStreamStream::updateS2Rate(double x) {
    if (!hostPlan) return;
    std::shared_ptr<ZorvikStreamHEVCEncoder> running;
    bool changing;
    {
        std::lock_guard guard(lock);
        running = encoder;
        changing = changingEncoderPolicy;
    }
    const double A = videoBacklog.entries.empty() ? 0 : std::max(x - videoBacklog.entries.front().time, 0.0);
    const double W = ZorvikStreamS2Baseline::minimum(s2Baseline.samples, x).value_or(infinity);
    baselineRTT = W;
    const bool usable = std::isfinite(W) && W >= 0;
    const double D = delivery.entries.empty() ? 0 : std::max(x - delivery.entries.front().time, 0.0);
    const double M = usable ? std::max(0.0, D - W - 0.1) : 0;
    const std::uint64_t O = delivery.sent >= delivery.acknowledged ? delivery.sent - delivery.acknowledged : 0;

    // The admission gate.
    auto& gate = s2Admission;
    if (A > 0.25 || (O > outstandingLimit && M > 0.25)) {
        if (!gate.pressureSince) gate.pressureSince = x;
    } else {
        gate.pressureSince.reset();
    }
    if (!gate.paused) {
        if (x - gate.resumeAt >= 0.15 && (A > 0.75 || (gate.pressureSince && x - *gate.pressureSince >= 0.12))) {
            gate.paused = true;
            gate.pausedSince = x;
        }
    } else {
        const double P = gate.pausedSince ? std::max(0.0, x - *gate.pausedSince) : 0;
        gate.maximumPause = std::max(gate.maximumPause, P);
        if (P >= 0.5 || (A < 0.09 && (O == 0 || M < 0.12))) {
            gate.paused = false;
            gate.pausedSince.reset();
            gate.pressureSince.reset();
            gate.resumeAt = x;
        }
    }
    s2AdmissionPaused = gate.paused;
    if (running) running->setAdmissionPaused(gate.paused);

    if (changing || s2Updating) return;

    // The desired rate.
    std::int64_t desired = s2.target;
    if (hostPlan->fixedVideo) {
        desired = hostPlan->bitrate;
    } else if (std::isfinite(x) && x - s2.sampled >= evaluationSpacing) {
        s2.sampled = x;
        const double Q = deliveryProgressAt > 0 ? x - deliveryProgressAt : infinity;
        std::optional<double> R;
        if (auto& latest = deliveredRate.latest; latest && std::isfinite(latest->bps) && x - latest->time >= 0 &&
                                                  x - latest->time <= recentRate)
            R = latest->bps;
        const std::uint64_t C = s2DeadlineActive() ? s2RemoteReceived : delivery.acknowledged;
        const bool H = usable && Q >= 0 && Q < std::max(3 * W, 1.0);
        const double X = usable ? std::max(D - W - 0.1, 0.0) : 0;
        if (A > 0.16 || (H && O > outstandingLimit && X > 0.16)) {
            if (!s2.pressureSince) s2.pressureSince = x;
        } else {
            s2.pressureSince.reset();
        }
        const bool held = s2.reducedThisEpisode && (!H || !s2.lastReducedProgress || *s2.lastReducedProgress >= C);
        const double spacing = usable ? std::max(1.5 * W + 0.2, 0.8) : 0.8;
        if (s2.pressureSince && x - *s2.pressureSince >= 0.25 && !held && x - s2.changed >= spacing) {
            double reduced = double(s2.target) * 0.8;
            if (H && R && *R >= 500'000) reduced = std::min(reduced, *R * 0.9);
            const auto before = s2.target;
            s2.target = std::max(std::min(std::int64_t(reduced), s2.ceiling), targetFloor);
            s2.reason = H ? "전송 대기 감속" : "로컬 전송 대기 감속";
            s2.healthySince.reset();
            s2.pressureSince.reset();
            s2.lastReducedProgress = C;
            s2.reducedThisEpisode = true;
            if (s2.target != before) s2.changed = x;
        } else if (!H) {
            s2.healthySince.reset();
            s2.reason = "수신 확인 대기 · 증가 보류";
        } else if (A < 0.07 && X < 0.09 && R && *R >= 0.6 * double(s2.target)) {
            if (!s2.healthySince) s2.healthySince = x;
            const double h = x - *s2.healthySince;
            if (h >= 0.5) s2.reducedThisEpisode = false;
            if (h >= 1.0 && x - s2.changed >= 1.5) {
                const auto before = s2.target;
                s2.target = std::min(s2.target + std::max<std::int64_t>(200'000, 12 * s2.target / 100), s2.ceiling);
                s2.reason = "정상 전달 확인 후 증가";
                if (s2.target != before) s2.changed = x;
            }
        } else {
            s2.healthySince.reset();
        }
        desired = s2.target;
    }

    // Apply.
    if (!running || running->bitrate() == desired) return;
    if (x - s2LastAttempt < applySpacing || x < s2RetryAfter) return;
    s2LastAttempt = x;
    s2Updating = true;
    rtc->setRate(desired);
    s2Video->setRate(desired);
    running->setS2Bitrate(desired, s2BitrateAnswered(running, desired, x));
}

void ZorvikStreamStream::updateICERoute(const std::string& text, bool remote, std::optional<std::string> pathIdentity,
                                        std::optional<bool> usesUDP, std::optional<double> roundTripMS) {
    if (mode != ZorvikStreamTransport::webRTC) return;
    const double now = Platform::uptimeSeconds();
    route = "WebRTC 데이터 채널 · " + text;
    remoteRoute = remote;
    if (pathIdentity) {
        if (icePathIdentity != pathIdentity) {
            iceRTT.reset();
            frameClock = {};
            timingPings.clear();
            icePathIdentity = pathIdentity;
        }
        if (s2Baseline.path != pathIdentity) {
            const bool changed = s2Baseline.path.has_value();
            s2Baseline = {};
            s2Baseline.path = pathIdentity;
            if (changed) {
                baselineRTT = infinity;
                s2Admission = initialAdmission();
                // The deadline-video episode is only the S2 controller's.
                if (stutterTest == ZorvikStreamStutterTest::s2) s2.restartEpisode(now);
                deliveredRate = {};
                deliveryProgressAt = 0;
            }
        }
    }
    iceUDP = usesUDP;
    if (roundTripMS && std::isfinite(*roundTripMS) && *roundTripMS >= 0 && *roundTripMS <= 30'000)
        iceRTT = TimedRTT{*roundTripMS, now};
}

} // namespace Kaldrevian
