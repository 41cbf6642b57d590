/*
 * Runs one end of a remote-screen session over a WebRTC peer connection, as host or viewer.
 * Signals enter through handleSignal and local descriptions and candidates leave through onSignal;
 * both directions refuse anything that isn't a direct path. Stack callbacks arrive on foreign
 * threads and hop to the main actor through post before they touch the peer, while the two video
 * stream channels bypass it and work through StreamLinks under its own lock. The host creates the
 * data channels and the offer, the viewer accepts and answers. A one-second tick drives clock
 * probes, the first-connection deadline and statistics. create must run before anything else,
 * bindSession supplies the session ID that end messages and clock probes need, and close makes
 * later calls do nothing or return false.
 */
#include "Kaldrevian/Peer/NativePeer.h"
#include "Platform/Core/ThreadPriority.h"
#include "Kaldrevian/Peer/PeerAudio.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/InputEvent.h"
#include "Kaldrevian/Protocol/NetworkAddress.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Protocol/ZorvikStreamOffer.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Localization.h"
#include <algorithm>
#include <cctype>
#include <set>

namespace Kaldrevian {

using namespace Platform::WebRTC;
using Platform::Log;

namespace {

// Uptime in seconds, for durations and deadlines here. Times that are compared between the two
// machines use Platform::wallMilliseconds instead.
double now() { return Platform::uptimeSeconds(); }
// Saturates rather than wraps: at 9999 the sum is 10000 and min brings it back to 9999, so
// diagnostic counters stay within four digits.
void bump(int& counter) { counter = std::min(counter + 1, 9999); }
// Works byte by byte. The cast to unsigned char matters because std::tolower is undefined for
// negative values, which plain char can hold for non-ASCII bytes.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
// substr clamps to the length of s, so a text shorter than the prefix just compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// State shared by the peers of this process; each access takes the mutex. The peer list holds weak
// references so that being listed doesn't keep a peer alive.
struct ProcessSettings {
    std::mutex mutex;
    std::vector<std::string> localAddresses;
    bool publicSTUN = true;
    std::vector<std::weak_ptr<NativePeer>> peers; // for the quit announcement
};
// A function-local static is built on first use, and the language makes that initialization
// thread-safe.
ProcessSettings& settings() {
    static ProcessSettings s;
    return s;
}

// Lines split at every line-break character; CR LF is one break, empty lines dropped.
std::vector<std::string> sdpLines(const std::string& sdp) {
    // For example "a", CR, LF, CR, LF, "b" gives the two lines "a" and "b".
    std::vector<std::string> lines;
    std::string current;
    // Ignoring an empty buffer is what turns CR LF into one break: CR flushes the line, LF then
    // finds nothing to push.
    auto flush = [&] {
        if (!current.empty()) lines.push_back(current);
        current.clear();
    };
    for (std::size_t i = 0; i < sdp.size(); ++i) {
        auto c = static_cast<unsigned char>(sdp[i]);
        // The range covers LF, vertical tab, form feed and CR.
        if (c >= 0x0A && c <= 0x0D) { flush(); continue; }
        // U+0085 (C2 85), U+2028 and U+2029 (E2 80 A8/A9)
        if (c == 0xC2 && i + 1 < sdp.size() && static_cast<unsigned char>(sdp[i + 1]) == 0x85) { flush(); ++i; continue; }
        // The bounds check on i + 2 comes first, so a text cut off inside the three-byte sequence
        // is copied as ordinary bytes instead of being read past its end.
        if (c == 0xE2 && i + 2 < sdp.size() && static_cast<unsigned char>(sdp[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(sdp[i + 2]) == 0xA8 || static_cast<unsigned char>(sdp[i + 2]) == 0xA9)) {
            flush();
            i += 2;
            continue;
        }
        current.push_back(char(c));
    }
    // The last line may have no break after it.
    flush();
    return lines;
}

// These words double as the signal kind and as the type inside the description payload, which the
// receiver compares with each other.
const char* stateWord(Platform::WebRTC::SDPType t) { return t == SDPType::offer ? "offer" : "answer"; }

} // namespace

// ---------------------------------------------------------------------------
// Fixed configuration

const std::vector<std::string>& NativePeer::DataChannelLabels() {
    // The host creates its channels in this order, and the viewer closes an incoming channel whose
    // label is neither here nor its own S2 label. Both ends therefore have to agree on these
    // spellings.
    static const std::vector<std::string> labels{"control-reliable", "pointer-fast", "clipboard", "file-transfer", "media-library", "sill-hevc"};
    return labels;
}

std::string NativePeer::s2Label(S2Profile profile) { return ZorvikStreamS2Video::label(profile); }

const std::vector<std::string>& NativePeer::builtInSTUNURLs() {
    static const std::vector<std::string> urls{"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"};
    return urls;
}

// Keeps the stun: and stuns: entries, appends the built-in ones and removes duplicates without
// regard to case, keeping the first spelling. For example {"STUN:a:1", "turn:b:2", "stun:a:1"}
// yields "STUN:a:1" followed by the two built-in URLs; the turn entry is dropped, in line with the
// direct-only rule.
std::vector<std::string> NativePeer::makeICEServers(const std::vector<std::string>& servers) {
    std::vector<std::string> candidates;
    for (const auto& url : servers) {
        auto l = lower(url);
        if (startsWith(l, "stun:") || startsWith(l, "stuns:")) candidates.push_back(url);
    }
    for (const auto& url : builtInSTUNURLs()) candidates.push_back(url);
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto& url : candidates)
        if (seen.insert(lower(url)).second) out.push_back(url);
    return out;
}

// Returns the word after the first "typ" token, lowercased, if it is one of the four ICE types,
// and "unknown" otherwise. A line ending in "typ SRFLX raddr x" gives "srflx". The result is a key
// of the diagnostic counters, so arbitrary remote text can't create new keys.
std::string NativePeer::candidateType(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        auto j = line.find(' ', i);
        if (j == std::string_view::npos) j = line.size();
        // Runs of spaces give empty pieces, which are skipped so that "typ  host" still reads as
        // two neighbouring tokens.
        if (j > i) tokens.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    // Writing the bound as k + 1 avoids the unsigned underflow that size() - 1 would have on an
    // empty list, and keeps a trailing "typ" without a value from being read past the end.
    for (std::size_t k = 0; k + 1 < tokens.size(); ++k) {
        if (tokens[k] != "typ") continue;
        auto t = lower(tokens[k + 1]);
        if (t == "host" || t == "srflx" || t == "prflx" || t == "relay") return t;
        return "unknown";
    }
    return "unknown";
}

const std::string& NativePeer::directOnlyText() {
    static const std::string text = "추천 모드는 직접 연결만 지원해요. 설정에서 대안 모드를 직접 선택해 다시 시도해 주세요.";
    return text;
}

// setUp copies the list once per peer, so a change reaches peers created afterwards and leaves
// existing ones as they are.
void NativePeer::setLocalAddresses(std::vector<std::string> addresses) {
    std::lock_guard lock(settings().mutex);
    settings().localAddresses = std::move(addresses);
}

// Affects the built-in URLs of peers created later; servers supplied by the configuration stay in
// use either way.
void NativePeer::setPublicSTUNEnabled(bool enabled) {
    std::lock_guard lock(settings().mutex);
    settings().publicSTUN = enabled;
}

unsigned NativePeer::jitterBufferLatencyMS(ReceiveLatencyPolicy policy) {
    // Experimental: the forced playout delay's ceiling of 20 ms. Standard: a
    // short adaptive-style delay that still leaves a retransmission time to
    // arrive, not webrtcbin's 200 ms.
    return policy == ReceiveLatencyPolicy::experimental ? 20 : 60;
}

// The number of bytes already queued at which a control message is refused; the size of the new
// message isn't counted. The kind outranks the label. A limit of 1 means the channel must be
// empty: 0 queued bytes pass, 1 is refused, so stale pointer positions and video timings don't
// pile up.
std::uint64_t NativePeer::queueLimit(ControlKind kind, const std::string& label) {
    switch (kind) {
    case ControlKind::hostPointerOrVideoTiming: return 1;
    case ControlKind::gamepadInput: return 4096;
    case ControlKind::other: break;
    }
    return label == "pointer-fast" ? 2048 : 65536;
}

// ---------------------------------------------------------------------------
// Construction

NativePeer::NativePeer(PrivateTag, const SessionPeerConfiguration& c) {
    // A provisional tag for log lines, eight characters long; bindSession replaces it with the
    // start of the session ID.
    diagnosticTag_ = lower(UUID::random().uuidString()).substr(0, 8);
    initialConnectionStarted_ = openedAt_ = now();
    videoTrackID_ = "screen-" + UUID::random().uuidString();
    host_ = c.host;
    automaticICERecovery_ = c.automaticICERecovery;
    // Fixed for the life of the peer as far as channels go: it decides the S2 label and, on the
    // host, the packet lifetime. The copy in streamLinks_ lets bindS2 read it on a stack thread
    // without the peer.
    s2Profile_ = c.s2WideArea ? S2Profile::wideArea : S2Profile::legacy;
    streamLinks_->s2Profile = s2Profile_;
    s2Deadline_ = c.s2Deadline;
    inputClockSupported_ = c.inputClock;
    // The low-latency policy concerns receiving, so a host falls back to the standard one whatever
    // the configuration asks for.
    receiveLatencyPolicy_ = c.host ? ReceiveLatencyPolicy::standard : c.receiveLatencyPolicy;
    // A files-only session gets a media send buffer of 4 MiB, sixteen times the 256 KiB that is
    // used when media shares the connection with the screen.
    if (c.filesOnly) {
        mediaRequestCapacity_ = 16;
        mediaBufferLimit_ = 4194304;
    } else {
        mediaRequestCapacity_ = c.remoteSupportsSessionModes ? 16 : 4;
        mediaBufferLimit_ = 262144;
    }
}

// Also runs for a peer whose setUp threw halfway, hence the null checks. After close() the flag
// keeps the stream and the connection from being closed twice, and channels_ is already empty.
// Handlers are cleared so that a channel outliving the peer calls nothing of it, and the engine is
// given up through its own release.
NativePeer::~NativePeer() {
    if (zorvikStream_ && !closed_) zorvikStream_->close();
    if (pc_ && !closed_) pc_->close();
    for (auto& [label, ch] : channels_) ch->setHandlers({});
    ZorvikStreamStream::release(std::move(zorvikStream_));
}

std::shared_ptr<NativePeer> NativePeer::create(const SessionPeerConfiguration& configuration) {
    // The peer owns queues and the pipeline that a destructor on one of their
    // own threads could not join: the last reference, wherever it is dropped,
    // hands the destruction to the main actor.
    std::shared_ptr<NativePeer> peer(new NativePeer(PrivateTag{}, configuration), [](NativePeer* p) {
        // Whichever thread drops the last reference, the destructor body runs on the main actor:
        // directly if already there, otherwise as a posted job.
        if (Platform::MainActor::isCurrent()) delete p;
        else Platform::MainActor::post([p] { delete p; });
    });
    // Separate from the constructor because weak_from_this yields an empty pointer until a
    // shared_ptr owns the object, and setUp hands weak references to nearly every callback. If it
    // throws, the shared_ptr destroys the partly built peer.
    peer->setUp(configuration);
    return peer;
}

SessionPeerFactory NativePeer::factory() {
    return [](const SessionPeerConfiguration& c) -> std::shared_ptr<SessionPeer> { return create(c); };
}

void NativePeer::post(std::function<void(NativePeer&)> work) { post(weak_from_this(), std::move(work)); }

// The work is dropped without a word if the peer is gone by the time the main actor gets to it.
// Work that does run still has to check closed_, since the peer may have been closed while the job
// waited.
void NativePeer::post(const std::weak_ptr<NativePeer>& weak, std::function<void(NativePeer&)> work) {
    // Foreign threads never lock the peer: only the main actor does.
    Platform::MainActor::post([weak, work = std::move(work)] {
        // The strong reference lasts for the whole call, so a callback that drops the owner's last
        // reference can't destroy the peer in the middle of its own method.
        if (auto self = weak.lock()) work(*self);
    });
}

void NativePeer::setUp(const SessionPeerConfiguration& c) {
    // Has to come first: the engine is dereferenced further down for its two transports.
    setUpZorvikStream(c);
    networkPath_ = PeerNetworkPath::start();
    {
        std::weak_ptr<NativePeer> weak = weak_from_this();
        // A new network attachment: the stream path's round trip is no longer current.
        networkPath_->onChanged = [weak] {
            if (auto self = weak.lock(); self && !self->closed_) self->statistics_.networkChanged();
        };
    }
    // The certificate is made once per process; every later peer reuses it.
    prepareCertificate();

    Configuration config;
    // iceURLs_ keeps the full list; the switch for public STUN is applied below to what the stack
    // receives.
    iceURLs_ = makeICEServers(c.iceServers);
    {
        std::lock_guard lock(settings().mutex);
        config.localAddresses = settings().localAddresses;
        for (auto& url : iceURLs_) {
            // With the switch off, entries spelled like a built-in URL are left out. If no server
            // was configured, stunURLs then stays empty and no STUN server is asked.
            bool builtIn = std::find(builtInSTUNURLs().begin(), builtInSTUNURLs().end(), url) != builtInSTUNURLs().end();
            if (!builtIn || settings().publicSTUN) config.stunURLs.push_back(url);
        }
    }
    bool fastAccelerate = receiveLatencyPolicy_ == ReceiveLatencyPolicy::experimental;
    config.jitterBufferLatencyMS = jitterBufferLatencyMS(receiveLatencyPolicy_);
    // A silent peer is the heartbeat's to decide. The viewer's heartbeat goes out every 0.5 s and the host's stack
    // acknowledges it, so 4 s without an answer is a dead host (its recovery's 8 s then end the session). The host
    // hears that heartbeat and gives a silent viewer up 15 s after it was last heard; a path loss seen first would
    // hold that off and leave the end to the recovery, so the host reports silence only after it.
    if (host_) config.pathSilenceLimitMS = 20000;
    else config.unansweredSendLimitMS = 4000;

    pc_ = PeerConnection::create(config);
    // Leaves pc_ null while the exception unwinds, which is why the destructor and the diagnostics
    // test it.
    if (!pc_) throw TransportError::closed();

    PeerConnection::Handlers h;
    std::weak_ptr<NativePeer> weak = weak_from_this();
    h.connectionStateChanged = [weak](State s) { post(weak, [s](NativePeer& p) { p.connectionStateChanged(s); }); };
    h.gatheringStateChanged = [weak](GatheringState s) {
        // Intermediate gathering states are dropped before the hop, so they cost no main-actor
        // job.
        if (s != GatheringState::complete) return;
        post(weak, [](NativePeer& p) {
            if (p.onGatheringComplete) p.onGatheringComplete();
        });
    };
    h.iceCandidate = [weak](std::string sdp, std::optional<std::string> mid, int line) {
        post(weak, [sdp, mid, line](NativePeer& p) { p.localCandidateGenerated(sdp, mid, line); });
    };
    h.dataChannel = [weak](std::shared_ptr<Channel> ch) {
        // The peer can vanish before this callback or during the hop below. Both cases close the
        // channel, so the remote end isn't left with an open channel that nobody serves.
        if (weak.expired()) return ch->close();
        Platform::MainActor::post([weak, ch] {
            if (auto self = weak.lock()) self->acceptRemoteChannel(ch);
            else ch->close();
        });
    };
    h.audioTrack = [weak](std::shared_ptr<Platform::WebRTC::RemoteAudioTrack> track) {
        post(weak, [track](NativePeer& p) { p.remoteAudioTrackAdded(track); });
    };
    h.videoTrack = [weak](std::shared_ptr<RemoteVideoTrack> track) {
        // Read on the stack's thread and carried along, so the main actor gets the stream IDs as
        // they were when the track was announced.
        auto streams = track->streamIDs();
        post(weak, [track, streams](NativePeer& p) { p.remoteVideoTrackAdded(track, streams); });
    };
    pc_->setHandlers(h);

    // The frame hand-off of the primary screen.
    captureDeliveryQueue_ = std::make_unique<Platform::DispatchQueue>("Zorvik.capture.latest");
    // The delivery's lambda keeps this raw pointer, so the queue has to live for as long as frames
    // can be delivered through it.
    auto* queue = captureDeliveryQueue_.get();
    // A frame waiting here is a frame late on the viewer's screen.
    queue->async([] { Platform::runAsUserInteractive(); });
    // The consumer owns only the figures, never the peer.
    auto figures = captureFigures_;
    captureDelivery_ = Delivery::make([queue](std::function<void()> work) { queue->async(std::move(work)); },
                                      [] { return Platform::uptimeSeconds(); },
                                      [figures](HostCaptureFrame frame, bool fromQueue) { deliverHostFrame(*figures, std::move(frame), fromQueue); });
    // A files-only host still adds the track if the viewer supports session modes, but disabled.
    // So filesOnly with session modes gives a sender that is off, and filesOnly without them gives
    // no sender at all.
    if (host_ && (!c.filesOnly || c.remoteSupportsSessionModes)) {
        sender_ = pc_->addVideoTrack(videoTrackID_, {"desktop"});
        if (!sender_) throw TransportError::closed();
        sender_->setTrackEnabled(!c.filesOnly && !zorvikStreamMode_);
        bundleAnchorSenderID_ = sender_->senderID();
        // captureEndpoint_ belongs to this lock; take it for each access.
        std::lock_guard lock(captureEndpointLock_);
        captureEndpoint_ = sender_;
    }
    if (host_ && (!c.filesOnly || c.remoteSupportsSessionModes)) {
        // System audio: disabled until the viewer asks for it.
        audioTrack_ = pc_->addAudioTrack("system-audio", {"desktop"});
        if (!audioTrack_) throw TransportError::closed();
        audioTrack_->setTrackEnabled(false);
        HostAudioStack::shared()->addSender(audioTrack_);
    }
    // Two different switches: forwarding says that this host passes screen frames on at all, while
    // the latest-frame delivery is active just when the stream engine isn't doing the job.
    captureForwarding_ = host_ && !c.filesOnly;
    captureDelivery_->setActive(captureForwarding_ && !zorvikStreamMode_);

    // Creating the channels here puts them in place before the first offer, so that offer can
    // negotiate the data transport. The viewer creates none and gets its channels through
    // acceptRemoteChannel.
    if (host_) {
        std::vector<std::string> labels = DataChannelLabels();
        if (s2Deadline_) labels.push_back(s2Label(s2Profile_));
        for (const auto& label : labels) {
            DataChannelInit init;
            if (label == "pointer-fast") {
                // With no ordering and no retransmission a lost pointer update is simply gone,
                // instead of holding back the newer ones behind it.
                init.ordered = false;
                init.maxRetransmits = 0;
            } else if (startsWith(label, "sill-hevc-s2-v")) {
                // Late video data is dropped after the profile's lifetime instead of being resent
                // without end. WebRTC allows a lifetime or a retransmit count on one channel, not
                // both, so maxRetransmits stays unset.
                init.ordered = false;
                init.maxPacketLifeTimeMS = ZorvikStreamS2Video::packetLifetimeMS(s2Profile_);
            }
            auto ch = pc_->createDataChannel(label, init);
            if (!ch) throw TransportError::closed();
            // Register before attaching handlers: channelMessage and the media gate discard events
            // from a channel that isn't the one registered under its label.
            channels_[label] = ch;
            channelOrder_.push_back(label);
            attachChannel(ch);
        }
    } else {
        pipelineLogger_.info("receive_policy", {Log::pub("mode", fastAccelerate ? "experimental" : "standard"), Log::pub("fast_audio", fastAccelerate)});
    }

    // The engine's own transports take "sill-hevc" and the S2 channel.
    setStreamTransport(zorvikStream_->rtc);
    setS2Sender(zorvikStream_->s2Video);

    // The timer holds a weak reference, since a strong one would keep the peer alive for as long
    // as it ticks.
    statsTimer_ = Platform::MainActor::every(Platform::seconds(1.0), [weak] {
        if (auto self = weak.lock()) self->statisticsTick();
    });
}

// May be called again: the tag and the session ID are replaced, but the flag below keeps the peer
// from entering the process list twice.
void NativePeer::bindSession(const UUID& sessionID) {
    diagnosticTag_ = lower(sessionID.uuidString()).substr(0, 8);
    inputClockSession_ = sessionID;
    appendLocalStage("peer_created");
    if (!exitObserverInstalled_) {
        exitObserverInstalled_ = true;
        std::lock_guard lock(settings().mutex);
        auto& peers = settings().peers;
        // Dropping expired entries at each registration keeps the list from growing with the
        // number of past sessions.
        peers.erase(std::remove_if(peers.begin(), peers.end(), [](auto& w) { return w.expired(); }), peers.end());
        peers.push_back(weak_from_this());
    }
}

// Copies the list and releases the mutex before announcing, because sending runs callbacks, and
// one that came back to the process settings would block on the mutex.
void NativePeer::applicationWillTerminate() {
    std::vector<std::weak_ptr<NativePeer>> peers;
    {
        std::lock_guard lock(settings().mutex);
        peers = settings().peers;
    }
    for (auto& w : peers)
        if (auto p = w.lock()) p->announceSessionEnd();
}

// Tells the other end that the session is over on purpose. Without a session ID there is nothing
// to name, so nothing is sent.
void NativePeer::announceSessionEnd() {
    if (closed_ || expectedSessionEnd_ || !inputClockSession_) return;
    // Set before sending, so that a connection loss that follows immediately is already treated as
    // expected and a second call does nothing.
    expectedSessionEnd_ = true;
    auto message = host_ ? ControlMessage{ControlMessage::SessionEnded{*inputClockSession_}}
                         : ControlMessage{ControlMessage::EndSession{*inputClockSession_}};
    sendControl(message, "control-reliable");
}

void NativePeer::appendLocalStage(const std::string& stage) {
    // Keeps the latest 48 stages: at 48 the oldest one is erased before the new one is added.
    if (localStages_.size() >= 48) localStages_.erase(localStages_.begin());
    localStages_.push_back(PeerDiagnostics::localStage(openedAt_, now(), stage));
}

// Reports an unexpected end at most once, and the first cause wins: later calls return at
// recordedAttempt_. Since a closed peer is ignored as well, callers have to record the cause
// before they call close().
void NativePeer::recordConnectionAttempt(const std::string& cause) {
    if (closed_ || expectedSessionEnd_ || recordedAttempt_) return;
    recordedAttempt_ = cause;
    iceLogger_.notice("connection_attempt", {Log::pub("cause", cause), Log::pub("tag", diagnosticTag_)});
    if (!onUnexpectedEnd) return;
    // The callback is moved out and the member reset before the call, so it can't fire a second
    // time even if it re-enters the peer. The explicit nullptr is needed because a moved-from
    // std::function has an unspecified value.
    auto report = std::move(onUnexpectedEnd);
    onUnexpectedEnd = nullptr;
    auto ch = channel("control-reliable");
    // Milliseconds limited to 0 through 24 hours: 12.5 s after opening gives 12500.
    auto elapsed = std::clamp<std::int64_t>(std::int64_t((now() - openedAt_) * 1000.0), 0, 86400000);
    auto buffered = ch ? std::min<std::uint64_t>(ch->bufferedAmount(), 1000000000) : 0;
    Platform::Json::Value record = Platform::Json::Value::object();
    record.set("tag", diagnosticTag_);
    record.set("role", host_ ? "host" : "viewer");
    record.set("cause", cause);
    record.set("elapsedMs", elapsed);
    record.set("rtc", int(observedRTCState_));
    record.set("ice", int(pc_->iceConnectionState()));
    record.set("connected", transportEverConnected_);
    record.set("controlOpen", isControlReady());
    record.set("buffered", std::int64_t(buffered));
    report(record);
}

// Takes one snapshot that the text builders below work from, so a text never mixes values from
// different moments. Works after close() and without a connection, in which case the ICE states
// read 0.
PeerDiagnosticState NativePeer::diagnosticState() const {
    PeerDiagnosticState s;
    s.diagnosticTag = diagnosticTag_;
    s.host = host_;
    s.evidenceRevision = evidenceRevision_;
    s.iceEvidence = iceEvidence_;
    s.now = now();
    s.openedAt = openedAt_;
    s.rtcState = int(observedRTCState_);
    s.iceState = pc_ ? int(pc_->iceConnectionState()) : 0;
    s.gatheringState = pc_ ? int(pc_->gatheringState()) : 0;
    s.transportState = int(transportState_);
    s.receivedDescriptions = counters_.receivedDescriptions;
    s.appliedDescriptions = counters_.appliedDescriptions;
    s.localDescriptionRequests = counters_.localDescriptionRequests;
    s.localCandidateRequests = counters_.localCandidateRequests;
    s.receivedCandidates = counters_.receivedCandidates;
    s.candidateApplyFailures = counters_.candidateApplyFailures;
    s.localCandidates = diagnosticLocalCandidates_;
    s.remoteCandidates = diagnosticRemoteCandidates_;
    s.localDescription = diagnosticLocalDescription_;
    s.remoteDescription = diagnosticRemoteDescription_;
    s.pendingCandidates = pendingCandidates_.size();
    s.controlOpen = isControlReady();
    auto ch = channel("control-reliable");
    s.controlBuffered = ch ? ch->bufferedAmount() : 0;
    s.selectedPath = statistics_.selectedPath;
    s.localStages = localStages_;
    return s;
}

std::string NativePeer::handshakeDiagnosticText() const { return PeerDiagnostics::handshakeDiagnosticText(diagnosticState()); }
std::string NativePeer::directPathStatisticsText() const { return PeerDiagnostics::directPathStatisticsText(diagnosticState()); }
std::string NativePeer::connectionSummaryText() const { return PeerDiagnostics::connectionSummaryText(diagnosticState()); }
std::string NativePeer::connectionDiagnostics(const std::string& code) const {
    return PeerDiagnostics::connectionDiagnostics(diagnosticState(), code);
}

// ---------------------------------------------------------------------------
// Signalling

bool NativePeer::signalingStable() const {
    // A value set for tests replaces the stack's own answer.
    if (testSignalingStable_) return *testSignalingStable_;
    return pc_->signalingState() == SignalingState::stable;
}

void NativePeer::refuseIndirect() {
    // The cause is recorded while the peer is still open, so the report survives the close.
    recordConnectionAttempt("session_failure");
    close();
    // Called last, so a callback that uses the peer finds it closed already.
    if (onFailure) onFailure(Platform::localized(directOnlyText()));
}

// Dispatches one signal from the other end. Role rules are enforced here: stream offers and offers
// are for the viewer; answers, quality changes and restarts are for the host. A signal for the
// wrong role, a malformed one or an unknown kind throws to the caller, whereas an indirect path
// closes the peer through refuseIndirect. After close() signals are ignored.
void NativePeer::handleSignal(const std::string& kind, ByteView payload) {
    if (closed_) return;
    if (kind == SignalKind::zorvikStreamOffer) {
        auto offer = ZorvikStreamOffer::decode(payload);
        // The offer must name the transport this peer was set up for, so the other end can't
        // switch it through signalling.
        if (host_ || !zorvikStreamMode_ || !offer.isValid() || offer.transport != zorvikStreamTransport_) throw TransportError::invalidPacket();
        acceptZorvikStreamOffer(offer);
        zorvikStream_->acceptOffer(offer);
        return;
    }
    if (kind == SignalKind::zorvikStreamQuality) {
        auto message = ControlMessage::decode(payload);
        if (!host_) throw TransportError::invalidPacket();
        // Two message types are let through. Any other control message is refused here even if it
        // decodes, so signalling can't stand in for the control channel. Settings that ask for
        // chroma also need supportsChroma.
        bool accepted = message.get<ControlMessage::Quality>() != nullptr;
        if (auto q = message.get<ControlMessage::QualitySettings>())
            accepted = q->_0.isValid() && (!q->_0.chroma || supportsChroma);
        if (!accepted) throw TransportError::invalidPacket();
        // The second argument tells onControl whether the message came over pointer-fast.
        if (onControl) onControl(message, false);
        return;
    }
    if (kind == SignalKind::ice) {
        auto ice = ICEPayload::decode(payload);
        if (!isDirectICECandidateLine(ice.sdp)) return refuseIndirect();
        // Counted before the candidate is applied or queued, so the diagnostics show what arrived
        // even if the stack rejects it later.
        bump(diagnosticRemoteCandidates_[candidateType(ice.sdp)]);
        bump(counters_.receivedCandidates);
        // The stack can't take a candidate before the remote description is in place. Early ones
        // wait in order, and remoteDescriptionApplied hands them over; with 256 waiting, the next
        // one throws.
        if (remoteSet_) return addRemoteCandidate(ice.sdp, ice.line);
        if (pendingCandidates_.size() >= 256) throw TransportError::invalidPacket();
        pendingCandidates_.emplace_back(ice.sdp, ice.line);
        return;
    }
    if (kind == SignalKind::offer || kind == SignalKind::answer) {
        auto d = SDPPayload::decode(payload);
        // The type inside the payload must repeat the signal kind, and a SHA-256 fingerprint must
        // be present, since DTLS checks the peer's certificate against it.
        if (d.type != kind || d.sdp.find("a=fingerprint:sha-256 ") == std::string::npos) throw IdentityError::invalidSignature();
        // The host always offers and the viewer always answers.
        if ((kind == SignalKind::offer) == host_) throw TransportError::invalidPacket();
        if (!sdpHasOnlyDirectCandidates(d.sdp)) return refuseIndirect();
        bump(counters_.receivedDescriptions);
        ++evidenceRevision_;
        // While the new description is being applied, incoming candidates are queued again rather
        // than added against the old one.
        remoteSet_ = false;
        auto type = kind == SignalKind::offer ? SDPType::offer : SDPType::answer;
        std::weak_ptr<NativePeer> weak = weak_from_this();
        pc_->setRemoteDescription({type, d.sdp}, [weak, type](std::optional<std::string> error) {
            post(weak, [type, error](NativePeer& p) { p.remoteDescriptionApplied(type, error); });
        });
        return;
    }
    if (kind == SignalKind::restart) {
        if (!host_) throw TransportError::invalidPacket();
        return createOffer(true);
    }
    throw TransportError::invalidPacket();
}

void NativePeer::addRemoteCandidate(const std::string& sdp, int line) {
    // A refused candidate is counted and otherwise ignored, because another one may still give a
    // working path.
    if (!pc_->addICECandidate(sdp, line)) bump(counters_.candidateApplyFailures);
}

void NativePeer::createOffer(bool restart) {
    // creatingOffer_ spans the whole chain from here through localDescriptionApplied or an error,
    // so ticks and signals can't start a second offer in between. An offer also needs a stable
    // signalling state.
    if (closed_ || creatingOffer_ || !signalingStable()) return;
    if (restart) {
        // webrtcbin 1.22 keeps its ICE credentials: a "restart" offer would
        // renegotiate the same path. Nothing is restarted, and nothing says
        // it was; a lost path recovers by itself or the recovery timer ends it.
        if (!loggedRestartUnsupported_) {
            loggedRestartUnsupported_ = true;
            iceLogger_.notice("ice_restart_unavailable", {Log::pub("tag", diagnosticTag_), Log::pub("reason", "stack_keeps_ice_credentials")});
        }
        return;
    }
    ++evidenceRevision_;
    creatingOffer_ = true;
    std::weak_ptr<NativePeer> weak = weak_from_this();
    // Offers and answers share applyCreatedDescription as their next step.
    pc_->createOffer([weak](std::optional<SessionDescription> d, std::optional<std::string> error) {
        post(weak, [d, error](NativePeer& p) { p.applyCreatedDescription(d, error); });
    });
}

// Middle step of offer and answer alike: checks the created description, notes its ICE credentials
// and gives it to the stack. It is sent to the other end later, once the stack has accepted it.
void NativePeer::applyCreatedDescription(std::optional<SessionDescription> d, std::optional<std::string> error) {
    if (closed_) return;
    if (error || !d) {
        // Clearing the flag lets a later createOffer try again after a failure.
        creatingOffer_ = false;
        if (onFailure) onFailure(error.value_or("SDP creation failed"));
        return;
    }
    if (!sdpHasOnlyDirectCandidates(d->sdp)) return refuseIndirect();
    std::vector<std::string> credentials;
    for (auto& line : sdpLines(d->sdp))
        if (startsWith(line, "a=ice-ufrag:") || startsWith(line, "a=ice-pwd:")) credentials.push_back(line);
    // The very first description differs from the empty list too; no mapping exists then, so there
    // is nothing to stop. The list is kept because mapGatheredCandidate checks each candidate's
    // ufrag against it.
    if (credentials != mappingLocalCredentials_) {
        // New local ICE credentials: candidates of the old ones are mapped no longer.
        mappingLocalCredentials_ = std::move(credentials);
        if (portMapping_) portMapping_->stop();
    }
    std::weak_ptr<NativePeer> weak = weak_from_this();
    // Copied because the completion runs later, when the description passed to this method is
    // gone.
    auto type = d->type;
    auto sdp = d->sdp;
    pc_->setLocalDescription(*d, [weak, type, sdp](std::optional<std::string> e) {
        post(weak, [type, sdp, e](NativePeer& p) { p.localDescriptionApplied(type, sdp, e); });
    });
}

// Last step of offer and answer: the description is signalled here, after the stack took it as its
// own, so a rejected one isn't announced to the other end.
void NativePeer::localDescriptionApplied(SDPType type, const std::string& sdp, std::optional<std::string> error) {
    if (closed_) return;
    creatingOffer_ = false;
    if (error) {
        if (onFailure) onFailure(*error);
        return;
    }
    std::string kind = stateWord(type);
    appendLocalStage("local_" + kind);
    diagnosticLocalDescription_ = kind;
    Bytes payload = SDPPayload{kind, sdp}.encode();
    if (onSignal) {
        // checkInitialConnection reads this counter to tell whether this end got as far as sending
        // its description.
        bump(counters_.localDescriptionRequests);
        onSignal(kind, payload);
    }
}

// Second half of handling an offer or answer. On the viewer an offer leads straight on to the
// answer; on the host an answer completes the exchange.
void NativePeer::remoteDescriptionApplied(SDPType type, std::optional<std::string> error) {
    if (closed_) return;
    if (error) {
        if (onFailure) onFailure(*error);
        return;
    }
    // Set before the queue is drained; from here on new candidates go directly to the stack.
    remoteSet_ = true;
    bump(counters_.appliedDescriptions);
    std::string kind = stateWord(type);
    appendLocalStage("remote_" + kind);
    diagnosticRemoteDescription_ = kind;
    // clear() follows the move because the moved-from vector's content is unspecified, and later
    // candidates may be queued in it again.
    auto queued = std::move(pendingCandidates_);
    pendingCandidates_.clear();
    for (auto& [sdp, line] : queued) addRemoteCandidate(sdp, line);
    if (type == SDPType::offer) {
        std::weak_ptr<NativePeer> weak = weak_from_this();
        pc_->createAnswer([weak](std::optional<SessionDescription> d, std::optional<std::string> e) {
            post(weak, [d, e](NativePeer& p) { p.applyCreatedDescription(d, e); });
        });
    }
}

void NativePeer::localCandidateGenerated(const std::string& sdp, std::optional<std::string> mid, int line) {
    if (closed_) return;
    // Local candidates obey the same direct-only rule as remote ones, so an indirect one ends the
    // session instead of being sent.
    if (!isDirectICECandidateLine(sdp)) return refuseIndirect();
    Bytes payload = ICEPayload{sdp, mid, line}.encode();
    bump(diagnosticLocalCandidates_[candidateType(sdp)]);
    if (onSignal) {
        bump(counters_.localCandidateRequests);
        onSignal(std::string(SignalKind::ice), payload);
    }
    // The plain candidate has been signalled by now; a mapped one follows as an additional
    // candidate.
    if (host_) mapGatheredCandidate(sdp, mid, line);
}

void NativePeer::mapGatheredCandidate(const std::string& sdp, const std::optional<std::string>& mid, int line) {
    if (closed_ || !host_) return;
    // webrtcbin never withdraws a gathered candidate, so nothing here calls the
    // mapping's remove; its entries end with refresh, stop or close. Nor does it
    // restart ICE: new local credentials are what stops the mapping.
    auto candidate = ZorvikStreamICEMapCandidate::parse(sdp, mid, line);
    // A candidate the mapping can't parse is left out of it, though it has already been signalled
    // as it is.
    if (!candidate) return;
    if (auto ufrag = candidate->ufrag()) {
        // Guards against a candidate of outdated credentials: with ufrag "abcd" the line
        // "a=ice-ufrag:abcd" must be in the current list. A candidate that carries no ufrag
        // passes.
        auto wanted = "a=ice-ufrag:" + *ufrag;
        if (std::find(mappingLocalCredentials_.begin(), mappingLocalCredentials_.end(), wanted) == mappingLocalCredentials_.end()) return;
    }
    if (!portMapping_) {
        std::weak_ptr<NativePeer> weak = weak_from_this();
        // Created with the first candidate worth mapping. The peer owns the mapping, so its
        // callback holds the peer weakly to avoid a cycle. Mapped candidates go out as ordinary
        // ICE signals.
        portMapping_ = std::make_shared<ZorvikStreamICEPortMapping>([weak](const std::string& l, const std::optional<std::string>& m, std::int32_t i) {
            auto self = weak.lock();
            if (!self || self->closed_ || !self->onSignal) return;
            bump(self->counters_.localCandidateRequests);
            self->onSignal(std::string(SignalKind::ice), ICEPayload{l, m, i}.encode());
        });
        if (configurePortMapping) configurePortMapping(*portMapping_);
    }
    portMapping_->add(sdp, mid, line);
}

// ---------------------------------------------------------------------------
// Data channels

bool NativePeer::ownS2Label(const std::string& label) const { return label == s2Label(s2Profile_); }

// Null for a label that isn't registered, which covers every label after close(); callers test for
// it.
std::shared_ptr<Platform::WebRTC::DataChannel> NativePeer::channel(const std::string& label) const {
    auto it = channels_.find(label);
    return it == channels_.end() ? nullptr : it->second;
}

std::vector<std::string> NativePeer::channelLabels() const { return channelOrder_; }

bool NativePeer::controlChannelOpen() const {
    auto ch = channel("control-reliable");
    return ch && ch->state() == DataChannelState::open;
}

// Whether control messages can travel now. Without the stream engine that means an open
// control-reliable channel. In stream mode the engine's input path must be ready, and during the
// S2 test both are needed, because control then goes over the data channel again.
bool NativePeer::isControlReady() const {
    if (closed_) return false;
    if (zorvikStreamMode_) {
        bool inputReady;
        {
            // The lock covers just the read of inputReady; the channel check below runs without
            // it.
            std::lock_guard guard(zorvikStream_->lock);
            inputReady = zorvikStream_->inputReady;
        }
        if (!inputReady) return false;
        if (!zorvikStreamQuality_ || zorvikStreamQuality_->stutterTest != ZorvikStreamStutterTest::s2) return true;
    }
    return controlChannelOpen();
}

bool NativePeer::isMediaLibraryChannelOpen() const {
    auto ch = channel("media-library");
    return !closed_ && ch && ch->state() == DataChannelState::open;
}

// Installs one of three sets of handlers. "sill-hevc" and this peer's S2 channel go straight to
// the stream transports on the stack's thread, reaching them through weak StreamLinks and never
// through the peer. All other labels hop to the main actor.
void NativePeer::attachChannel(const std::shared_ptr<Channel>& ch) {
    std::weak_ptr<NativePeer> weak = weak_from_this();
    // The handlers are stored in the channel itself, so capturing it strongly would form a cycle
    // that keeps it alive.
    std::weak_ptr<Channel> weakChannel = ch;
    std::string label = ch->label();
    Channel::Handlers h;
    std::weak_ptr<StreamLinks> links = streamLinks_;
    if (label == "sill-hevc") {
        // The transport hops to its own queue; the main actor is never involved.
        ch->setBufferedAmountLowThreshold(ZorvikStreamRTCTransport::lowThreshold);
        // Looked up at each event, so a transport set after the handlers were attached is picked
        // up. The shared_ptr is copied under the lock and used outside it.
        auto transport = [links]() -> std::shared_ptr<ZorvikStreamRTCTransport> {
            auto l = links.lock();
            if (!l) return nullptr;
            std::lock_guard lock(l->lock);
            return l->transport;
        };
        h.stateChanged = [transport](Channel&) {
            if (auto t = transport()) t->channelStateChanged();
        };
        h.bufferedAmountChanged = h.stateChanged;
        h.message = [transport](Channel&, Bytes data) {
            if (auto t = transport()) t->receive(std::move(data));
        };
        ch->setHandlers(std::move(h));
        return;
    }
    if (ownS2Label(label)) {
        // Each event on this channel first tries to bind the sender. Until the channel is open and
        // a sender is set, the result is null and the event is ignored.
        auto s2 = [links, weakChannel]() -> std::shared_ptr<ZorvikStreamS2RTC> {
            auto l = links.lock();
            auto channel = weakChannel.lock();
            if (!l || !channel) return nullptr;
            // Runs before the guard below because bindS2 takes the same lock itself.
            l->bindS2(channel); // attaches once the channel is open
            std::lock_guard lock(l->lock);
            return l->s2Attached ? l->s2Sender : nullptr;
        };
        h.stateChanged = [s2](Channel&) {
            if (auto sender = s2()) sender->channelStateChanged();
        };
        h.bufferedAmountChanged = h.stateChanged;
        h.message = [s2](Channel&, Bytes data) {
            if (auto sender = s2()) sender->receive(std::move(data));
        };
        ch->setHandlers(std::move(h));
        return;
    }
    h.stateChanged = [weak, weakChannel, label](Channel& c) {
        // Other S2 labels are not this peer's profile.
        if (startsWith(label, "sill-hevc-s2-v")) return;
        auto state = c.state(); // read before the hop
        post(weak, [weakChannel, state](NativePeer& p) {
            if (auto ch = weakChannel.lock()) p.channelStateChanged(ch, state);
        });
    };
    h.message = [weak, weakChannel, label](Channel&, Bytes data) {
        if (startsWith(label, "sill-hevc-s2-v")) return;
        post(weak, [weakChannel, label, data = std::move(data)](NativePeer& p) mutable {
            if (auto ch = weakChannel.lock()) p.channelMessage(ch, label, std::move(data));
        });
    };
    auto gate = mediaWritable_;
    // Buffer changes can come in bursts on the stack's thread. The shared flag folds them into one
    // pending main-actor job, which then looks at the current buffer level.
    h.bufferedAmountChanged = [weak, weakChannel, label, gate](Channel&) {
        if (label != "media-library") return;
        {
            std::lock_guard lock(gate->lock);
            if (gate->scheduled) return;
            gate->scheduled = true;
        }
        Platform::MainActor::post([weak, weakChannel, gate] {
            {
                std::lock_guard lock(gate->lock);
                // Cleared before the level is checked, so a change that arrives during the check
                // schedules another job instead of being lost.
                gate->scheduled = false;
            }
            auto self = weak.lock();
            auto ch = weakChannel.lock();
            if (!self) return;
            auto& p = *self;
            // The channel may have closed or been replaced while the job waited, so everything is
            // checked again.
            if (p.closed_ || !ch || p.channel("media-library") != ch || ch->state() != DataChannelState::open) return;
            // Says that there is some room, not that a given block fits: with a limit of 262144
            // and 262000 queued this fires, yet sendMediaData still refuses a block of 1000 bytes.
            if (ch->bufferedAmount() < p.mediaBufferLimit_ && p.onMediaWritable) p.onMediaWritable();
        });
    };
    ch->setHandlers(h);
}

void NativePeer::channelStateChanged(const std::shared_ptr<Channel>& ch, DataChannelState state) {
    if (closed_) return;
    auto label = ch->label();
    // Fires at each state change of this channel, including closing; isMediaLibraryChannelOpen
    // tells the receiver which it was.
    if (label == "media-library") {
        if (onMediaReady) onMediaReady();
    }
    if (zorvikStreamMode_) {
        // The stream carries control outside the S2 test; with it, only once the stream's input path is ready.
        if (!zorvikStreamQuality_ || zorvikStreamQuality_->stutterTest != ZorvikStreamStutterTest::s2) return;
        // The guard ends with this block. That matters because isControlReady takes the same lock
        // further down.
        std::lock_guard guard(zorvikStream_->lock);
        if (!zorvikStream_->inputReady) return;
    }
    if (label != "control-reliable") return;
    // A channel that closes without having opened isn't reported as a lost connection here; the
    // first-connection deadline covers that phase.
    if (state == DataChannelState::closed && reliableChannelOpened_) {
        recordConnectionAttempt("control_channel_closed");
        const std::string text = Platform::localized("원격 기기가 연결을 종료했습니다.");
        // After an announced end, or with no transport callback set, the closing is passed to
        // onFailure. Otherwise onTransportFailure gets it along with the kind of loss.
        if (expectedSessionEnd_ || !onTransportFailure) {
            if (onFailure) onFailure(text);
        } else {
            onTransportFailure(text, PeerTransportLoss::controlChannel);
        }
    } else if (state == DataChannelState::open) {
        reliableChannelOpened_ = true;
        // Setting initialControlReady_ ends the first-connection watch in checkInitialConnection.
        if (isControlReady() && !initialControlReady_) {
            initialControlReady_ = true;
            appendLocalStage("control_ready");
        }
        if (onChannelReady) onChannelReady();
    }
}

void NativePeer::channelMessage(const std::shared_ptr<Channel>& ch, const std::string& label, Bytes data) {
    if (closed_ || channel(label) != ch) return; // a replaced or unregistered channel
    receiveChannelMessage(data, label);
}

void NativePeer::receiveChannelMessage(const Bytes& data, const std::string& label) {
    // Exactly 32768 bytes still pass; a larger message is dropped without an error.
    if (closed_ || data.size() > 32768) return;
    // Media and file data are raw bytes and must leave here before the control decoder sees them.
    if (label == "media-library") {
        if (onMedia) onMedia(data);
        return;
    }
    if (label == "file-transfer") {
        if (onFile) onFile(data);
        return;
    }
    ControlMessage message;
    // A payload that doesn't decode is reported through onFailure; the exception must not escape
    // into the main actor's job.
    try {
        message = ControlMessage::decode(data);
    } catch (const std::exception&) {
        if (onFailure) onFailure("Invalid control payload");
        return;
    }
    bool reliable = label == "control-reliable";
    if (auto offer = message.get<ControlMessage::ZorvikStreamOffer>()) {
        const auto& o = offer->_0;
        // An offer that doesn't fit is ignored here, while handleSignal throws for the same case:
        // a channel message has no caller to report to.
        if (host_ || !zorvikStreamMode_ || !reliable || o.transport != zorvikStreamTransport_ || !o.isValid()) return;
        acceptZorvikStreamOffer(o);
        zorvikStream_->acceptOffer(o);
        return;
    }
    if (auto feedback = message.get<ControlMessage::S2Feedback>()) {
        if (!reliable) return;
        // The engine applies the content rules (ZorvikStreamS2FeedbackRules).
        if (supportsS2 && zorvikStreamMode_ && zorvikStreamQuality_ && zorvikStreamQuality_->stutterTest == ZorvikStreamStutterTest::s2)
            zorvikStream_->handleS2Feedback(feedback->_0);
        if (onS2Feedback) onS2Feedback(feedback->_0);
        return;
    }
    if (auto clock = message.get<ControlMessage::InputClock>()) {
        if (reliable) receiveInputClockExchange(clock->_0);
        return;
    }
    // Comes before onControl, so that a callback that tears the session down already finds the end
    // marked as expected.
    if (reliable) noteSessionEnd(message);
    if (onControl) onControl(message, label == "pointer-fast");
}

// Sorts a message for queueLimit; a type not named here gets the limit of its label.
NativePeer::ControlKind NativePeer::controlKind(const ControlMessage& message) {
    if (message.get<ControlMessage::HostPointer>() || message.get<ControlMessage::VideoTiming>()) return ControlKind::hostPointerOrVideoTiming;
    if (auto input = message.get<ControlMessage::Input>(); input && input->_0.kind == InputKind::gamepad) return ControlKind::gamepadInput;
    return ControlKind::other;
}

// Called for sent and received messages. An end message for another session ID changes nothing, so
// a leftover from an earlier session can't mark this one as ending.
void NativePeer::noteSessionEnd(const ControlMessage& message) {
    const UUID* id = nullptr;
    if (auto e = message.get<ControlMessage::EndSession>()) id = &e->_0;
    if (auto e = message.get<ControlMessage::SessionEnded>()) id = &e->_0;
    if (id && inputClockSession_ && *inputClockSession_ == *id) expectedSessionEnd_ = true;
}

// True means the message was taken over for sending, not that it arrived. onControlAccepted runs
// just in that case.
bool NativePeer::sendControl(const ControlMessage& message, const std::string& label) {
    const bool accepted = sendControlNow(message, label);
    if (accepted && onControlAccepted) onControlAccepted(message);
    return accepted;
}

// Picks one of three routes: a viewer's quality changes go through signalling if the host has
// stream transports, other messages go through the engine in stream mode, and the rest use the
// labelled data channel. A false result means that nothing was sent.
bool NativePeer::sendControlNow(const ControlMessage& message, const std::string& label) {
    // Marks the end as expected even if the send below fails, because the intent to end is what
    // counts.
    noteSessionEnd(message);
    if (!host_) {
        // Quality changes go through signalling when the host has stream transports.
        if (message.get<ControlMessage::Quality>() && (supportsZorvikStreamTransports || zorvikStreamMode_)) {
            if (!onSignal) return false;
            try {
                onSignal(std::string(SignalKind::zorvikStreamQuality), message.encode());
            } catch (const std::exception&) {
                return false;
            }
            return true;
        }
        if (auto q = message.get<ControlMessage::QualitySettings>();
            q && (supportsZorvikStreamTransports || q->_0.zorvikStreamMode.value_or(false) || zorvikStreamMode_)) {
            const auto& settings = q->_0;
            // From here on each setting is held against what was announced as supported, and a
            // mismatch is refused before any state changes. The S2 test, for instance, needs both
            // supportsDisplayPacingTest and supportsS2.
            if (!settings.isValid()) return false;
            if (settings.chroma && !supportsChroma) return false;
            auto test = settings.stutterTest.value_or(ZorvikStreamStutterTest::off);
            bool pacing = test == ZorvikStreamStutterTest::displayPacing || test == ZorvikStreamStutterTest::pacedBacklog ||
                          test == ZorvikStreamStutterTest::s2;
            if (pacing && !supportsDisplayPacingTest) return false;
            if (test == ZorvikStreamStutterTest::s2 && !supportsS2) return false;
            if (test == ZorvikStreamStutterTest::pacedBacklog && !supportsPacedBacklogTest) return false;
            if (settings.zorvikStreamTransport == ZorvikStreamTransport::udp && !supportsDirectUDPVideo) return false;
            // Encoded before the engine and zorvikStreamQuality_ are touched, so a failure leaves
            // the present quality in force.
            Bytes json;
            try {
                json = message.encode();
            } catch (const std::exception&) {
                return false;
            }
            if (!onSignal) return false;
            // Local state is switched before the signal leaves, so a reply that comes back during
            // onSignal already meets the new settings.
            zorvikStream_->setS2Test(test == ZorvikStreamStutterTest::s2);
            zorvikStreamQuality_ = QualityDecision::fromSettings(settings);
            onSignal(std::string(SignalKind::zorvikStreamQuality), json);
            return true;
        }
    }
    if (zorvikStreamMode_ && (!zorvikStreamQuality_ || zorvikStreamQuality_->stutterTest != ZorvikStreamStutterTest::s2))
        return !closed_ && zorvikStream_->sendControl(message);
    auto kind = controlKind(message);
    auto ch = channel(label);
    // Refuses instead of queueing without bound; the caller sees false and decides whether to try
    // again.
    if (closed_ || !ch || ch->state() != DataChannelState::open || ch->bufferedAmount() >= queueLimit(kind, label)) return false;
    Bytes json;
    try {
        json = message.encode();
    } catch (const std::exception&) {
        return false;
    }
    if (json.size() > ControlMessage::maxEncodedBytes) return false;
    return ch->sendBinary(json);
}

// The viewer's side of the clock comparison, run once per tick. It asks for the control channel
// and not for isControlReady, since the probe travels over the data channel even in stream mode.
// makeProbe may decline, and then nothing is sent.
void NativePeer::probeInputClock() {
    if (host_ || closed_ || !inputClockSupported_ || !inputClockSession_ || !controlChannelOpen()) return;
    double wall = double(Platform::wallMilliseconds());
    if (auto probe = inputClock_.makeProbe(*inputClockSession_, wall, now())) sendInputClockExchange(*probe);
}

bool NativePeer::sendInputClockExchange(const RemoteInputClock::Exchange& exchange) {
    auto ch = channel("control-reliable");
    // Stricter than the 65536 bytes for ordinary control: data queued ahead would delay the
    // exchange and distort the round trip it measures.
    if (closed_ || !inputClockSupported_ || !ch || ch->state() != DataChannelState::open || ch->bufferedAmount() > 4095) return false;
    try {
        return ch->sendBinary(ControlMessage{ControlMessage::InputClock{exchange}}.encode());
    } catch (const std::exception&) {
        return false;
    }
}

// The host answers probes and the viewer evaluates the answers. Exchanges of another session or
// with invalid content are dropped.
void NativePeer::receiveInputClockExchange(const RemoteInputClock::Exchange& exchange) {
    if (!inputClockSupported_ || !inputClockSession_ || exchange.sessionID != *inputClockSession_ || !exchange.isValid()) return;
    if (!host_) {
        inputClock_.receive(exchange, double(Platform::wallMilliseconds()), now());
        return;
    }
    // At most one answer every 0.25 s, so a flood of probes can't make the host send more than
    // about four replies a second.
    if (!exchange.isProbe() || now() - lastInputClockReply_ < 0.25) return;
    lastInputClockReply_ = now();
    // The probe's own fields are sent back unchanged, with the host's receive and send times
    // added.
    auto reply = exchange;
    reply.hostReceivedMS = double(Platform::wallMilliseconds());
    reply.hostSentMS = double(Platform::wallMilliseconds());
    sendInputClockExchange(reply);
}

// Prefers the host time estimated from the clock exchange. Until there is an estimate, the wall
// clock plus the given offset serves: 1000000 with an offset of 250 gives 1000250.
std::int64_t NativePeer::inputTimestampMS(double offsetMS) const {
    if (auto t = inputClock_.hostTime(now())) return *t;
    return std::int64_t(double(Platform::wallMilliseconds()) + offsetMS);
}

void NativePeer::acceptRemoteChannel(const std::shared_ptr<Channel>& ch) {
    if (closed_) return ch->close();
    auto label = ch->label();
    const auto& labels = DataChannelLabels();
    bool known = std::find(labels.begin(), labels.end(), label) != labels.end() || ownS2Label(label);
    // The first channel of a label stays; a second one with the same label is closed, so a remote
    // end can't replace a channel in use.
    if (!known || channels_.count(label)) return ch->close();
    channels_[label] = ch;
    channelOrder_.push_back(label);
    attachChannel(ch);
    if (label == "sill-hevc") return bindStreamChannel();
    if (ownS2Label(label)) return bindS2Channel(ch);
    // The channel may have opened before its handlers were attached, and that event won't come
    // again, so the current state is replayed by hand.
    channelStateChanged(ch, ch->state());
}

namespace {
// One adapter per channel: the transport tells channels apart by object.
class StreamChannel : public ZorvikStreamS2Channel {
public:
    // The adapter refers to its channel weakly and so doesn't extend its life. Once the channel is
    // gone, the getters report an empty label, unordered, no lifetime, closed and 0 bytes
    // buffered, and sending returns false.
    std::string label() const override {
        auto ch = channel_.lock();
        return ch ? ch->label() : std::string();
    }
    bool ordered() const override {
        auto ch = channel_.lock();
        return ch && ch->ordered();
    }
    std::optional<int> maxPacketLifeTimeMS() const override {
        auto ch = channel_.lock();
        return ch ? ch->maxPacketLifeTimeMS() : std::nullopt;
    }
    void close() override {
        if (auto ch = channel_.lock()) ch->close();
    }
    explicit StreamChannel(std::weak_ptr<Platform::WebRTC::DataChannel> channel) : channel_(std::move(channel)) {}
    ReadyState readyState() const override {
        auto ch = channel_.lock();
        if (!ch) return ReadyState::closed;
        switch (ch->state()) {
        case DataChannelState::connecting: return ReadyState::connecting;
        case DataChannelState::open: return ReadyState::open;
        case DataChannelState::closing: return ReadyState::closing;
        case DataChannelState::closed: return ReadyState::closed;
        }
        // Reached if the stack reports a value outside the four listed states; it counts as
        // closed.
        return ReadyState::closed;
    }
    std::uint64_t bufferedAmount() const override {
        auto ch = channel_.lock();
        return ch ? ch->bufferedAmount() : 0;
    }
    bool sendBinary(ByteView message) override {
        auto ch = channel_.lock();
        return ch && ch->sendBinary(message);
    }

private:
    std::weak_ptr<Platform::WebRTC::DataChannel> channel_;
};
} // namespace

void NativePeer::setStreamTransport(std::shared_ptr<ZorvikStreamRTCTransport> transport) {
    {
        // Released before bindStreamChannel, which takes the same lock.
        std::lock_guard lock(streamLinks_->lock);
        streamLinks_->transport = std::move(transport);
    }
    bindStreamChannel();
}

// The host's channel exists from construction, the viewer's once the remote side opened it.
void NativePeer::bindStreamChannel() {
    // Called from both sides, when the transport is set and when the viewer's channel arrives.
    // Whichever comes second finds both present and attaches.
    auto ch = channel("sill-hevc");
    std::shared_ptr<ZorvikStreamRTCTransport> transport;
    std::shared_ptr<ZorvikStreamDataChannel> adapter;
    {
        auto& l = *streamLinks_;
        std::lock_guard lock(l.lock);
        if (!ch || !l.transport) return;
        // Made once and kept, so attaching again passes the same object and the transport
        // recognizes the channel.
        if (!l.channel) l.channel = std::make_shared<StreamChannel>(ch);
        transport = l.transport;
        adapter = l.channel;
    }
    // Attached outside the lock, because the channel's handlers take that lock as well.
    transport->attach(adapter);
}

void NativePeer::setS2Sender(std::shared_ptr<ZorvikStreamS2RTC> sender) {
    {
        std::lock_guard lock(streamLinks_->lock);
        streamLinks_->s2Sender = std::move(sender);
        // Reset so that bindS2 attaches the new sender even if an earlier one was already
        // attached.
        streamLinks_->s2Attached = false;
    }
    if (auto ch = channel(s2Label(s2Profile_))) bindS2Channel(ch);
}

// Runs on the main actor and on the stack's threads.
void NativePeer::StreamLinks::bindS2(const std::shared_ptr<Channel>& ch) {
    // Nothing is lost by returning: the channel's next state change calls this again.
    if (ch->state() != DataChannelState::open) return;
    std::shared_ptr<ZorvikStreamS2RTC> sender;
    std::shared_ptr<ZorvikStreamS2Channel> adapter;
    {
        std::lock_guard l(lock);
        // Test and set happen under one lock, so if two threads arrive together just one of them
        // attaches the sender.
        if (!s2Sender || s2Attached) return;
        if (!s2Channel) s2Channel = std::make_shared<StreamChannel>(ch);
        s2Attached = true;
        sender = s2Sender;
        adapter = s2Channel;
    }
    sender->attach(adapter, s2Profile);
}

bool NativePeer::sendS2Feedback(const S2Feedback& record) {
    // Skips sendControl on purpose of routing: the record goes over the data channel directly and
    // isn't handed to the engine in stream mode.
    return sendControlPayload(ControlMessage{ControlMessage::S2Feedback{record}}.encode(), "control-reliable", ControlKind::other);
}

bool NativePeer::sendControlPayload(const Bytes& json, const std::string& label, ControlKind kind) {
    auto limit = queueLimit(kind, label);
    auto ch = channel(label);
    if (closed_ || !ch || ch->state() != DataChannelState::open || ch->bufferedAmount() >= limit) return false;
    // Matches the limit in receiveChannelMessage; a larger payload would be dropped at the other
    // end.
    if (json.size() > 32768) return false;
    return ch->sendBinary(json);
}

bool NativePeer::sendFileData(ByteView data) {
    // A block holds at most 16384 bytes. Since the queue is checked before the block is added, up
    // to 32767 + 16384 = 49151 bytes can be waiting.
    if (closed_ || data.size() > 16384) return false;
    auto ch = channel("file-transfer");
    if (!ch || ch->state() != DataChannelState::open || ch->bufferedAmount() >= 32768) return false;
    return ch->sendBinary(data);
}

bool NativePeer::sendMediaData(ByteView data) {
    if (closed_ || data.size() > 32768) return false;
    auto ch = channel("media-library");
    if (!ch || ch->state() != DataChannelState::open) return false;
    // Counts the new block as well, so the queue stays within the limit: at 262144, eight blocks
    // of 32768 bytes fit and the ninth is refused until some have drained.
    if (ch->bufferedAmount() + data.size() > mediaBufferLimit_) return false;
    return ch->sendBinary(data);
}

// ---------------------------------------------------------------------------
// Timers, recovery and end

void NativePeer::statisticsTick() {
    probeInputClock();
    checkInitialConnection();
    // Checked again because checkInitialConnection can call onFailure, whose handler may close the
    // peer.
    if (closed_) return;
    if (portMapping_) portMapping_->refresh();
    if (recoveringConnection_ && recoveryTimer_.isActive() && recoveryRestartAt_ && now() >= *recoveryRestartAt_ &&
        !expectedSessionEnd_ && remoteSet_)
        createOffer(true);
    std::weak_ptr<NativePeer> weak = weak_from_this();
    if (zorvikStreamMode_) {
        if (!host_) deliverStreamMetrics();
        // Without WebRTC as the transport, the peer connection has no figures on the path that the
        // stream uses.
        if (closed_ || zorvikStreamTransport_ != ZorvikStreamTransport::webRTC) return;
        // Taken at the time of the request, so a report can be told apart from one asked for after
        // a new description or a network change.
        int revision = evidenceRevision_, network = networkRevision();
        double at = now();
        pc_->getStatistics([weak, revision, network, at](Platform::WebRTC::StatisticsReport report) {
            post(weak, [report = std::move(report), revision, network, at](NativePeer& p) {
                p.applyStreamPathReport(report, revision, network, at);
            });
        });
        return;
    }
    int revision = evidenceRevision_;
    double at = now();
    pc_->getStatistics([weak, revision, at](Platform::WebRTC::StatisticsReport report) {
        post(weak, [report = std::move(report), revision, at](NativePeer& p) { p.applyStatisticsReport(report, revision, at); });
    });
}

// Watches the time until control works for the first time, as long as automatic recovery is on. It
// ends in one of three ways: control becomes ready, the transport has connected once, or 120 s
// pass and the failure is reported.
void NativePeer::checkInitialConnection() {
    if (!automaticICERecovery_ || closed_ || initialConnectionExpired_ || initialControlReady_) return;
    if (isControlReady() || (pc_->connectionState() == State::connected && controlChannelOpen())) {
        initialControlReady_ = true;
        appendLocalStage("control_ready");
        return;
    }
    // From the first connection on, losses are the recovery timer's business and this deadline no
    // longer applies.
    if (transportEverConnected_) return;
    double t = now() - initialConnectionStarted_;
    if (t < 120) {
        if (!host_ || initialRestartCount_ >= 3 || !iceRestartAvailable) return;
        static constexpr double waits[3] = {12, 24, 36};
        // The wait counts from the latest sign of life. Starting at 0 with progress at 5 s, the
        // first attempt is due at 5 + 12 = 17 s, the next at 17 + 24 = 41 s and the third at 41 +
        // 36 = 77 s if no further progress shows up.
        double since = std::max({initialConnectionStarted_, lastInitialRestart_, initialHandshakeProgress_});
        if (remoteSet_ && !creatingOffer_ && signalingStable() && now() - since >= waits[initialRestartCount_]) {
            ++initialRestartCount_;
            lastInitialRestart_ = now();
            createOffer(true);
        }
        return;
    }
    // Set before the callback so that the failure is reported once, not on each following tick.
    initialConnectionExpired_ = true;
    std::string text;
    // The counters are tested in the order of the handshake, so the text names the first stage
    // that wasn't reached: description received, applied, own description sent.
    if (counters_.receivedDescriptions == 0)
        text = "120초 동안 상대 기기의 연결 정보를 받지 못했어요. 상대 앱 또는 연결 정보 전달 단계에서 멈췄어요.";
    else if (counters_.appliedDescriptions == 0)
        text = "상대 기기의 연결 정보는 받았지만 적용이 완료되지 않은 상태에서 120초가 지났어요.";
    else if (counters_.localDescriptionRequests > 0)
        text = "상대 연결 정보 적용 후에도 120초 안에 직접 연결이 성립하지 않았어요. 원인은 아직 확인되지 않았어요.";
    else
        text = "상대 연결 정보는 적용했지만 내 연결 정보 전송 요청이 이뤄지지 않았어요.";
    if (onFailure) onFailure(Platform::localized(text) + "\n" + handshakeDiagnosticText());
}

void NativePeer::dropRecoveryTimer() {
    recoveryTimer_.cancel();
    recoveringConnection_ = false;
}

// Starts the 8 s in which a lost connection may come back. A further call while the timer runs
// doesn't extend them, so a connection that keeps flapping without recovering still ends.
void NativePeer::startRecovery() {
    recoveringConnection_ = true;
    if (recoveryTimer_.isActive()) return;
    // The restart after 1 s needs a stack that can restart ICE (see createOffer).
    if (host_ && automaticICERecovery_ && hasRecoverySignaling && iceRestartAvailable) recoveryRestartAt_ = now() + 1.0;
    else recoveryRestartAt_.reset();
    std::weak_ptr<NativePeer> weak = weak_from_this();
    recoveryTimer_ = Platform::MainActor::after(Platform::seconds(8.0), [weak] {
        if (auto self = weak.lock()) self->recoveryTimedOut();
    });
}

// Reacts to the state of the peer connection. Before the first connection a loss is left to the
// first-connection deadline if automatic recovery is on. After that, a disconnect starts the
// recovery, while failed and closed stop it.
void NativePeer::connectionStateChanged(State s) {
    if (closed_) return;
    auto o = observedRTCState_;
    // Feeds the restart waits in checkInitialConnection; the same state reported twice isn't
    // progress.
    if ((s == State::connecting || s == State::connected) && s != o) initialHandshakeProgress_ = now();
    if (s != o) appendLocalStage("rtc=" + std::to_string(int(s)));
    observedRTCState_ = s;
    // Read before the next line updates the flag, since the branches below need to know whether
    // there was a connection before this event.
    bool wasConnected = transportEverConnected_;
    if (s == State::connected) transportEverConnected_ = true;
    if (automaticICERecovery_ && !wasConnected && (s == State::disconnected || s == State::failed)) {
        transportState_ = s;
        checkInitialConnection();
        return;
    }
    // The engine owns its direct connection.
    if (zorvikStreamMode_ && zorvikStreamTransport_ != ZorvikStreamTransport::webRTC) return;
    if (s == State::failed) recordConnectionAttempt(causeWord(PeerTransportLoss::peerFailed));
    if (s == State::closed) recordConnectionAttempt(causeWord(PeerTransportLoss::peerClosed));
    if (zorvikStreamMode_) {
        if (s == State::failed || s == State::closed) {
            dropRecoveryTimer();
            return endTransport(Platform::localized("기기 간 직접 연결을 완료하지 못했어요. 잠시 후 다시 연결해 주세요."),
                                s == State::failed ? PeerTransportLoss::peerFailed : PeerTransportLoss::peerClosed);
        }
        // In stream mode a connected state matters here just as the end of a recovery; the first
        // connection is not announced from this place.
        if (s == State::connected && recoveringConnection_) {
            dropRecoveryTimer();
            bool inputReady;
            {
                // Read under the lock, acted on after it is released, so zorvikStreamReady doesn't
                // run with the engine's lock held.
                std::lock_guard guard(zorvikStream_->lock);
                inputReady = zorvikStream_->inputReady;
            }
            if (inputReady) zorvikStreamReady();
        } else if (s == State::disconnected && wasConnected && !recoveringConnection_) {
            transportState_ = s;
            startRecovery();
            if (onConnection) onConnection(s);
        }
        return;
    }
    transportState_ = s;
    if (s == State::failed || s == State::closed || s == State::connected) dropRecoveryTimer();
    if (s == State::disconnected) startRecovery();
    if (onConnection) onConnection(s);
}

void NativePeer::recoveryTimedOut() {
    // A timer job already under way when the connection returned must not end a healthy session.
    if (closed_ || !recoveringConnection_) return;
    // The recovery is over: the loss is reported and nothing is still "reconnecting".
    recoveryTimer_.cancel();
    recoveringConnection_ = false;
    recordConnectionAttempt(causeWord(PeerTransportLoss::recoveryTimeout));
    std::string text = Platform::localized("화면 연결 복구 시간 초과 · ") + handshakeDiagnosticText();
    // An expected end is no transport failure, so it goes to onFailure, as does a loss with no
    // transport callback set.
    if (!expectedSessionEnd_ && onTransportFailure) onTransportFailure(text, PeerTransportLoss::recoveryTimeout);
    else if (onFailure) onFailure(text);
}

void NativePeer::endTransport(const std::string& text, PeerTransportLoss loss) {
    // Does nothing if connectionStateChanged has recorded a cause already.
    recordConnectionAttempt(causeWord(loss));
    if (!expectedSessionEnd_ && onTransportFailure) onTransportFailure(text, loss);
    else if (onFailure) onFailure(text);
}

// Takes everything down once; a second call returns at the flag. The order matters: closed_ is set
// first so that work already posted turns into nothing, and handlers are cleared before their
// objects are closed.
void NativePeer::close() {
    if (closed_) return;
    // Has to be read before closed_ is set, because isControlReady returns false for a closed
    // peer.
    bool control = isControlReady();
    closed_ = true;
    iceLogger_.notice("ice_end", {Log::pub("rtc", int(observedRTCState_)), Log::pub("ice", pc_ ? int(pc_->iceConnectionState()) : 0),
                                  Log::pub("control", control), Log::pub("tag", diagnosticTag_)});
    mappingLocalCredentials_.clear();
    if (portMapping_) portMapping_->stop();
    portMapping_.reset();
    onMediaWritable = nullptr;
    recoveryTimer_.cancel();
    recoveringConnection_ = false;
    statsTimer_.cancel();
    if (networkPath_) networkPath_->stop();
    if (captureDelivery_) captureDelivery_->setActive(false);
    captureForwarding_ = false;
    for (auto& [label, ch] : channels_) {
        // Cleared first, so closing our own channels isn't reported back as the remote end ending
        // the connection.
        ch->setHandlers({});
        ch->close();
    }
    channels_.clear();
    // The audio stack is shared between peers, so this peer's tracks have to be taken out of it.
    // It must be looked up with the same policy they were added under.
    for (auto& track : remoteAudioTracks_) ViewerAudioStack::shared(receiveLatencyPolicy_)->removeTrack(track);
    remoteAudioTracks_.clear();
    if (audioTrack_) audioTrack_->setTrackEnabled(false);
    if (pc_) {
        pc_->setHandlers({});
        pc_->close();
    }
    zorvikStream_->close();
}

} // namespace Kaldrevian
