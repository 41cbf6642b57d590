/*
 * Sets up one signed session by trading sealed text documents, each carrying a hello and the
 * signals queued so far. The viewer creates the session in begin, the host when handleBody takes
 * the viewer's first body; on both sides the other's hello then waits as pending until
 * approvePending passes it to the session. Signals the session emits go through sendSignal into
 * outgoing_ and are sealed again as a whole into the output, while incoming ones are checked
 * together and applied in sequence order. Timers limit validity, address gathering and connecting,
 * and fail closes the connection before it tells the owner. Session, peer and timer callbacks hold
 * weak references, so the object must be owned by a shared_ptr.
 */
#include "Kaldrevian/CodeAccess/ManualConnection.h"

#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"

#include <algorithm>
#include <chrono>

namespace Kaldrevian {

using Platform::localized;

namespace {
// Seconds, used for the wall-clock expiry in documents and for the uptime deadline of the account
// exchange. A start at 1000 expires at 1900.
constexpr std::int64_t kValidity = 900;
// Limit before the connection is established: with 256 signals queued, the next one fails the
// connection.
constexpr size_t kMaximumSignals = 256;
// Once established, the oldest signals are dropped to stay within this number, so a long session
// does not run into kMaximumSignals.
constexpr size_t kEstablishedSignals = 64;

std::string expiredText() {
    return localized("연결 요청 시간이 만료됐어요. 컴퓨터의 연결 상태를 확인한 뒤 다시 시도해 주세요.");
}

// Decides when a document is worth publishing. Address candidates ("ice") do not count, since they
// are no use to the other side without a description.
bool isDescription(const std::string& kind) {
    return kind == "offer" || kind == "answer" || kind == "sill-offer" || kind == "sill-quality";
}
} // namespace

std::int64_t ManualConnection::currentUnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(Platform::Clock::current().wallNow().time_since_epoch())
        .count();
}

ManualConnection::ManualConnection(bool host, DeviceIdentity identity, std::vector<std::string> iceServers,
                                   WallClock wallTime)
    : host(host), identity(std::move(identity)), servers_(std::move(iceServers)), wallTime_(std::move(wallTime)) {}

std::string ManualConnection::keyFingerprint(ByteView key) { return ManualPacket::keyFingerprint(key); }

// Empty before a session is prepared and again after close, which drops session_.
std::optional<UUID> ManualConnection::sessionID() const {
    return session_ ? std::optional(session_->sessionID) : std::nullopt;
}

std::optional<UUID> ManualConnection::sessionNonce() const {
    return session_ ? std::optional(session_->nonce) : std::nullopt;
}

std::optional<SignalHello> ManualConnection::remoteHello() const {
    return session_ ? session_->remote() : std::nullopt;
}

// The returned token owns the observer and the list holds only a weak reference. Dropping the
// token unsubscribes, so a caller that ignores it is never called. The current output is not
// replayed to a new observer.
std::shared_ptr<void> ManualConnection::subscribeOutput(std::function<void(const std::string&)> observer) {
    auto token = std::make_shared<std::function<void(const std::string&)>>(std::move(observer));
    outputObservers_.push_back(token);
    return token;
}

void ManualConnection::setOutput(std::string text) {
    output_ = std::move(text);
    std::erase_if(outputObservers_, [](const auto& w) { return w.expired(); });
    // Iterates over a copy, because an observer may subscribe another one while it runs and so
    // grow outputObservers_.
    auto current = outputObservers_;
    for (auto& w : current)
        if (auto f = w.lock()) (*f)(output_);
}

// ---- starting ----

void ManualConnection::begin(const std::string& displayName) {
    // Only a viewer may start, and only once. A host gets its session from the first body it
    // imports.
    if (host || session_ || closed_) throw TransportError::closed();
    // Must come before prepareSession, which starts the expiry timer from expiresAt_.
    expiresAt_ = wallTime_() + kValidity;
    prepareSession(UUID::random(), displayName);
    message = localized("① 이 시작 문서를 Mac에 전달하세요. 다른 앱에 잠깐 전환한 뒤 돌아올 수 있습니다.");
    refreshOutput();
}

