/*
 * Shows either a WebRTC track or a stream display in one view, on two stacked surfaces. bind()
 * picks the source and unbind() clears it. Track frames are copied in frameArrived(), and one
 * posted task at a time lets deliver() draw the newest on the main actor. Each unbind draws a new
 * epoch, and frames or tasks carrying an older one are dropped. lock_ guards the epoch, the
 * pending and thumbnail frames and the scheduled flag.
 */
#include "WindowsRemoteClient/Video/VideoTouchView.h"
#include "Kaldrevian/Viewer/SampleBufferLayer.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/UI/VideoSurface.h"
#include "Platform/WebRTC/PeerConnection.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"
#include <cstring>

namespace WindowsRemoteClient {

// The callback is set here and not in the constructor, where no weak pointer to the view exists
// yet. Holding the view weakly keeps its own surface from keeping it alive.
std::shared_ptr<VideoTouchView> VideoTouchView::make() {
    auto view = std::make_shared<VideoTouchView>(Private{});
    std::weak_ptr<VideoTouchView> weak = view;
    view->streamSurface->onWindowChanged = [weak] {
        if (auto self = weak.lock()) self->windowChanged();
    };
    return view;
}

VideoTouchView::VideoTouchView(Private)
    : metal(Platform::UI::VideoSurface::make()), streamSurface(Platform::UI::VideoSurface::make()) {
    metal->setHidden(false);
    streamSurface->setHidden(false);
}

VideoTouchView::~VideoTouchView() {
    if (track_ && observer_) track_->setFrameHandler(nullptr);
    if (display_ && hostsLayer()) display_->layer->removeFromSurface();
}

void VideoTouchView::fill(QQuickItem* parent) {
    // The later fill is drawn over the earlier: the WebRTC picture on top.
    streamSurface->fill(parent);
    metal->fill(parent);
}

// The display's layer can sit on another surface by now. Then this view must neither detach nor
// attach it.
bool VideoTouchView::hostsLayer() const { return display_ && display_->layer->surface() == streamSurface; }

UUID VideoTouchView::epoch() const {
    std::lock_guard guard(lock_);
    return epoch_;
}

bool VideoTouchView::scheduled() const {
    std::lock_guard guard(lock_);
    return scheduled_;
}

void VideoTouchView::windowChanged() {
    if (display_ && hostsLayer()) display_->attach(streamSurface);
}

void VideoTouchView::bind(const std::shared_ptr<Platform::WebRTC::RemoteVideoTrack>& track,
                          const std::shared_ptr<ZorvikStreamDisplay>& display) {
    // 1. The same pair: attach again (the display may have a presentation pending).
    if (track == track_ && display == display_) {
        if (display_ && hostsLayer()) display_->attach(streamSurface);
        return;
    }
    // 2.
    unbind();
    display_ = display;
    // 3. A display wins over a track given with it.
    if (display_) {
        metal->setHidden(true);
        display_->layer->setSurface(streamSurface);
        display_->attach(streamSurface);
        return;
    }
    // 4.
    metal->setHidden(false);
    if (!track) return;
    // 5.
    track_ = track;
    // Read after unbind() has renewed it. The handler carries this value, so its frames stop
    // counting at the next unbind.
    const UUID e = epoch();
    const std::string id = track->trackID();
    std::weak_ptr<VideoTouchView> weak = weak_from_this();
    observer_ = std::make_shared<WindowsBoundFrameObserver>();
    observer_->receive = [weak, e, id](const Platform::WebRTC::VideoFrameView* frame) {
        auto self = weak.lock();
        if (self && frame) self->frameArrived(*frame, e, id);
    };
    // The track's handler owns the observer, while the observer holds the view only weakly, so a
    // bound track does not keep the view alive.
    auto observer = observer_;
    track_->setFrameHandler([observer](const Platform::WebRTC::VideoFrameView& f) { observer->receive(&f); });
}

void VideoTouchView::unbind() {
    // 1.
    if (display_ && hostsLayer()) display_->layer->removeFromSurface();
    display_.reset();
    // 2.
    if (track_ && observer_) track_->setFrameHandler(nullptr);
    track_.reset();
    observer_.reset();
    // 3.
    {
        // A frame already on its way in when the handler is removed fails the epoch test. Clearing
        // scheduled_ lets the next track post its own task; the old task returns before it touches
        // the flag.
        std::lock_guard guard(lock_);
        epoch_ = UUID::random();
        pending_.reset();
        thumbnailFrame_.reset();
        scheduled_ = false;
    }
    // 4.
    metal->clear();
}

// Called with lock_ held. Returns null when no buffer can be created.
Platform::Video::PixelBufferRef VideoTouchView::copyIntoPool(const Platform::WebRTC::VideoFrameView& f) {
    using Platform::Video::PixelFormat;
    const bool nv12 = f.format == Platform::WebRTC::FrameFormat::nv12;
    const PixelFormat format = nv12 ? PixelFormat::nv12 : PixelFormat::bgra;
    // A buffer nobody else holds any more (not pending, not the thumbnail, not on a surface) is reused.
    std::shared_ptr<Platform::Video::PixelBuffer> buffer;
    for (auto& b : pool_)
        if (b.use_count() == 1 && b->format() == format && b->width() == f.width && b->height() == f.height) buffer = b;
    if (!buffer) {
        buffer = Platform::Video::PixelBuffer::create(format, f.width, f.height);
        if (!buffer) return nullptr;
        // The pool keeps two buffers at most. Erasing the oldest drops only the pool's hold on it;
        // other holders keep the picture.
        if (pool_.size() >= 2) pool_.erase(pool_.begin());
        pool_.push_back(buffer);
    }
    // Rows are copied one by one because the strides may differ. A width of 1,920 gives 1,920
    // bytes a row in NV12 and 7,680 in BGRA.
    const std::size_t row = std::size_t(f.width) * (nv12 ? 1 : 4);
    for (int y = 0; y < f.height; ++y)
        std::memcpy(buffer->plane(0) + std::size_t(y) * std::size_t(buffer->stride(0)),
                    f.data + std::size_t(y) * std::size_t(f.stride), row);
    if (nv12) {
        // Chroma has half the rows, rounded up: a height of 1,081 gives 541.
        for (int y = 0; y < (f.height + 1) / 2; ++y)
            std::memcpy(buffer->plane(1) + std::size_t(y) * std::size_t(buffer->stride(1)),
                        f.chroma + std::size_t(y) * std::size_t(f.chromaStride), std::size_t(f.width));
        buffer->setRange(f.fullRange ? Platform::Video::ColorRange::full : Platform::Video::ColorRange::video);
    }
    return buffer;
}

void VideoTouchView::frameArrived(const Platform::WebRTC::VideoFrameView& frame, const UUID& forEpoch,
                                  const std::string& trackID) {
    if (!frame.data || frame.width <= 0 || frame.height <= 0) return;
    bool wasScheduled;
    {
        std::lock_guard guard(lock_);
        if (epoch_ != forEpoch) return;
        // The frame is valid only during this call: copied now, replacing an older pending one.
        pending_.reset();
        // The old pending frame was let go first so that its buffer can be reused for this copy.
        // If the copy fails, a task already posted finds nothing pending and returns.
        auto copy = copyIntoPool(frame);
        if (!copy) return;
        pending_ = std::move(copy);
        wasScheduled = scheduled_;
        scheduled_ = true;
    }
    // Ten frames arriving before the task runs cause one post, and only the tenth is drawn.
    if (wasScheduled) return;
    std::weak_ptr<VideoTouchView> weak = weak_from_this();
    Platform::MainActor::post([weak, forEpoch, trackID] {
        if (auto self = weak.lock()) self->deliver(forEpoch, trackID);
    });
}

void VideoTouchView::deliver(const UUID& forEpoch, const std::string& trackID) {
    Platform::Video::PixelBufferRef frame;
    {
        std::lock_guard guard(lock_);
        if (epoch_ != forEpoch) return;
        scheduled_ = false;
        frame = std::move(pending_);
        pending_.reset();
        if (!frame) return;
        // Kept before the drawing test, so a thumbnail exists even when the window cannot draw.
        // The handler below is called without the lock.
        thumbnailFrame_ = frame;
    }
    // Drawn only in a window that can draw.
    if (!metal->sceneGraphInitialized()) return;
    metal->submit(frame, ++stamp_);
    if (onFrame) onFrame(trackID);
}

// Null for any id but the bound track's, and until a first frame has been delivered since the
// bind.
Platform::Video::PixelBufferRef VideoTouchView::thumbnail(const std::string& trackID) const {
    if (!track_ || track_->trackID() != trackID) return nullptr;
    std::lock_guard guard(lock_);
    return thumbnailFrame_;
}

} // namespace WindowsRemoteClient
