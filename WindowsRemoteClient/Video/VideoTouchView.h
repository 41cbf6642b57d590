#pragma once
// The view in which one Windows session's picture is shown: the PC's WebRTC
// track drawn on the `metal` surface, or the stream display's layer drawing on
// the stream surface. At most one path is live. WebRTC frames arrive on the
// stack's thread and are copied once into a small pool; only the newest is
// drawn, by at most one main-actor delivery at a time. Main actor unless said.
#include "Kaldrevian/Protocol/DisplayGeometry.h"
#include "Platform/Core/UUID.h"
#include "Platform/Video/PixelBuffer.h"
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QQuickItem;

namespace Platform {
namespace UI {
class VideoSurface;
}
namespace WebRTC {
class RemoteVideoTrack;
struct VideoFrameView;
} // namespace WebRTC
} // namespace Platform

namespace WindowsRemoteClient {

class ZorvikStreamDisplay;
using Platform::UUID;

// The track's frame handler: one closure, called at once on the stack's thread.
struct WindowsBoundFrameObserver {
    std::function<void(const Platform::WebRTC::VideoFrameView*)> receive;
};

class VideoTouchView : public std::enable_shared_from_this<VideoTouchView> {
    struct Private {};

public:
    // After Platform::UI::Application::start().
    static std::shared_ptr<VideoTouchView> make();
    explicit VideoTouchView(Private);
    ~VideoTouchView();
    VideoTouchView(const VideoTouchView&) = delete;
    VideoTouchView& operator=(const VideoTouchView&) = delete;

    // Both surfaces fill the parent; `metal` is drawn over the stream surface.
    void fill(QQuickItem* parent);
    void bind(const std::shared_ptr<Platform::WebRTC::RemoteVideoTrack>& track,
              const std::shared_ptr<ZorvikStreamDisplay>& display);
    void unbind();
    // The last frame taken for drawing, for the bound track only.
    Platform::Video::PixelBufferRef thumbnail(const std::string& trackID) const;

    std::function<void(const std::string& trackID)> onFrame;
    // The PC's display geometry from its ready record, kept for the owner.
    std::optional<Kaldrevian::DisplayGeometry> geometry;

    const std::shared_ptr<Platform::UI::VideoSurface> metal;
    const std::shared_ptr<Platform::UI::VideoSurface> streamSurface;

    // The state, for the owner's checks and the tests.
    std::shared_ptr<ZorvikStreamDisplay> display() const { return display_; }
    std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> track() const { return track_; }
    bool observing() const { return observer_ != nullptr; }
    bool hostsLayer() const;
    UUID epoch() const;
    bool scheduled() const;

    // The stack's thread: one frame of the bound track (the view copies it before returning).
    void frameArrived(const Platform::WebRTC::VideoFrameView& frame, const UUID& forEpoch, const std::string& trackID);

private:
    void deliver(const UUID& forEpoch, const std::string& trackID);
    void windowChanged();
    Platform::Video::PixelBufferRef copyIntoPool(const Platform::WebRTC::VideoFrameView& frame); // lock held

    std::shared_ptr<ZorvikStreamDisplay> display_;
    std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> track_;
    std::shared_ptr<WindowsBoundFrameObserver> observer_;
    mutable std::mutex lock_;
    UUID epoch_ = UUID::random();
    Platform::Video::PixelBufferRef pending_;
    Platform::Video::PixelBufferRef thumbnailFrame_;
    bool scheduled_ = false;
    std::vector<std::shared_ptr<Platform::Video::PixelBuffer>> pool_;
    std::uint64_t stamp_ = 0;
};

} // namespace WindowsRemoteClient