// Shared by both roles: the viewer passes a random id, the host the id from the viewer's hello.
// The viewer's wishes are set on the session before localHello is called, because that hello
// carries them.
void ManualConnection::prepareSession(const UUID& id, const std::string& displayName) {
    auto s = AuthenticatedSession::make(identity, id, host);
    s->filesOnly = filesOnly;
    s->peerFactory = peerFactory;
    if (!host) {
        s->localInitialDisplayFit = initialDisplayFit;
        s->localZorvikStreamTransport = initialZorvikStreamTransport;
        s->localZorvikStreamFPS = initialZorvikStreamFPS;
        s->localVideoTuning = initialVideoTuning;
    }
    session_ = s;
    // The session's nonce goes into the request, so that acceptAccountChallenge can tell an answer
    // to this attempt from one to an earlier attempt.
    if (!host && accountHostKey_) accountProof_ = AccountProof{AccountProof::Phase::request, *accountHostKey_, s->nonce, {}};
    // Measured in uptime, so changing the device's clock neither extends nor shortens the account
    // exchange.
    if (accountProof_) bootstrapDeadline_ = Platform::Clock::current().uptime() + Platform::seconds(kValidity);
    hello_ = s->localHello(displayName);
    if (adjustHello) adjustHello(*hello_);
    // The connection owns the session and the session owns these callbacks. A strong reference
    // here would keep both alive forever.
    std::weak_ptr<ManualConnection> self = weak_from_this();
    s->transmit = [self](const SignalMessage& m) {
        if (auto c = self.lock()) c->sendSignal(m);
    };
    s->onFailure = [self](const std::string& text) {
        if (auto c = self.lock()) c->fail(text);
    };
    s->onPeer = [self](const std::shared_ptr<SessionPeer>& peer) {
        if (auto c = self.lock()) c->attachPeer(peer);
    };
    scheduleExpiry();
}

void ManualConnection::scheduleExpiry() {
    // The account deadline was set just before, so its full length is used. Otherwise the rest of
    // the wall-clock validity counts, with at least one second: expiry 1900 gives 900 s at 1000,
    // and 1 s at 2000.
    const Platform::Duration delay =
        bootstrapDeadline_ ? Platform::seconds(kValidity)
                           : Platform::seconds(double(std::max<std::int64_t>(1, expiresAt_ - wallTime_())));
    std::weak_ptr<ManualConnection> self = weak_from_this();
    expiry_ = Platform::MainActor::after(delay, [self] {
        if (auto c = self.lock()) c->expire();
    });
}

void ManualConnection::expire() {
    if (!established_) fail(expiredText());
}

void ManualConnection::attachPeer(const std::shared_ptr<SessionPeer>& peer) {
    // Documents stay the recovery path only where they are renewed (own-stream peers).
    peer->hasRecoverySignaling = peer->supportsZorvikStreamTransports;
    std::weak_ptr<ManualConnection> self = weak_from_this();
    peer->onGatheringComplete = [self] {
        if (auto c = self.lock()) {
            c->gathered_ = true;
            c->publishIfReady();
        }
    };
    // While approvePending is accepting the hello, the peer is kept back so that onSession can run
    // before onPeer.
    if (holdingPeer_) heldPeer_ = peer;
    else if (onPeer) onPeer(peer);
    gatherTimeout_ = Platform::MainActor::after(Platform::seconds(gatherTimeoutSeconds), [self] {
        if (auto c = self.lock()) c->gatherTimedOut();
    });
}

void ManualConnection::gatherTimedOut() {
    if (gathered_ || closed_) return;
    // Marks gathering as done although candidates may still come. Later signals still republish
    // the document through sendSignal.
    gathered_ = true;
    publishIfReady();
    // After the republish, whose step text would hide the delay at once.
    if (!closed_) message = localized("주소 탐색이 지연되고 있습니다. 현재 수집한 정보로 시도할 수 있습니다.");
}

void ManualConnection::connectionTimedOut() {
    if (!established_) fail(localized("연결 협상 시간 초과 · ") + candidateSummary());
}

// ---- importing ----

