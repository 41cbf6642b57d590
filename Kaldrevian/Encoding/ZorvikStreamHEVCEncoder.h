#pragma once
#include "Platform/Core/TimerQueue.h"
#include "Kaldrevian/Encoding/ZorvikStreamCadenceWindow.h"
#include "Kaldrevian/Encoding/ZorvikStreamEncoderMailbox.h"
#include "Kaldrevian/Encoding/ZorvikStreamEncoderSlowState.h"
#include "Kaldrevian/Encoding/ZorvikStreamS2FrameClock.h"
#include "Kaldrevian/Protocol/MacAdvancedVideo.h"
#include "Kaldrevian/Protocol/QualitySettings.h"
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Error.h"
#include "Platform/Video/CompressionSession.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

// Encodes the captured pictures of the own stream into HEVC frames, delivered
// strictly in capture order with their parameter sets on key frames.
class ZorvikStreamHEVCEncoder : public std::enable_shared_from_this<ZorvikStreamHEVCEncoder> {
public:
    using Session = std::shared_ptr<Platform::Video::CompressionSession>;
    using Picture = Platform::Video::PixelBufferRef;
    using MediaTime = Platform::Video::MediaTime;

    class EncoderError : public Platform::Error {
    public:
        enum class Case { create };
        explicit EncoderError(std::int32_t status) : Platform::Error("create"), status_(status) {}
        Case kind() const { return Case::create; }
        std::int32_t status() const { return status_; }

    private:
        std::int32_t status_;
    };

    struct Configuration {
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t fps = 60;
        std::int64_t bitrate = 10'000'000;
        bool prioritizeSpeed = false;
        bool gameMode = false;
        ZorvikStreamStutterTest stutterTest = ZorvikStreamStutterTest::off;
        bool strictTargets = false;
        bool software = false;
        std::optional<bool> advancedSpeed;
        VideoChroma chroma = VideoChroma::yuv420;
        // No statistics, logs, prints or slow-session judgement (the hardware benchmark).
        bool quiet = false;
        // Fail rather than fall back to the software encoder (the hardware probe).
        bool requireHardware = false;
    };

    // Encoded frame (4-byte length-prefixed NAL units), key frame, parameter sets
    // (key frames only) and the completion to call once the frame's delivery slot is free.
    using EncodedCallback =
        std::function<void(Bytes, bool, std::optional<ZorvikStreamParameterSets>, std::function<void()>)>;
    // The same with the presentation time the frame was submitted with (seconds; NaN when unknown).
    using TimedEncodedCallback =
        std::function<void(Bytes, bool, std::optional<ZorvikStreamParameterSets>, double, std::function<void()>)>;

    // --- Sessions -----------------------------------------------------------------------
    static Session makeSession(std::int64_t width, std::int64_t height, std::int64_t fps, std::int64_t bitrate,
                               bool prioritizeSpeed, bool software, bool gameMode, ZorvikStreamStutterTest stutterTest,
                               bool quiet, std::int64_t serial, bool replacement, bool strictTargets, VideoChroma chroma,
                               bool requireHardware = false);
    static std::int32_t setShortRateWindow(std::int64_t bitrate, Platform::Video::CompressionSession& session);
    static bool applyShortWindowBitrate(std::int64_t bitrate, Platform::Video::CompressionSession& session);
    static bool setSpeedOverQuality(bool value, Platform::Video::CompressionSession& session);
    static std::optional<bool> readBoolProperty(std::string_view key, Platform::Video::CompressionSession& session);
    static bool isUsingHardware(Platform::Video::CompressionSession* session);
    static bool propertyEquals(std::string_view key, std::int64_t value, Platform::Video::CompressionSession& session);
    static void finishAndInvalidate(const Session& session);
    static void invalidateLater(Session session);

