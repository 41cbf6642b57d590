/*
 * Runs the viewer's end of one WebRTC session: it answers the other side's offers, trades ICE
 * candidates, accepts the data channels that side opens and passes their messages to callbacks.
 * Events of the connection are posted to the main actor, where the peer's state lives; video
 * messages instead go straight to the receiver on the delivering thread, behind a small atomic
 * gate. A tick each second drives the connection watch and requests statistics, which come back as
 * a metrics record. Callbacks into the owner may close the peer, so code that goes on after one
 * looks at closed_ again.
 */
#include "WindowsRemoteClient/Video/NativePeer.h"

#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Signalling/SignalConnection.h"

#include "Kaldrevian/Peer/PeerStatistics.h"
#include "Kaldrevian/Protocol/NetworkAddress.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Video.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"
#include "Platform/WebRTC/DataChannelMessageKind.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>

namespace WindowsRemoteClient {

using Platform::Log;
using Platform::WebRTC::DataChannelState;
using Platform::WebRTC::SDPType;
using Platform::WebRTC::SessionDescription;

namespace {

// Labels are compared whole. The second is a prefix of the first, so a prefix test would take an
// S2 channel for a paced one.
constexpr std::string_view kS2Label = "sill-hevc-s2-v2";
constexpr std::string_view kPacedLabel = "sill-hevc";
constexpr std::string_view kRealtimeLabel = "sill-realtime-v1";

// Saturates: a counter already at the cap is raised by one and cut straight back, so a flood of
// signals leaves it standing there.
void capped(std::int64_t& counter) { counter = std::min<std::int64_t>(counter + 1, kDiagnosticCounterCap); }

std::string text(const char* korean) { return Platform::localized(korean); }

// The slot of a video label in the gate, or -1.
int videoSlot(std::string_view label) {
    // The numbers index VideoGate::accepted, and the handler made in attach() sends slot 2 to
    // receiveS2 and the others to receive. Renumbering here means changing both.
    if (label == kPacedLabel) return 0;
    if (label == kRealtimeLabel) return 1;
    if (label == kS2Label) return 2;
    return -1;
}

// One list for the whole process. setUp() copies it under the lock, so a later setLocalAddresses()
// reaches only peers made after it.
struct LocalAddresses {
    std::mutex mutex;
    std::vector<std::string> addresses;
};
LocalAddresses& localAddresses() {
    static LocalAddresses* a = new LocalAddresses(); // used by peers until the process ends
    return *a;
}

} // namespace

// The accepted video channel of each video label and the closed flag,
// published for the stack's delivering thread: a message of any other
// channel, or one that arrives after close, never reaches the receiver.
struct NativePeer::VideoGate {
    // A twin of the peer's closed_, which belongs to the main actor. The delivering thread reads
    // this one, hence the atomic.
    std::atomic<bool> closed{false};
    // Addresses kept for comparison only and not dereferenced, so they own nothing. Null means
    // that no channel holds the slot, and it matches no live channel.
    std::array<std::atomic<const DataChannel*>, 3> accepted{};
    bool admits(int slot, const DataChannel* ch) const {
        // The acquire loads pair with the release stores in attach() and close(). Comparing the
        // address as well as the slot keeps out a refused second channel that carries the same
        // label.
        return !closed.load(std::memory_order_acquire) && accepted[std::size_t(slot)].load(std::memory_order_acquire) == ch;
    }
};

// ---------------------------------------------------------------------------
// The shared factory

NativePeerFactory& NativePeerFactory::shared() {
    // The first caller builds the factory while others wait. If the constructor throws, the flag
    // stays unset and the next call tries again.
    static std::once_flag once;
    static NativePeerFactory* factory = nullptr; // never released
    std::call_once(once, [] { factory = new NativePeerFactory(); });
    return *factory;
}

NativePeerFactory::NativePeerFactory() {
    // Initialises the stack and makes the process's DTLS certificate now, so
    // the first connection does not wait for it.
    Platform::WebRTC::prepareCertificate();
    stack_ = std::make_shared<WindowsPlayoutStack>();
    device_ = MacRemotePlaybackAudioDevice::create({.switchable = true});
    // The task gets its own shared pointers and not the factory, so it can run on the audio thread
    // while the constructor is still returning.
    auto device = device_;
    // The device's interface runs on the stack's audio thread; connecting to
    // the sound server there keeps the main actor free.
    stack_->dispatchAsync([device, stack = stack_] {
        device->initializeWithDelegate(stack);
        // Playout is only prepared here. Starting waits for the first track in addPlaybackTrack(),
        // so a process without a session plays nothing.
        device->initializePlayout();
    });
}

void NativePeerFactory::addPlaybackTrack(const std::shared_ptr<Platform::WebRTC::RemoteAudioTrack>& track) {
    if (!track) return;
    std::weak_ptr<WindowsPlayoutStack> weak = stack_;
    // The handler holds the stack weakly, so a track that outlives it drops its samples. It is set
    // before the duplicate test below: adding a track twice just replaces its handler with an
    // equal one.
    track->setSampleHandler([weak](const std::int16_t* samples, int frames) {
        if (auto stack = weak.lock(); stack && frames > 0) stack->ring.push(samples, std::size_t(frames));
    });
    std::lock_guard lock(tracksLock_);
    if (std::find(tracks_.begin(), tracks_.end(), track) != tracks_.end()) return;
    tracks_.push_back(track);
    // Only the step from no track to one starts the device; a second track finds it running. The
    // task is queued with the lock still held, so starts and stops are queued in the order in
    // which the list changed.
    if (tracks_.size() == 1) stack_->dispatchAsync([device = device_] { device->startPlayout(); });
}

void NativePeerFactory::removePlaybackTrack(const std::shared_ptr<Platform::WebRTC::RemoteAudioTrack>& track) {
    if (!track) return;
    // Cut off first, so the track stops feeding the ring before the device is told to stop.
    track->setSampleHandler({});
    std::lock_guard lock(tracksLock_);
    const auto before = tracks_.size();
    std::erase(tracks_, track);
    // Only the step from one track to none stops the device. Removing a track from an empty list
    // (before is 0) queues nothing, and removing an unknown one while another plays leaves the
    // list non-empty.
    if (before > 0 && tracks_.empty())
        stack_->dispatchAsync([device = device_, stack = stack_] {
            device->stopPlayout();
            stack->ring.clear(); // nothing pulls now: the next session starts without old sound
        });
}

std::shared_ptr<Platform::WebRTC::PeerConnection>
NativePeerFactory::makePeerConnection(const Platform::WebRTC::Configuration& c) const {
    return Platform::WebRTC::PeerConnection::create(c);
}

// ---------------------------------------------------------------------------
// Configuration

std::vector<std::string> NativePeer::iceServerURLs(const std::vector<WindowsICEServer>& records,
                                                   const std::vector<std::string>& builtIn) {
    // Entries of the records come first, because the front of the list is the one that gets used.
    // Anything but STUN is dropped, so no relay server gets in. Only built-in entries are tested
    // for duplicates: records A, relay, B with built-ins B, C give A, B, C.
    std::vector<std::string> out;
    for (const auto& record : records)
        for (const auto& url : record.urls)
            if (url.rfind("stun:", 0) == 0 || url.rfind("stuns:", 0) == 0) out.push_back(url);
    for (const auto& url : builtIn)
        if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(url);
    return out;
}

// Each host has its own key and fixed port. A missing or empty host leaves that entry out, so the
// result may be empty.
std::vector<std::string> NativePeer::builtInSTUNURLs(const Platform::InfoPlist& plist) {
    std::vector<std::string> out;
    for (auto [key, port] : {std::pair{"WindowsSTUNHost3478", "3478"}, std::pair{"WindowsSTUNHost19302", "19302"}}) {
        auto host = plist.string(key);
        if (host && !host->empty()) out.push_back("stun:" + *host + ":" + port);
    }
    return out;
}

void NativePeer::setLocalAddresses(std::vector<std::string> addresses) {
    std::lock_guard lock(localAddresses().mutex);
    localAddresses().addresses = std::move(addresses);
}

// Returns the word after "typ", in lower case: a line containing "typ SRFLX" gives "srflx". The
// word "typ" itself must be in lower case. A line without it, or with nothing behind it, gives
// "unknown".
std::string NativePeer::candidateType(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        // Trailing white space ends the inner scans with j equal to i; the test keeps an empty
        // piece out of the list.
        if (j > i) pieces.push_back(line.substr(i, j - i));
        i = j;
    }
    auto typ = std::find(pieces.begin(), pieces.end(), "typ");
    if (typ == pieces.end() || typ + 1 == pieces.end()) return "unknown";
    std::string type((typ + 1)->begin(), (typ + 1)->end());
    // The cast matters: std::tolower and std::isspace are undefined for negative char values,
    // which bytes above 127 can be.
    for (auto& c : type) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Results serve as map keys in the diagnostics. With these four words and "unknown", remote
    // input can't add more than five keys.
    if (type == "host" || type == "srflx" || type == "prflx" || type == "relay") return type;
    return "unknown";
}

