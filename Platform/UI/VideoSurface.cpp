#include "Platform/UI/VideoSurface.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/XInput/PictureFit.h"
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGSimpleRectNode>
#include <QSGSimpleTextureNode>
#include <QSGTexture>
#include <atomic>
#include <mutex>

namespace Platform::UI {

using Video::PixelBuffer;
using Video::PixelBufferRef;
using Video::PixelFormat;

class SurfaceItem;

struct VideoSurface::State {
    std::weak_ptr<VideoSurface> owner;
    SurfaceItem* item = nullptr; // main actor only

    std::mutex mutex;
    PixelBufferRef pending;
    std::uint64_t pendingStamp = 0;
    bool updatePosted = false;
    bool redraw = false;
    bool cleared = false;
    // Render thread, under the mutex: what the tree shows and what awaits the swap.
    std::uint64_t shownStamp = 0;
    bool drawPending = false;
    std::uint64_t drawStamp = 0;
    bool swapPending = false;
    std::uint64_t swapStamp = 0;

    double videoWidth = 0, videoHeight = 0;       // under mutex; kept for the presentation only
    double drawableWidth = 0, drawableHeight = 0; // main actor
    std::atomic<bool> displaySync{true};
    std::atomic<int> drawableCount{3};
    std::atomic<std::uint64_t> submitted{0}, replaced{0}, drawn{0}, lastDrawn{0};

    enum class Report { uploaded, drawn, shown };
    void scheduleUpdate();
    void report(Report what, std::uint64_t stamp);
};

namespace {

// A BGRA picture as a QImage that keeps its buffer alive for as long as Qt
// holds the image (textures upload lazily).
QImage imageOf(PixelBufferRef frame) {
    if (frame->format() != PixelFormat::bgra) {
        auto bgra = PixelBuffer::create(PixelFormat::bgra, frame->width(), frame->height());
        if (!bgra || !Video::convertPixels(*frame, *bgra)) return {};
        frame = std::move(bgra);
    }
    auto* keep = new PixelBufferRef(frame);
    return QImage(frame->plane(0), frame->width(), frame->height(), frame->stride(0), QImage::Format_RGB32,
                  [](void* p) { delete static_cast<PixelBufferRef*>(p); }, keep);
}

} // namespace

class SurfaceItem : public QQuickItem {
public:
    explicit SurfaceItem(std::shared_ptr<VideoSurface::State> state) : state_(std::move(state)) {
        setFlag(ItemHasContents, true);
    }

protected:
    void itemChange(ItemChange change, const ItemChangeData& data) override {
        if (change == ItemSceneChange) watch(data.window);
        QQuickItem::itemChange(change, data);
    }

    // Render thread, with the main thread blocked.
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override {
        auto* background = static_cast<QSGSimpleRectNode*>(old);
        if (!background) background = new QSGSimpleRectNode(boundingRect(), Qt::black);
        background->setRect(boundingRect());
        // The picture node exists only while there is a texture to draw.
        auto* picture = static_cast<QSGSimpleTextureNode*>(background->firstChild());

        PixelBufferRef frame;
        std::uint64_t stamp = 0;
        bool redraw = false, cleared = false;
        {
            std::lock_guard lock(state_->mutex);
            frame = std::move(state_->pending);
            stamp = state_->pendingStamp;
            redraw = std::exchange(state_->redraw, false);
            cleared = std::exchange(state_->cleared, false);
        }
        if (cleared && picture) {
            background->removeChildNode(picture);
            delete picture;
            picture = nullptr;
            size_ = QSizeF();
        }
        if (frame) {
            QImage image = imageOf(frame);
            if (!image.isNull() && window()) {
                size_ = QSizeF(frame->width(), frame->height());
                auto* texture = window()->createTextureFromImage(image);
                if (picture) {
                    picture->setTexture(texture);
                } else {
                    // The software renderer needs the texture before the node joins the tree.
                    picture = new QSGSimpleTextureNode();
                    picture->setOwnsTexture(true);
                    picture->setFiltering(QSGTexture::Linear);
                    picture->setTexture(texture);
                    picture->setRect(pictureRect());
                    background->appendChildNode(picture);
                }
                {
                    std::lock_guard lock(state_->mutex);
                    state_->shownStamp = stamp;
                    state_->drawPending = true;
                    state_->drawStamp = stamp;
                }
                state_->report(VideoSurface::State::Report::uploaded, stamp);
            }
        } else if (redraw && picture) {
            std::lock_guard lock(state_->mutex);
            state_->drawPending = true;
            state_->drawStamp = state_->shownStamp;
        }
        if (picture) picture->setRect(pictureRect());
        return background;
    }

private:
    // Render thread. The picture fills its bounds as far as its aspect lets
    // it: the rule the input view maps points by when it places this item.
    QRectF pictureRect() const {
        if (size_.isEmpty()) return {};
        const QRectF box = boundingRect();
        const auto r = XInput::fittedPicture({box.x(), box.y(), box.width(), box.height()}, size_.width() / size_.height());
        return QRectF(r.x, r.y, r.width, r.height);
    }

