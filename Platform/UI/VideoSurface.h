#pragma once
#include "Platform/Core/Clock.h"
#include "Platform/Video/PixelBuffer.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

class QQuickItem;

namespace Platform::UI {

struct SurfaceRect {
    double x = 0, y = 0, width = 0, height = 0; // points (device-independent)
    bool operator==(const SurfaceRect&) const = default;
};

// A picture area in a Qt Quick window: a handle without Qt types over its
// item. Frames (BGRA, NV12, I420) come from any thread and only the newest
// is kept; the render thread uploads it as a scene-graph texture (planar
// frames converted to BGRA first) and draws it aspect-fitted to its bounds
// on black.
// Reports arrive on the main actor with the frame's stamp and the uptime
// (CLOCK_MONOTONIC) of the event.
class VideoSurface {
public:
    // Main actor, after Application::start().
    static std::shared_ptr<VideoSurface> make();
    ~VideoSurface();
    VideoSurface(const VideoSurface&) = delete;
    VideoSurface& operator=(const VideoSurface&) = delete;

    // Any thread. A frame not yet drawn is replaced (and counted).
    void submit(Video::PixelBufferRef frame, std::uint64_t stamp);
    // Main actor: draws the newest frame again at the next opportunity.
    void requestRedraw();
    // Main actor: drops the picture (the surface shows black).
    void clear();

    // The frame's texture was made from it (uploaded for the frame being prepared).
    std::function<void(std::uint64_t stamp, Duration at)> onUploaded;
    // The frame's texture was drawn into the window's back buffer.
    std::function<void(std::uint64_t stamp, Duration at)> onDrawn;
    // The window's swap put that drawing on screen (its frameSwapped).
    std::function<void(std::uint64_t stamp, Duration at)> onShown;
    // Main actor: the surface entered or left a window, or its window's scene graph became ready.
    std::function<void()> onWindowChanged;

    // Main actor.
    bool hidden() const;                 // hidden, or not in a visible window
    void setHidden(bool hidden);
    bool enabled() const;
    void setEnabled(bool enabled);
    // The picture's size in points as its presentation computed it; kept
    // for that owner only. The picture is always drawn aspect-fitted to the
    // bounds (Platform/XInput/PictureFit.h), where the input view maps points.
    void setVideoSize(double width, double height);
    std::pair<double, double> videoSize() const;
    // The pixel size the picture is drawn from (the drawable); kept for the
    // presentation's owner, the scene graph scales the texture itself.
    void setDrawableSize(double width, double height);
    std::pair<double, double> drawableSize() const;
    SurfaceRect bounds() const;          // in its window's content
    double devicePixelRatio() const;     // the window's backing scale; 1 outside a window
    bool windowExposed() const;          // its window is exposed and not minimised
    bool sceneGraphInitialized() const;  // its window can draw

    // Display sync on: a new frame is drawn at the window's next frame. Off:
    // Qt fixes a window's swap interval when it is made, so a new frame is
    // drawn at once instead of waiting for that frame.
    bool displaySync() const;
    void setDisplaySync(bool on);
    // How many drawables the presentation may keep in flight (kept, 2 or 3).
    int maximumDrawableCount() const;
    void setMaximumDrawableCount(int count);

    // Counters, any thread.
    std::uint64_t submittedCount() const;
    std::uint64_t replacedCount() const;
    std::uint64_t drawnCount() const;
    // The stamp of the last frame drawn (0 before any).
    std::uint64_t lastDrawnStamp() const;

    // For view code: the item, and putting it into a parent filling it.
    QQuickItem* item() const;
    void fill(QQuickItem* parent);

    struct State;

private:
    VideoSurface() = default;
    std::shared_ptr<State> state_;
};

} // namespace Platform::UI
