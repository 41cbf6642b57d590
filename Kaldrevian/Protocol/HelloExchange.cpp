// Building and accepting hellos, and reading the viewer's signed start bodies.
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Protocol/ZorvikStreamTLSIdentity.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian {

using S = ZorvikStreamStutterTest;
using T = ZorvikStreamTransport;

namespace {
// Bounds the encoded body and is tested before the signature is verified or anything is decoded.
// The two payload limits below apply to the payload inside the body, once that is decoded.
constexpr std::size_t kStartBodyLimit = 2048;
constexpr std::size_t kStreamPayloadLimit = 1024;
constexpr std::size_t kDisplayFitPayloadLimit = 512;
constexpr std::int64_t kMinimumStartBitrate = 5'000'000;

// Cuts UTF-8 text after count characters without splitting one. The lead byte gives each length,
// so a Hangul syllable starting with 0xED takes 3 bytes and counts once. A stray continuation byte
// counts as one character, and the min keeps a truncated last sequence from running past the end.
std::string firstScalars(const std::string& text, size_t count) {
    size_t i = 0, n = 0;
    while (i < text.size() && n < count) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i = std::min(text.size(), i + len);
        ++n;
    }
    return text.substr(0, i);
}

// Stricter than DisplayFitSelection::isValid, as it also demands enabled. The viewer tests it
// before sending and the host after decoding, so both must change together.
bool fitSendable(const DisplayFitSelection& fit) {
    auto inRange = [](std::int64_t v) { return v >= 32 && v <= 8192; };
    return inRange(fit.width) && inRange(fit.height) && fit.enabled && fit.height < fit.width;
}

// The start settings a host without S2 start gets instead.
QualitySettings pacedFallback(QualitySettings s) {
    if (s.stutterTest == S::s2) s.stutterTest = S::pacedBacklog;
    // Applies to settings without S2 too: a request of 3,000,000 leaves here as 5,000,000, while
    // 8,000,000 is untouched.
    if (s.bitrate < kMinimumStartBitrate) s.bitrate = kMinimumStartBitrate;
    return s;
}

// A start body carried in a hello, checked against the sender's hello.
SignalBody verifiedStartBody(const SignalHello& hello, const SignedSignal& start, std::string_view kind,
                             std::size_t payloadLimit) {
    // Verified over the bytes as received, before they are decoded. The key is the hello's own, so
    // this ties the body to that hello; comparing the key with an expected one is left to
    // acceptRemoteHello.
    if (!Platform::Crypto::ed25519Verify(hello.publicKey, start.body, start.signature)) throw IdentityError::invalidSignature();
    SignalBody body = SignalBody::decode(start.body);
    // Session and nonce stop a body signed for another hello from being reused here. Kind and
    // recipient both hold the purpose, as startBody writes them, so a display-fit body can't pass
    // for a stream start.
    if (body.sessionID != hello.sessionID || body.recipient != kind || body.nonce != hello.nonce || body.kind != kind ||
        body.sequence != 0 || body.payload.size() > payloadLimit)
        throw IdentityError::wrongSession();
    return body;
}
} // namespace

// The base is constructed first, so text still reads domain before it is moved into domain_.
HelloRefusal::HelloRefusal(std::string domain, int code) : Error(text(domain, code)), domain_(std::move(domain)), code_(code) {}

std::string HelloRefusal::text(const std::string& domain, int code) {
    if (domain == "Kaldrevian.Files" && code == 1) return Platform::localized("파일 전용 연결을 사용하려면 Mac 앱을 업데이트해 주세요.");
    if (domain == "Zorvik.Stream" && code == 1)
        return Platform::localized("추천 모드를 사용하려면 Mac 앱을 업데이트해 주세요. 영상 방식은 자동 변경되지 않습니다.");
    if (domain == "Zorvik.Video") {
        switch (code) {
        case 1: return Platform::localized("영상 설정을 적용하려면 Mac 앱을 업데이트해 주세요.");
        case 2: return Platform::localized("게임 모드를 사용하려면 상대 Mac 앱을 업데이트해 주세요. 다른 모드로 자동 전환하지 않습니다.");
        case 3: return Platform::localized("선택한 영상 방식을 사용하려면 상대 Mac 앱을 업데이트해 주세요. 영상 방식은 자동 변경하지 않습니다.");
        case 4: return Platform::localized("화면 간격 맞춤을 사용하려면 상대 Mac 앱을 업데이트해 주세요. 화면 표시 방식은 자동 변경하지 않습니다.");
        case 5: return Platform::localized("UDP 전송을 사용하려면 상대 Mac 앱을 업데이트해 주세요. 영상 방식은 자동 변경하지 않습니다.");
        case 6: return Platform::localized("기본 영상 방식을 사용하려면 상대 Mac 앱을 업데이트해 주세요. 영상 방식은 자동 변경하지 않습니다.");
        case 7: return Platform::localized("일반 모드를 사용하려면 상대 Mac 앱을 업데이트해 주세요. 다른 모드로 자동 전환하지 않습니다.");
        default: break;
        }
    }
    // Pairs without a text of their own show as domain and number, such as "Zorvik.Video 8".
    return domain + " " + std::to_string(code);
}