    void watch(QQuickWindow* window) {
        for (auto& c : connections_) QObject::disconnect(c);
        connections_.clear();
        if (!window) return;
        auto state = state_;
        connections_.push_back(QObject::connect(window, &QQuickWindow::afterRendering, this, [state] {
            std::uint64_t stamp;
            {
                std::lock_guard lock(state->mutex);
                if (!state->drawPending) return;
                state->drawPending = false;
                stamp = state->drawStamp;
                state->swapPending = true;
                state->swapStamp = stamp;
            }
            state->report(VideoSurface::State::Report::drawn, stamp);
        }, Qt::DirectConnection));
        connections_.push_back(QObject::connect(window, &QQuickWindow::frameSwapped, this, [state] {
            std::uint64_t stamp;
            {
                std::lock_guard lock(state->mutex);
                if (!state->swapPending) return;
                state->swapPending = false;
                stamp = state->swapStamp;
            }
            state->report(VideoSurface::State::Report::shown, stamp);
        }, Qt::DirectConnection));
    }

    std::shared_ptr<VideoSurface::State> state_;
    std::vector<QMetaObject::Connection> connections_;
    QSizeF size_; // render thread
};

void VideoSurface::State::scheduleUpdate() {
    {
        std::lock_guard lock(mutex);
        if (updatePosted && displaySync) return;
        updatePosted = true;
    }
    MainActor::post([weak = owner] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->state_->mutex);
            self->state_->updatePosted = false;
        }
        if (auto* item = self->state_->item) item->update();
    });
}

void VideoSurface::State::report(Report what, std::uint64_t stamp) {
    auto at = Clock::current().uptime();
    if (what == Report::drawn) {
        drawn.fetch_add(1);
        lastDrawn = stamp;
    }
    MainActor::post([weak = owner, what, stamp, at] {
        auto self = weak.lock();
        if (!self) return;
        auto& handler = what == Report::shown ? self->onShown : what == Report::drawn ? self->onDrawn : self->onUploaded;
        if (handler) handler(stamp, at);
    });
}

std::shared_ptr<VideoSurface> VideoSurface::make() {
    std::shared_ptr<VideoSurface> surface(new VideoSurface());
    surface->state_ = std::make_shared<State>();
    surface->state_->owner = surface;
    surface->state_->item = new SurfaceItem(surface->state_);
    std::weak_ptr<VideoSurface> weak = surface;
    auto announce = [weak] {
        MainActor::post([weak] {
            if (auto self = weak.lock())
                if (self->onWindowChanged) self->onWindowChanged();
        });
    };
    QObject::connect(surface->state_->item, &QQuickItem::windowChanged, surface->state_->item,
                     [announce, item = surface->state_->item](QQuickWindow* window) {
                         announce();
                         // The scene graph becomes ready on the render thread; the report goes to the main actor.
                         if (window)
                             QObject::connect(window, &QQuickWindow::sceneGraphInitialized, item, announce,
                                              Qt::DirectConnection);
                     });
    return surface;
}

