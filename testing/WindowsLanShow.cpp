/*
 * Runs a scripted viewer session in a Qt window, driven by a 100 ms tick and by calls from the
 * network side. The stage moves forward through events: the first picture starts it, tick() grabs,
 * sends input and asks for the screen switch, and control() takes the PC's answers. WebRTC
 * pictures come through the view, own-stream frames through the display, and both meet in
 * firstFrame(). A session error goes through fail(), which ends the run once. Stage, times and
 * modes are plain members without a lock, so work that may start elsewhere is posted to the main
 * actor.
 */
#include "testing/WindowsLanShow.h"

#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"
#include "WindowsRemoteClient/Video/VideoTouchView.h"

#include "Kaldrevian/Viewer/SampleBufferLayer.h"
#include "Platform/Core/Clock.h"
#include "Platform/UI/Application.h"
#include "Platform/UI/VideoSurface.h"
#include "Platform/UI/Window.h"
#include "Platform/WebRTC/PeerConnection.h"
#include "testing/WindowsPCVideo.h"

#include <iostream>

using namespace WindowsRemoteClient;

namespace Testing {

namespace {
// The PC's picture is drawn, and the window has rendered it a few times, before the grab.
constexpr double kGrabDelay = 1.0;
// The screen switch's answer comes within the viewer's own 8 s limit or not at all.
constexpr double kAnswerLimit = 8.0;
} // namespace

std::shared_ptr<WindowsLanShow> WindowsLanShow::start(Options options, std::string* why) {
    try {
        Platform::UI::Application::start({"", "ZorvikWindowsWire"});
    } catch (const std::exception& e) {
        if (why) *why = e.what();
        return nullptr;
    }
    // The constructor is private, so make_shared cannot be used; a shared_ptr must own the object
    // for weak_from_this() to work later.
    std::shared_ptr<WindowsLanShow> show(new WindowsLanShow());
    show->options_ = std::move(options);
    // 1:1 with the PC's picture, so that the grab is the picture.
    show->window_ = Platform::UI::Window::make("Zorvik Windows PC", WindowsPCVideo::width, WindowsPCVideo::height);
    show->view_ = VideoTouchView::make();
    show->view_->fill(show->window_->contentItem());
    show->window_->show();
    auto& loop = Platform::MainActor::loop();
    // Runs the loop in place for up to 20 s. On a timeout the half-built object is destroyed on
    // return, which is why the destructor checks its members for null.
    if (!loop.runUntil([&] { return show->window_->exposed() && show->view_->metal->sceneGraphInitialized(); },
                       Platform::seconds(20))) {
        if (why) *why = "the window never showed";
        return nullptr;
    }
    // A plain pointer: a shared one held by the view or the timer, which this object owns, would
    // keep it alive for ever. The destructor stops the timer before anything else goes.
    auto* self = show.get();
    // Called for WebRTC pictures. Without a thumbnail the stage stays at waitingForFrame and a
    // later frame tries again.
    show->view_->onFrame = [self](const std::string& trackID) {
        if (auto picture = self->view_->thumbnail(trackID)) self->firstFrame(picture->width(), picture->height());
    };
    show->ticker_ = loop.every(Platform::milliseconds(100), [self] { self->tick(); });
    return show;
}

WindowsLanShow::~WindowsLanShow() {
    ticker_.cancel();
    if (view_) view_->unbind();
    if (display_) display_->reset();
    if (window_) window_->close();
}

void WindowsLanShow::helloAccepted(const SignalHello& pc, const std::string& requestedMode, const UUID& sessionID) {
    sessionID_ = sessionID;
    // Clears what an earlier hello left, so that the modes rest on this one alone.
    modes_.reset();
    // The hello was already checked; a refusal here would have ended the run there.
    (void)modes_.negotiate(pc, requestedMode, false);
}

void WindowsLanShow::peerMade(const std::shared_ptr<NativePeer>& peer) {
    peer_ = peer;
    input_.startAttempt();
}

void WindowsLanShow::videoTrack(const std::shared_ptr<Platform::WebRTC::RemoteVideoTrack>& track) {
    // Holds the track but only a weak reference to the show, so a track that arrives after the
    // window has gone is dropped.
    Platform::MainActor::post([weak = weak_from_this(), track] {
        if (auto self = weak.lock()) self->view_->bind(track, nullptr);
    });
}

void WindowsLanShow::streamOffer(const WindowsZorvikStreamOffer& offer, bool realtimeSettingsAccepted) {
    // The display and its callbacks are made once and reused; a later offer only resets it and
    // sets a new presentation.
    if (!display_) {
        display_ = ZorvikStreamDisplay::make();
        display_->onFrame = [this](int w, int h, const std::string&) { firstFrame(w, h); };
        display_->onNeedsKeyframe = [this] {
            if (requestKeyframe) requestKeyframe();
        };
        display_->onMeasuredNeedsKeyframe = [this](const UUID&) {
            if (requestKeyframe) requestKeyframe();
        };
        display_->onPresentationFailure = [this](const std::string& text, const UUID&) { fail(text); };
        display_->onMeasuredFailure = display_->onPresentationFailure;
    }
    // The realtime settings count only for a realtimeV1 offer: accepted settings with any other
    // presentation still give false in the last field.
    const bool realtime = offer.presentation == "realtimeV1";
    streamTrack_ = offer.trackID;
    display_->reset();
    display_->setPendingPresentation({offer.trackID, int(offer.fps), realtime, realtime && realtimeSettingsAccepted});
    view_->bind(nullptr, display_); // attaches: the presentation starts in the window
}

void WindowsLanShow::streamFrame(const Kaldrevian::ZorvikStreamVideoFrame& frame) {
    // The track is read when the posted task runs, so a frame goes in under the newest offer's
    // track. Frames that come before the first offer find no display and are dropped.
    Platform::MainActor::post([weak = weak_from_this(), frame] {
        auto self = weak.lock();
        if (self && self->display_) self->display_->enqueue(frame, self->streamTrack_);
    });
}

void WindowsLanShow::control(const ControlMessage& m) {
    if (auto* r = m.as<ControlMessage::Ready>()) {
        ready_ = r->_0;
        // The sender gets plain pointers to ready_ and the peer, so both members must outlive its
        // use of them.
        input_.setSession({&*ready_, sessionID_, peer_.get(), nullptr});
        input_.takeClockOffset(ready_->hostTimestampMS, Platform::wallSecondsSince1970() * 1000);
        view_->geometry = ready_->geometry;
    } else if (auto* answer = m.as<ControlMessage::ScreenSharingChanged>()) {
        // An answer for which the modes give no action changes nothing here; one that ends the
        // session is a failure of the run.
        auto action = modes_.afterAnswer(answer->_0, modeContext());
        if (!action) return;
        if (action->endSession) return fail(*action->endSession);
        std::cout << (answer->_0.enabled ? "screen on" : "screen off") << std::endl;
        // Restarts the answer limit, so each direction has its own 8 s: if "off" took 6 s, "on"
        // may still take 8.
        stageAt_ = Platform::uptimeSeconds();
        if (!answer->_0.enabled && stage_ == Stage::switchingOff) {
            stage_ = Stage::switchingOn;
            modes_.userSwitch(true, modeContext());
        } else if (answer->_0.enabled && stage_ == Stage::switchingOn) {
            stage_ = Stage::holding;
        }
    } else if (auto* ended = m.as<ControlMessage::SessionEnded>()) {
        // Counts only for this session and only after endSession() has set the stage; other
        // sessionEnded messages are ignored.
        if (!sessionID_ || ended->_0 != *sessionID_ || stage_ != Stage::ending) return;
        stage_ = Stage::ended;
        std::cout << "session ended" << std::endl;
    }
}

// Built afresh for each call, because channel states change and the ready pointer refers to this
// object's member.
WindowsModeContext WindowsLanShow::modeContext() const {
    WindowsModeContext c;
    c.sessionID = sessionID_;
    c.connected = peer_ != nullptr;
    c.ending = stage_ == Stage::ending || stage_ == Stage::ended;
    c.controlChannelOpen = peer_ && peer_->isControlChannelOpen();
    c.filesChannelOpen = peer_ && peer_->isFilesChannelOpen();
    c.ready = ready_ ? &*ready_ : nullptr;
    return c;
}

// Both picture paths may call this for each frame; the stage check lets only the first through,
// and its time is the base for the grab delay and the hold.
void WindowsLanShow::firstFrame(int width, int height) {
    if (stage_ != Stage::waitingForFrame) return;
    std::cout << "frame " << width << "x" << height << std::endl;
    stage_ = Stage::showing;
    firstFrameAt_ = stageAt_ = Platform::uptimeSeconds();
}

// The stage is set before finish runs, so a further failure, even one raised inside finish, is
// ignored.
void WindowsLanShow::fail(const std::string& text) {
    if (stage_ == Stage::ended) return;
    std::cout << text << std::endl;
    stage_ = Stage::ended;
    if (finish) finish(1);
}

// Stops at the first action that is not sent. The caller sees this only by the stage, as nothing
// is returned.
void WindowsLanShow::sendInput() {
    const NormalizedPoint centre{0.5, 0.5};
    for (InputKind kind : {InputKind::mouseMove, InputKind::leftClick}) {
        const auto r = input_.pointerAction(kind, centre, {});
        const char* name = kind == InputKind::mouseMove ? "mouseMove" : "leftClick";
        if (r.outcome != WindowsSendOutcome::sent)
            return fail(std::string("input not sent ") + name + " reason=" + r.reason.value_or(r.text.value_or("none")));
        std::cout << "input sent " << name << " sequence=" << input_.inputCounter() << std::endl;
    }
}

// What the viewer controller does with a request the modes hand out: the PC
// lets go of everything held first, then the request goes.
void WindowsLanShow::sendNextScreenRequest() {
    auto request = modes_.nextRequest(Platform::uptimeSeconds(), modeContext());
    if (!request) return;
    // If the release is not sent, the || skips the screen request and the run fails.
    const auto released = input_.releaseAll(false);
    if (released.outcome != WindowsSendOutcome::sent ||
        !peer_->sendControl(ControlMessage{ControlMessage::ScreenSharing{*request}}, "control-reliable"))
        fail(SessionModeText::sendFailed);
}

void WindowsLanShow::endSession() {
    // Set before sending, since control() accepts the PC's sessionEnded in this stage only.
    stage_ = Stage::ending;
    stageAt_ = Platform::uptimeSeconds();
    if (!sessionID_ || !peer_->sendControl(ControlMessage{ControlMessage::EndSession{*sessionID_}}, "control-reliable"))
        fail("endSession not sent");
}

// One step per tick at most. Waiting for the first frame and for the end is left to callbacks.
void WindowsLanShow::tick() {
    const double now = Platform::uptimeSeconds();
    switch (stage_) {
    case Stage::waitingForFrame:
    case Stage::ending:
    case Stage::ended:
        return;
    case Stage::showing:
        // With a first frame at 12.0 s, ticks do nothing until 13.0 s.
        if (now - firstFrameAt_ < kGrabDelay) return;
        if (options_.png && !grabbed_) {
            grabbed_ = true;
            if (!window_->saveGrab(*options_.png)) return fail("the window cannot be grabbed");
        }
        sendInput();
        // sendInput() may have ended the run; going on would overwrite the ended stage and start
        // the switch.
        if (stage_ == Stage::ended) return;
        stageAt_ = now;
        if (modes_.negotiated) {
            stage_ = Stage::switchingOff;
            // Only records the wish; the request itself is fetched and sent by the switching
            // stages on later ticks.
            modes_.userSwitch(false, modeContext());
        } else {
            std::cout << "screen switch not negotiated" << std::endl;
            stage_ = Stage::holding;
        }
        return;
    case Stage::switchingOff:
    case Stage::switchingOn:
        // Checked before sending, so nothing more is asked once the limit has passed. A tick for
        // which the modes have no request sends nothing.
        if (now - stageAt_ > kAnswerLimit) return fail(SessionModeText::noAnswer);
        sendNextScreenRequest();
        return;
    case Stage::holding:
        // Counted from the first frame, not from the start of this stage. With holdSeconds 5 and a
        // first frame at 10 s, a switch done at 13 s holds until 15 s; one done at 17 s ends on
        // the next tick.
        if (now - firstFrameAt_ >= options_.holdSeconds) endSession();
        return;
    }
}

} // namespace Testing
