/*
 * Steers one viewer and its session through connecting, resuming, going to the background and
 * ending. A connect resets the earlier state, keeps a resume intent if its route can be repeated,
 * installs an outcome observer and then hands over to the viewer. Mode changes and returns from
 * the background replay that intent through `resumeConnection`. Both involve waits, and each wait
 * carries a random token: replacing the stored token is how a newer action makes the older wait do
 * nothing.
 */
#include "WindowsRemoteClient/Viewer/WindowsConnectionController.h"

#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"
#include "WindowsRemoteClient/Settings/WindowsAccountBridge.h"
#include "WindowsRemoteClient/Signalling/CodeRoute.h"
#include "WindowsRemoteClient/Signalling/DeviceIdentity.h"
#include "WindowsRemoteClient/Signalling/WindowsPairing.h"

#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Settings.h"
#include "Platform/Core/UnicodeText.h"

namespace WindowsRemoteClient {

namespace {

// The record of a relay room the PC opened, as its file holds it.
struct CodeRoomRecord {
    std::string server, room, token;
    Bytes hostKey;
    double deadline = 0;
    static auto wireFields() {
        using R = CodeRoomRecord;
        using Wire::field;
        return std::tuple{field("server", &R::server), field("room", &R::room), field("token", &R::token),
                          field("hostKey", &R::hostKey), field("deadline", &R::deadline)};
    }
    WINDOWS_WIRE_RECORD(CodeRoomRecord)
};

} // namespace

// Built on first use and kept for the whole run. `make` copies values out of it, so a later change
// does not reach a controller that already exists.
ClientServices& ClientServices::shared() {
    static ClientServices services;
    return services;
}

std::shared_ptr<ConnectionController> ConnectionController::make(std::function<void(const std::string&)> localFailure) {
    const auto& services = ClientServices::shared();
    // Without defaults of its own the program's standard ones are used.
    auto environment = WindowsViewer::Environment::standard(services.defaults ? *services.defaults : Platform::UserDefaults::standard());
    environment.accountServiceHost = services.accountServiceHost;
    environment.accountTrust = services.accountTrust;
    auto viewer = WindowsViewer::make(std::move(environment));
    viewer->localFailure = std::move(localFailure);
    auto controller = init(std::move(viewer));
    controller->roomTrust = services.roomTrust;
    return controller;
}

std::shared_ptr<ConnectionController> ConnectionController::init(std::shared_ptr<WindowsViewer> viewer,
                                                                 std::function<void(const std::string&)> beginPairing) {
    // Two steps, because the hooks need `weak_from_this`, which yields nothing until a shared
    // pointer owns the object.
    auto controller = std::make_shared<ConnectionController>(Private{}, std::move(viewer), std::move(beginPairing));
    controller->installHooks();
    return controller;
}

ConnectionController::ConnectionController(Private, std::shared_ptr<WindowsViewer> viewer,
                                           std::function<void(const std::string&)> beginPairing)
    : viewer_(std::move(viewer)) {
    session_ = RemoteSession::make(viewer_);
    // The base class's handle is the same session object, not a second one.
    seamSession_ = session_;
    // The default goes straight to the viewer and holds the viewer, not this controller, so it
    // makes no ownership cycle with the controller.
    if (beginPairing) beginPairing_ = std::move(beginPairing);
    else beginPairing_ = [v = viewer_](const std::string& link) { v->connectPairingLink(link); };
}

ConnectionController::~ConnectionController() = default;

void ConnectionController::installHooks() {
    // The controller owns the viewer and the session that store these hooks. A strong pointer in
    // them would be a cycle, and the controller would never be destroyed.
    std::weak_ptr<ConnectionController> weak = weak_from_this();
    viewer_->onForegroundTransportRecovery = [weak] {
        if (auto c = weak.lock()) c->resumeConnection(true);
    };
    session_->onModeReconnect = [weak] {
        if (auto c = weak.lock()) c->reconnectForModeChange();
    };
    session_->canReconnectMode = [weak] {
        auto c = weak.lock();
        // A controller that is gone answers false, so no mode change is offered that nobody would
        // finish.
        return c && c->canReconnectForModeChange();
    };
    viewer_->onScreenIntent = [weak](bool on) {
        if (auto c = weak.lock()) c->screenIntentChanged(on);
    };
    session_->onUserEnd = [weak] {
        if (auto c = weak.lock()) c->userEnded();
    };
    // The window's predicate, installed through the seam or setCanConnect,
    // answers for the viewer; false until there is one.
    viewer_->canConnect = [weak] {
        auto c = weak.lock();
        return c && c->seamViewer_.canConnect && c->seamViewer_.canConnect();
    };
}

void ConnectionController::setCanConnect(std::function<bool()> predicate) { seamViewer_.canConnect = std::move(predicate); }

void ConnectionController::setFileStorageOwner(std::optional<std::string> owner) {
    // The base class takes a copy first; the value is moved away only afterwards.
    Kaldrevian::WindowsConnectionController::setFileStorageOwner(owner);
    viewer_->fileStorageOwner = std::move(owner);
}

void ConnectionController::setInitialFilesOnly(bool on) { viewer_->initialFilesOnly = on; }

void ConnectionController::setKeepScreenAwake(bool on) { viewer_->keepScreenAwake = on; }

// No predicate counts as no.
bool ConnectionController::viewerMayConnect() const { return viewer_->canConnect && viewer_->canConnect(); }

// The window's session reads as live while it waits for the window: the
// hosting window must not end it in between.
void ConnectionController::setResumeAfterBackground(bool on) {
    resumeAfterBackground_ = on;
    if (session_->resumeWaiting.get() != on) session_->resumeWaiting = on;
}

// One of the three is enough: an attempt still in its signalling stage counts as live as well,
// which keeps `canResume` from starting a second one.
bool ConnectionController::hasLiveSession() const { return viewer_->session || viewer_->cloud || viewer_->codeCloud; }

void ConnectionController::cancelBackgroundGrace() {
    // Cancelling alone is not enough, since the task may already be past its wait;
    // `backgroundExpired` then finds another token and returns. The empty task lets the next move
    // to the background start a new grace.
    backgroundToken_ = UUID::random();
    backgroundTask_.cancel();
    backgroundTask_ = {};
}

void ConnectionController::connectReset() {
    session_->displayFitIntent.reset();
    session_->resetScreenModeState();
    // Stops a `finishModeChange` that is still waiting. That task returns without clearing the
    // transition flag when its token is old, so the flag has to be cleared here.
    modeChangeToken_ = UUID::random();
    session_->modeTransition = false;
    cancelBackgroundGrace();
}

bool ConnectionController::resumeIntentUsable(const std::optional<ResumeIntent>& intent) {
    if (!intent) return false;
    if (const auto* pairing = std::get_if<PairingResume>(&*intent)) {
        try {
            auto parsed = WindowsPairing::parse(pairing->link);
            // Only whether the link parses matters here, so the parsed key bytes are overwritten
            // before they are released.
            std::fill(parsed.key.begin(), parsed.key.end(), '\0');
            return true;
        } catch (const std::exception&) {
            return false; // a link that no longer parses blocks the reconnect, as it should
        }
    }
    const auto& account = std::get<AccountResume>(*intent);
    // An access without a validity check is refused, the same as one whose check fails.
    return account.access.valid && account.access.valid() && account.device.isValid();
}

void ConnectionController::connectAccount(const WindowsAccountAccess& access, const WindowsAccountDevice& device) {
    connectReset();
    resume_ = AccountResume{access, device};
    setResumeAfterBackground(false);
    // Must be set before the observer is installed, which is made for this target.
    outcomeTarget_ = device.publicKey;
    installOutcomeObserver();
    viewer_->connectAccount(access, device);
}

void ConnectionController::connectCode(const WindowsCodeRoute& route) {
    connectReset();
    // A code route is not kept for a repeat. `canResume` is false after it, and a mode change
    // cannot reconnect it.
    resume_.reset();
    setResumeAfterBackground(false);
    outcomeTarget_ = route.hostKey();
    installOutcomeObserver();
    viewer_->connectCode(route);
}

void ConnectionController::connectPairingLink(const std::string& text) {
    // 1.
    connectReset();
    resume_.reset();
    setResumeAfterBackground(false);
    // 2.
    const std::string link = Platform::UnicodeText::trimWhitespace(text);
    // 3.
    std::optional<Bytes> publicKey;
    try {
        auto parsed = WindowsPairing::parse(link);
        std::fill(parsed.key.begin(), parsed.key.end(), '\0');
        publicKey = parsed.publicKey;
    } catch (const std::exception&) {
        // The viewer refuses the link in its own words below.
    }
    // A link that does not parse, or a window that may not connect, goes directly to the viewer.
    // No intent is kept and no observer installed, so there is nothing to resume later.
    if (!publicKey || !viewerMayConnect()) {
        viewer_->connectPairingLink(link);
        return;
    }
    // 4.
    outcomeTarget_ = *publicKey;
    installOutcomeObserver();
    // Stored in trimmed form, so a resume starts from the very text that was parsed above.
    resume_ = PairingResume{link};
    beginPairing_(link);
}

void ConnectionController::installOutcomeObserver() {
    // The observer of an overtaken attempt gets a closing answer before it is replaced. A
    // connection for initial files only gets no new observer.
    if (viewer_->outcomeObserver) viewer_->outcomeObserver(WindowsRemoteOutcome::unknown);
    if (!viewer_->initialFilesOnly && makeOutcomeObserver) viewer_->outcomeObserver = makeOutcomeObserver(outcomeTarget_);
    else viewer_->outcomeObserver = nullptr;
}

bool ConnectionController::canResume() const {
    // Needs an intent that still holds, a window that allows it and no live session; the last
    // keeps two recovery signals from connecting twice.
    return resumeIntentUsable(resume_) && viewerMayConnect() && !hasLiveSession();
}

// With reportOutcome the present observer stays and hears `resume`; without it a new one is
// installed and the old one hears `unknown`. This does not go through `connectReset`, so the
// display fit the user chose is still there to be applied again at the end.
void ConnectionController::resumeConnection(bool reportOutcome) {
    // 1.
    if (!canResume()) return;
    // 2.
    if (reportOutcome) {
        if (viewer_->outcomeObserver) viewer_->outcomeObserver(WindowsRemoteOutcome::resume);
    } else {
        installOutcomeObserver();
    }
    // 3.
    setResumeAfterBackground(false);
    // 4. Copies: the route may replace the intent while it runs.
    const ResumeIntent intent = *resume_;
    if (const auto* pairing = std::get_if<PairingResume>(&intent)) beginPairing_(pairing->link);
    else viewer_->connectAccount(std::get<AccountResume>(intent).access, std::get<AccountResume>(intent).device);
    // 5.
    if (const auto& fit = session_->displayFitIntent)
        viewer_->setDisplayFit(fit->enabled, fit->scale, false, fit->width, fit->height);
}

// The intent and the predicate are checked before anything is ended, so a session that could not
// be brought back is left running. A session already ending is left alone too.
void ConnectionController::reconnectForModeChange() {
    // 1.
    if (!resumeIntentUsable(resume_) || !viewerMayConnect() || viewer_->ending) return;
    // 2.–3.
    const UUID token = UUID::random();
    modeChangeToken_ = token;
    session_->modeTransition = true;
    // 4.
    std::weak_ptr<ConnectionController> weak = weak_from_this();
    // The rest runs only once the viewer reports the end. The callback carries a weak pointer and
    // the token, so it does not keep the controller alive.
    viewer_->endSession([weak, token] { Platform::spawn(finishModeChange(weak, token)); });
}

// The parameters are taken by value and live in the coroutine's frame, so they outlast the
// callback that started it. If the viewer is not interactive after the wait, the resume is put
// off: the flag is set and `scenePhaseChanged` picks it up on the next return to active.
Platform::Task<void> ConnectionController::finishModeChange(std::weak_ptr<ConnectionController> weak, UUID token) {
    // 1. A cancelled wait goes on all the same.
    try {
        co_await Platform::sleepOnContinuousClock(Platform::milliseconds(400));
    } catch (const Platform::CancellationError&) {
    }
    // 2.
    auto self = weak.lock();
    // A different token means a newer connect or mode change. The transition flag is left alone in
    // that case, because it now belongs to the newer one.
    if (!self || self->modeChangeToken_ != token) co_return;
    // 3.
    if (self->viewer_->interactive) self->resumeConnection(true);
    else self->setResumeAfterBackground(resumeIntentUsable(self->resume_));
    // 4.
    self->session_->modeTransition = false;
}

// Unlike `canResume` this does not ask for the absence of a live session, since a mode change
// normally starts from one.
bool ConnectionController::canReconnectForModeChange() const { return resumeIntentUsable(resume_) && viewerMayConnect(); }

void ConnectionController::screenIntentChanged(bool on) {
    if (!on) {
        // Reported once and then dropped, so the connection ending later does not send a second
        // outcome to the same observer. Turning the screen on again makes a new observer for the
        // same target.
        if (viewer_->outcomeObserver) viewer_->outcomeObserver(WindowsRemoteOutcome::userStop);
        viewer_->outcomeObserver = nullptr;
        return;
    }
    if (!viewer_->outcomeObserver)
        viewer_->outcomeObserver = makeOutcomeObserver ? makeOutcomeObserver(outcomeTarget_) : nullptr;
}

// Called by the session when the user ends it there. It drops the means of coming back but does
// not stop the viewer itself.
void ConnectionController::userEnded() {
    if (viewer_->outcomeObserver) viewer_->outcomeObserver(WindowsRemoteOutcome::userStop);
    clearResume();
}

void ConnectionController::clearResume() {
    connectReset();
    resume_.reset();
    // Also clears the session's waiting flag, so the hosting window no longer takes it for live.
    setResumeAfterBackground(false);
}

void ConnectionController::endPresentation() {
    // The observer is told before it is dropped, and the intent is cleared before the viewer
    // stops, so nothing triggered by the stop can resume the connection.
    if (viewer_->outcomeObserver) viewer_->outcomeObserver(WindowsRemoteOutcome::unknown);
    viewer_->outcomeObserver = nullptr;
    clearResume();
    viewer_->stop("presentation_ended");
}

void ConnectionController::endByUser() {
    // Said first, because `endPresentation` goes on to report `unknown` to the same observer; it
    // hears both, in this order.
    if (viewer_->outcomeObserver) viewer_->outcomeObserver(WindowsRemoteOutcome::userStop);
    endPresentation();
}

void ConnectionController::scenePhaseChanged(Kaldrevian::WindowsScenePhase phase) {
    using Phase = Kaldrevian::WindowsScenePhase;
    auto& v = *viewer_;
    // Whether this is a fresh activation has to be worked out before `interactive` is updated
    // below, or it would always read as no.
    const bool active = phase == Phase::active;
    // 1.
    const bool becomingActive = active && !v.interactive;
    // 2.
    if (v.interactive != active) {
        v.interactive = active;
        v.applyInteractive();
    }
    if (active) {
        // 3.
        cancelBackgroundGrace();
        // True when the viewer really was in the background. A short stay, within the grace, then
        // needs only its clocks, configuration and sound restored and a key frame to draw from; a
        // plain inactive spell needs just the clocks.
        const bool changed = v.setBackgrounded(false);
        if (resumeAfterBackground_ || v.needsForegroundReconnect) {
            // Cleared first, so a resume that is refused is not tried again at each activation on
            // account of this flag.
            setResumeAfterBackground(false);
            resumeConnection(true);
        } else if (changed) {
            v.restartForegroundClocks();
            v.sendVideoConfiguration();
            v.requestKeyframe(v.generation);
            v.audioNotice = std::nullopt;
            v.updateRemoteAudioPlayback(true);
        } else if (becomingActive) {
            v.restartForegroundClocks();
        }
        return;
    }
    // 4.
    v.sendReleaseAll();
    // Being merely inactive releases the held input and goes no further; only the background
    // starts the countdown.
    if (phase == Phase::background) {
        v.setBackgrounded(true);
        // A repeated background phase keeps the first countdown instead of starting it over. With
        // no live session there is nothing to count down for.
        if (!backgroundTask_.isValid() && hasLiveSession()) {
            const UUID token = UUID::random();
            backgroundToken_ = token;
            // Given a weak pointer, so a waiting grace does not hold the controller in memory.
            backgroundTask_ = Platform::spawn(backgroundGrace(weak_from_this(), token));
        }
    }
}

Platform::Task<void> ConnectionController::backgroundGrace(std::weak_ptr<ConnectionController> weak, UUID token) {
    // A cancelled wait ends here: the grace was called off.
    co_await Platform::sleepOnContinuousClock(Platform::seconds(backgroundGraceSeconds));
    // Covers a cancel that comes as the sleep is finishing and so does not interrupt it.
    if (co_await Platform::isCancelled()) co_return;
    if (auto self = weak.lock()) self->backgroundExpired(token);
}

// The resume decision is taken before the stop, because it asks whether a session is live and the
// stop would change the answer. A connection made by code has no intent and so is not marked for
// resuming. Clearing the grace at the end allows a new one next time.
void ConnectionController::backgroundExpired(const UUID& token) {
    // 1.
    if (backgroundToken_ != token || !backgroundTask_.isValid()) return;
    // 2.
    setResumeAfterBackground(resume_.has_value() && (hasLiveSession() || viewer_->needsForegroundReconnect));
    // 3.
    viewer_->stop("background_expired");
    // 4.
    cancelBackgroundGrace();
}

void ConnectionController::connectAccount(const Kaldrevian::WindowsAccountAccess& access,
                                          const Kaldrevian::WindowsAccountDevice& device) {
    // Gives null when the access was made by some other kind of client, and that is refused below.
    // The pointer is valid only as long as `access` holds the record.
    const auto* record = dynamic_cast<const WindowsClientAccessRecord*>(access.client.get());
    std::optional<WindowsAccountDevice> rebuilt;
    try {
        rebuilt.emplace(device.id, device.name, device.publicKey, device.status, device.unattended ? 1 : 0);
    } catch (const std::exception&) {
        // A device record that fails its rule is refused below, like a missing access.
    }
    if (!record || !rebuilt) {
        // A refused connect still replaces what was there: the old intent goes and the viewer
        // stops. The earlier failure is cleared before the refusal is set, so that the new text is
        // the one left standing.
        connectReset();
        resume_.reset();
        setResumeAfterBackground(false);
        viewer_->stop("account_connect");
        viewer_->setFailure(std::nullopt);
        viewer_->refuse(WindowsViewerText::accountCheck);
        return;
    }
    connectAccount(record->access, *rebuilt);
}

void ConnectionController::connectCodeRoom(const std::string& roomText) {
    std::optional<WindowsCodeRoute> route;
    try {
        const auto record = CodeRoomRecord::decode(std::string_view(roomText));
        // A new identity is made for each room, and its public key and signer go into the route
        // together, so what is signed can be checked against that key.
        auto identity = DeviceIdentity::ephemeral();
        route.emplace(record.server, record.room, record.token, record.hostKey, identity.publicKey(), record.deadline,
                      identity.signer(), roomTrust.value_or(Platform::Web::TLSTrust::systemRoots()));
    } catch (const std::exception&) {
        // Neither the record nor the reason is shown: the room's token is in it.
        connectReset();
        resume_.reset();
        setResumeAfterBackground(false);
        // As with a refused account, the present connection is stopped before the error is set.
        viewer_->stop("code_connect");
        viewer_->setFailure(std::nullopt);
        viewer_->refuseWithError(WindowsAccountError::invalidResponse());
        return;
    }
    // Reached only with a complete route, since a failure in decoding or building it has returned
    // above.
    connectCode(*route);
}

} // namespace WindowsRemoteClient