    // --- Encoder ------------------------------------------------------------------------
    // Throws EncoderError.
    static std::shared_ptr<ZorvikStreamHEVCEncoder> create(const Configuration& configuration);
    ~ZorvikStreamHEVCEncoder();

    void setOnEncoded(EncodedCallback callback);
    void setOnEncoded(TimedEncodedCallback callback);
    void setOnHung(std::function<void()> callback);
    void setOnTurnaround(std::function<void(double)> callback);
    void setOnStalledFrameBack(std::function<void(double)> callback);

    void submit(Picture buffer, MediaTime presentationTime);
    void requestKeyframe();
    void setDeliveryLimit(std::int64_t count);
    void setAdmissionPaused(bool paused);
    // Closes the mailbox; true when a frame was inside the session.
    bool invalidate();
    std::map<std::string, double> pipelineStatistics(double now);
    // One tick of the hang watchdog (runs every 0.5 s on the watchdog queue).
    void watchdogTick();

    std::int64_t bitrate() const;
    std::int64_t serial() const { return serial_; }
    bool actualHardware() const;
    const Configuration& configuration() const { return config_; }
    // The media clock the encoder stamps with (seconds; the installed uptime clock).
    static double mediaNow();

    // --- Run-time session changes (on the encode queue) ----------------------------------
    // S2 only, 500,000...30,000,000; the completion runs at once for a refusal.
    void setS2Bitrate(std::int64_t bitrate, std::function<void(bool)> completion);
    struct SpeedResult {
        std::string status; // MacAdvancedVideoStatus
        std::optional<bool> prioritizeSpeed;
        std::optional<bool> speedModifiable;
        std::optional<std::int64_t> keyframeInterval;
        std::optional<bool> hardware;
        std::optional<MacEncoderDiagnostics> diagnostics;
    };
    void applySpeedRequest(std::optional<bool> prioritizeSpeed, bool clearSpeedOverride,
                           std::function<void(SpeedResult)> completion);

    // --- Hardware probe and benchmark (block the caller) ---------------------------------
    static bool probeHardware(double timeoutSeconds);
    struct BenchmarkResult {
        bool answered = false;
        std::optional<double> fps;
        std::int64_t elapsedMS = 0;
    };
    static BenchmarkResult benchmarkHardware(std::int64_t width, std::int64_t height, std::int64_t frames,
                                             double timeoutSeconds);
    // NV12 mid-grey luma 96 with a bright vertical bar placed by index; none when it cannot be made.
    static Picture makeProbePicture(std::int64_t width, std::int64_t height, std::int64_t index);
    // Invalidates the encoder and, when a frame is still inside its session,
    // counts it as abandoned until its teardown has ended that session.
    static void abandon(const std::shared_ptr<ZorvikStreamHEVCEncoder>& encoder);
    // Drops this reference on a teardown thread: if it was the last, the
    // encoder's teardown never runs on the caller's thread.
    static void releaseElsewhere(std::shared_ptr<ZorvikStreamHEVCEncoder> encoder);
    // Abandoned probe or benchmark sessions whose stuck frame has not come back yet.
    static std::int64_t stalledHardwareSessions();
    // Whether a hardware encoder can be opened; replaceable for tests whose
    // session factory stands in for one. Returns the previous check.
    static std::function<bool()> installHardwareCheck(std::function<bool()> check);

    // Copies for inspection.
    std::optional<ZorvikStreamEncoderSlowState> slowState() const;
    bool hasReplacement() const;

    static constexpr double hangLimit = 1.5;

private:
    struct Frame {
        Picture buffer;
        MediaTime time;
    };
    using Mailbox = ZorvikStreamEncoderMailbox<Frame>;
    struct Output {
        std::int64_t id;
        std::shared_ptr<const Platform::Video::EncodedSample> sample;
    };

