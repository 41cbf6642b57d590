// The connect routes to Macs, the user's end, forgetting a device and the
// reactions to the session's and the peer's callbacks.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/RemoteVideoTuning.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"
#include <cctype>

namespace Kaldrevian {

using Platform::localized;

namespace {

// Starts and ends viewing sessions. A connect call checks its preconditions, ends the running
// session, records the new one's state and spawns a coroutine for the slow part. Those coroutines
// carry the generation they were started with and compare it after waiting, so a late result
// cannot touch a newer session. Once the transport has authenticated the host, adoptSession takes
// the session over, and the peer's state changes then drive status, control and the end. Sessions
// close through finishSession, after the peer has been told when this side ends a live one.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Platform::Error& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A blank text gives an empty one, which adoptSession reads as "no name". For " Mac \n" the first
// kept index is 1 and the last is 3, so 3 - 1 + 1 = 3 characters remain.
std::string trimmedText(const std::string& s) {
    const char* space = " \t\r\n\v\f";
    auto b = s.find_first_not_of(space);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// The account's authorised request flow with the bearer token only: this
// request carries no device proof.
Platform::Task<MacAssistanceViewer::Route> requestRoute(std::shared_ptr<CloudAccount> account, std::string path) {
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    // The epoch is remembered before the refresh waits. If it has changed afterwards, the request
    // is dropped as cancelled instead of being sent under different account state.
    const UUID epoch = account->authEpoch;
    co_await account->refreshIfNeeded();
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    if (account->authEpoch != epoch) throw Platform::CancellationError();
    auto request = account->makeRequest(path, "GET", std::nullopt, true, false);
    std::erase_if(request.headers, [](const auto& h) { return h.first.starts_with("X-Device-"); });
    request.timeout = Platform::seconds(20);
    Bytes reply = co_await account->perform(std::move(request));
    co_return decodeReply<MacAssistanceViewer::Route>(reply);
}

} // namespace

MacAssistanceViewer::Flow MacAssistanceViewer::newFlow(Flow::Route route) {
    Flow f;
    f.id = UUID::random().uuidString();
    // std::tolower is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : f.id) c = char(std::tolower(static_cast<unsigned char>(c)));
    f.feature = Flow::Feature::remote;
    f.route = route;
    f.started = Platform::uptimeSeconds();
    f.phase = Flow::Phase::start;
    // The remote computer as it is: this build's hosts run on Linux (the account's "linux" devices).
    f.target = "linux";
    return f;
}

// The announcement comes first, while the peer can still be reached through currentPeer(). Both
// connect routes call this unconditionally, so it also has to work with no peer, where only the
// local finish runs.
void MacAssistanceViewer::endRunningSession() {
    if (auto peer = currentPeer()) peer->announceSessionEnd();
    finishSession(localized(endedNotice));
}

// A failed check returns without a message and leaves the running session alone, because the
// checks all come before endRunningSession. Keep that order when adding one.
void MacAssistanceViewer::connect(const CloudDevice& device, const std::shared_ptr<CloudAccount>& account,
                                  std::optional<ReceivePolicyWorkspace> workspace) {
    if (device.platform == "Windows") {
        connectWindows(device, account);
        return;
    }
    if (!account || !canConnect || !canConnect() || !account->isSignedIn() || device.platform != "macOS") return;
    const auto& credential = account->credential.get();
    // The signed-in device cannot view itself.
    if (credential && credential->deviceId == device.id) return;
    // The id goes into the request path: it must be the digest of the key.
    auto key = Platform::base64Decode(device.publicKey);
    if (!key || key->size() != 32 || device.id != hexDigest(Platform::Crypto::sha256(*key))) return;
    if (!account->baseURL) return;
    std::string server = account->baseURLText();
    while (!server.empty() && server.back() == '/') server.pop_back();
    server += "/direct";
    if (!credential) return;
    // Kept as text so that runAccountRoute can tell, after its request, whether the account still
    // has the same owner.
    const std::string owner = accountOwnerText(*credential);

    endRunningSession();
    receivePolicyWorkspace = workspace;
    receivePolicyReconnected = workspace.has_value();
    std::weak_ptr<MacAssistanceViewer> weak = weak_from_this();
    std::weak_ptr<CloudAccount> weakAccount = account;
    // The viewer stores this closure itself, so a strong capture of the viewer would keep it alive
    // for good. The device is copied, and a later call repeats the checks of connect with the new
    // workspace.
    reconnectForReceivePolicy = [weak, weakAccount, device](const ReceivePolicyWorkspace& w) {
        auto self = weak.lock();
        auto a = weakAccount.lock();
        if (self && a) self->connect(device, a, w);
    };
    localViewerFlow = newFlow(Flow::Route::account);
    activeTransport = accountTransport;
    accountOwner = owner;
    activeAccount = account;
    connectedMac = device;
    loadVideoPreferences(device.id);
    reloadThumbnails(account);
    name = device.name;
    status = localized("Mac에 연결 요청 중…");
    connectionNotice = std::nullopt;
    presented = true;
    armFirstFrameDeadline();
    // The generation is read after endRunningSession, so it is the new session's. The shared
    // pointer keeps the viewer alive while the request is out.
    Platform::spawn(runAccountRoute(shared_from_this(), account, device, generation, owner, *key, server));
}

// The parameters are taken by value because the coroutine outlives the call that spawned it.
// Failures are stored as exception pointers and handled once, after each try block, and only while
// the generation still matches.
Platform::Task<void> MacAssistanceViewer::runAccountRoute(std::shared_ptr<MacAssistanceViewer> self,
                                                          std::shared_ptr<CloudAccount> account, CloudDevice device,
                                                          UUID generation, std::string owner, Bytes key,
                                                          std::string server) {
    std::optional<Route> route;
    std::exception_ptr failure;
    try {
        route = co_await requestRoute(account, "/v1/direct/hosts/" + device.id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self->generation == generation) self->finishSession(describe(failure));
        co_return;
    }
    if (self->generation != generation || co_await Platform::isCancelled()) co_return;
    try {
        const auto& credential = account->credential.get();
        // The account may have signed out or changed hands while the route was being fetched, so
        // its state is read again before the route is used.
        if (!account->isSignedIn() || !credential || accountOwnerText(*credential) != owner)
            throw IdentityError::wrongSession();
        auto hostKey = Platform::base64Decode(route->hostKey);
        // The reply must name the very key whose digest was checked against the device id. Any
        // other key ends the session before a connection is opened.
        if (!hostKey || *hostKey != key) throw IdentityError::wrongSession();
        self->accountTransport->connectAccountRoute(server, route->room, route->token, *hostKey, self->viewerName());
        // A transport that did not start reports the reason in its status, and that text becomes
        // the end's message.
        if (!self->accountTransport->running) self->finishSession(self->accountTransport->status.get());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self->generation == generation) self->finishSession(describe(failure));
}

// Like connect, it ignores a refused call silently and ends the old session only after its checks.
// It also refuses while the transport is preparing assistance.
void MacAssistanceViewer::connectWithCode(const std::string& code, std::optional<CodeMac> codeMac,
                                          std::optional<ReceivePolicyWorkspace> workspace) {
    if (!isValidConnectionCode(code) || !canConnect || !canConnect() || transport->preparingAssistance) return;
    endRunningSession();
    receivePolicyWorkspace = workspace;
    receivePolicyReconnected = workspace.has_value();
    std::weak_ptr<MacAssistanceViewer> weak = weak_from_this();
    reconnectForReceivePolicy = [weak, code, codeMac](const ReceivePolicyWorkspace& w) {
        if (auto self = weak.lock()) self->connectWithCode(code, codeMac, w);
    };
    localViewerFlow = newFlow(Flow::Route::code);
    activeTransport = transport;
    status = localized("연결 코드 확인 중…");
    connectionNotice = std::nullopt;
    presented = true;
    Platform::spawn(runCodeRoute(shared_from_this(), generation, std::move(codeMac), code));
}

Platform::Task<void> MacAssistanceViewer::runCodeRoute(std::shared_ptr<MacAssistanceViewer> self, UUID generation,
                                                       std::optional<CodeMac> codeMac, std::string code) {
    // The spawned body may run after another session has begun, so the generation is checked
    // before the transport is touched as well as after the wait.
    if (self->generation != generation) co_return;
    std::string server = codeMac ? codeMac->server : configuredRendezvousURL().value_or("");
    co_await self->transport->connectWithCode(server, code, self->viewerName(), codeMac);
    if (self->generation == generation && !self->transport->running) self->finishSession(self->transport->status.get());
}

void MacAssistanceViewer::adoptSession(const std::shared_ptr<AuthenticatedSession>& s, const std::string& hostName,
                                       const std::weak_ptr<ManualConnection>& from) {
    auto sender = from.lock();
    if (!sender || sender != connection || !s) return;
    std::weak_ptr<MacAssistanceViewer> weak = weak_from_this();
    // The session is held by the viewer, so the callback refers back weakly. Once the viewer is
    // gone it answers with the standard policy.
    s->receiveLatencyPolicy = [weak](const Bytes& key) {
        auto self = weak.lock();
        return self ? self->receiveLatencyPolicy(key) : ReceiveLatencyPolicy::standard;
    };
    session = s;
    // A blank name from the host keeps the one shown so far.
    if (!trimmedText(hostName).empty()) name = hostName;
    status = localized("승인됨 · 화면 연결 중…");
    loadVideoPreferences(connectedMac ? std::optional(connectedMac->id) : preferenceHostID);
}

// Preferences are stored per host under the hex SHA-256 of its key, the same digest connect
// requires as the device id.
ReceiveLatencyPolicy MacAssistanceViewer::receiveLatencyPolicy(const Bytes& hostKey) const {
    const std::string prefix = "viewer.display." + hexDigest(Platform::Crypto::sha256(hostKey));
    auto profile = RemoteVideoTuning::storedProfile(prefix, true, defaults());
    return QualityProfiles::isExperimentalLatency(profile) ? ReceiveLatencyPolicy::experimental : ReceiveLatencyPolicy::standard;
}

// Events of an earlier or destroyed peer are ignored. A disconnected peer is treated as
// recoverable: input is released and control withdrawn, but the session stays. Failed and closed
// are final.
void MacAssistanceViewer::handlePeerConnectionState(PeerState state, const std::weak_ptr<NativePeer>& from) {
    auto peer = from.lock();
    if (!peer || peer != currentPeer()) return;
    switch (state) {
    case PeerState::failed:
    case PeerState::closed:
        // An end the user asked for stays that end.
        finishSession(localized(ending ? endedNotice : peerLostText));
        break;
    case PeerState::disconnected:
        releaseRemoteInput();
        canControl = false;
        status = localized("연결 복구 중…");
        break;
    case PeerState::connected:
        if (connection) connection->markEstablished();
        // The picture may have survived the interruption. This recomputes control and replaces the
        // recovery text if it did.
        updateVideoPresence();
        break;
    default: break;
    }
}

void MacAssistanceViewer::disconnect() {
    if (windowsController) return disconnectWindows();
    releaseRemoteInput();
    auto peer = currentPeer();
    if (!peer) {
        finishSession(localized(endedNotice));
        return;
    }
    ControlMessage message{ControlMessage::EndSession{session->sessionID}};
    if (peer->sendControl(message, "control-reliable")) {
        // While this is set, updateVideoPresence grants no control and a lost peer is reported as
        // the user's end. The grace task closes the session if the host does not do so first.
        ending = true;
        canControl = false;
        status = localized("연결 종료 중…");
        disconnectGrace = Platform::spawn(runDisconnectGrace(weak_from_this(), generation));
    } else {
        peer->announceSessionEnd();
        finishSession(localized(endedNotice));
    }
}

// The viewer is held weakly, so the two-second wait does not keep it alive. A session that ended
// sooner, or was replaced, fails the generation check.
Platform::Task<void> MacAssistanceViewer::runDisconnectGrace(std::weak_ptr<MacAssistanceViewer> weak, UUID generation) {
    try {
        co_await sleepOnContinuousClock(Platform::seconds(2));
    } catch (const Platform::CancellationError&) {
        // An interrupted wait counts as elapsed.
    }
    auto self = weak.lock();
    if (!self || self->generation != generation) co_return;
    if (auto peer = self->currentPeer()) peer->announceSessionEnd();
    self->finishSession(localized(endedNotice));
}

// The id is a copy, so it stays valid even if it came from connectedMac and ending the session
// clears that.
void MacAssistanceViewer::forgetDevice(std::string id) {
    if (connectedMac && connectedMac->id == id) endRunningSession();
    if (thumbnailOwner) thumbnailStore.remove(*thumbnailOwner, id);
    auto map = thumbnails.get();
    if (map.erase(id)) thumbnails = std::move(map);
}

// No id means the primary window. With the primary and display 2 open, closing the primary only
// sets the flag; closing 2 afterwards ends the session. Closing 2 first changes nothing here.
void MacAssistanceViewer::monitorWindowClosed(std::optional<std::uint32_t> displayID) {
    if (!presented || ending || stopping) return;
    if (!displayID) {
        primaryMonitorClosed = true;
    } else if (!primaryMonitorClosed || !displayWindows.windows.count(*displayID)) {
        return;
    }
    if (displayWindows.hasOtherOpenWindow(displayID)) return;
    endRunningSession();
}

} // namespace Kaldrevian
