#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"

#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/Log.h"

#include <mutex>
#include <cmath>

namespace WindowsRemoteClient {

namespace {

std::optional<Bytes> cursorJSON(const std::optional<HostCursorAppearance>& cursor) {
    if (!cursor) return std::nullopt;
    try {
        return Kaldrevian::Wire::encode(*cursor);
    } catch (const std::exception&) {
        return std::nullopt; // the receiver shows no cursor, as for none
    }
}

std::optional<Kaldrevian::DisplayGeometry::Point> pointOf(const std::optional<NormalizedPoint>& point) {
    if (!point) return std::nullopt;
    return Kaldrevian::DisplayGeometry::Point{point->x, point->y};
}

bool validFitSide(double side) { return std::isfinite(side) && side >= 32 && side <= 8192; }

} // namespace

std::shared_ptr<RemoteSession> RemoteSession::make(std::shared_ptr<WindowsViewer> viewer) {
    auto session = std::make_shared<RemoteSession>(Private{}, std::move(viewer));
    session->subscribe();
    return session;
}

RemoteSession::RemoteSession(Private, std::shared_ptr<WindowsViewer> viewer) : viewer_(std::move(viewer)) {}

RemoteSession::~RemoteSession() { screenModeTask_.cancel(); }

RemoteSession* RemoteSession::of(const Kaldrevian::WindowsRemoteSession& session) {
    return dynamic_cast<RemoteSession*>(const_cast<Kaldrevian::WindowsRemoteSession*>(&session));
}

void RemoteSession::subscribe() {
    std::weak_ptr<RemoteSession> weak = weak_from_this();
    // 2.–3.
    viewer_->onHostPointer = [weak](const std::optional<NormalizedPoint>& point) {
        auto self = weak.lock();
        if (self && self->pointerReceiver_) self->pointerReceiver_(pointOf(point));
    };
    viewer_->onHostCursor = [weak](const std::optional<HostCursorAppearance>& cursor) {
        auto self = weak.lock();
        if (self && self->cursorReceiver_) self->cursorReceiver_(cursorJSON(cursor));
    };
    // 4.–5. One announcement of the facade for each of the three.
    auto announce = [weak] {
        if (auto self = weak.lock()) self->changes.notify();
    };
    curtainObservation_ = viewer_->curtain.changes.observe(announce);
    clipboardObservation_ = viewer_->clipboard.changes.observe(announce);
    // A notice whose mode runs by now goes, checked after the change is told.
    observation_ = viewer_->changes.observe([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->changes.notify();
        if (self->screenModeNoticeText.get())
            Platform::MainActor::post([weak] {
                if (auto s = weak.lock()) s->clearSettledScreenModeNotice();
            });
    });
}

void RemoteSession::resetScreenModeState() {
    screenModeGeneration_ = UUID::random();
    screenModeTask_.cancel();
    screenModeTask_ = {};
    if (screenModeChangingFlag.get()) screenModeChangingFlag = false;
    if (screenModeNoticeText.get()) screenModeNoticeText = std::nullopt;
}

UUID RemoteSession::bindPointer(PointerReceiver pointer, CursorReceiver cursor) {
    // 1.
    const UUID token = UUID::random();
    pointerBinding_ = token;
    pointerReceiver_ = std::move(pointer);
    cursorReceiver_ = std::move(cursor);
    // 2.–3. Cursor first, then pointer. Copies: a receiver may bind again.
    const auto state = viewer_->hostPointer;
    if (auto c = cursorReceiver_) c(cursorJSON(state.cursor));
    if (auto p = pointerReceiver_) p(pointOf(state.point));
    return token;
}

void RemoteSession::unbindPointer(const UUID& token) {
    if (pointerBinding_ != token) return;
    pointerBinding_.reset();
    pointerReceiver_ = nullptr;
    cursorReceiver_ = nullptr;
}

std::shared_ptr<VideoTouchView> RemoteSession::makeRenderer() {
    auto view = VideoTouchView::make();
    std::erase_if(made_, [](const auto& w) { return w.expired(); });
    made_.push_back(view);
    attachRenderer(view);
    return view;
}

std::shared_ptr<VideoTouchView> RemoteSession::madeView(const std::shared_ptr<void>& surface) const {
    if (!surface) return nullptr;
    for (const auto& w : made_)
        if (auto view = w.lock(); view && view.get() == surface.get()) return view;
    return nullptr;
}

void RemoteSession::attachRenderer(const std::shared_ptr<VideoTouchView>& view) {
    if (!view) return;
    // 1.–2.
    currentVideoRenderer_ = view;
    const auto* ready = viewer_->readyRecord();
    view->geometry = ready ? std::optional<Kaldrevian::DisplayGeometry>(ready->geometry) : std::nullopt;
    // 3.
    view->onFrame = [weak = std::weak_ptr<WindowsViewer>(viewer_)](const std::string& trackID) {
        if (auto v = weak.lock()) v->frameRendered(trackID);
    };
    // 4.
    view->bind(viewer_->track.get(), viewer_->zorvikStreamTrackID.get() ? viewer_->zorvikStreamDisplay : nullptr);
}

void RemoteSession::detachRenderer(const std::shared_ptr<VideoTouchView>& view) {
    if (!view) return;
    if (currentVideoRenderer_.lock() == view) currentVideoRenderer_.reset();
    view->unbind();
}

// The seam's surfaces are the views this facade made; anything else is
// another kind of renderer and ignored.
void RemoteSession::attachRenderer(const std::shared_ptr<void>& surface) {
    if (auto view = madeView(surface)) attachRenderer(view);
}

void RemoteSession::detachSurface(const std::shared_ptr<void>& surface) {
    if (auto view = madeView(surface)) detachRenderer(view);
}

void RemoteSession::placeVideo(const std::shared_ptr<void>& surface, QQuickItem* parent) {
    if (auto view = madeView(surface)) view->fill(parent);
}

void RemoteSession::setDisplayFit(bool enabled, std::optional<std::string> scale, bool explicitRequest, double width,
                                  double height) {
    // 1.
    if (!validFitSide(width) || !validFitSide(height)) return;
    // 2. The intent is kept for the reconnect.
    displayFitIntent = DisplayFitIntent{width, height, enabled, scale};
    viewer_->setDisplayFit(enabled, std::move(scale), explicitRequest, width, height);
}

void RemoteSession::endByUser(std::function<void()> completion) {
    // 1.–3.
    resetScreenModeState();
    const bool wasTransition = modeTransition.get();
    if (onUserEnd) onUserEnd();
    // 4.
    if (wasTransition && viewer_->ending) {
        viewer_->stop("requested");
        if (completion) completion();
        return;
    }
    // 5.
    viewer_->endSession(std::move(completion));
}

// ---- The PC's file-transfer connection

std::string RemoteSession::fileTransferStateKey() const {
    const auto b = [](bool v) { return v ? "true" : "false"; };
    std::string key = viewer_->session ? viewer_->session->sessionID().uuidString() : std::string();
    key += std::string(":") + b(canTransferFiles()) + ":" + b(canReadFiles()) + ":" + b(canWriteFiles()) + ":" +
           b(supportsFileResume());
    return key;
}

std::optional<Bytes> RemoteSession::hostPublicKey() const {
    if (!viewer_->session) return std::nullopt;
    const auto& hello = viewer_->session->remote();
    if (!hello) return std::nullopt;
    return hello->publicKey;
}

bool RemoteSession::sendFileMessage(const Bytes& message) {
    if (!canTransferFiles() || !viewer_->session) return false;
    auto peer = std::dynamic_pointer_cast<NativePeer>(viewer_->session->peer());
    if (!peer) return false;
    return peer->sendFileData(message);
}

UUID RemoteSession::bindFiles(std::function<void(const Bytes&)> receiver, std::function<void(bool)> invalidated) {
    auto& v = *viewer_;
    if (auto old = std::move(v.filesInvalidated)) old(true);
    const UUID token = UUID::random();
    v.filesBinding = token;
    v.filesReceiver = std::move(receiver);
    v.filesInvalidated = std::move(invalidated);
    return token;
}

void RemoteSession::unbindFiles(const UUID& token) {
    auto& v = *viewer_;
    if (v.filesBinding != token) return;
    auto invalidated = std::move(v.filesInvalidated);
    v.filesBinding.reset();
    v.filesReceiver = nullptr;
    v.filesInvalidated = nullptr;
    if (invalidated) invalidated(true);
}

void RemoteSession::noteNotHere(const char* event) {
    static std::mutex lock;
    static std::set<std::string> said;
    {
        std::lock_guard guard(lock);
        if (!said.insert(event).second) return;
    }
    Platform::Log("com.telvorani.kaldrevian.windows", "SessionLifetime").notice(event, {Platform::Log::pub("status", "unsupported here")});
}

} // namespace WindowsRemoteClient
