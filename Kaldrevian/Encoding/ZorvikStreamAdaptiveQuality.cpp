/*
 * Raises a level under congestion and lowers it on recovery, from samples taken at least 0.9 s
 * apart. Backlog and loss updates share the level, the bad and healthy counters, and the times of
 * the last sample and last change, so a sample on one path also holds off the other. Both ignore
 * the first 4 s of a connection and return true only when the level changed.
 */
#include "Kaldrevian/Encoding/ZorvikStreamAdaptiveQuality.h"

#include <algorithm>
#include <cmath>

namespace Kaldrevian {

// Absent or invalid tuning gives the defaults, and a zero field keeps its own default.
// Milliseconds become seconds: 250 gives 0.25.
ZorvikStreamAdaptiveQuality::Tuning ZorvikStreamAdaptiveQuality::Tuning::from(const std::optional<MacVideoQueueTuning>& t) {
    Tuning out;
    if (!t || !t->isValid()) return out;
    if (t->congestionAgeMs != 0) out.targetAge = double(t->congestionAgeMs) / 1000;
    if (t->congestionSamples != 0) out.congestionSamples = t->congestionSamples;
    if (t->recoverySamples != 0) out.recoverySamples = t->recoverySamples;
    return out;
}

// Keeps the lowest accepted value until a recovery clears it: 8,000,000 then 12,000,000 stays at
// 8,000,000.
void ZorvikStreamAdaptiveQuality::noteDelivered(std::optional<double> delivered) {
    if (!delivered || !std::isfinite(*delivered) || *delivered < 500'000) return;
    const auto c = std::int64_t(std::trunc(std::min(*delivered, 30'000'000.0)));
    deliveredCeiling = deliveredCeiling ? std::min(*deliveredCeiling, c) : c;
}

bool ZorvikStreamAdaptiveQuality::updateForBacklog(std::int64_t B, bool feedbackActive, bool progressing,
                                                   std::optional<double> delivered,
                                                   const std::optional<MacVideoQueueTuning>& queueTuning, double now,
                                                   double connectedAt, double oldestByteAge, double baselineRoundTrip,
                                                   double oldestFrameAge) {
    if (now - sampledAt < 0.9) return false;
    // Set before the next check, so a sample rejected there still uses up the interval.
    sampledAt = now;
    if (!feedbackActive || now - connectedAt < 4) return false;

    const double age = std::max(0.0, oldestByteAge - baselineRoundTrip - 0.25);
    const auto tuning = Tuning::from(queueTuning);

    // severeOnly needs age above 0.65 yet within targetAge, so it arises only when targetAge is
    // above 0.65.
    enum class Kind { notBad, bad, severeOnly } kind = Kind::notBad;
    bool isSevere = false;
    if (B > 0) {
        const bool frameLate = std::isfinite(oldestFrameAge) && oldestFrameAge > std::max(tuning.targetAge, 0.5);
        const bool big = B > 65'536;
        const bool huge = B > 262'144;
        const bool old = age > 0.65;
        const bool over = age > tuning.targetAge;
        const bool frameVeryLate = oldestFrameAge > 1.0;
        // With no late frame a backlog must be big to count as bad; with one, age over the target
        // is enough.
        if (!frameLate) {
            if (!big) kind = Kind::notBad;
            else if (over) kind = Kind::bad, isSevere = old && huge;
            else if (old && huge) kind = Kind::severeOnly;
        } else if (!big) {
            if (over) kind = Kind::bad, isSevere = frameVeryLate && old;
        } else if (!over) {
            if (huge && old) kind = Kind::severeOnly;
        } else if (!huge) {
            kind = Kind::bad, isSevere = frameVeryLate && old;
        } else {
            kind = Kind::bad, isSevere = old;
        }
    }

    switch (kind) {
    case Kind::bad:
        bad += 1;
        severe = isSevere ? severe + 1 : 0;
        healthy = 0;
        break;
    case Kind::severeOnly:
        bad = 0;
        severe += 1;
        healthy = 0;
        break;
    case Kind::notBad:
        bad = severe = 0;
        healthy = progressing && age < 0.1 ? healthy + 1 : 0;
        break;
    }

    // Levels up to 2 rise on a run of bad samples, 3 and 4 only on eight severe ones, and 5 rises
    // no further.
    if (level <= 2 && bad >= tuning.congestionSamples && now - changedAt >= 4) {
        level += 1;
        noteDelivered(delivered);
    } else if ((level == 3 || level == 4) && severe >= 8 && now - changedAt >= 8) {
        level += 1;
    } else if (level >= 1 && healthy >= tuning.recoverySamples && now - changedAt >= 2) {
        // Levels 5 and 4 both drop to 3; lower ones drop by one.
        level = std::min<std::int64_t>(level, 4) - 1;
        deliveredCeiling.reset();
    } else {
        return false;
    }
    // The next change needs a fresh run of samples.
    bad = severe = healthy = 0;
    changedAt = now;
    return true;
}

bool ZorvikStreamAdaptiveQuality::updateForLoss(std::int64_t N, std::int64_t L, std::optional<double> delivered,
                                                double now, double connectedAt) {
    // An empty sample returns before sampledAt is set, so it doesn't hold off the next one.
    if (now - sampledAt < 0.9 || N + L < 1) return false;
    sampledAt = now;
    if (now - connectedAt < 4) return false;
    // The bound is strict: 2 out of 100 isn't bad, 3 out of 100 is.
    if (double(L) / double(N + L) > 0.02) {
        bad += 1;
        healthy = 0;
    } else {
        bad = 0;
        if (L == 0 && N > 0) {
            healthy += 1;
        } else {
            // A small but nonzero share clears both counters, so it counts toward neither
            // direction.
            healthy = 0;
            return false;
        }
    }
    if (bad >= 3 && level <= 2 && now - changedAt >= 4) {
        level += 1;
        noteDelivered(delivered);
    } else if (healthy >= 2 && level >= 1 && now - changedAt >= 2) {
        level -= 1;
        deliveredCeiling.reset();
    } else {
        return false;
    }
    bad = healthy = 0;
    changedAt = now;
    return true;
}

} // namespace Kaldrevian
