#pragma once
// The presentation object of one viewer window: frames of an attached WebRTC
// track cross from the stack's thread to the main actor (coalesced to the
// newest) and are drawn on the window's video surface; the own stream is
// shown by its display on the same surface.
#include "Kaldrevian/Viewer/ZorvikStreamDisplay.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/UUID.h"
#include "Platform/Video/PixelBuffer.h"
#include "Platform/WebRTC/PeerConnection.h"
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace Platform::UI {
class VideoSurface;
}

namespace Kaldrevian {

// Remembers the surface's presentation settings that the low-latency mode
// changed, and gives them back.
class MacExperimentalPresentation {
public:
    struct Previous {
        bool sync = true;
        int count = 3;
    };
    void apply(const std::shared_ptr<Platform::UI::VideoSurface>& view);
    void restore();
    std::weak_ptr<Platform::UI::VideoSurface> view;
    std::optional<Previous> previous;
};

class MacAssistanceRenderer : public std::enable_shared_from_this<MacAssistanceRenderer> {
public:
    using VideoTrack = Platform::WebRTC::RemoteVideoTrack;
    static constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

    // A decoded picture: its buffer (BGRA or NV12), size, stamp in ns and rotation.
    struct Frame {
        Platform::Video::PixelBufferRef buffer;
        int width = 0, height = 0;
        std::int64_t timestampNS = 0;
        int rotation = 0;
    };
    struct Size {
        double width = 0, height = 0;
        bool operator==(const Size&) const = default;
    };

    // The track's frame handler: copies each frame out of the stack's view
    // (valid only during the call) and hands it to its owner.
    class Sink {
    public:
        Sink(std::weak_ptr<MacAssistanceRenderer> owner, Platform::UUID generation)
            : owner(std::move(owner)), generation(generation) {}
        void sizeChanged(int, int) {}
        void renderFrame(const Platform::WebRTC::VideoFrameView& view);
        const std::weak_ptr<MacAssistanceRenderer> owner;
        const Platform::UUID generation;
    };

    // Main actor. The video surface is made when Qt's application runs (now
    // or at the first surface() call); without it nothing is drawn.
    static std::shared_ptr<MacAssistanceRenderer> make();
    MacAssistanceRenderer(const MacAssistanceRenderer&) = delete;
    MacAssistanceRenderer& operator=(const MacAssistanceRenderer&) = delete;
    ~MacAssistanceRenderer();

    // The surface windows show (made on first use when Qt runs).
    std::shared_ptr<Platform::UI::VideoSurface> surface();

    // ---- fields ----
    std::shared_ptr<Platform::UI::VideoSurface> video;
    std::shared_ptr<ZorvikStreamDisplay> zorvikStreamDisplay = ZorvikStreamDisplay::make();
    bool zorvikStreamActive = false;
    // A frame shown: on the surface, or without one the first delivered frame of a presentation.
    std::function<void(const std::string& trackID)> onFrame;
    std::shared_ptr<VideoTrack> track;
    std::shared_ptr<Sink> sink;
    mutable std::mutex lock;
    std::optional<Frame> latest;       // under lock
    double latestEnqueuedAt = 0;       // under lock
    bool scheduled = false;            // under lock
    Platform::UUID generation = Platform::UUID::random(); // under lock
    Platform::UUID token = Platform::UUID::random();      // under lock
    Size drawablePointSize;
    bool experimentalLatency = false;
    MacExperimentalPresentation experimentalPresentation;
    std::optional<Frame> displayedFrame;
    bool drawing = false;
    bool decodedLogged = false, submittedLogged = false, presentedLogged = false;
    Platform::UUID presentationEpoch = Platform::UUID::random();
    std::optional<std::int64_t> armedTimestamp, submittedTimestamp;
    std::int64_t displayTimestamp = 0;
    std::set<bool> primedDestinations;
    double lastSlowDeliveryLog = minusInfinity, lastSlowDrawLog = minusInfinity;
    // Receive stages.
    std::int64_t decodedCount = 0, replacedCount = 0; // under lock
    std::optional<double> lastDecodedAt;              // under lock
    std::int64_t deliveredCount = 0, submittedCount = 0;
    double queueMaxMS = 0, drawMaxMS = 0;
    double lastReceiveLog = minusInfinity;
    Platform::Log logger{"com.telvorani.kaldrevian", "MacVideoPresentation"};

    // ---- hand-off ----
    void enqueue(Frame frame, const Platform::UUID& sinkGeneration); // any thread
    void scheduleDelivery(const Platform::UUID& generation, const Platform::UUID& token, double enqueuedAt);
    void deliver(const Platform::UUID& generation, const Platform::UUID& token, double enqueuedAt);
    void finishDelivery(const Platform::UUID& generation, const Platform::UUID& token);
    Frame restamp(const Frame& frame);

    // ---- drawing ----
    void redraw(bool force);
    void finishDraw(double start);
    void drawablePresented(const std::weak_ptr<VideoTrack>& track, const Platform::UUID& epoch,
                           const Platform::UUID& generation, int width, int height);
    void setExperimentalLatency(bool on);
    void detach();
    void resetPresentation();

    // ---- attach ----
    void attach(const std::shared_ptr<VideoTrack>& track);
    void attachStream(const std::string& trackID, bool paced, int fps);
    void logReceiveStages(std::optional<double> decodeMS, std::optional<double> bufferMS);

    // The drawable for a frame in a view: pixels and points. scale is the
    // window's device pixel ratio (at least 1).
    struct Drawable {
        Size pixels, points;
    };
    static Drawable drawableSize(double frameWidth, double frameHeight, double viewWidth, double viewHeight, double scale);
    // The four-character code of a frame's pixel format ('BGRA', '420v', '420f').
    static std::uint32_t pixelFormatCode(const Frame& frame);

private:
    MacAssistanceRenderer() = default;
    // The frame waiting for its first on-screen report.
    struct Armed {
        std::int64_t stamp;
        std::weak_ptr<VideoTrack> track;
        Platform::UUID epoch, generation;
        int width, height;
    };
    std::optional<Armed> armed_;
    void surfaceShown(std::uint64_t stamp);
    void bindSurface();
};

} // namespace Kaldrevian