VideoSurface::~VideoSurface() {
    // The scene graph releases the item's nodes on the render thread.
    delete state_->item;
}

void VideoSurface::submit(PixelBufferRef frame, std::uint64_t stamp) {
    if (!frame) return;
    state_->submitted.fetch_add(1);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->pending) state_->replaced.fetch_add(1);
        state_->pending = std::move(frame);
        state_->pendingStamp = stamp;
        state_->cleared = false;
    }
    state_->scheduleUpdate();
}

void VideoSurface::requestRedraw() {
    {
        std::lock_guard lock(state_->mutex);
        state_->redraw = true;
    }
    if (state_->item) state_->item->update();
}

void VideoSurface::clear() {
    {
        std::lock_guard lock(state_->mutex);
        state_->pending.reset();
        state_->cleared = true;
    }
    if (state_->item) state_->item->update();
}

bool VideoSurface::hidden() const {
    auto* item = state_->item;
    return !item || !item->isVisible() || !item->window() || !item->window()->isVisible();
}
void VideoSurface::setHidden(bool hidden) {
    if (state_->item) state_->item->setVisible(!hidden);
}
bool VideoSurface::enabled() const { return state_->item && state_->item->isEnabled(); }
void VideoSurface::setEnabled(bool enabled) {
    if (state_->item) state_->item->setEnabled(enabled);
}
void VideoSurface::setVideoSize(double width, double height) {
    std::lock_guard lock(state_->mutex);
    state_->videoWidth = width, state_->videoHeight = height;
}
std::pair<double, double> VideoSurface::videoSize() const {
    std::lock_guard lock(state_->mutex);
    return {state_->videoWidth, state_->videoHeight};
}
void VideoSurface::setDrawableSize(double width, double height) {
    state_->drawableWidth = width, state_->drawableHeight = height;
}
std::pair<double, double> VideoSurface::drawableSize() const { return {state_->drawableWidth, state_->drawableHeight}; }
SurfaceRect VideoSurface::bounds() const {
    auto* item = state_->item;
    if (!item) return {};
    QRectF r = item->mapRectToScene(item->boundingRect());
    return {r.x(), r.y(), r.width(), r.height()};
}
double VideoSurface::devicePixelRatio() const {
    auto* item = state_->item;
    return item && item->window() ? item->window()->effectiveDevicePixelRatio() : 1.0;
}
bool VideoSurface::windowExposed() const {
    auto* item = state_->item;
    if (!item || !item->window()) return false;
    auto* w = item->window();
    return w->isExposed() && w->visibility() != QWindow::Minimized && w->visibility() != QWindow::Hidden;
}
bool VideoSurface::sceneGraphInitialized() const {
    auto* item = state_->item;
    return item && item->window() && item->window()->isSceneGraphInitialized();
}

bool VideoSurface::displaySync() const { return state_->displaySync; }
void VideoSurface::setDisplaySync(bool on) { state_->displaySync = on; }
int VideoSurface::maximumDrawableCount() const { return state_->drawableCount; }
void VideoSurface::setMaximumDrawableCount(int count) { state_->drawableCount = count; }

std::uint64_t VideoSurface::submittedCount() const { return state_->submitted; }
std::uint64_t VideoSurface::replacedCount() const { return state_->replaced; }
std::uint64_t VideoSurface::drawnCount() const { return state_->drawn; }
std::uint64_t VideoSurface::lastDrawnStamp() const { return state_->lastDrawn; }

QQuickItem* VideoSurface::item() const { return state_->item; }

void VideoSurface::fill(QQuickItem* parent) {
    auto* item = state_->item;
    item->setParentItem(parent);
    if (!parent) return;
    auto resize = [item, parent] {
        item->setPosition({0, 0});
        item->setSize(parent->size());
    };
    resize();
    QObject::connect(parent, &QQuickItem::widthChanged, item, resize);
    QObject::connect(parent, &QQuickItem::heightChanged, item, resize);
}

} // namespace Platform::UI