bool NativePeer::fileDataFits(std::size_t size, std::uint64_t queued) {
    // The size is tested first, so the sum adds only a bounded number to what is queued. A message
    // that fills the queue exactly still fits.
    return size <= kMaxFileData && queued + size <= kMaxFileQueue;
}

// The limit is a parameter because it differs by peer: the constructor picks another one for
// files-only sessions.
bool NativePeer::mediaFits(std::size_t size, std::uint64_t queued, std::uint64_t limit) {
    return size <= kMaxMediaData && queued + size <= limit;
}

// ---------------------------------------------------------------------------
// Construction and close

NativePeer::NativePeer(Private, bool filesOnly) {
    mediaBufferLimit_ = filesOnly ? kFilesOnlyMediaBufferLimit : kMediaBufferLimit;
    // Eight characters of a random UUID, put into the diagnostic texts so that lines of one peer
    // can be told from those of another.
    diagnosticTag_ = UUID::random().uuidString().substr(0, 8);
    for (auto& c : diagnosticTag_) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The clock for the initial connection starts here, before setUp(), so the time spent building
    // the connection counts too.
    initialConnectionStarted_ = Platform::uptimeSeconds();
    windowsZorvikStream_ = WindowsZorvikStreamReceiver::make();
    videoGate_ = std::make_shared<VideoGate>();
}

std::shared_ptr<NativePeer> NativePeer::make(const std::vector<WindowsICEServer>& iceServers, bool filesOnly) {
    // The last reference may go on any thread: the destruction (which closes
    // the pipeline) always runs on the main actor.
    std::shared_ptr<NativePeer> peer(new NativePeer(Private{}, filesOnly), [](NativePeer* p) {
        // Once the deleter runs no weak reference can be locked any more, so work still queued for
        // this peer does nothing, even if the deletion itself has to wait its turn on the main
        // actor.
        if (Platform::MainActor::isCurrent()) delete p;
        else Platform::MainActor::post([p] { delete p; });
    });
    // Kept out of the constructor because weak_from_this() is empty until a shared pointer owns
    // the object. If setUp() throws, the peer is destroyed through close(), which therefore has to
    // cope with a null pc_ and watch_.
    peer->setUp(iceServers);
    return peer;
}

WindowsSessionPeerFactory NativePeer::factory() {
    return [](const WindowsPeerRequest& r) -> std::shared_ptr<WindowsSessionPeer> { return make(r.iceServers, r.filesOnly); };
}

