/*
 * Builds the viewer's hello, sends it over the local, account or code route, and carries the PC's
 * answers on until a peer is wired up. An accepted PC hello first stores what was agreed and then
 * creates the peer, which brings attachPeer in before the call returns. Each asynchronous step
 * carries the generation it was started for and holds viewer and session weakly, so a late answer
 * to an older attempt changes nothing.
 */
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "WindowsRemoteClient/Protocol/Errors.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Signalling/SignalConnection.h"
#include "WindowsRemoteClient/Signalling/CodeRoute.h"
#include "WindowsRemoteClient/Signalling/CodeSession.h"
#include "WindowsRemoteClient/Signalling/WindowsCloudSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"

namespace WindowsRemoteClient {

namespace {

constexpr const char* kProtectExisting = "기존 연결을 보호하기 위해 컴퓨터 연결을 종료했습니다.";
// Shown once the local hello has been handed over, while the user at the PC still has to agree.
constexpr const char* kAllowOnPC = "컴퓨터에서 연결을 허용해 주세요";

// A Platform::Error carries a text meant for users; any other exception has only what(). The
// dynamic_cast is needed because the callers catch by the base type.
std::string describe(const std::exception& e) {
    if (auto* p = dynamic_cast<const Platform::Error*>(&e)) return p->localizedDescription();
    return e.what();
}

} // namespace

namespace {

// What the viewer's Windows keys are computed from, for this attempt.
WindowsHelloRequest helloRequest(const WindowsViewer& v) {
    // Collects the screen, power, stored and decoder values afresh on every call, so the request
    // follows the present settings and nothing is cached between calls.
    const auto& env = v.environment();
    WindowsHelloEnvironment hello;
    hello.mainDisplayRefreshHz = env.screenRefreshRate;
    hello.lowPowerMode = env.lowPowerMode;
    Platform::UserDefaults* defaults = env.defaults;
    // Captures the bare pointer, so the defaults have to outlive the request that reads through
    // this function.
    hello.userDefaultString = [defaults](std::string_view key) { return defaults->string(key); };
    std::optional<WindowsAutomaticLimits> stored;
    // Without a host key nothing can be looked up, and the request is made with no stored limits.
    if (auto key = v.preferenceHostKey()) {
        // Limits are kept per host and mode. Product mode "s2" has an entry of its own whatever
        // `requestedMode` says; all others are looked up by `requestedMode`.
        const std::string preferenceMode = v.requestedProductMode == "s2" ? std::string("s2") : v.requestedMode;
        const auto l = v.videoPreferences.automaticLimits(*key, preferenceMode);
        stored = WindowsAutomaticLimits{l.longEdge, l.fps, l.bitrate};
    }
    // Automatic video for the other modes comes with the quality settings.
    return makeHelloRequest(v.requestedProductMode, v.initialFilesOnly, stored, false, *v.canDecode444, hello);
}

} // namespace

// This and the next two getters go through the same helper as the hello, so with unchanged
// settings they give the values the PC is told.
std::int64_t WindowsViewer::requestedFrameRate() const { return helloRequest(*this).frameRate(); }

std::optional<std::int64_t> WindowsViewer::requestedInitialVideoEdge() const { return helloRequest(*this).initialVideoEdge(); }

std::optional<std::string> WindowsViewer::chromaPreference() const { return helloRequest(*this).chromaPreference(); }

// The viewer is const here but the session is not: the initial edge is stored in it before
// makeHello runs. One request supplies both the edge and the keys added afterwards, so the two
// cannot disagree.
SignalHello WindowsViewer::makeViewerHello(AuthenticatedSession& s) const {
    const auto request = helloRequest(*this);
    s.localInitialWindowsVideoEdge = request.initialVideoEdge();
    SignalHello hello = s.makeHello(kViewerClientName);
    request.apply(hello);
    return hello;
}

// The common entry check of the signalling steps. Null means that the attempt is over, the session
// is gone or connecting is not allowed, and the caller must stop. In the last case the attempt has
// already been failed here. The shared pointer returned keeps the session alive for the caller's
// whole step.
std::shared_ptr<AuthenticatedSession> WindowsViewer::guardedSession(UUID current, const std::weak_ptr<AuthenticatedSession>& weak) {
    if (generation != current) return nullptr;
    auto s = weak.lock();
    if (!s || generation != current) return nullptr;
    if (!canConnect()) {
        fail(kProtectExisting, current, false, WindowsRemoteOutcome::unknown, 1977);
        return nullptr;
    }
    return s;
}

void WindowsViewer::sendLocalHello(UUID current, std::weak_ptr<AuthenticatedSession> weakSession,
                                   std::weak_ptr<SignalConnection> weakConnection) {
    auto s = guardedSession(current, weakSession);
    if (!s) return;
    const SignalHello hello = makeViewerHello(*s);
    if (auto c = weakConnection.lock()) c->send(SignalMessage::hello(hello));
    // Asked again after sending, so that a generation that changed in the meantime keeps its own
    // status.
    if (generation == current) status = Platform::localized(kAllowOnPC);
}

void WindowsViewer::receiveLocalSignal(const SignalMessage& message, UUID current, std::weak_ptr<AuthenticatedSession> weakSession,
                                       const Bytes& pcKey) {
    auto s = guardedSession(current, weakSession);
    if (!s) return;
    // The special handlers have to stay ahead of std::exception, because the first one that
    // matches is taken. Nothing thrown as a standard exception leaves this function; it ends the
    // attempt instead.
    try {
        // A signed body reaches the peer only once its signature and session have passed.
        if (const SignedSignal* body = message.asSigned()) s->receive(*body);
        else if (const SignalHello* pc = message.asHello()) acceptHostHello(*s, *pc, WindowsSignalRoute::localNetwork, pcKey, {});
    } catch (const HelloModeError& e) {
        fail(e.localizedDescription(), current, false, WindowsRemoteOutcome::unknown, 1015);
    } catch (const VideoError& e) {
        // The viewer's own text names HEVC: the word filter must not turn it into the generic one.
        fail(e.localizedDescription(), current, false, WindowsRemoteOutcome::unknown, 1023, true);
    } catch (const std::exception& e) {
        fail(describe(e), current, false, WindowsRemoteOutcome::unknown, 1023);
    }
}

// The account route's counterpart of sendLocalHello, run once the ICE servers are known.
void WindowsViewer::sendAccountHello(const std::vector<WindowsICEServer>& ice, UUID current,
                                     std::weak_ptr<AuthenticatedSession> weakSession, std::weak_ptr<WindowsCloudSession> weakCloud,
                                     const WindowsAccountDevice& device) {
    auto c = weakCloud.lock();
    if (!c) return;
    auto s = guardedSession(current, weakSession);
    if (!s) return;
    // The time-outs are measured from `started`, so the time spent before this hello does not
    // count against the PC's answer.
    started = environment_.wall();
    const SignalHello hello = makeViewerHello(*s);
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    // Set before the hello is sent, so that an answer always finds a receiver. `device` and `ice`
    // are references that may end with this call, so the lambda keeps copies.
    c->onMessage = [weak, current, weakSession, device, ice](const SignalMessage& m) {
        if (auto v = weak.lock()) v->receiveAccountSignal(m, current, weakSession, device, ice);
    };
    c->send(SignalMessage::hello(hello));
    startTimer();
}

void WindowsViewer::receiveAccountSignal(const SignalMessage& message, UUID current, std::weak_ptr<AuthenticatedSession> session,
                                         const WindowsAccountDevice& device, const std::vector<WindowsICEServer>& ice) {
    // The PC's hello is checked against the public key of the chosen device. 1111 marks failures
    // of this route.
    receiveRelayedSignal(message, current, std::move(session), WindowsSignalRoute::account, device.publicKey, ice, 1111);
}

// Goes through the same steps as the account route, in the same order; what differs is that the
// expected key comes from the code's route.
void WindowsViewer::sendCodeHello(const std::vector<WindowsICEServer>& ice, UUID current, std::weak_ptr<AuthenticatedSession> weakSession,
                                  std::weak_ptr<WindowsCodeSession> weakCode, const WindowsCodeRoute& route) {
    auto c = weakCode.lock();
    if (!c) return;
    auto s = guardedSession(current, weakSession);
    if (!s) return;
    started = environment_.wall();
    const SignalHello hello = makeViewerHello(*s);
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    c->onMessage = [weak, current, weakSession, route, ice](const SignalMessage& m) {
        if (auto v = weak.lock()) v->receiveCodeSignal(m, current, weakSession, route, ice);
    };
    c->send(SignalMessage::hello(hello));
    startTimer();
}

void WindowsViewer::receiveCodeSignal(const SignalMessage& message, UUID current, std::weak_ptr<AuthenticatedSession> session,
                                      const WindowsCodeRoute& route, const std::vector<WindowsICEServer>& ice) {
    receiveRelayedSignal(message, current, std::move(session), WindowsSignalRoute::code, route.hostKey(), ice, 1172);
}

// Shared by the account and code routes. `site` is the source number written with a failure, and
// is what tells the two apart there.
void WindowsViewer::receiveRelayedSignal(const SignalMessage& message, UUID current, std::weak_ptr<AuthenticatedSession> weakSession,
                                         WindowsSignalRoute route, const Bytes& key, const std::vector<WindowsICEServer>& ice,
                                         unsigned site) {
    auto s = guardedSession(current, weakSession);
    if (!s) return;
    try {
        // Signed bodies go to the session and a hello to the check below; a message that is
        // neither is passed over.
        if (const SignedSignal* body = message.asSigned()) s->receive(*body);
        else if (const SignalHello* pc = message.asHello()) acceptHostHello(*s, *pc, route, key, ice);
    } catch (const VideoError& e) {
        fail(e.localizedDescription(), current, false, WindowsRemoteOutcome::unknown, site, true);
    } catch (const std::exception& e) {
        fail(describe(e), current, false, WindowsRemoteOutcome::unknown, site);
    }
}

// Takes the PC's hello in three steps whose order matters: check it, store what was agreed, create
// the peer. attachPeer runs inside the last step and already reads the stored values.
void WindowsViewer::acceptHostHello(AuthenticatedSession& s, const SignalHello& pc, WindowsSignalRoute route, const Bytes& key,
                                    std::vector<WindowsICEServer> iceServers) {
    // A local copy, because the check gets a pointer to it. Null there means that no PC hello has
    // been accepted yet.
    const auto held = s.remote();
    WindowsHelloCheck::Input input{pc, route, requestedProductMode, initialFilesOnly, key, s.sessionID(), held ? &*held : nullptr};
    const auto checked = WindowsHelloCheck::check(input);
    // Leaves before anything is stored, so an ignored hello cannot alter what an earlier one
    // settled.
    if (checked.ignored) return;
    s2Accepted = checked.s2Accepted;
    realtimeHEVCSettingsAccepted = checked.realtimeHEVCSettingsAccepted;
    realtimeKeyframeDeadlineAccepted = checked.realtimeKeyframeDeadlineAccepted;
    if (checked.notice) videoTransportNotice = Platform::localized(*checked.notice);
    auto modes = *sessionModes;
    // A true result means refusal. Only the copy has been changed by then, so `sessionModes` keeps
    // its old value when this throws, and the receiving function turns the exception into a
    // failure.
    if (modes.negotiate(pc, requestedMode, initialFilesOnly)) throw PairingError::invalid();
    sessionModes = modes;
    // Creates the peer; attachPeer runs before this returns.
    s.acceptHello(pc, key, std::move(iceServers));
}

// Called from within acceptHello. It hands the peer the agreed settings and the viewer's present
// state, then connects its callbacks.
void WindowsViewer::attachPeer(const std::shared_ptr<WindowsSessionPeer>& peer, UUID current) {
    recordSupportStep("peer_created");
    hasPeer = true;
    if (generation != current) return;
    if (!canConnect()) {
        fail(kProtectExisting, current, false, WindowsRemoteOutcome::unknown, 1977);
        return;
    }
    // Only the real peer has these settings and callbacks; a peer of another type is left as it
    // is.
    auto native = std::dynamic_pointer_cast<NativePeer>(peer);
    if (!native) return;
    // The viewer owns the session, which leads to the peer that stores these callbacks. A strong
    // pointer in them would close that circle and none would ever be freed.
    std::weak_ptr<WindowsViewer> weak = weak_from_this();
    native->windowsS2 = s2Accepted;
    native->windowsRealtime = requestedMode == "realtimeHEVC";
    native->setViewerBackgrounded(backgrounded);
    native->setViewerInteractive(interactive);
    installStreamIntake(native, current);
    native->onFilesReady = [weak] {
        if (auto v = weak.lock()) v->filesChannelReady();
    };
    native->onFile = [weak, current](const Bytes& data) {
        if (auto v = weak.lock()) v->routeChannelData(ChannelFeature::files, data, current);
    };
    native->onMediaReady = [weak] {
        if (auto v = weak.lock()) v->mediaChannelReady();
    };
    native->onMedia = [weak, current](const Bytes& data) {
        if (auto v = weak.lock()) v->routeChannelData(ChannelFeature::media, data, current);
    };
    native->onClipboard = [weak, current](const ControlMessage& m) { receiveClipboardAnswer(m, weak, current); };
    // Weak for the same reason: the callback is stored in the very peer it points to.
    std::weak_ptr<WindowsControlChannel> weakPeer = native;
    native->onControl = [weak, weakPeer, current](const ControlMessage& m, bool fromPointerFast) {
        if (auto v = weak.lock()) v->handleControlMessage(m, fromPointerFast, current, weakPeer);
    };
    native->onConnection = [weak, current](NativePeer::State state) {
        auto v = weak.lock();
        // The generation is compared here because peerStateChanged is given only the state number,
        // unlike the handlers that receive `current`.
        if (v && v->generation == current) v->peerStateChanged(int(state));
    };
    native->onMetrics = [weak, current](const Kaldrevian::StreamMetrics& m) {
        if (auto v = weak.lock()) v->receiveMetrics(m, current);
    };
}

// True only for the current attempt while it is connected, not ending, and its control channel is
// open: losing the signalling link then leaves a session that still works.
bool WindowsViewer::canRecoverSignal(UUID current) const {
    if (generation != current || !connected || ending) return false;
    auto channel = controlChannel();
    return channel && channel->isControlChannelOpen();
}

void WindowsViewer::filesChannelReady() {
    // The account route's "ready" diagnostic of a files-only session comes with that route.
    changes.notify();
}

void WindowsViewer::mediaChannelReady() { changes.notify(); }

// Nothing is queued: data that comes without a receiver, on a closed channel or for another
// generation is dropped.
void WindowsViewer::routeChannelData(ChannelFeature feature, const Bytes& data, UUID current) {
    if (generation != current || ending) return;
    // Until the file and media predicates exist, data goes only to a
    // registered receiver while its channel is open.
    auto native = session ? std::dynamic_pointer_cast<NativePeer>(session->peer()) : nullptr;
    if (!native) return;
    if (feature == ChannelFeature::files) {
        // Any feature other than files falls through to the media receiver, so a new channel
        // feature needs its own branch here.
        if (filesReceiver && native->isFilesChannelOpen()) filesReceiver(data);
    } else if (mediaReceiver && native->isMediaLibraryChannelOpen()) {
        mediaReceiver(data);
    }
}

} // namespace WindowsRemoteClient
