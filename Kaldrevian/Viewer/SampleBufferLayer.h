#pragma once
// The own stream's display layer over a renderer's video surface: compressed
// samples are decoded on the layer's own queue and shown at once; decoded
// pictures are shown at once or when the control timebase reaches their
// presentation time. Qt-free; any thread unless said.
#include "Kaldrevian/Viewer/ZorvikStreamSamples.h"
#include "Platform/Core/Clock.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Platform {
class DispatchQueue;
namespace UI {
class VideoSurface;
}
namespace Video {
class HEVCDecoderSession;
}
} // namespace Platform

namespace Kaldrevian {

// A clock for presentation: a time and a rate over CLOCK_MONOTONIC (the host
// time clock), as a display layer's control timebase.
class HostClockTimebase {
public:
    // Media time now: the time set plus (uptime since then) x rate.
    Platform::Duration time() const;
    double rate() const;
    void setTime(Platform::Duration time);
    void setRate(double rate);
    static Platform::Duration hostTime() { return Platform::Clock::current().uptime(); }

private:
    mutable std::mutex mutex_;
    Platform::Duration anchorMedia_{}, anchorHost_{};
    double rate_ = 0;
};

class SampleBufferLayer : public std::enable_shared_from_this<SampleBufferLayer> {
public:
    enum class Status { unknown, rendering, failed };
    // The surface fits the picture into its bounds keeping the aspect.
    enum class Gravity { resizeAspect };
    // Samples waiting for the decoder beyond which the layer is not ready for more.
    static constexpr std::size_t readyLimit = 3;
    // The surface draws a picture at its window's next frame: one due within
    // this much (a refresh at 60 Hz) is handed over at once, not at its time.
    static constexpr double handOverLead = 1.0 / 60;

    static std::shared_ptr<SampleBufferLayer> make();
    ~SampleBufferLayer();

    // Main actor: the surface the layer draws on (none: nothing is drawn).
    void setSurface(const std::shared_ptr<Platform::UI::VideoSurface>& surface);
    std::shared_ptr<Platform::UI::VideoSurface> surface() const;
    bool attached() const { return surface() != nullptr; }
    void removeFromSurface() { setSurface(nullptr); }
    // Main actor.
    std::shared_ptr<HostClockTimebase> controlTimebase;
    Gravity videoGravity = Gravity::resizeAspect;

    Status status() const;
    int errorCode() const; // the decoder's (libavcodec) code of a failure, 0 without one
    bool isReadyForDisplay() const;
    bool isReadyForMoreMediaData() const;
    // Set before samples come: called (on the layer's queue or the main
    // actor) when isReadyForDisplay changes.
    std::function<void()> onReadyForDisplayChanged;
    // Set before samples come: each picture as it is shown, on the layer's
    // queue (for an owner that measures what the viewer sees).
    std::function<void(const Platform::Video::PixelBufferRef& picture)> onPicture;
    // A shown picture's stages on this device's uptime (seconds): sent (the
    // host's send by the stream's clock estimate), received, decoded, and
    // presented (handed to the surface). Same queue, set before samples come.
    struct PictureStages {
        std::optional<double> sent, received, decoded;
        double presented = 0;
    };
    std::function<void(const Platform::Video::PixelBufferRef& picture, const PictureStages& stages)> onPictureStages;

    void enqueue(SampleRef sample);
    // Drops what waits; a failed layer takes samples again.
    void flush();
    // The same, and the picture shown goes (the surface shows black).
    void flushAndRemoveImage();
    // The picture the layer shows now (none before the first, or once removed).
    Platform::Video::PixelBufferRef shownPicture() const;
    // The surface stamp it was submitted with (0 for none).
    std::uint64_t shownStamp() const;

    // The renderer's counters since the surface was set: pictures handed to the
    // surface, those it replaced before drawing them, and the summed lateness
    // (seconds) of the handed pictures against their presentation time.
    struct VideoPerformanceMetrics {
        std::int64_t totalNumberOfFrames = 0;
        std::int64_t numberOfDroppedFrames = 0;
        double totalAccumulatedFrameDelay = 0;
    };
    // Answers on the layer's queue; none while the layer has no surface.
    void loadVideoPerformanceMetrics(std::function<void(std::optional<VideoPerformanceMetrics>)> completion);

    // Counters, any thread.
    std::uint64_t decodedCount() const { return decoded_; }
    std::uint64_t shownCount() const { return shown_; }
    std::uint64_t imageRemovedCount() const { return removed_; }
    bool hardwareDecoding() const { return hardware_; }

private:
    SampleBufferLayer() = default;
    void decodeNext(std::uint64_t generation);
    void show(const Platform::Video::PixelBufferRef& picture, std::uint64_t generation,
              std::optional<Platform::Duration> due, PictureStages stages);
    void setReady(bool ready);
    void failWith(int code);

    mutable std::mutex mutex_;
    std::weak_ptr<Platform::UI::VideoSurface> surface_;
    Status status_ = Status::unknown;
    int errorCode_ = 0;
    bool readyForDisplay_ = false;
    std::uint64_t generation_ = 0;
    std::size_t waiting_ = 0;
    std::uint64_t stamp_ = 0;
    Platform::Video::PixelBufferRef shownPicture_;
    std::uint64_t shownStamp_ = 0;
    std::int64_t handed_ = 0, replacedBase_ = 0;
    double lateness_ = 0;
    // The layer's queue only.
    std::unique_ptr<Platform::Video::HEVCDecoderSession> decoder_;
    HEVCFormat decoderFormat_;
    std::uint64_t decoderGeneration_ = 0;
    std::shared_ptr<Platform::DispatchQueue> queue_;
    std::atomic<std::uint64_t> decoded_{0}, shown_{0}, removed_{0};
    std::atomic<bool> hardware_{false};
};

} // namespace Kaldrevian