void NativePeer::setUp(const std::vector<WindowsICEServer>& iceServers) {
    auto& factory = NativePeerFactory::shared();
    iceServerURLs_ = iceServerURLs(iceServers, builtInSTUNURLs());
    Platform::WebRTC::Configuration config;
    // webrtcbin takes one STUN server: the first of the list.
    config.stunURLs = iceServerURLs_;
    {
        std::lock_guard lock(localAddresses().mutex);
        config.localAddresses = localAddresses().addresses;
    }
    pc_ = factory.makePeerConnection(config);
    // Thrown before the watch and the timer exist, so a failed peer leaves neither of them
    // running.
    if (!pc_) throw TransportError::closed();

    // The objects that keep these callbacks belong to the peer. A strong reference in one of them
    // would form a cycle, and the destructor, which closes the session, would not run.
    std::weak_ptr<NativePeer> weak = weak_from_this();
    WindowsPeerWatch::Hooks hooks;
    hooks.connection = [weak](State s) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        self->transportState_ = s;
        // The callback is copied before the call, since it may replace or clear the member, or
        // close the peer, while it runs. The other callbacks below are called in the same way.
        if (auto cb = self->onConnection) cb(s);
    };
    hooks.recoveryTimedOut = [weak] {
        // No test of closed_ is needed here: fail() is silent on a closed peer.
        if (auto self = weak.lock()) self->fail(text("화면 연결 복구 시간 초과 · ") + self->connectionStageText());
    };
    hooks.initialExpired = [weak](WindowsPeerWatch::InitialReason r) {
        auto self = weak.lock();
        if (!self) return;
        // Set before fail(), so the owner's failure callback already sees it.
        self->initialConnectionExpired_ = true;
        self->fail(WindowsPeerWatch::reasonText(r) + "\n" + self->connectionStageText());
    };
    // The watch asks for the negotiation's progress when it needs it and isn't told of each
    // change. A peer that is gone answers with the default values.
    hooks.negotiation = [weak] {
        auto self = weak.lock();
        return self ? WindowsPeerWatch::Negotiation{self->receivedDescriptions_, self->remoteSet_, self->localDescriptionRequests_}
                    : WindowsPeerWatch::Negotiation{};
    };
    watch_ = WindowsPeerWatch::make(initialConnectionStarted_, std::move(hooks));
    Platform::WebRTC::PeerConnection::Handlers h;
    // The handlers only capture the weak reference and post; the peer's members are touched when
    // the task runs on the main actor.
    h.connectionStateChanged = [weak](State s) { post(weak, [s](NativePeer& p) { p.connectionStateChanged(s); }); };
    h.iceCandidate = [weak](std::string line, std::optional<std::string> mid, int index) {
        post(weak, [line = std::move(line), mid = std::move(mid), index](NativePeer& p) { p.localCandidate(line, mid, index); });
    };
    h.dataChannel = [weak](std::shared_ptr<DataChannel> ch) {
        // Doesn't use post(), which drops its work when the peer is closed or gone. A channel
        // arriving that late must still be closed, or it would stay open with nobody listening.
        Platform::MainActor::post([weak, ch] {
            auto self = weak.lock();
            if (!self || self->closed_) return ch->close();
            self->acceptChannel(ch);
        });
    };
    h.videoTrack = [weak](std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> track) {
        post(weak, [track](NativePeer& p) { p.remoteVideoTrack(track); });
    };
    h.audioTrack = [weak](std::shared_ptr<Platform::WebRTC::RemoteAudioTrack> track) {
        post(weak, [track](NativePeer& p) { p.remoteAudioTrack(track); });
    };
    // Installed after the watch was made, because connectionStateChanged() uses watch_ without a
    // null test.
    pc_->setHandlers(std::move(h));

    statsTimer_ = Platform::MainActor::every(Platform::seconds(1.0), [weak] {
        if (auto self = weak.lock(); self && !self->closed_) self->statisticsTick();
    });
}

// Does nothing more if the owner has already closed the peer; otherwise this is where the
// channels, tracks and connection are shut down.
NativePeer::~NativePeer() { close(); }

void NativePeer::post(const std::weak_ptr<NativePeer>& weak, std::function<void(NativePeer&)> work) {
    // The stack's threads never lock the peer; only the main actor does.
    Platform::MainActor::post([weak, work = std::move(work)] {
        // closed_ is tested when the task runs and not when it is queued, so events that were
        // waiting when close() ran are dropped.
        auto self = weak.lock();
        if (self && !self->closed_) work(*self);
    });
}

void NativePeer::close() {
    if (closed_) return;
    // Must be read before closed_ is set: openChannel() returns null on a closed peer, and the log
    // line would report false for each session.
    const bool control = isControlChannelOpen();
    closed_ = true;
    // Shut before the receiver is stopped, so the delivering thread is turned away at the gate
    // first.
    videoGate_->closed.store(true, std::memory_order_release);
    std::string path = directPathStatisticsText();
    iceLogger_.notice("ice_end", {Log::pub("rtc", int(observedRTCState_)),
                                  Log::pub("ice", pc_ ? int(pc_->iceConnectionState()) : 0),
                                  Log::pub("control", std::string(control ? "true" : "false")), Log::pub("text", path)});
    windowsZorvikStream_->stop();
    if (watch_) watch_->close();
    recoveryTimer_.cancel();
    recoveringConnection_ = false;
    statsTimer_.cancel();
    for (auto& [label, ch] : channels_) {
        // The handlers go before the close, so our own shutdown isn't reported back as a channel
        // lost.
        ch->setHandlers({});
        ch->close();
    }
    channels_.clear();
    // Cleared along with the channels, since a later object could be allocated at the same address
    // and compare equal.
    for (auto& slot : videoGate_->accepted) slot.store(nullptr, std::memory_order_release);
    if (!audioTracks_.empty()) {
        // Each track goes back to the shared factory, which stops the device if no other peer
        // still has one playing.
        for (auto& t : audioTracks_) NativePeerFactory::shared().removePlaybackTrack(t);
        audioTracks_.clear();
    }
    if (pc_) {
        pc_->setHandlers({});
        pc_->close();
    }
}

void NativePeer::fail(const std::string& message) {
    // Only reports. The peer stays open until someone calls close(), and the owner may do so
    // inside the callback. Without an onFailure the message is dropped.
    if (closed_ || !onFailure) return;
    auto cb = onFailure;
    cb(message);
}

void NativePeer::statisticsTick() {
    // May find the initial time used up, which calls fail() and so possibly close(). For that
    // reason closed_ is tested again after this call and after the hook.
    watch_->initialCheck();
    if (closed_) return;
    if (auto hook = statisticsTickHook) hook();
    if (closed_) return;
    // Both values are taken at the request, because the report arrives later, when another offer
    // or answer may have come in.
    const std::int64_t revision = evidenceRevision_;
    const double at = Platform::uptimeSeconds();
    std::weak_ptr<NativePeer> weak = weak_from_this();
    pc_->getStatistics([weak, revision, at](Platform::WebRTC::StatisticsReport report) {
        post(weak, [report = std::move(report), revision, at](NativePeer& p) { p.applyStatistics(report, revision, at); });
    });
}