    explicit ZorvikStreamHEVCEncoder(const Configuration& configuration);
    static std::shared_ptr<ZorvikStreamHEVCEncoder> start(const Configuration& configuration, Session session,
                                                          std::int64_t serial);
    void handleVerdict(const ZorvikStreamEncoderSlowState::Verdict& verdict);
    void startReplacementSession();
    struct ReplacementCopy {
        std::int64_t width, height, fps, bitrate;
        bool prioritizeSpeed, gameMode;
        ZorvikStreamStutterTest stutterTest;
        std::int64_t serial;
        bool strictTargets;
        VideoChroma chroma;
        std::optional<bool> advancedSpeed;
    };
    static void installReplacementSession(const ReplacementCopy& copy, std::weak_ptr<ZorvikStreamHEVCEncoder> weak);
    // Under lock_: the ready replacement, taken out; an attempt that ends so goes back to watching.
    Session takeReplacementLocked(double now);
    void scheduleEncode(typename Mailbox::Return result);
    void scheduleEncode(Frame frame, std::int64_t id);
    void encode(const Frame& frame, std::int64_t id);
    void handleOutput(std::int32_t status, std::uint32_t flags, std::shared_ptr<const Platform::Video::EncodedSample> sample,
                      bool forced, std::int64_t id);
    bool frameReturned(std::int64_t id, std::int64_t bytes, bool failed);
    void deliverInOrder(std::int64_t id, std::shared_ptr<const Platform::Video::EncodedSample> sample);
    void emitEncodedFrame(const Platform::Video::EncodedSample& sample, double submittedTime, std::function<void()> completion);
    void deliveryCompleted(std::int64_t id);
    void retryKeyframe();
    void forcedKeyframeRetry();
    void reencodeLastFrameLocked(double now);
    static std::optional<ZorvikStreamParameterSets> parameterSets(const Platform::Video::FormatDescription& description);

    // Statistics.
    void recordTimeLocked(std::vector<double>& list, double now);
    void recordTiming(int kind, double seconds);
    void recordOutcome(std::int32_t status, std::uint32_t flags, bool samplePresent, bool forced, std::int64_t bytes);

    const Configuration config_;
    const bool quiet_;
    std::int64_t serial_ = 0;
    Session session_;

    mutable std::mutex lock_;
    Mailbox mailbox_;
    ZorvikStreamS2FrameClock s2FrameClock_;
    std::vector<double> capturedTimes_, replacedTimes_;
    struct EncodeSample {
        double at, ms;
    };
    std::vector<EncodeSample> encodeSamples_;
    std::int64_t forcedRetries_ = 0;
    Picture lastFrame_;
    double lastFrameAt_ = 0;
    bool hungReported_ = false;
    Session replacement_;
    std::optional<ZorvikStreamEncoderSlowState> slow_;
    std::optional<bool> advancedSpeed_;
    bool actualHardware_ = false;
    bool replacementHardware_ = false;
    std::int64_t bitrate_ = 0;
    std::function<void()> onHung_;
    std::function<void(double)> onTurnaround_;
    std::function<void(double)> onStalledFrameBack_;

    std::mutex outputLock_;
    ZorvikStreamEncoderOutputOrder<Output> outputOrder_;
    TimedEncodedCallback onEncoded_;
    // Under lock_: the presentation time each frame in the session was submitted with, by its id (the
    // session's own stamps differ: S2 counts frames, and the mailbox moves a time that is not later).
    std::map<std::int64_t, double> submittedTimes_;

    std::mutex timingLock_;
    double timingAt_ = 0;
    std::array<double, 4> timingMax_{};
    std::array<std::int64_t, 4> timingCount_{};
    std::array<std::int64_t, 4> outcomeCounts_{};
    ZorvikStreamCadenceWindow completionCadence_;

    std::shared_ptr<Platform::DispatchQueue> encodeQueue_;
    std::shared_ptr<Platform::TimerQueue> watchdogQueue_;
    std::uint64_t watchdog_ = 0;
    std::atomic<bool> abandoned_{false};
};

} // namespace Kaldrevian
