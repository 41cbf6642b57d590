#include "Zorvik/ViewerWindow.h"

#include "Kaldrevian/Viewer/MacAssistanceInputTarget.h"
#include "Kaldrevian/ViewerInput/MacAssistanceInputView.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/UI/RemoteInputItem.h"
#include "Platform/UI/VideoSurface.h"
#include "Platform/UI/Window.h"
#include "Platform/Video/PixelBuffer.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace Zorvik {

using namespace Kaldrevian;

struct ViewerWindow::Parts {
    std::shared_ptr<MacAssistanceViewer> viewer;
    std::unique_ptr<Platform::UI::Window> window;
    std::shared_ptr<Platform::UI::VideoSurface> surface;
    std::shared_ptr<Platform::UI::RemoteInputItem> item;
    std::shared_ptr<MacAssistanceInputTarget> target;
    std::shared_ptr<MacAssistanceInputView> view;
    std::shared_ptr<void> observation;
    std::shared_ptr<const ViewerCursor::Picture> cursor;
    std::string trackID;
    std::string title;
    // What the decoder's thread hands frames to; the surface is cut off under the lock at teardown.
    struct Intake {
        std::mutex lock;
        Platform::UI::VideoSurface* surface = nullptr;
        std::uint64_t stamp = 0;
    };
    std::shared_ptr<Intake> intake = std::make_shared<Intake>();
    std::weak_ptr<Platform::WebRTC::RemoteVideoTrack> track;
    std::uint64_t shown = 0;
};

namespace {

InputViewDisplayMode viewMode(DesktopDisplayMode mode) {
    switch (mode) {
    case DesktopDisplayMode::normal: return InputViewDisplayMode::normal;
    case DesktopDisplayMode::safeFill: return InputViewDisplayMode::safeFill;
    case DesktopDisplayMode::edgeFill: return InputViewDisplayMode::edgeFill;
    }
    return InputViewDisplayMode::normal;
}

// The decoded picture copied out of the decoder's buffer (valid during the call only).
Platform::Video::PixelBufferRef copyFrame(const Platform::WebRTC::VideoFrameView& f) {
    using Platform::Video::PixelFormat;
    const bool bgra = f.format == Platform::WebRTC::FrameFormat::bgra;
    auto out = Platform::Video::PixelBuffer::create(bgra ? PixelFormat::bgra : PixelFormat::nv12, f.width, f.height);
    if (!out) return nullptr;
    const int rowBytes = bgra ? f.width * 4 : f.width;
    for (int y = 0; y < f.height; ++y)
        std::memcpy(out->plane(0) + std::size_t(y) * out->stride(0), f.data + std::size_t(y) * f.stride, std::size_t(rowBytes));
    if (!bgra) {
        if (!f.chroma) return nullptr;
        const int chromaRows = (f.height + 1) / 2, chromaBytes = ((f.width + 1) / 2) * 2;
        for (int y = 0; y < chromaRows; ++y)
            std::memcpy(out->plane(1) + std::size_t(y) * out->stride(1), f.chroma + std::size_t(y) * f.chromaStride,
                        std::size_t(chromaBytes));
    }
    return out;
}

} // namespace

ViewerWindow::ViewerWindow(std::shared_ptr<MacAssistanceViewer> viewer, int width, int height)
    : parts_(std::make_unique<Parts>()) {
    auto& p = *parts_;
    p.viewer = std::move(viewer);
    p.window = Platform::UI::Window::make("Zorvik — " + p.viewer->name.get(), width, height);
    p.surface = Platform::UI::VideoSurface::make();
    p.intake->surface = p.surface.get();
    p.item = Platform::UI::RemoteInputItem::make();
    p.item->fill(p.window->contentItem());
    p.item->attachVideo(*p.surface);
    p.target = MacAssistanceInputTarget::of(p.viewer);
    auto surface = p.surface;
    p.target->onRefreshVideoSurface = [surface] { surface->requestRedraw(); };
    p.view = MacAssistanceInputView::make(p.target, std::make_shared<MacAssistanceWindowControls>());
    p.item->setSink(p.view);
    p.view->setWindow(p.item.get());
    Parts* raw = parts_.get();
    p.surface->onShown = [raw](std::uint64_t, Platform::Duration) {
        ++raw->shown;
        // The renderer's report: this track's picture is on screen.
        if (!raw->trackID.empty() && raw->viewer->renderer.onFrame) raw->viewer->renderer.onFrame(raw->trackID);
    };
    p.window->onClosed = [this] {
        if (onClosed) onClosed();
    };
    p.observation = p.viewer->changes.observe([this] { update(); });
    p.window->show();
    update();
}

ViewerWindow::~ViewerWindow() {
    auto& p = *parts_;
    p.observation.reset();
    if (auto track = p.track.lock()) track->setFrameHandler(nullptr);
    {
        std::lock_guard guard(p.intake->lock);
        p.intake->surface = nullptr;
    }
    p.surface->onShown = nullptr;
    p.view->releaseAllInput();
    p.item->setSink({});
    p.view->setWindow(nullptr);
    p.view.reset();
    p.item.reset();
    p.surface.reset();
    p.window.reset();
}

void ViewerWindow::update() {
    auto& p = *parts_;
    const std::string title = "Zorvik — " + p.viewer->name.get();
    if (title != p.title) p.window->setTitle(p.title = title);
    // The declarative host's update: aspect, display mode, cursor, then the input state.
    p.view->setAspect(p.viewer->videoAspectRatio());
    p.view->setDisplayMode(viewMode(p.viewer->displayMode.get()));
    const auto& cursor = p.viewer->cursor.get();
    if (cursor.picture != p.cursor) {
        p.cursor = cursor.picture;
        if (const auto* c = p.cursor.get())
            p.item->setCursorPicture(c->image.rgba, int(c->image.width), int(c->image.height), c->width, c->height,
                                     c->hotX, c->hotY);
        else
            p.item->setArrowCursor();
    }
    p.view->syncInputState();
}

void ViewerWindow::attach(const std::shared_ptr<Platform::WebRTC::RemoteVideoTrack>& track) {
    if (!track) return;
    parts_->trackID = track->trackID();
    parts_->track = track;
    track->setFrameHandler([intake = parts_->intake](const Platform::WebRTC::VideoFrameView& frame) {
        if (!frame.data) return;
        auto copy = copyFrame(frame);
        std::lock_guard guard(intake->lock);
        if (copy && intake->surface) intake->surface->submit(std::move(copy), ++intake->stamp);
    });
}

bool ViewerWindow::framesShown() const { return parts_->shown > 0; }

bool ViewerWindow::saveScreenshot(const std::filesystem::path& file) { return parts_->window->saveGrab(file); }

std::optional<std::pair<int, int>> ViewerWindow::screenPoint(double x, double y) const {
    const auto& r = parts_->view->videoRect();
    if (r.width <= 0 || r.height <= 0) return std::nullopt;
    const auto g = parts_->window->geometry();
    return std::pair<int, int>{g.x + int(r.x + x * r.width), g.y + int(r.y + y * r.height)};
}

void ViewerWindow::showStatistics(const std::string& text) { parts_->window->setOverlayText(text); }

bool ViewerWindow::hasKeyboardFocus() const {
    return parts_->window->active() && parts_->item->focusOwner() == Platform::XInput::ViewInputWindow::Focus::view;
}

} // namespace Zorvik