void ManualConnection::handleBody(const ManualPacket::Verified& verified, const std::string& displayName) {
    // A refused first body leaves a host without a session, because window, role and message
    // checks all run before prepareSession. Later bodies must belong to that session.
    const Body& b = verified.body();
    if (closed_) throw TransportError::closed();
    // Keys are public: a body naming the expected key must also be signed by it,
    // with or without an account proof.
    if (auto expected = expectedPeerKey(); expected && b.hello.publicKey != *expected) throw IdentityError::wrongSession();
    // Once the proof is bound, the uptime deadline replaces the wall-clock window, and each body
    // must carry exactly the same proof. A body without one is refused too.
    const bool bound = accountProof_ && accountProof_->phase == AccountProof::Phase::bound;
    if (!bound) ManualPacket::checkWindow(b.expiresAt, wallTime_());
    else if (b.accountProof != accountProof_) throw IdentityError::wrongSession();
    // Refuses a document from the same role, such as this side's own document pasted back in.
    if (b.host == host) throw IdentityError::wrongSession();
    if (!session_) {
        // A first body can hold no signals: they are addressed to a session fingerprint and nonce
        // that this host has not created yet.
        if (!host || !b.messages.empty()) throw IdentityError::wrongSession();
        // The host takes over the viewer's expiry, so both sides write the same value and later
        // bodies can be compared with it.
        expiresAt_ = b.expiresAt;
        prepareSession(b.hello.sessionID, displayName);
    }
    if (b.hello.sessionID != session_->sessionID) throw IdentityError::wrongSession();
    if (!bound) {
        // An own-stream side renews its expiry once it is established, which
        // may be before this side is: the first renewed document can come
        // while this side still negotiates. Only an approved peer renews.
        const bool renewing = session_->peer() && session_->peer()->supportsZorvikStreamTransports;
        // With expiry 1900, a body saying 1900 passes, while one saying 2200 passes only if the
        // approved peer is of the renewing kind.
        if (b.expiresAt != expiresAt_ && !renewing) throw IdentityError::wrongSession();
        // Without a proof, isStillValid and checkBootstrapDeadline go back to the wall clock, even
        // though bootstrapDeadline_ stays set.
        if (!host && accountProof_ && accountProof_->phase == AccountProof::Phase::request && !b.accountProof)
            accountProof_.reset(); // the host does not use the account exchange
    }
    // Once a hello is pending or accepted, a body with another key, session or nonce cannot take
    // its place. A newer body with the same hello does replace the pending one, so approval uses
    // its signals.
    const bool first = !session_->remote() && !pending_;
    if (!first && !matchesPeerHello(b.hello)) throw IdentityError::wrongSession();
    // The hello was approved earlier, so later documents only add signals and need no new
    // approval.
    if (session_->remote()) {
        applySignals(b);
        message = localized("연결 정보를 적용했습니다. 직접 연결을 시도합니다. 연결이 안 되면 두 기기의 최신 문서를 다시 교환하세요.");
        return;
    }
    pending_ = b;
    pendingName_ = b.hello.name;
    pendingFingerprint_ = keyFingerprint(b.hello.publicKey);
    message = localized("상대 기기에 표시된 지문과 아래 지문을 대조한 뒤 승인하세요.");
    changes.notify();
    // The viewer gets the host's hello (and its pair fingerprint) before approval.
    if (host) refreshOutput();
}

// Empty means that no particular key is required: the user's fingerprint comparison decides, and
// approvePending then uses the key from the hello itself.
std::optional<Bytes> ManualConnection::expectedPeerKey() const {
    if (expectedPeerKey_) return expectedPeerKey_;
    if (!host) return accountHostKey_;
    return std::nullopt;
}

// The end itself is outside the validity: with expiry 1900, second 1899 is valid and 1900 is not.
bool ManualConnection::isStillValid() const {
    if (accountProof_ && accountProof_->phase == AccountProof::Phase::bound && bootstrapDeadline_)
        return Platform::Clock::current().uptime() < *bootstrapDeadline_;
    return wallTime_() < expiresAt_;
}

