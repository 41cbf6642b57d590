#pragma once
#include "Kaldrevian/Peer/RemoteAudioSampleContinuity.h"
#include <cstdint>
#include <optional>
#include <vector>

namespace Kaldrevian {

// Fixed ring of 48 kHz stereo Int16 frames, each with its host-clock capture
// time. With capture times it plays out at a steady delay behind capture
// (capture-clock mode); without them it is a FIFO that waits for a prefill.
// Not thread-safe: the owner calls it under its own lock.
class ScreenAudioPCMQueue {
public:
    static constexpr double sampleRate = 48000;

    ScreenAudioPCMQueue();

    void reset();
    // Stores n interleaved stereo frames captured from time t (host-clock
    // seconds); returns the frames that did not fit.
    int append(const std::int16_t* samples, int n, double t, bool untimed);
    // Writes n frames for the reader at host-clock time now; true when every
    // frame was real captured audio.
    bool read(std::int16_t* dest, int n, double now);
    bool readFrames(std::int16_t* dest, int n, double start, bool untimed, bool smoothing);

    const int capacity = 5760;
    const int prefill = 1920;
    const int capturePrefill = 2880;

    bool usesCaptureClock = false;
    std::optional<double> lastReadCaptureTime;
    int head = 0;
    int frameCount = 0;
    bool priming = true;
    RemoteAudioSampleContinuity continuity;
    std::optional<double> readEnd;
    std::optional<double> appendEnd;
    std::optional<double> captureCursor;
    std::optional<double> lastCaptureRead;
    int rebufferCount = 0;
    int expiredFrames = 0;
    int captureEpoch = 0;
    int adjustedTimestampBatches = 0;
    int timestampDiscontinuities = 0;
    int missingFrames = 0;
    double maximumTimestampCorrectionUS = 0;

    // Capture time of the i-th stored frame from the oldest (tests, diagnostics).
    double storedTime(int i) const { return captureTimes_[size_t((head + i) % capacity)]; }
    std::int16_t storedSample(int i, int channel) const { return storage_[size_t((head + i) % capacity) * 2 + size_t(channel)]; }

private:
    void drop(int k);
    bool timedRead(std::int16_t* dest, int n, double s);
    bool untimedRead(std::int16_t* dest, int n);
    void silence(std::int16_t* dest, int n);

    std::vector<std::int16_t> storage_;
    std::vector<double> captureTimes_;
};

} // namespace Kaldrevian
