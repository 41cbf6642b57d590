#pragma once
// The refresh-paced path of the own-stream display: a short queue of
// compressed samples, decoded on one process-wide serial queue by the
// display's decoder session, into a small buffer of pictures that the
// display link's ticks present through the owner, one per refresh due at
// the stream's cadence, stamped with that refresh's time. It never shows
// anything itself. Media time is the uptime clock (CLOCK_MONOTONIC, the
// installed one). It counts and logs itself every 5 s; its frame and
// lifecycle probes record only while their lease is open, which nothing in
// the viewer opens.
#include "Kaldrevian/Encoding/ZorvikStreamCadenceWindow.h"
#include "Kaldrevian/Protocol/Common.h"
#include "Kaldrevian/Transport/S1FrameTiming.h"
#include "Kaldrevian/Transport/ZorvikStreamPacingBuffer.h"
#include "Kaldrevian/Transport/ZorvikStreamPresentationWindow.h"
#include "Kaldrevian/Viewer/S1FrameProbe.h"
#include "Kaldrevian/Viewer/ZorvikStreamPacedCommon.h"
#include "Kaldrevian/Viewer/ZorvikStreamSamples.h"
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

namespace Kaldrevian {

// Its hooks, limits and texts and its statistics (the bases) are the Windows
// client's too; the statistics are guarded by the lock.
class ZorvikStreamPacedDisplay : public std::enable_shared_from_this<ZorvikStreamPacedDisplay>,
                                 public ZorvikStreamPacedTerms,
                                 public ZorvikStreamPacingStatistics {
public:
    using Failure = std::function<void(const std::string& message, bool decoderFailure)>;
    static LinkMaker surfaceLinks();

    static constexpr std::int64_t holdBytes = 25165824;
    static constexpr std::size_t maximumOpenLifecycles = 64;
    static constexpr double reportInterval = 5;

    struct Compressed {
        SampleRef sample;
        HEVCFormat format;
        UUID generation;
        std::int64_t bytes = 0;
        std::optional<double> receivedAt;
        std::shared_ptr<const S1FrameTiming> frameTiming;
        double enqueuedAt = 0;
        std::uint64_t serial = 0;
        bool keyframe = false;
    };
    struct DecodeStamp {
        UUID generation;
        std::optional<double> receivedAt;
        std::shared_ptr<const S1FrameTiming> frame;
        std::uint64_t serial = 0;
        double enqueuedAt = 0, decodeBegan = 0, decodeEnded = 0;
    };
    // When a picture handed to the owner passed each stage (media seconds):
    // enqueued, decode start and end, pushed into the picture buffer, taken by
    // a tick, and the refresh it was scheduled for.
    struct Stages {
        double enqueued = 0, decodeBegan = 0, decodeEnded = 0, pushed = 0, taken = 0, scheduled = 0;
        Platform::Video::PixelBufferRef image;
    };
    // What a decoded image is: its size and pixel format.
    struct ImageFormat {
        int width = 0, height = 0;
        std::string pixelFormat;
        bool operator==(const ImageFormat&) const = default;
    };
    // What the display link calls: the owner, held weakly so that the link
    // does not keep the display alive.
    struct TickTarget {
        std::weak_ptr<ZorvikStreamPacedDisplay> owner;
        void tick(const Platform::UI::DisplayLink::Tick& t) const;
    };
    struct Picture {
        Platform::Video::PixelBufferRef image;
        std::shared_ptr<const ImageFormat> format;
        std::optional<double> receivedAt;
        std::shared_ptr<const S1FrameTiming> frameTiming;
        double decodedAt = 0;
        std::optional<std::uint64_t> serial;
        double enqueuedAt = 0, decodeBegan = 0, decodeEnded = 0;
    };

    static std::shared_ptr<ZorvikStreamPacedDisplay> make(const Platform::UI::VideoSurface* surface, int fps, Output output,
                                                          Ready ready, Keyframe keyframe, Failure failure,
                                                          LinkMaker makeLink = surfaceLinks());
    ~ZorvikStreamPacedDisplay();

    void setMaximumPictures(int n);
    // The owner's receive path, the owner's lock held.
    void enqueue(SampleRef sample, const HEVCFormat& format, bool keyframe, std::optional<double> receivedAt,
                 std::shared_ptr<const S1FrameTiming> frameTiming);
    void close();
    void fail(const std::string& message, bool decoderFailure);

    // The hold rule of the decode loop: whether the oldest sample waits for a
    // presentation instead of being decoded now.
    static bool holds(double now, double enqueuedAt, std::int64_t fps, std::int64_t maximumPictures, std::size_t buffered,
                      bool reservedAhead, std::size_t compressedCount, std::int64_t compressedBytes);
    // The process-wide decode queue ("Zorvik.zorvikStream.paced-decode").
    static Platform::DispatchQueue& decodeQueue();

    // Guards every field below but the decode queue's own.
    mutable std::mutex lock;
    Output output;
    Ready ready;
    Keyframe keyframe;
    Failure failure;
    // Set before samples come: each accepted hand-over's stages, on the main actor.
    std::function<void(const Stages&)> onStages;
    std::shared_ptr<Platform::UI::DisplayLink> link;
    UUID generation = UUID::random();
    bool closed = false;
    bool running = false;
    bool awaitingKeyframe = true;
    std::deque<Compressed> compressed;
    std::int64_t compressedBytes = 0;
    std::optional<UUID> decodeWake;
    std::optional<UUID> presentationWake;
    ZorvikStreamPresentationWindow presentationWindow;
    HEVCFormat incomingFormat;
    ZorvikStreamPacingBuffer<Picture> pictures;
    std::uint64_t decodeSerial = 0;
    std::map<std::uint64_t, DecodeStamp> decodeStamps;
    std::uint64_t frameSerial = 0;
    S1FrameProbe probe;
    S1FrameLifecycleProbe lifecycle;
    // Screen-change sampling: one job at a time on the display's own queue.
    std::shared_ptr<Platform::DispatchQueue> motionWorker;
    std::shared_ptr<S1MotionSampler> motionSampler = std::make_shared<S1MotionSampler>();
    bool motionInFlight = false;
    double lastMotionRequest = -std::numeric_limits<double>::infinity();
    // Decode queue only.
    std::unique_ptr<Platform::Video::HEVCDecoderSession> decoder;
    std::shared_ptr<const ImageFormat> outputFormat;
    std::optional<UUID> decoderGeneration;
    UUID decodingGeneration = UUID::random();

    static double mediaTime();

private:
    ZorvikStreamPacedDisplay(int fps);
    void resetQueues(bool newGeneration); // lock held
    void startDecodeLoop();               // lock held: claims the loop when it is idle and samples wait
    void decodeLoop();
    bool createDecoder(const Compressed& h);
    void invalidateDecoder();
    void decoderOutput(int kind, int status, std::uint64_t serial, Platform::Video::PixelBufferRef image, int width,
                       int height, const std::string& pixelFormat);
    void acceptPicture(Platform::Video::PixelBufferRef image, std::shared_ptr<const ImageFormat> format,
                       std::optional<DecodeStamp> stamp);
    void requestPresentation(); // lock held
    void openLifecycle(const Compressed& c, double now); // lock held
    // Lock held: finishes a discarded picture's lifecycle record.
    void dropped(const Picture& p, const char* outcome, double now);
    void recordSubmission(const Picture& p, double scheduled); // lock held
    void motionSample(Platform::Video::PixelBufferRef image, double now); // lock held

public:
    // Main actor: one display refresh; the early presentation of a decoded
    // picture; the choice and hand-over of one picture.
    void handleTick(const Platform::UI::DisplayLink::Tick& tick);
    void earlyPresentation(const UUID& token, const UUID& generation);
    void present();
};

} // namespace Kaldrevian