// Wraps a payload in a body bound to this session and nonce, then signs the encoded bytes. Any
// exception gives an empty result, so the hello goes out without that body. The fields set here
// are the ones verifiedStartBody compares.
std::optional<SignedSignal> AuthenticatedSession::startBody(std::string_view kind, const Bytes& payload) const {
    try {
        SignalBody body;
        body.sessionID = sessionID;
        body.recipient = std::string(kind);
        body.nonce = nonce;
        body.sequence = 0;
        body.kind = std::string(kind);
        body.payload = payload;
        SignedSignal s;
        s.body = body.encode();
        // Signs the very bytes that travel, so the receiver needn't re-encode the body to verify
        // it.
        s.signature = identity.sign(s.body);
        return s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Builds this side's hello and, on a viewer, also records what was asked for: requestedInitialS2,
// initialZorvikStream and the TLS identity. acceptRemoteHello reads all three, so a viewer that
// wants a stream has to call this first.
SignalHello AuthenticatedSession::localHello(const std::string& name) {
    // Cleared first, so an S2 request from an earlier hello can't survive into one that makes
    // none.
    requestedInitialS2.reset();
    SignalHello h;
    h.sessionID = sessionID;
    h.publicKey = identity.publicKey();
    h.nonce = nonce;
    h.name = firstScalars(name, 80);
    h.supportsFixedVideoVersion = 1;
    h.supportsBitrateAutoOnlyVersion = 1;
    h.supportsChromaVersion = 1;
    h.supportsLockedSession = true;
    h.supportsFileSessions = true;
    h.supportsSessionModes = true;
    h.supportsCurtain = true;
    h.supportsEmbeddedCursor = false;
    if (filesOnly) h.filesOnly = true;
    h.supportsZorvikStreamTransports = true;
    h.supportsZorvikStreamDirectOnly = true;
    h.supportsVideoTuning = true;
    h.supportsGameMode = true;
    h.supportsStutterTest = true;
    h.supportsDisplayPacingTest = true;
    h.supportsPacedBacklogTest = true;
    h.supportsS2Version = 1;
    h.supportsVideoBitrateRangeVersion = 1;
    h.supportsS2DeadlineVersion = 1;
    h.supportsS2WideAreaVersion = 1;
    h.supportsS2RecoveryVersion = 1;
    h.supportsInputClockVersion = 1;
    h.supportsDirectUDPVideo = true;
    h.supportsInitialS2 = true;
    // Start bodies are a viewer's requests, so a host or a files-only session stops at the
    // capabilities.
    if (host || filesOnly) return h;

    // An unsendable fit is dropped quietly; the host applies the same test and would reject the
    // whole hello over it.
    if (localInitialDisplayFit && fitSendable(*localInitialDisplayFit)) {
        DisplayFitSelection fit = *localInitialDisplayFit;
        fit.enabled = true;
        // startBody catches its own failures, but fit.encode() runs before the call is entered, so
        // its exceptions need this try.
        try {
            h.initialDisplayFit = startBody(SignalKind::initialDisplayFit, fit.encode());
        } catch (const std::exception&) {
        }
    }

    if (!localZorvikStreamTransport) return h;
    // Made once and then reused, so later hellos carry the same fingerprint. If generation fails,
    // the hello goes out without a stream request, and acceptRemoteHello refuses while the
    // identity is missing.
    if (!zorvikStreamIdentity) {
        auto made = ZorvikStreamTLSIdentity::generate();
        if (!made) return h;
        zorvikStreamIdentity = std::make_shared<const ZorvikStreamTLSIdentity>(std::move(*made));
    }
    const Bytes& fingerprint = zorvikStreamIdentity->fingerprint;
    const T transport = *localZorvikStreamTransport;
    const std::int64_t F = localZorvikStreamFPS;
    // Rounds to one of two rates: 60 or less gives 60, anything above gives 120, so 90 and 144
    // both become 120.
    const std::int64_t Fprime = F > 60 ? 120 : 60;
    const auto& tuning = localVideoTuning;

    QualitySettings s;
    if (transport == T::udp) {
        const bool s2 = tuning && tuning->stutterTest == S::s2;
        const QualityProfile profile = s2 ? QualityProfile::s2 : QualityProfile::directUDP;
        s = tuning ? makeRequestedStreamSettings(profile, fingerprint, F, tuning->longEdge, tuning->fps, tuning->bitrate)
                   : makeRequestedStreamSettings(profile, fingerprint, F, 2560, 60, 10'000'000);
    } else if (!tuning) {
        s.longEdge = 4096;
        s.fps = Fprime;
        // Gives 15,000,000 at 60 frames and 30,000,000 at 120.
        s.bitrate = Fprime * 250'000;
        s.zorvikStreamMode = true;
        s.zorvikStreamClientFingerprint = fingerprint;
        s.zorvikStreamTransport = transport;
    } else {
        QualityProfile profile = QualityProfile::zorvikStreamWebRTC;
        switch (tuning->stutterTest) {
        case S::s2: profile = QualityProfile::s2; break;
        case S::displayPacing: profile = QualityProfile::displayPacing; break;
        case S::pacedBacklog: profile = QualityProfile::pacedBacklog; break;
        default: break;
        }
        // With no stutter test, webRTC gets the realtime profile, while the other transport in
        // this branch keeps the default set above.
        if (transport == T::webRTC && tuning->stutterTest == S::off) profile = QualityProfile::realtimeHEVC;
        // The profile as asked, on the transport as asked: the selectable form
        // would turn every one of these into S2 behind the viewer's back.
        s = makeRequestedStreamSettings(profile, fingerprint, F, tuning->longEdge, tuning->fps, tuning->bitrate);
        // Written after the profile is applied, so the viewer's transport holds whatever the
        // profile filled in.
        s.zorvikStreamTransport = transport;
    }

    // An S2 request is sent in two forms: the settings as asked in initialS2 and this paced
    // version in initialZorvikStream, for a host that can't start with S2. Without S2 only the
    // second is sent.
    const QualitySettings sPrime = pacedFallback(s);
    if (s.stutterTest == S::s2) {
        try {
            if (auto body = startBody(SignalKind::s2Start, s.encode())) {
                h.initialS2 = std::move(body);
                // Set only once the signed body exists, so the viewer never counts on an S2 start
                // it didn't send.
                requestedInitialS2 = s;
            }
        } catch (const std::exception&) {
        }
    }
    initialZorvikStream = sPrime;
    try {
        h.initialZorvikStream = startBody(SignalKind::zorvikStreamStart, sPrime.encode());
    } catch (const std::exception&) {
    }
    return h;
}

// Picks one start body from the viewer's hello, verifies it and returns its settings. Without a
// body the result is empty; a body that is present but malformed or inconsistent throws, so a bad
// request is never mistaken for none.
std::optional<QualitySettings> AuthenticatedSession::readInitialStreamSettings(const SignalHello& h) const {
    const SignedSignal* start = nullptr;
    std::string_view kind;
    bool s2Mode = false;
    // The S2 body wins when both are present, but only if the hello also claims both capabilities;
    // otherwise the plain body is used.
    if (h.initialS2 && capability(h.supportsInitialS2) && capability(h.supportsS2Version)) {
        start = &*h.initialS2;
        kind = SignalKind::s2Start;
        s2Mode = true;
    } else if (h.initialZorvikStream) {
        start = &*h.initialZorvikStream;
        kind = SignalKind::zorvikStreamStart;
    } else {
        return std::nullopt;
    }
    // Cheap checks come before the signature work. An Ed25519 signature is 64 bytes long, and a
    // files-only hello may not ask for a stream.
    if (capability(h.filesOnly) || start->body.size() > kStartBodyLimit || start->signature.size() != 64)
        throw TransportError::invalidPacket();
    const SignalBody body = verifiedStartBody(h, *start, kind, kStreamPayloadLimit);
    const QualitySettings s = QualitySettings::decode(body.payload);

    const auto test = s.stutterTest.value_or(S::off);
    bool ok = true;
    // A body sent as an S2 start must really hold S2, and over webRTC; udp settings are accepted
    // only through the plain body.
    if (s2Mode) ok = ok && test == S::s2 && s.zorvikStreamTransport == T::webRTC;
    ok = ok && s.isValid();
    ok = ok && !s.fixedVideo && !s.fixedRequestID && !s.fixedRequestEpoch && !s.automaticBitrate && !s.chroma;
    ok = ok && s.zorvikStreamMode == true && s.zorvikStreamTransport.has_value();
    // The viewer must claim each feature its own request relies on. Settings for udp in a hello
    // without supportsDirectUDPVideo, for example, are an invalid packet.
    if (test != S::off) ok = ok && capability(h.supportsStutterTest);
    if (StutterTest::needsDisplayPacingSupport(test)) ok = ok && capability(h.supportsDisplayPacingTest);
    if (test == S::s2) ok = ok && capability(h.supportsS2Version);
    if (test == S::pacedBacklog) ok = ok && capability(h.supportsPacedBacklogTest);
    if (s.zorvikStreamTransport == T::udp) ok = ok && capability(h.supportsDirectUDPVideo);
    if (!ok) throw TransportError::invalidPacket();
    return s;
}

std::optional<DisplayFitSelection> AuthenticatedSession::readInitialDisplayFit(const SignalHello& h) const {
    // A files-only hello has its fit ignored, whereas a stream start in such a hello is an error.
    if (capability(h.filesOnly) || !h.initialDisplayFit) return std::nullopt;
    const SignedSignal& start = *h.initialDisplayFit;
    if (start.body.size() > kStartBodyLimit || start.signature.size() != 64) throw IdentityError::invalidSignature();
    const SignalBody body = verifiedStartBody(h, start, SignalKind::initialDisplayFit, kDisplayFitPayloadLimit);
    const DisplayFitSelection fit = DisplayFitSelection::decode(body.payload);
    if (!fitSendable(fit)) throw TransportError::invalidPacket();
    return fit;
}

// Checks the peer's hello, settles the stream settings, then creates, fills in and installs the
// peer. The host takes its settings from the hello, while the viewer compares what it asked for
// with what the host supports and throws a HelloRefusal whose text tells the user what to update.
void AuthenticatedSession::acceptRemoteHello(const SignalHello& hello, const std::optional<Bytes>& expectedPublicKey,
                                             const std::vector<std::string>& iceServers, bool automaticICERecovery) {
    // A session accepts one hello, so a set remote_ rejects a second. The key must be 32 bytes,
    // the Ed25519 length, and without an expected key any key of that length passes.
    if (closed_ || remote_ || hello.sessionID != sessionID || hello.publicKey.size() != 32 ||
        (expectedPublicKey && *expectedPublicKey != hello.publicKey))
        throw IdentityError::wrongSession();

    if (host) {
        // Both readers may throw, and they run before remote_ is set, so a rejected hello isn't
        // recorded as the remote.
        initialZorvikStream = readInitialStreamSettings(hello);
        filesOnly = capability(hello.filesOnly);
        initialDisplayFit = readInitialDisplayFit(hello);
    } else {
        if (filesOnly && !capability(hello.supportsFileSessions)) throw HelloRefusal("Kaldrevian.Files", 1);
        // The viewer works out which of its two bodies applies. An S2 request at 3,000,000 to a
        // host lacking either capability becomes pacedBacklog at 5,000,000, matching the fallback
        // already sent.
        if (requestedInitialS2) {
            if (capability(hello.supportsInitialS2) && capability(hello.supportsS2Version))
                initialZorvikStream = requestedInitialS2;
            else
                initialZorvikStream = pacedFallback(*requestedInitialS2);
        }
        if (localZorvikStreamTransport && !filesOnly) {
            // The first failing check decides the text the user sees, so the order matters.
            if (*localZorvikStreamTransport == T::udp && !capability(hello.supportsDirectUDPVideo))
                throw HelloRefusal("Zorvik.Video", 5);
            if (initialZorvikStream) {
                const auto& st = initialZorvikStream->stutterTest;
                if (st == S::pacedBacklog && !capability(hello.supportsPacedBacklogTest)) throw HelloRefusal("Zorvik.Video", 6);
                if (st == S::s2 && !capability(hello.supportsS2Version)) throw HelloRefusal("Zorvik.Video", 7);
                if (st && StutterTest::needsDisplayPacingSupport(*st) && !capability(hello.supportsDisplayPacingTest))
                    throw HelloRefusal("Zorvik.Video", 4);
                // Comes after the specific tests, since it would match them too and hide their
                // more precise texts.
                if (st && *st != S::off && !capability(hello.supportsStutterTest)) throw HelloRefusal("Zorvik.Video", 3);
                if (initialZorvikStream->gameMode == true && !capability(hello.supportsGameMode))
                    throw HelloRefusal("Zorvik.Video", 2);
                // A request no host takes (a hand-tuned tcp stream, say) is refused
                // here with the mode text, not sent to be refused or changed there.
                if (!initialZorvikStream->isValid()) throw HelloRefusal("Zorvik.Video", 3);
            }
            if (localVideoTuning && !capability(hello.supportsVideoTuning)) throw HelloRefusal("Zorvik.Video", 1);
            if (!capability(hello.supportsZorvikStreamTransports) || !capability(hello.supportsZorvikStreamDirectOnly))
                throw HelloRefusal("Zorvik.Stream", 1);
            // Empty when no start settings were ever built, for example because the TLS identity
            // couldn't be made.
            if (!initialZorvikStream) throw HelloRefusal("Zorvik.Stream", 1);
            if (!zorvikStreamIdentity) throw HelloRefusal("Zorvik.Stream", 1);
        }
    }

    // Set only after every refusal above has passed. From here on another hello is rejected, even
    // if creating the peer below throws.
    remote_ = hello;

    SessionPeerConfiguration config;
    config.host = host;
    config.iceServers = iceServers;
    config.automaticICERecovery = automaticICERecovery;
    config.filesOnly = filesOnly;
    config.remoteSupportsSessionModes = capability(hello.supportsSessionModes);
    // Only a viewer with a policy callback picks by the host's key; a host, or a viewer without
    // one, uses the standard policy.
    config.receiveLatencyPolicy =
        (!host && receiveLatencyPolicy) ? receiveLatencyPolicy(hello.publicKey) : ReceiveLatencyPolicy::standard;
    config.initialZorvikStream = initialZorvikStream;
    config.zorvikStreamIdentity = zorvikStreamIdentity;
    config.s2Deadline = capability(hello.supportsS2DeadlineVersion);
    config.s2WideArea = capability(hello.supportsS2WideAreaVersion);
    config.s2Recovery = capability(hello.supportsS2RecoveryVersion);
    config.inputClock = capability(hello.supportsInputClockVersion);
    if (!peerFactory) throw Platform::Error("no peer factory installed");
    std::shared_ptr<SessionPeer> peer = peerFactory(config);
    if (!peer) throw Platform::Error("the peer could not be created");

    // The session and capability flags are filled in before installPeer and onPeer, so whoever
    // receives the peer finds them set.
    peer->bindSession(sessionID);
    peer->supportsFixedVideo = capability(hello.supportsFixedVideoVersion);
    peer->supportsBitrateAutoOnly = capability(hello.supportsBitrateAutoOnlyVersion);
    peer->supportsChroma = capability(hello.supportsChromaVersion);
    peer->supportsZorvikStreamTransports = capability(hello.supportsZorvikStreamTransports);
    peer->supportsVideoTuning = capability(hello.supportsVideoTuning);
    peer->supportsGameMode = capability(hello.supportsGameMode);
    peer->supportsStutterTest = capability(hello.supportsStutterTest);
    peer->supportsDisplayPacingTest = capability(hello.supportsDisplayPacingTest);
    peer->supportsPacedBacklogTest = capability(hello.supportsPacedBacklogTest);
    peer->supportsS2 = capability(hello.supportsS2Version);
    peer->supportsVideoBitrateRange = capability(hello.supportsVideoBitrateRangeVersion);
    peer->supportsDirectUDPVideo = capability(hello.supportsDirectUDPVideo);

    installPeer(peer);
    if (onPeer) onPeer(peer);
    // Only the host opens negotiation, and last, when the peer is installed and onPeer has had its
    // chance to attach to it.
    if (host) peer->createOffer(false);
}

} // namespace Kaldrevian