namespace {
using Entry = Platform::WebRTC::StatisticsEntry;
std::vector<Kaldrevian::DirectICEEvidence::Entry> valuesOf(const Platform::WebRTC::StatisticsReport& r, const char* type) {
    // Keeps the order of the report and copies just the values; ids and types are left behind.
    std::vector<Kaldrevian::DirectICEEvidence::Entry> out;
    for (const auto& e : r.entries)
        if (e.type == type) out.push_back(e.values);
    return out;
}
} // namespace

void NativePeer::applyStatistics(const Platform::WebRTC::StatisticsReport& report, std::int64_t revision, double requestedAt) {
    if (closed_) return;
    const double now = Platform::uptimeSeconds();
    // 1. The ICE evidence of the current negotiation, and at most every 5 s its log line.
    if (revision == evidenceRevision_) {
        // A report requested before the newest offer or answer has an older revision and would mix
        // its candidate pairs into the new negotiation. It is skipped as evidence but still feeds
        // the metrics below.
        iceEvidence_ = Kaldrevian::DirectICEEvidence::make(valuesOf(report, "candidate-pair"), valuesOf(report, "local-candidate"),
                                                           valuesOf(report, "remote-candidate"), valuesOf(report, "transport"), revision,
                                                           requestedAt);
        if (now - lastEvidenceLog_ >= 5) {
            lastEvidenceLog_ = now;
            iceLogger_.notice("ice_probe", {Log::pub("rtc", int(observedRTCState_)), Log::pub("ice", int(pc_->iceConnectionState())),
                                            Log::pub("control", std::string(isControlChannelOpen() ? "true" : "false")),
                                            Log::pub("text", directPathStatisticsText())});
        }
    }
    // 2. A fresh record; a viewer captures nothing.
    auto m = Kaldrevian::StreamMetrics::initial();
    m.staleCaptureDrops = 0;
    // The first record keeps the rate that initial() gives it; each later one says 0.
    if (!firstReport_) m.captureFPS = 0;
    firstReport_ = false;
    // 3. The selected path: a relayed candidate on either side ends the peer.
    if (auto selected = Kaldrevian::PeerStatistics::selectedPair(report); selected && selected->pair) {
        const Entry& pair = *selected->pair;
        if (selected->local && selected->remote) {
            auto localType = selected->local->text("candidateType"), remoteType = selected->remote->text("candidateType");
            if (localType && remoteType) {
                if (*localType == "relay" || *remoteType == "relay") {
                    // The filters on signals judge only the text of candidates; this judges the
                    // pair really in use. The failure is told first, since fail() is silent after
                    // close(). If the callback closed the peer already, the second close() returns
                    // at once. No metrics go out for this report.
                    fail(text("지원하지 않는 연결 경로입니다."));
                    close();
                    return;
                }
                // Set only when both candidate types are known, so a pair with a missing type
                // keeps the earlier text.
                m.connectionType = "Direct";
                selectedPath_ = "Direct";
            }
        }
        m.connectionHealth.path = selected->pairID;
        // Until the connection or the reliable control channel has been up once, unanswered checks
        // are a normal part of trying paths and aren't counted.
        if (transportEverConnected_ || reliableChannelOpened_) {
            if (auto n = healthChecks_.update(selected->pairID, pair.number("requestsSent"), pair.number("responsesReceived"), now))
                m.connectionHealth.unansweredChecks = std::int64_t(*n);
        }
        // Totals belong to one pair, so its id goes along with them: the numbers of two different
        // pairs can't be subtracted from each other.
        m.connectionHealth.rttMS = healthRTT_.update(selected->pairID, pair.number("totalRoundTripTime"), pair.number("responsesReceived"));
        m.availableBitrate = pair.number("availableOutgoingBitrate");
        // Reported in seconds: 0.042 becomes 42 ms.
        if (auto rtt = pair.number("currentRoundTripTime")) m.rttMS = *rtt * 1000;
    }
    // 4. The PC's video.
    if (const Entry* v = Kaldrevian::PeerStatistics::videoRTPEntry(report, false, metricsTrackID_)) {
        m.qualityLimitationReason = v->text("qualityLimitationReason");
        m.encoderImplementation = v->text("encoderImplementation");
        m.powerEfficientEncoder = v->flag("powerEfficientEncoder");
        // The timing helpers turn seconds per frame into milliseconds. QP isn't a time, so the
        // factor is taken out again: an average of 30 comes back as 30000 and is stored as 30.
        if (auto qp = quantizerTiming_.update(v->id, v->number("qpSum"), v->number("framesDecoded"))) m.averageQP = *qp / 1000;
        m.encodeMS = encodeTiming_.update(v->id, v->number("totalEncodeTime"), v->number("framesEncoded"));
        m.decodeMS = decodeTiming_.update(v->id, v->number("totalDecodeTime"), v->number("framesDecoded"));
        // Divided by the frames that have left the buffer and not by the frames decoded, as the
        // delay total grows when a frame leaves.
        m.bufferMS = bufferTiming_.update(v->id, v->number("jitterBufferDelay"), v->number("jitterBufferEmittedCount"));
        m.sendQueueMS = sendTiming_.update(v->id, v->number("totalPacketSendDelay"), v->number("packetsSent"));
        m.targetBufferMS = targetBufferTiming_.update(v->id, v->number("jitterBufferTargetDelay"), v->number("jitterBufferEmittedCount"));
        m.encoderTargetBitrateBps = v->number("targetBitrate");
        m.fps = v->number("framesPerSecond");
        auto width = v->number("frameWidth"), height = v->number("frameHeight");
        if (width && height) m.resolution = fmt::format("{}×{}", std::int64_t(*width), std::int64_t(*height));
        const double bytes = v->number("bytesReceived").value_or(0);
        const double t = report.timestampUS / 1'000'000;
        // Needs an earlier sample (0 means none), a later time and a byte total that hasn't
        // shrunk, as it would when the counter restarts. Example: 1,250,000 more bytes within 1 s
        // give 1,250,000 × 8 / 1 / 1,000,000 = 10 Mbit/s.
        if (previousTime_ > 0 && previousTime_ < t && bytes >= previousBytes_)
            m.mbps = (bytes - previousBytes_) * 8 / (t - previousTime_) / 1'000'000;
        // Stored even when no rate was worked out, so the next report has a base to compare with.
        previousTime_ = t;
        previousBytes_ = bytes;
        if (auto codecID = v->text("codecId")) {
            const Entry* codec = report.entry(*codecID);
            // A dash stands for a codec id whose entry isn't in the report.
            m.codec = codec ? codec->text("mimeType").value_or("—") : "—";
            m.codecParameters = codec ? codec->text("sdpFmtpLine") : std::nullopt;
        }
        auto received = v->number("packetsReceived"), lost = v->number("packetsLost");
        m.connectionHealth.lossPercent = healthLoss_.update(v->id, received, lost, t);
        const double r = received.value_or(0);
        // Share over the whole stream, unlike the health value above, which also gets the time: 5
        // lost and 95 received give 5 %. The lost count can be negative when duplicates arrive;
        // that counts as 0 once any packet was received.
        if (lost && *lost >= 0 && r + *lost > 0) m.lossPercent = *lost * 100 / (r + *lost);
        else if ((!lost || *lost < 0) && r > 0) m.lossPercent = 0;
    }
    // 5.
    if (closed_) return;
    // Also sent when no pair is selected or no video entry exists; those fields then keep what the
    // fresh record had.
    if (auto cb = onMetrics) cb(m);
}

