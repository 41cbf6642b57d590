#include "Kaldrevian/Peer/ScreenAudioPCMQueue.h"
#include <algorithm>
#include <cmath>
#include <limits>

namespace Kaldrevian {
namespace {
constexpr double frameDuration = 1.0 / 48000;
constexpr double halfFrame = 1.0 / 96000;

std::int16_t toSample(float v) {
    double r = std::round(double(v));
    return std::int16_t(std::clamp(r, -32768.0, 32767.0));
}
} // namespace

ScreenAudioPCMQueue::ScreenAudioPCMQueue()
    : storage_(size_t(capacity) * 2, 0), captureTimes_(size_t(capacity), std::numeric_limits<double>::quiet_NaN()) {}

void ScreenAudioPCMQueue::reset() {
    head = 0;
    frameCount = 0;
    priming = true;
    usesCaptureClock = false;
    lastReadCaptureTime.reset();
    readEnd.reset();
    appendEnd.reset();
    captureCursor.reset();
    lastCaptureRead.reset();
    continuity.reset();
    rebufferCount = expiredFrames = captureEpoch = 0;
    adjustedTimestampBatches = timestampDiscontinuities = missingFrames = 0;
    maximumTimestampCorrectionUS = 0;
}

void ScreenAudioPCMQueue::drop(int k) {
    head = (head + k) % capacity;
    frameCount -= k;
}

int ScreenAudioPCMQueue::append(const std::int16_t* samples, int n, double t, bool untimed) {
    if (n <= 0) return 0;
    bool timed;
    if (untimed) {
        if (usesCaptureClock) reset();
        timed = false;
        appendEnd.reset();
    } else {
        timed = std::isfinite(t) && t > 0;
        bool didReset = false;
        if (timed != usesCaptureClock) {
            reset();
            usesCaptureClock = timed;
            didReset = true;
        }
        if (timed && !didReset && appendEnd) {
            double d = std::fabs(t - *appendEnd);
            double tolerance = std::min(n * frameDuration * 0.125, 0.001);
            if (d <= tolerance) {
                t = *appendEnd;
                if (d > halfFrame) {
                    ++adjustedTimestampBatches;
                    maximumTimestampCorrectionUS = std::max(maximumTimestampCorrectionUS, d * 1'000'000);
                }
            } else {
                ++timestampDiscontinuities;
            }
        }
        if (timed) appendEnd = t + n * frameDuration;
        else appendEnd.reset();
    }

    int excess = frameCount + n - capacity;
    drop(std::min(std::max(excess, 0), frameCount));
    int skip = n >= capacity ? n - capacity : 0;
    if (excess > 0 && captureCursor) {
        captureCursor.reset();
        ++rebufferCount;
    }
    for (int i = skip; i < n; ++i) {
        size_t slot = size_t((head + frameCount) % capacity);
        storage_[slot * 2] = samples[size_t(i) * 2];
        storage_[slot * 2 + 1] = samples[size_t(i) * 2 + 1];
        captureTimes_[slot] = timed ? t + i * frameDuration : std::numeric_limits<double>::quiet_NaN();
        ++frameCount;
    }
    return std::max(excess, 0);
}

void ScreenAudioPCMQueue::silence(std::int16_t* dest, int n) {
    lastReadCaptureTime.reset();
    for (int i = 0; i < n; ++i) {
        float l, r;
        continuity.fadeToSilence(l, r);
        dest[size_t(i) * 2] = toSample(l);
        dest[size_t(i) * 2 + 1] = toSample(r);
    }
}

bool ScreenAudioPCMQueue::read(std::int16_t* dest, int n, double now) {
    if (n <= 0 || !std::isfinite(now)) return false;
    if (!usesCaptureClock) return readFrames(dest, n, 0, true, false);

    if (lastCaptureRead && now - *lastCaptureRead > 0.04) {
        captureCursor.reset();
        ++rebufferCount;
    }
    lastCaptureRead = now;

    bool expired = false;
    while (frameCount > 0 && !(storedTime(0) >= now - 0.2)) {
        drop(1);
        ++expiredFrames;
        expired = true;
    }

    enum class Step { anchor, cover, rebuffer } step;
    if (expired) {
        if (captureCursor) {
            captureCursor.reset();
            ++rebufferCount;
        }
        step = Step::anchor;
    } else if (!captureCursor) {
        step = Step::anchor;
    } else if (frameCount == 0) {
        step = Step::rebuffer;
    } else if (storedTime(0) > *captureCursor + 0.12) {
        captureCursor.reset();
        ++rebufferCount;
        step = Step::anchor;
    } else {
        step = Step::cover;
    }

    if (step == Step::anchor) {
        int target = std::max(n, capturePrefill);
        if (frameCount < target) {
            silence(dest, n);
            return false;
        }
        int extra = frameCount - target;
        drop(extra);
        expiredFrames += extra;
        captureCursor = storedTime(0);
        ++captureEpoch;
        step = Step::cover;
    }

    if (step == Step::cover) {
        double last = storedTime(frameCount - 1);
        double end = *captureCursor + n * frameDuration;
        if (end - halfFrame <= last + frameDuration) {
            bool result = readFrames(dest, n, *captureCursor, false, true);
            captureCursor = end;
            return result;
        }
    }

    captureCursor.reset();
    ++rebufferCount;
    silence(dest, n);
    return false;
}

bool ScreenAudioPCMQueue::readFrames(std::int16_t* dest, int n, double start, bool untimed, bool smoothing) {
    if (n <= 0) return false;
    bool timed = usesCaptureClock && !untimed && std::isfinite(start) && start > 0;
    if (!timed) return untimedRead(dest, n);

    lastReadCaptureTime = start;
    std::optional<double> previousEnd = readEnd;
    readEnd = start + n * frameDuration;
    bool result = true;
    for (int i = 0; i < n; ++i) {
        double m = start + i * frameDuration;
        bool taken = false;
        float l = 0, r = 0;
        while (frameCount > 0) {
            double t = storedTime(0);
            if (t < m - halfFrame) {
                drop(1);
                continue;
            }
            if (std::fabs(t - m) <= halfFrame) {
                l = storedSample(0, 0);
                r = storedSample(0, 1);
                drop(1);
                taken = true;
            }
            break;
        }
        if (!taken) {
            ++missingFrames;
            result = false;
        }
        if (smoothing) {
            bool jump = i == 0 && previousEnd && std::fabs(*previousEnd - start) > frameDuration;
            continuity.mix(l, r, taken, jump);
        }
        dest[size_t(i) * 2] = toSample(l);
        dest[size_t(i) * 2 + 1] = toSample(r);
    }
    return result;
}

bool ScreenAudioPCMQueue::untimedRead(std::int16_t* dest, int n) {
    lastReadCaptureTime.reset();
    if (priming) {
        if (n < prefill ? frameCount >= prefill : frameCount >= n) priming = false;
    }
    if (!priming && frameCount >= n) {
        for (int i = 0; i < n; ++i) {
            dest[size_t(i) * 2] = storedSample(i, 0);
            dest[size_t(i) * 2 + 1] = storedSample(i, 1);
        }
        drop(n);
        return true;
    }
    std::fill(dest, dest + size_t(n) * 2, std::int16_t(0));
    priming = true;
    return false;
}

} // namespace Kaldrevian
