#pragma once
// The measured realtime presentation's own decoder: a small queue bounded in
// count, bytes and age, one synchronous decode at a time on a process-wide
// serial queue, and on any overload or error the whole queue thrown away, a
// new generation begun and one keyframe asked for. Three errors in a row end
// it. Beside it, the feedback clock that measures the screen's refresh.
// Media time is the installed clock's uptime; decode times are measured on
// the steady clock (they are work, not media time).
#include "Kaldrevian/Viewer/ZorvikStreamSamples.h"
#include "Platform/Core/UUID.h"
#include "Platform/UI/DisplayLink.h"
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Platform {
class DispatchQueue;
namespace Video {
class HEVCDecoderSession;
}
} // namespace Platform

namespace WindowsRemoteClient {

using Kaldrevian::HEVCFormat;
using Kaldrevian::SampleRef;
using Platform::UUID;

struct ZorvikStreamRealtimeDecodePolicy {
    UUID generation = UUID::random();
    bool waiting = true;
    bool suspended = false;
    bool closed = false;
};

struct ZorvikStreamRealtimeDecodeMeasurements {
    std::optional<UUID> generation;
    std::int64_t total = 0;
    int count = 0;
    double lastAt = 0;

    void clear() { *this = {}; }
    // A decode time (µs) of the current generation at a time.
    void record(std::int64_t microseconds, const UUID& current, const UUID& of, double at);
    // The integer mean since the last take, at least 1; none when nothing new.
    std::optional<int> take(const UUID& of, double at);
};

class ZorvikStreamRealtimeDecoder : public std::enable_shared_from_this<ZorvikStreamRealtimeDecoder> {
public:
    using Output = std::function<void(SampleRef picture, const UUID& generation)>;
    using Keyframe = std::function<void()>;
    using Failure = std::function<void()>;

    static constexpr std::int64_t maximumSampleBytes = 4194304;
    static constexpr std::size_t maximumQueuedBeforeAdmission = 15;
    static constexpr std::int64_t maximumQueuedBytes = 8388608;
    static constexpr double maximumAdmissionAge = 0.05;
    static constexpr double maximumQueueAge = 0.05;
    static constexpr double maximumOutputAge = 0.1;
    static constexpr int errorsBeforeFailure = 3;

    struct Item {
        SampleRef sample;
        HEVCFormat format;
        bool keyframe = false;
        std::int64_t bytes = 0;
        double arrived = 0;
        UUID generation;
    };
    // One decode call's answer: exactly one picture of the serial given counts.
    struct Completion {
        double began = 0;
        std::uint64_t expectedSerial = 0;
        int count = 0;
        std::optional<std::pair<Platform::Video::PixelBufferRef, double>> value;
    };

    static std::shared_ptr<ZorvikStreamRealtimeDecoder> make(Output output, Keyframe keyframe, Failure failure);
    ~ZorvikStreamRealtimeDecoder();
    ZorvikStreamRealtimeDecoder(const ZorvikStreamRealtimeDecoder&) = delete;
    ZorvikStreamRealtimeDecoder& operator=(const ZorvikStreamRealtimeDecoder&) = delete;

    // Any thread. The generation is the one currentGeneration() gave just before.
    void enqueue(SampleRef sample, const HEVCFormat& format, bool keyframe, const UUID& generation);
    std::optional<UUID> currentGeneration() const;
    bool isAwaitingKeyframe() const;
    bool isCurrent(const UUID& generation) const;
    void restart();
    void setSuspended(bool flag);
    void close();
    std::optional<int> averageDecodeMicroseconds();

    // The process-wide decode queue ("zorvik.windows.realtime-decode").
    static Platform::DispatchQueue& decodeQueue();
    static double mediaTime();

    // Guards the fields down to recoveryReasons.
    mutable std::mutex lock;
    ZorvikStreamRealtimeDecodePolicy policy;
    std::deque<Item> queue;
    std::int64_t queuedBytes = 0;
    bool running = false;
    bool keyframePending = false;
    ZorvikStreamRealtimeDecodeMeasurements measurements;
    double lastDiagnostic = -std::numeric_limits<double>::infinity();
    std::map<std::string, std::int64_t> recoveryReasons;
    Output output;
    Keyframe keyframe;
    Failure failure;
    // Decode queue only.
    std::unique_ptr<Platform::Video::HEVCDecoderSession> decoder;
    std::optional<UUID> decoderGeneration;
    int consecutiveErrors = 0;
    std::int64_t decodeSerial = 0;

private:
    ZorvikStreamRealtimeDecoder() = default;
    void newGeneration(bool waiting);                 // lock held
    void noteRecovery(const std::string& reason, int status, double now); // lock held
    void scheduleDrain();                             // lock held
    void drain();
    void recover(const UUID& generation, const std::string& reason, int status);
    void fail(const UUID& generation);
    void requestKeyframe();
    bool currentLocked(const UUID& generation) const { return !policy.closed && !policy.suspended && generation == policy.generation; }
    bool createSession(const Item& item);
    void dropSession();
};

// The refresh interval of the screen that shows the stream, from a display
// link of the view's surface that holds the clock weakly.
class ZorvikStreamRealtimeFeedbackClock : public std::enable_shared_from_this<ZorvikStreamRealtimeFeedbackClock> {
public:
    using LinkMaker = std::function<std::shared_ptr<Platform::UI::DisplayLink>(const Platform::UI::VideoSurface*,
                                                                               Platform::UI::DisplayLink::Handler)>;
    // Main actor.
    static std::shared_ptr<ZorvikStreamRealtimeFeedbackClock> make(const Platform::UI::VideoSurface* surface, int fps,
                                                                   LinkMaker makeLink);
    static std::shared_ptr<ZorvikStreamRealtimeFeedbackClock> make(const Platform::UI::VideoSurface* surface, int fps);
    ~ZorvikStreamRealtimeFeedbackClock();
    ZorvikStreamRealtimeFeedbackClock(const ZorvikStreamRealtimeFeedbackClock&) = delete;
    ZorvikStreamRealtimeFeedbackClock& operator=(const ZorvikStreamRealtimeFeedbackClock&) = delete;

    // Microseconds, fresh for 2 s.
    std::optional<int> period() const;
    void setSuspended(bool flag);
    void close();
    // The rate the link was asked for (the screen's, else the stream's, in 15...120).
    double preferredRate() const;
    void handleTick(const Platform::UI::DisplayLink::Tick& tick);

private:
    ZorvikStreamRealtimeFeedbackClock() = default;
    mutable std::mutex lock_;
    std::shared_ptr<Platform::UI::DisplayLink> link_;
    std::optional<int> periodUS_;
    double observedAt_ = 0;
    double rate_ = 0;
    bool closed_ = false, suspended_ = false;
};

} // namespace WindowsRemoteClient