// ---------------------------------------------------------------------------
// Tracks and connection state

void NativePeer::remoteVideoTrack(const std::shared_ptr<Platform::WebRTC::RemoteVideoTrack>& track) {
    metricsTrackID_ = track->trackID();
    // The new track counts its bytes from its own start. With the base at zero, the first report
    // after the change gives no rate and the second one does.
    previousBytes_ = 0;
    previousTime_ = 0;
    if (auto cb = onVideoTrack) cb(track);
}

void NativePeer::remoteAudioTrack(const std::shared_ptr<Platform::WebRTC::RemoteAudioTrack>& track) {
    // The PC's sound plays through the process's one playback device.
    NativePeerFactory::shared().addPlaybackTrack(track);
    // Kept so that close() can hand the same pointers back; the factory finds a track by pointer.
    audioTracks_.push_back(track);
}

void NativePeer::connectionStateChanged(State s) {
    // What the stack said, unchanged. transportState_ and recoveringConnection_ are the watch's
    // view, so they are read back only after it has been told.
    observedRTCState_ = s;
    if (s == State::connected) transportEverConnected_ = true;
    watch_->stateChanged(s);
    transportState_ = watch_->transportState();
    recoveringConnection_ = watch_->recovering();
}

void NativePeer::setViewerInteractive(bool interactive) {
    if (closed_) return;
    viewerInteractive_ = interactive;
    watch_->setViewerInteractive(interactive);
}

void NativePeer::setViewerBackgrounded(bool backgrounded) {
    if (closed_) return;
    viewerBackgrounded_ = backgrounded;
    watch_->setViewerBackgrounded(backgrounded);
}

// ---------------------------------------------------------------------------
// Diagnostic texts

namespace {
std::map<std::string, int> narrow(const std::map<std::string, std::int64_t>& m) {
    std::map<std::string, int> out;
    // Clamped and not just cast, so a count above the int range shows as the largest int and not
    // as a negative number.
    for (const auto& [k, v] : m) out[k] = int(std::min<std::int64_t>(v, std::numeric_limits<int>::max()));
    return out;
}
} // namespace

std::string NativePeer::candidateCounts(const std::map<std::string, std::int64_t>& counts) {
    return Kaldrevian::PeerDiagnostics::candidateCounts(narrow(counts));
}

std::string NativePeer::directPathStatisticsText() const {
    // The Mac peer's texts are the same word for word; only the role differs.
    Kaldrevian::PeerDiagnosticState s;
    s.diagnosticTag = diagnosticTag_;
    s.host = false;
    s.evidenceRevision = evidenceRevision_;
    s.iceEvidence = iceEvidence_;
    s.now = Platform::uptimeSeconds();
    return Kaldrevian::PeerDiagnostics::directPathStatisticsText(s);
}

std::string NativePeer::connectionStageText() const {
    Kaldrevian::PeerDiagnosticState s;
    s.diagnosticTag = diagnosticTag_;
    s.evidenceRevision = evidenceRevision_;
    s.iceEvidence = iceEvidence_;
    s.now = Platform::uptimeSeconds();
    s.rtcState = int(observedRTCState_);
    // 0 stands for a connection that was never made.
    s.iceState = pc_ ? int(pc_->iceConnectionState()) : 0;
    s.gatheringState = pc_ ? int(pc_->gatheringState()) : 0;
    s.receivedDescriptions = int(receivedDescriptions_);
    s.appliedDescriptions = int(appliedDescriptions_);
    s.localDescriptionRequests = int(localDescriptionRequests_);
    s.receivedCandidates = int(receivedCandidates_);
    s.localCandidateRequests = int(localCandidateRequests_);
    s.candidateApplyFailures = int(candidateApplyFailures_);
    return Kaldrevian::PeerDiagnostics::handshakeDiagnosticText(s);
}

std::string NativePeer::connectionDiagnostics() const {
    // Five lines: the Mac peer's summary lacks the offer line.
    using Platform::localized;
    const int ice = pc_ ? int(pc_->iceConnectionState()) : 0, gathering = pc_ ? int(pc_->gatheringState()) : 0;
    // The states are printed as the plain numbers of their enums. The last line comes from the ICE
    // evidence, so it describes the newest negotiation with a report.
    return localized("연결 상태 ") + std::to_string(int(transportState_)) + localized(" / ICE ") + std::to_string(ice) +
           localized(" / 수집 ") + std::to_string(gathering) + "\n" + localized("내 설명 생성 ") + diagnosticLocalDescription_ +
           localized(" / 상대 설명 적용 ") + diagnosticRemoteDescription_ + localized(" / 영상 제안 수신 ") +
           localized(diagnosticVideoOfferReceived_ ? "예" : "아니요") + "\n" + localized("연결 제안 수신 ") +
           std::to_string(diagnosticOffersReceived_) + localized(" / 적용 완료 ") + std::to_string(diagnosticOffersApplied_) +
           localized(" / 응답 전달 요청 ") + std::to_string(diagnosticAnswersProduced_) + "\n" + localized("내 후보 생성 이벤트 ") +
           candidateCounts(diagnosticLocalCandidates_) + localized(" / 받은 후보 이벤트 ") + candidateCounts(diagnosticRemoteCandidates_) +
           localized(" / 적용 대기 ") + std::to_string(pendingCandidates_.size()) + "\n" + localized("제어 채널 ") +
           localized(isControlChannelOpen() ? "열림" : "열리지 않음") + localized(" / 선택 경로 ") + selectedPath_ + "\n" +
           directPathStatisticsText();
}