void ManualConnection::approvePending() {
    if (closed_ || !pending_ || !session_ || !isStillValid()) throw TransportError::closed();
    const auto keep = shared_from_this(); // the owner's callbacks may let go of this connection
    // A copy, because close, which an owner callback may call, resets pending_.
    const Body approved = *pending_;
    // The owner is handed the session only once the session accepted the
    // hello: a refused hello must not leave the owner holding a session that
    // never starts. (The owner's peer attachment reads that session, so the
    // peer made while accepting is announced right after it.)
    holdingPeer_ = true;
    try {
        session_->acceptRemoteHello(approved.hello, expectedPeerKey().value_or(approved.hello.publicKey), servers_, true);
    } catch (const std::exception& e) {
        holdingPeer_ = false;
        heldPeer_.reset();
        const auto* error = dynamic_cast<const Platform::Error*>(&e);
        // A refused hello ends the connection for good. The owner hears of it through onFailure
        // and the caller through the rethrown exception.
        fail(error ? error->localizedDescription() : std::string(e.what()));
        throw;
    }
    holdingPeer_ = false;
    // Held locally so that the session outlives onSession even if the owner closes the connection
    // inside it.
    const auto session = session_;
    if (onSession) onSession(session, approved.hello.name);
    // Emptied in any case, but announced only if the owner did not close the connection in
    // onSession.
    if (auto peer = std::exchange(heldPeer_, nullptr); peer && onPeer && !closed_) onPeer(peer);
    if (closed_) throw TransportError::closed(); // the owner ended it meanwhile
    pending_.reset();
    pendingFingerprint_.reset();
    setOutput("");
    std::weak_ptr<ManualConnection> self = weak_from_this();
    connectionTimeout_ = Platform::MainActor::after(Platform::seconds(connectionTimeoutSeconds), [self] {
        if (auto c = self.lock()) c->connectionTimedOut();
    });
    message = localized("직접 연결 주소를 모으고 있습니다…");
    // Comes last, so the owner already has session and peer when the first remote signals take
    // effect.
    applySignals(approved);
}

// Changes nothing, so a caller can test a body first. One bad signal refuses the whole body.
std::vector<ManualConnection::CheckedSignal> ManualConnection::checkSignals(const Body& b) const {
    if (!session_ || !session_->remote()) throw IdentityError::wrongSession();
    const Bytes& key = session_->remote()->publicKey;
    const std::string recipient = session_->fingerprint();
    std::vector<CheckedSignal> checked;
    checked.reserve(b.messages.size());
    // Starting from 0 means sequences begin at 1 or higher. They must rise but may skip: 1, 2, 5
    // passes, while 1, 3, 3 is refused.
    std::uint64_t last = 0;
    for (const auto& s : b.messages) {
        // The size limit is tested first, so an oversized body is neither verified nor decoded.
        if (s.body.size() > AuthenticatedSession::maximumBodyLength ||
            !Platform::Crypto::ed25519Verify(key, s.body, s.signature))
            throw IdentityError::invalidSignature();
        SignalBody body = SignalBody::decode(s.body);
        // Ties the signal to this session and this receiver. A correctly signed signal from
        // another session or for another device is refused.
        if (body.sessionID != session_->sessionID || body.recipient != recipient || body.nonce != session_->nonce)
            throw IdentityError::wrongSession();
        if (body.sequence <= last) throw IdentityError::wrongSession();
        last = body.sequence;
        if (body.kind != "offer" && body.kind != "answer" && body.kind != "ice" && body.kind != "sill-offer" &&
            body.kind != "sill-quality")
            throw IdentityError::wrongSession();
        checked.push_back({body.sequence, std::move(body.kind)});
    }
    return checked;
}

void ManualConnection::applySignals(const Body& b) {
    // Everything is checked before anything is applied.
    const auto checked = checkSignals(b);
    for (size_t i = 0; i < checked.size(); ++i) {
        // Documents repeat signals sent before. With received_ at 3, a body holding 1 to 5 applies
        // only 4 and 5.
        if (checked[i].sequence <= received_) continue; // applied from an earlier copy of the document
        session_->receive(b.messages[i].body, b.messages[i].signature);
        received_ = checked[i].sequence;
        remoteKinds_.insert(checked[i].kind);
    }
}

// ---- outgoing ----

