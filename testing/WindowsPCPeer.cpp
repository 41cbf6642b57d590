/*
 * Plays the offering side of a WebRTC session for tests: it opens the data channels, makes the
 * offer and takes the viewer's answer and candidates. make() comes first, then start() sends the
 * offer through onSignal, and receiveSignal() is fed with what comes back. Library callbacks hold
 * weak references and post to the main actor, where the peer's state is changed. Errors are
 * gathered as text in failures_, with a prefix for the step that failed.
 */
#include "testing/WindowsPCPeer.h"

#include "Kaldrevian/Protocol/SignalRecords.h"

#include "Platform/Core/RunLoop.h"

#include <sstream>

namespace Testing {

using namespace Platform::WebRTC;

namespace {
// Returns the word after the first "typ" of a candidate line: "... typ host generation 0" gives
// "host". An empty line, or one that ends at "typ", gives "unknown".
std::string typeOf(const std::string& line) {
    std::istringstream in(line);
    std::string piece, previous;
    while (in >> piece) {
        if (previous == "typ") return piece;
        previous = piece;
    }
    return "unknown";
}
} // namespace

WindowsPCPeer::Channel WindowsPCPeer::reliable(std::string label) { return {std::move(label), {}}; }

// Pass a lifetime or a retransmit count, not both: WebRTC does not allow the two limits on one
// channel.
WindowsPCPeer::Channel WindowsPCPeer::unordered(std::string label, std::optional<int> lifetimeMS, std::optional<int> retransmits) {
    DataChannelInit init;
    init.ordered = false;
    init.maxPacketLifeTimeMS = lifetimeMS;
    init.maxRetransmits = retransmits;
    return {std::move(label), init};
}

// Six channels are common to all modes, and an unknown mode gets just these. "paced" and
// "realtime" make seven, "s2" eight. Zero retransmits on pointer-fast means a lost message is not
// sent again; the 35 and 1000 are lifetimes in ms.
std::vector<WindowsPCPeer::Channel> WindowsPCPeer::channelsFor(const std::string& mode) {
    std::vector<Channel> out{reliable("control-reliable"), unordered("pointer-fast", std::nullopt, 0), reliable("clipboard"),
                             reliable("files"), reliable("file-transfer"), reliable("media-library")};
    if (mode == "paced") out.push_back(reliable("sill-hevc"));
    if (mode == "realtime") out.push_back(unordered("sill-realtime-v1", 35));
    if (mode == "s2") {
        out.push_back(reliable("sill-hevc"));
        out.push_back(unordered("sill-hevc-s2-v2", 1000));
    }
    return out;
}

std::shared_ptr<WindowsPCPeer> WindowsPCPeer::make(std::vector<std::string> localAddresses) {
    prepareCertificate();
    std::shared_ptr<WindowsPCPeer> self(new WindowsPCPeer());
    Configuration config;
    config.localAddresses = std::move(localAddresses);
    self->pc_ = PeerConnection::create(config);
    if (!self->pc_) return nullptr;
    // The connection belongs to this object, so a strong reference in its handlers would be a
    // cycle and the destructor would not run.
    std::weak_ptr<WindowsPCPeer> weak = self;
    PeerConnection::Handlers h;
    h.iceCandidate = [weak](std::string line, std::optional<std::string> mid, int index) {
        Platform::MainActor::post([weak, line, mid, index] {
            auto s = weak.lock();
            if (!s || !s->onSignal) return;
            s->onSignal("ice", Kaldrevian::ICEPayload{line, mid, index}.encode());
        });
    };
    // Set before start(), because gathering begins with the local description and early candidates
    // would otherwise be lost.
    self->pc_->setHandlers(h);
    return self;
}

WindowsPCPeer::~WindowsPCPeer() { close(); }

void WindowsPCPeer::close() {
    // Handlers go first, so that closing does not call back into the peer. The destructor calls
    // this too, so it must stand being run twice.
    for (auto& ch : all_) ch->setHandlers({});
    if (pc_) pc_->close();
}

std::shared_ptr<DataChannel> WindowsPCPeer::open(const Channel& c) {
    auto ch = pc_->createDataChannel(c.label, c.init);
    if (!ch) return nullptr;
    std::weak_ptr<WindowsPCPeer> weak = weak_from_this();
    DataChannel::Handlers h;
    const std::string label = c.label;
    // The label is copied into the handler, and the bytes are moved into the posted task, as they
    // must outlast this callback.
    h.message = [weak, label](DataChannel&, Platform::Bytes data) {
        Platform::MainActor::post([weak, label, data = std::move(data)] {
            auto s = weak.lock();
            if (s && s->onMessage) s->onMessage(label, data);
        });
    };
    ch->setHandlers(h);
    // For a repeated label, lookups keep giving the first channel; the later one is still in all_
    // so that close() clears its handlers.
    if (!byLabel_.count(c.label)) byLabel_[c.label] = ch;
    all_.push_back(ch);
    return ch;
}

void WindowsPCPeer::start(const std::vector<Channel>& channels) {
    // Channels come before the offer: without one, the offer would have no data section to
    // negotiate.
    for (const auto& c : channels) open(c);
    std::weak_ptr<WindowsPCPeer> weak = weak_from_this();
    pc_->createOffer([weak](std::optional<SessionDescription> offer, std::optional<std::string> error) {
        Platform::MainActor::post([weak, offer, error] {
            auto s = weak.lock();
            if (!s) return;
            if (!offer) return s->failures_.push_back("offer: " + error.value_or("none"));
            // The local side keeps the offer as made; rewriteOffer changes only the text the
            // viewer gets. The offer is signalled without waiting for this result, and an error is
            // added to failures_ later.
            s->pc_->setLocalDescription(*offer, [weak](std::optional<std::string> e) {
                if (!e) return;
                Platform::MainActor::post([weak, e] {
                    if (auto s = weak.lock()) s->failures_.push_back("local: " + *e);
                });
            });
            std::string sdp = s->rewriteOffer ? s->rewriteOffer(offer->sdp) : offer->sdp;
            if (s->onSignal) s->onSignal("offer", Kaldrevian::SDPPayload{"offer", sdp}.encode());
        });
    });
}

// False means that the payload could not be handled and threw. True does not mean the answer was
// accepted: that comes later, as answered_ or an "answer: " entry in failures_. Unknown kinds are
// ignored and give true.
bool WindowsPCPeer::receiveSignal(const std::string& kind, const Platform::Bytes& payload) {
    try {
        if (kind == "answer") {
            auto sdp = Kaldrevian::SDPPayload::decode(payload);
            std::weak_ptr<WindowsPCPeer> weak = weak_from_this();
            pc_->setRemoteDescription({SDPType::answer, sdp.sdp}, [weak](std::optional<std::string> e) {
                Platform::MainActor::post([weak, e] {
                    auto s = weak.lock();
                    if (!s) return;
                    if (e) s->failures_.push_back("answer: " + *e);
                    else s->answered_ = true;
                });
            });
        } else if (kind == "ice") {
            auto ice = Kaldrevian::ICEPayload::decode(payload);
            // Noted before the candidate is added, so the list shows what the viewer sent,
            // whatever the connection makes of it.
            viewerCandidates_.push_back(typeOf(ice.sdp));
            pc_->addICECandidate(ice.sdp, ice.line);
        }
        return true;
    } catch (const std::exception& e) {
        failures_.push_back(std::string("signal: ") + e.what());
        return false;
    }
}

std::shared_ptr<DataChannel> WindowsPCPeer::channel(const std::string& label) const {
    auto it = byLabel_.find(label);
    return it == byLabel_.end() ? nullptr : it->second;
}

// A label that was never opened gives false, the same as a channel still connecting or already
// closed.
bool WindowsPCPeer::isOpen(const std::string& label) const {
    auto ch = channel(label);
    return ch && ch->state() == DataChannelState::open;
}

} // namespace Testing