// ---------------------------------------------------------------------------
// Negotiation

void NativePeer::handleSignal(const std::string& kind, ByteView payload) {
    if (closed_) return;
    if (kind == "windows-sill-offer") {
        auto offer = WindowsZorvikStreamOffer::decode(payload);
        // Without a listener the offer is refused like a malformed one. acceptChannel() follows
        // the same rule and takes no video channel unless this callback is set.
        if (!offer.isValid() || !onWindowsZorvikStreamOffer) throw TransportError::invalidPacket();
        diagnosticVideoOfferReceived_ = true;
        auto cb = onWindowsZorvikStreamOffer;
        cb(offer);
        return;
    }
    if (kind == "ice") {
        auto ice = decode<Kaldrevian::ICEPayload>(payload);
        // Refused before it is counted or queued, so a relayed candidate leaves no trace in the
        // diagnostics.
        if (!Kaldrevian::isDirectICECandidateLine(ice.sdp)) throw TransportError::invalidPacket();
        ++diagnosticRemoteCandidates_[candidateType(ice.sdp)];
        PendingCandidate c{ice.sdp, ice.mid, int(ice.line)};
        capped(receivedCandidates_);
        // A candidate can be applied only against a remote description. Until one is in place it
        // waits, and the limit below keeps the other side from growing the queue without end.
        if (remoteSet_) return addCandidate(c);
        if (pendingCandidates_.size() >= kMaxPendingCandidates) throw TransportError::invalidPacket();
        pendingCandidates_.push_back(std::move(c));
        return;
    }
    if (kind == "offer" || kind == "answer") {
        auto sdp = decode<Kaldrevian::SDPPayload>(payload);
        // The type inside must agree with the signal's kind, a SHA-256 DTLS fingerprint must be
        // present, and candidates embedded in the text obey the same direct-only rule as those
        // sent singly.
        if (sdp.type != kind || sdp.sdp.find("a=fingerprint:sha-256 ") == std::string::npos ||
            !Kaldrevian::sdpHasOnlyDirectCandidates(sdp.sdp))
            throw TransportError::unsupportedPath();
        const bool offer = kind == "offer";
        if (offer) ++diagnosticOffersReceived_;
        capped(receivedDescriptions_);
        // Makes statistics requests still under way stale; applyStatistics() compares this number.
        ++evidenceRevision_;
        // Candidates that arrive while the description is being applied belong to the new one, so
        // they queue again until remoteApplied().
        remoteSet_ = false;
        std::weak_ptr<NativePeer> weak = weak_from_this();
        pc_->setRemoteDescription(SessionDescription{offer ? SDPType::offer : SDPType::answer, sdp.sdp},
                                  [weak, offer](std::optional<std::string> error) {
                                      post(weak, [offer, error](NativePeer& p) { p.remoteApplied(offer, error); });
                                  });
        return;
    }
    // This side never restarts ICE and never takes another kind.
    throw TransportError::invalidPacket();
}

// The media line is chosen by index; the mid is stored with the candidate but not passed on.
void NativePeer::addCandidate(const PendingCandidate& c) {
    // webrtcbin before 1.24 reports no result for a candidate: only one it cannot take counts.
    if (!pc_->addICECandidate(c.line, c.mlineIndex)) capped(candidateApplyFailures_);
}

void NativePeer::remoteApplied(bool offer, const std::optional<std::string>& error) {
    // remoteSet_ stays false here, so later candidates go on queueing and aren't applied to a
    // description that failed.
    if (error) return fail(*error);
    remoteSet_ = true;
    capped(appliedDescriptions_);
    diagnosticRemoteDescription_ = offer ? "offer" : "answer";
    if (offer) ++diagnosticOffersApplied_;
    // Moved out before the loop and cleared explicitly, since a moved-from container isn't
    // guaranteed to be empty. The candidates are applied in the order they came.
    auto pending = std::move(pendingCandidates_);
    pendingCandidates_.clear();
    for (const auto& c : pending) addCandidate(c);
    // An answer completes the exchange; only an offer needs one in return.
    if (!offer) return;
    std::weak_ptr<NativePeer> weak = weak_from_this();
    pc_->createAnswer([weak](std::optional<SessionDescription> answer, std::optional<std::string> e) {
        post(weak, [answer = std::move(answer), e = std::move(e)](NativePeer& p) { p.answerCreated(answer, e); });
    });
}

void NativePeer::answerCreated(const std::optional<SessionDescription>& answer, const std::optional<std::string>& error) {
    if (!answer) return fail(error.value_or("SDP creation failed"));
    // Our own answer passes the same direct-only test as the remote text, before it is applied or
    // sent.
    if (!Kaldrevian::sdpHasOnlyDirectCandidates(answer->sdp)) return fail(text("지원하지 않는 연결 경로입니다."));
    std::weak_ptr<NativePeer> weak = weak_from_this();
    auto d = *answer;
    // The copy travels with the callback, so localSet() sends exactly the text that was applied.
    pc_->setLocalDescription(d, [weak, d](std::optional<std::string> e) {
        post(weak, [d, e](NativePeer& p) { p.localSet(d, e); });
    });
}

void NativePeer::localSet(const SessionDescription& d, const std::optional<std::string>& error) {
    // The description goes out only after it was applied here. On an error nothing is sent and the
    // other side gets no answer.
    if (error) return fail(*error);
    const std::string word = d.type == SDPType::offer ? "offer" : "answer";
    diagnosticLocalDescription_ = word;
    Bytes json;
    try {
        json = Kaldrevian::SDPPayload{word, d.sdp}.encode();
    } catch (const Wire::EncodingError&) {
        return; // nothing is sent for a description that cannot be written
    }
    if (!onSignal) return;
    // Counts descriptions handed to onSignal; whether they reach the other side isn't known here.
    capped(localDescriptionRequests_);
    if (word == "answer") ++diagnosticAnswersProduced_;
    auto cb = onSignal;
    cb(word, json);
}