void ManualConnection::sendSignal(const SignalMessage& m) {
    if (closed_) return;
    const SignedSignal* s = m.asSigned();
    if (!s) return;
    std::string kind;
    try {
        kind = SignalBody::decode(s->body).kind;
    } catch (const Wire::DecodingError&) {
        return; // not a body this connection wrote
    }
    // With the control channel ready, a peer without its own stream transports gets later signals
    // over that channel, and the document stays as it is. Kinds starting with "sill-" still go
    // into the document.
    if (std::shared_ptr<SessionPeer> peer = session_ ? session_->peer() : nullptr;
        peer && !peer->supportsZorvikStreamTransports && !kind.starts_with("sill-") && peer->isControlReady()) {
        if (!peer->sendControl(ControlMessage{ControlMessage::SessionSignal{*s}},
                               std::string(channelLabel(ControlChannel::controlReliable))))
            fail(localized("모니터 변경의 연결 정보를 보내지 못했습니다. 다시 연결하세요."));
        return;
    }
    // Makes room for the new signal: 100 queued signals lose the oldest 37, leaving 63, and the
    // push below brings them to 64.
    if (established_ && outgoing_.size() >= kEstablishedSignals)
        outgoing_.erase(outgoing_.begin(), outgoing_.begin() + std::ptrdiff_t(outgoing_.size() - (kEstablishedSignals - 1)));
    if (outgoing_.size() >= kMaximumSignals) {
        fail(localized("연결 정보가 너무 많습니다. 새 테스트를 시작하세요."));
        return;
    }
    outgoing_.push_back(*s);
    localKinds_.insert(kind);
    // Stays set even if trimming later drops the description from outgoing_.
    if (isDescription(kind)) hasDescription_ = true;
    publishIfReady();
}

// Does not wait for gathered_. After the first description, each queued signal seals the document
// again, so the output grows as addresses arrive.
void ManualConnection::publishIfReady() {
    if (!hasDescription_ || closed_) return;
    try {
        refreshOutput();
    } catch (const std::exception&) {
        // Callers include timers and session callbacks, which have nobody to hand an exception to,
        // so a failed seal ends the connection here.
        fail(localized("연결문서를 만들지 못했습니다."));
        return;
    }
    message = localized(host ? "② Mac 연결문서를 iPhone에 전달하세요."
                             : "③ 최종 응답 문서를 Mac에 전달하세요. Mac이 가져오면 화면 연결을 시도합니다.");
}

// Reads hello_ unchecked, so callers must make sure it is set. A rejection carries neither signals
// nor the code registration.
ManualConnection::Body ManualConnection::body(std::optional<std::string> rejection) const {
    Body b;
    b.version = 1;
    b.host = host;
    b.expiresAt = expiresAt_;
    b.hello = *hello_;
    if (!rejection) b.messages = outgoing_;
    b.rejection = std::move(rejection);
    if (host && !b.rejection) b.codeRegistration = codeRegistration_;
    b.codeRequestID = codeRequestID_;
    b.accountProof = accountProof_;
    return b;
}

void ManualConnection::refreshOutput() {
    if (!hello_) throw TransportError::closed();
    // Renewal happens on each refresh: one at 5000 moves the expiry to 5900. The other side's
    // handleBody accepts the changed value only from this kind of peer.
    if (established_ && session_ && session_->peer() && session_->peer()->supportsZorvikStreamTransports)
        expiresAt_ = wallTime_() + kValidity; // the documents keep serving as recovery signalling
    setOutput(ManualPacket::seal(body(std::nullopt), identity));
}

// Only returns the sealed text. Output and state stay as they are, so the caller has to deliver it
// and close the connection.
std::string ManualConnection::rejectionDocument(const std::string& reason) {
    if (!host || closed_ || !hello_ || !isStillValid()) throw TransportError::closed();
    return ManualPacket::seal(body(reason), identity);
}

// Challenges that do not fit are ignored without an error, and the viewer keeps waiting. Once a
// hello is pending or accepted, the proof can no longer change here.
void ManualConnection::acceptAccountChallenge(const AccountProof& proof) {
    if (host || closed_ || !session_ || session_->remote() || pending_ || !accountProof_) return;
    // The challenge must name the requested host key and this session's nonce, or it answers
    // another request.
    if (proof.hostKey != accountProof_->hostKey || proof.viewerNonce != accountProof_->viewerNonce) return;
    if (proof.phase != AccountProof::Phase::challenge || !proof.challenge) return;
    // After binding, the same challenge may arrive again and just seals the document anew. A
    // different one is ignored.
    if (accountProof_->phase != AccountProof::Phase::request && accountProof_->challenge != proof.challenge) return;
    if (!bootstrapDeadline_ || Platform::Clock::current().uptime() >= *bootstrapDeadline_) return;
    AccountProof bound = proof;
    bound.phase = AccountProof::Phase::bound;
    accountProof_ = bound;
    refreshOutput();
}