void NativePeer::localCandidate(const std::string& line, const std::optional<std::string>& mid, int mlineIndex) {
    Bytes json;
    try {
        json = Kaldrevian::ICEPayload{line, mid, std::int32_t(mlineIndex)}.encode();
    } catch (const Wire::EncodingError&) {
        return;
    }
    // A relayed path never leaves this side.
    if (!Kaldrevian::isDirectICECandidateLine(line)) return;
    ++diagnosticLocalCandidates_[candidateType(line)];
    if (!onSignal) return;
    // Counts only candidates handed on, while the map above also counts those found with no
    // listener set.
    capped(localCandidateRequests_);
    auto cb = onSignal;
    cb("ice", json);
}

// ---------------------------------------------------------------------------
// Data channels

void NativePeer::acceptChannel(const std::shared_ptr<DataChannel>& ch) {
    const std::string label = ch->label();
    // Closed without a failure, and a first channel with the label goes on undisturbed. Entries
    // stay in channels_ until close(), so a label can be taken only once per peer.
    if (!WindowsChannelRouting::isKnownLabel(label) || channels_.count(label)) return ch->close();
    const bool ordered = ch->ordered();
    const auto lifetime = ch->maxPacketLifeTimeMS();
    // A channel is fully reliable only when neither a retransmit count nor a lifetime limits it.
    const bool reliable = !ch->maxRetransmits() && !lifetime;
    const bool offerWanted = bool(onWindowsZorvikStreamOffer);
    // Used for video channels: settings that don't match the chosen mode are reported as a failure
    // and not just closed, since no picture would follow.
    auto refuse = [&](const char* message) {
        ch->close();
        fail(text(message));
    };
    if (label == kS2Label) {
        if (!windowsS2 || !offerWanted || reliable ||
            !Kaldrevian::ZorvikStreamS2Video::accepts(Kaldrevian::ZorvikStreamS2Video::Profile::wideArea, label, ordered, lifetime))
            return refuse("지원하지 않는 일반 모드 전송 설정입니다.");
    } else if (label == kPacedLabel) {
        // The paced stream needs each byte in order, and it is refused when the session was set up
        // for the realtime mode.
        if (windowsRealtime || !offerWanted || !ordered || !reliable) return refuse("지원하지 않는 영상 전송 설정입니다.");
    } else if (label == kRealtimeLabel) {
        // An absent lifetime also differs from 35, so a channel limited only by a retransmit count
        // is refused, as is one with 34 or 36 ms.
        if (!windowsRealtime || !offerWanted || ordered || reliable || lifetime != 35)
            return refuse("지원하지 않는 저지연 전송 설정입니다.");
        std::weak_ptr<NativePeer> weakPeer = weak_from_this();
        // Weak, because the channel's message handler holds the receiver. A strong reference back
        // from the receiver would keep both alive.
        std::weak_ptr<DataChannel> weakChannel = ch;
        windowsZorvikStream_->setOnReport([weakPeer, weakChannel](const Bytes& json) {
            post(weakPeer, [weakChannel, json](NativePeer& p) {
                auto c = weakChannel.lock();
                auto it = p.channels_.find(std::string(kRealtimeLabel));
                // By the time the task runs the label must still belong to this very channel.
                if (!c || it == p.channels_.end() || it->second != c) return;
                // With too much waiting the report is dropped and not kept for later, so reports
                // can't pile up behind a slow link.
                if (c->state() != DataChannelState::open || c->bufferedAmount() > kMaxRealtimeReportQueue) return;
                c->sendBinary(json);
            });
        });
    } else if (label == "clipboard" || label == "files" || label == "media-library") {
        // Closed without a failure: the session can go on without these side channels.
        if (!ordered || !reliable) return ch->close();
    }
    // Stored before the handlers are set, because both channelStateChanged() and channelMessage()
    // look the channel up here.
    channels_[label] = ch;
    attach(label, ch);
    std::weak_ptr<NativePeer> weak = weak_from_this();
    const DataChannel* id = ch.get();
    // The channel may have opened before its handlers were in place, so its present state is told
    // once by hand. If the stack reports it too, lastChannelState_ drops the repeat.
    post(weak, [label, id](NativePeer& p) { p.channelStateChanged(label, id); });
}

void NativePeer::attach(const std::string& label, const std::shared_ptr<DataChannel>& ch) {
    std::weak_ptr<NativePeer> weak = weak_from_this();
    // Used only to recognise the channel. The handlers don't hold it, as it would then keep itself
    // alive.
    const DataChannel* id = ch.get();
    DataChannel::Handlers h;
    h.stateChanged = [weak, label, id](DataChannel&) {
        post(weak, [label, id](NativePeer& p) { p.channelStateChanged(label, id); });
    };
    if (int slot = videoSlot(label); slot >= 0) {
        // Straight into the receiver on the delivering thread; the gate drops
        // any channel but the accepted one and everything after close.
        videoGate_->accepted[std::size_t(slot)].store(id, std::memory_order_release);
        // Holds the gate and the receiver but not the peer, so a delivering thread can't end up
        // with the last reference to the peer.
        h.message = [gate = videoGate_, receiver = windowsZorvikStream_, slot, id](DataChannel&, Bytes data) {
            if (!gate->admits(slot, id)) return;
            // Takes no argument, so it must be asked inside the handler, while this message is
            // being delivered.
            const bool binary = Platform::WebRTC::messageIsBinary();
            if (slot == 2) receiver->receiveS2(data, binary);
            else receiver->receive(data, binary);
        };
    } else {
        h.message = [weak, label, id](DataChannel&, Bytes data) {
            post(weak, [label, id, data = std::move(data)](NativePeer& p) { p.channelMessage(label, id, data); });
        };
    }
    ch->setHandlers(std::move(h));
}

void NativePeer::channelStateChanged(const std::string& label, const DataChannel* id) {
    auto it = channels_.find(label);
    if (it == channels_.end() || it->second.get() != id) return;
    // This is the state now, not the one at the event. A channel that opens and closes before the
    // first task runs shows as closed both times, and the second task ends at the test below.
    const auto state = it->second->state();
    auto last = lastChannelState_.find(label);
    if (last != lastChannelState_.end() && last->second == state) return; // the same state told twice
    lastChannelState_[label] = state;
    if (videoSlot(label) >= 0) {
        if (state != DataChannelState::closed) return;
        // Losing a video channel matters only if the owner says it is required. The owner's own
        // callback then takes the place of the general failure.
        if (!windowsVideoChannelRequired || !windowsVideoChannelRequired()) return;
        if (auto cb = onWindowsVideoChannelClosed) return cb();
        return fail(text("Windows 영상 연결이 종료됐습니다."));
    }
    if (label == "media-library") {
        // Called for each new state, closing and closed included, so the listener has to ask
        // whether the channel is open. The files branch does the same.
        if (auto cb = onMediaReady) cb();
    } else if (label == "files") {
        if (auto cb = onFilesReady) cb();
    } else if (label == ChannelLabel::controlReliable) {
        // A control channel that closes without ever having opened is no failure here; the watch
        // deals with connections that don't come up.
        if (state == DataChannelState::open) reliableChannelOpened_ = true;
        else if (state == DataChannelState::closed && reliableChannelOpened_) fail(text("원격 기기가 연결을 종료했습니다."));
    }
}

void NativePeer::channelMessage(const std::string& label, const DataChannel* id, const Bytes& data) {
    auto it = channels_.find(label);
    if (it == channels_.end() || it->second.get() != id) return;
    auto decision = WindowsChannelRouting::route(label, data);
    // Raw data isn't parsed here: the media library has its own callback, and other raw labels go
    // to onFile. A message whose callback is unset is dropped.
    if (auto* raw = std::get_if<WindowsChannelRouting::Raw>(&decision)) {
        if (raw->label == "media-library") {
            if (auto cb = onMedia) cb(data);
        } else if (auto cb = onFile) {
            cb(data);
        }
    } else if (auto* clip = std::get_if<WindowsChannelRouting::Clipboard>(&decision)) {
        if (auto cb = onClipboard) cb(clip->message);
    } else if (auto* control = std::get_if<WindowsChannelRouting::Control>(&decision)) {
        if (auto cb = onControl) cb(control->message, control->viaPointerFast);
    } else if (auto* failure = std::get_if<WindowsChannelRouting::Failure>(&decision)) {
        // A message that can't be routed is reported, but the peer itself stays open.
        fail(failure->text);
    }
}

std::shared_ptr<Platform::WebRTC::DataChannel> NativePeer::openChannel(std::string_view label) const {
    // The send methods all start here, so sending after close(), before opening or on an unknown
    // label gives false and not an error.
    if (closed_) return nullptr;
    auto it = channels_.find(std::string(label));
    if (it == channels_.end() || it->second->state() != DataChannelState::open) return nullptr;
    return it->second;
}

bool NativePeer::sendControl(const ControlMessage& message, std::string_view label) {
    auto ch = openChannel(label);
    if (!ch) return false;
    // The bytes already queued are passed in so that the payload can be refused under load; an
    // empty result means nothing is sent.
    auto json = controlPayload(message, label, std::size_t(ch->bufferedAmount()));
    return json && ch->sendBinary(*json);
}

bool NativePeer::sendClipboard(const ControlMessage& message) {
    auto ch = openChannel(ChannelLabel::clipboard);
    if (!ch) return false;
    auto json = clipboardPayload(message, std::size_t(ch->bufferedAmount()));
    return json && ch->sendBinary(*json);
}

bool NativePeer::sendFileData(ByteView data) {
    auto ch = openChannel("files");
    // False covers a channel that isn't open, a block that is too large, a full queue and a failed
    // send alike, so the caller must keep its data.
    return ch && fileDataFits(data.size(), ch->bufferedAmount()) && ch->sendBinary(data);
}

bool NativePeer::sendMedia(ByteView data) {
    auto ch = openChannel("media-library");
    return ch && mediaFits(data.size(), ch->bufferedAmount(), mediaBufferLimit_) && ch->sendBinary(data);
}

bool NativePeer::isControlChannelOpen() const { return openChannel(ChannelLabel::controlReliable) != nullptr; }
bool NativePeer::isFilesChannelOpen() const { return openChannel("files") != nullptr; }
bool NativePeer::isMediaLibraryChannelOpen() const { return openChannel("media-library") != nullptr; }

// Unlike openChannel(), this returns the channel in whatever state it is, and null only if the
// label was not accepted or the peer was closed.
std::shared_ptr<Platform::WebRTC::DataChannel> NativePeer::channel(const std::string& label) const {
    auto it = channels_.find(label);
    return it == channels_.end() ? nullptr : it->second;
}

std::vector<std::string> NativePeer::channelLabels() const {
    std::vector<std::string> out;
    for (const auto& [label, _] : channels_) out.push_back(label);
    return out;
}

NativePeer::Counters NativePeer::counters() const {
    // Everything is copied, so the result is a snapshot that later signals don't change.
    Counters c;
    c.localCandidates = diagnosticLocalCandidates_;
    c.remoteCandidates = diagnosticRemoteCandidates_;
    c.localDescription = diagnosticLocalDescription_;
    c.remoteDescription = diagnosticRemoteDescription_;
    c.videoOfferReceived = diagnosticVideoOfferReceived_;
    c.offersReceived = diagnosticOffersReceived_;
    c.offersApplied = diagnosticOffersApplied_;
    c.answersProduced = diagnosticAnswersProduced_;
    c.receivedDescriptions = receivedDescriptions_;
    c.appliedDescriptions = appliedDescriptions_;
    c.localDescriptionRequests = localDescriptionRequests_;
    c.localCandidateRequests = localCandidateRequests_;
    c.receivedCandidates = receivedCandidates_;
    c.candidateApplyFailures = candidateApplyFailures_;
    c.evidenceRevision = evidenceRevision_;
    c.pendingCandidates = pendingCandidates_.size();
    c.remoteSet = remoteSet_;
    c.reliableChannelOpened = reliableChannelOpened_;
    c.metricsTrackID = metricsTrackID_;
    c.observedRTCState = observedRTCState_;
    return c;
}

} // namespace WindowsRemoteClient