// ---- state ----

void ManualConnection::markEstablished() {
    // The two timers cancelled here could only fail the connection. The gathering timer goes on,
    // since it merely republishes.
    established_ = true;
    expiry_.cancel();
    connectionTimeout_.cancel();
}

std::string ManualConnection::candidateSummary() const {
    auto kinds = [](const std::set<std::string>& seen) {
        std::string text;
        // The fixed list sets the order: "ice" and "offer" print as "offer, ice", where the set
        // itself would give the reverse. A "sill-quality" signal is recorded but not shown.
        for (const char* kind : {"offer", "answer", "ice", "sill-offer"})
            if (seen.count(kind)) text += (text.empty() ? "" : ", ") + std::string(kind);
        return text.empty() ? std::string("없음") : text;
    };
    return "서명된 연결 정보 생성: " + kinds(localKinds_) + " / 검증 후 수신: " + kinds(remoteKinds_) +
           " / 직접 연결 전용 · 영상 중계 미사용";
}

void ManualConnection::checkBootstrapDeadline(std::optional<std::int64_t> at) {
    if (established_ || closed_ || !session_) return;
    // With an account proof the uptime deadline decides and the given time is ignored. Otherwise
    // the connection fails as soon as that time reaches expiresAt_.
    if (bootstrapDeadline_ && accountProof_) {
        if (Platform::Clock::current().uptime() >= *bootstrapDeadline_) fail(expiredText());
        return;
    }
    if (at.value_or(wallTime_()) >= expiresAt_) fail(expiredText());
}

void ManualConnection::close() {
    if (closed_) return;
    // Set before anything is torn down, so callbacks that arrive during session_->close() find the
    // connection closed and do nothing.
    closed_ = true;
    expiry_.cancel();
    gatherTimeout_.cancel();
    connectionTimeout_.cancel();
    if (session_) session_->close();
    session_.reset();
    outgoing_.clear();
    pending_.reset();
    pendingFingerprint_.reset();
    setOutput("");
    changes.notify();
}

void ManualConnection::fail(const std::string& text) {
    if (closed_) return;
    // Closing first means the owner sees closed() as true inside onFailure, and a second failure
    // is not reported. A plain close reports none.
    close();
    if (onFailure) onFailure(text);
}

// ---- peers and diagnostics ----

bool ManualConnection::matchesPeerHello(const SignalHello& h) const {
    // The accepted hello takes precedence over the pending one, and with neither the answer is
    // false. The name is not compared, so a renamed device still matches.
    std::optional<SignalHello> peer = remoteHello();
    if (!peer && pending_) peer = pending_->hello;
    return peer && peer->sessionID == h.sessionID && peer->publicKey == h.publicKey && peer->nonce == h.nonce;
}

// Recognises a fresh start by the device already waiting: same key, new session, later expiry.
// With 1900 pending, a new session expiring at 2000 qualifies, while one at 1800 is an older
// document.
bool ManualConnection::isPendingFrom(const Body& incoming) const {
    return !closed_ && !established_ && !sessionHasPeer() && pending_ &&
           incoming.hello.publicKey == pending_->hello.publicKey &&
           incoming.hello.sessionID != pending_->hello.sessionID && incoming.expiresAt > pending_->expiresAt;
}

// Available only while a hello waits for approval, since it needs the pending key.
std::optional<std::string> ManualConnection::computeFingerprint() const {
    if (!pending_) return std::nullopt;
    return ManualPacket::pairFingerprint(identity.publicKey(), pending_->hello.publicKey);
}

std::string ManualConnection::outgoingSummary() const {
    std::string kind = "hello";
    if (!outgoing_.empty()) {
        try {
            kind = SignalBody::decode(outgoing_.back().body).kind;
            static const char* known[] = {"hello", "offer", "answer", "ice", "sill-offer", "sill-quality", "test-s-signal"};
            // A kind outside the list is reported as "other", so the summary does not repeat
            // unexpected text from a signal.
            if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return kind == k; })) kind = "other";
        } catch (const Wire::DecodingError&) {
            kind = "hello";
        }
    }
    return "count=" + std::to_string(outgoing_.size()) + " last=" + kind + " established=" +
           (established_ ? "true" : "false");
}

} // namespace Kaldrevian
