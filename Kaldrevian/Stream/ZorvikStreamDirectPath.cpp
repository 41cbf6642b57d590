/*
 * Opens and looks after a stream's direct connection: a viewer dials the candidates of an offer,
 * while a host listens, publishes an offer and later adds a router mapping to it. Both sides pass
 * their connections to registerConnection, and on TCP the one that completes the path-ready
 * exchange first becomes `connection` while the others are cancelled. The read loop then runs
 * until the stream ends, and a loss is reported after a grace period. Callbacks hold weak
 * references and carry the generation as `run`, so work left over from an earlier run returns
 * without touching state.
 */
#include "Kaldrevian/Protocol/NetworkAddress.h"
#include "Kaldrevian/Stream/ZorvikStreamDirectCarriers.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Kaldrevian/Transport/ZorvikStreamNATMapping.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include <algorithm>

namespace Kaldrevian {

using Platform::Log;
namespace K = ZorvikStreamKind;
using Kind = ZorvikStreamTCPCandidate::Kind;

namespace {
// The first hello goes out at once and the rest 0.25 s apart, so the 80 of them span 79 * 0.25 =
// 19.75 s.
constexpr int helloAttempts = 80;
constexpr double helloInterval = 0.25;
// Seconds between a loss and the check that reports it.
constexpr double lostGrace = 8.0;
constexpr double natDelay = 1.0;
constexpr std::size_t readMaximum = 65536;
// Reading pauses while this many received controls wait, which leaves further bytes with the
// transport instead of piling them up here.
constexpr std::int64_t controlLimit = 64;
// Limits the offer's list of private addresses; the candidate list is not cut by it.
constexpr std::size_t offerAddressLimit = 8;
constexpr double redialDelay = 1.0;

std::string_view statusName(ZorvikStreamNATStatus status) {
    switch (status) {
    case ZorvikStreamNATStatus::pending: return "pending";
    case ZorvikStreamNATStatus::mapped: return "mapped";
    case ZorvikStreamNATStatus::unavailable: return "unavailable";
    case ZorvikStreamNATStatus::doubleNAT: return "doubleNAT";
    case ZorvikStreamNATStatus::noPublicAddress: return "noPublicAddress";
    }
    // Reached only by a value outside the enumerators, as the switch has no default.
    return "unavailable";
}

// Checks an address against the kind it was given. The listener labels whatever is not private as
// public, so an address that is neither fails here and stays out of the offer.
bool testOfKind(const ZorvikStreamTCPCandidate& c) {
    return c.kind == Kind::local ? isDirectPrivateAddress(c.address) : isPublicNetworkAddress(c.address);
}

// Holds the router mapping for the listener; `natMapping` only cancels.
class NATMappingHold final : public ZorvikStreamPortMapping {
public:
    explicit NATMappingHold(std::shared_ptr<ZorvikStreamNATMapping> m) : mapping(std::move(m)) {}
    void cancel() override { mapping->cancel(); }
    std::shared_ptr<ZorvikStreamNATMapping> mapping;
};
} // namespace

// ---------------------------------------------------------------------------
// Dialling (viewer) and the life of every direct connection

void ZorvikStreamStream::connectDirect(const ZorvikStreamOffer& dialled, UUID run) {
    if (run != generation) return;
    std::optional<ZorvikStreamTLSIdentity> own;
    {
        std::lock_guard guard(lock);
        // The identity is guarded by `lock`, so it is copied out and the lock released before
        // anything is dialled or reported.
        own = identity;
    }
    if (!own) return fail("화면 연결 인증 정보를 준비하지 못했어요.", std::nullopt);
    if (!dialled.tcpCandidates) return;
    for (const auto& candidate : *dialled.tcpCandidates) {
        // An offer can come again with more candidates, so those already tried are skipped. After
        // {A} and then {A, B}, the second call dials just B.
        if (attemptedCandidates.count(candidate)) continue;
        if (attemptedCandidates.size() >= maximumDialledCandidates) break;
        // Recorded before the dial and whatever its result, so a candidate that gives no
        // connection still uses up one of the maximumDialledCandidates places.
        attemptedCandidates.insert(candidate);
        dialCandidate(candidate, dialled.serverFingerprint, run);
    }
}

// Returns false with nothing registered when there is no identity or no carrier could be made. It
// does not look at attemptedCandidates, which is why redialLater can use it for a candidate that
// was already tried.
bool ZorvikStreamStream::dialCandidate(const ZorvikStreamTCPCandidate& candidate, const Bytes& serverPin, UUID run) {
    std::optional<ZorvikStreamTLSIdentity> own;
    {
        std::lock_guard guard(lock);
        own = identity;
    }
    if (!own) return false;
    auto made = ZorvikStreamDirectCarriers::dial(candidate, mode == ZorvikStreamTransport::udp, *own, serverPin, directGate);
    if (!made) return false;
    // Stored before the connection starts, because the state handler looks here for the candidate
    // to redial and noteRemoteRoute looks here for the route. The pointer is just a key and keeps
    // nothing alive.
    connectionCandidates[made.get()] = candidate;
    registerConnection(std::move(made), run);
    return true;
}

void ZorvikStreamStream::redialLater(const ZorvikStreamTCPCandidate& candidate, const Bytes& serverPin, UUID run) {
    // The set remembers that the redial was used, so a second failure of the same candidate finds
    // its entry and schedules nothing.
    if (!redialledCandidates.insert(candidate).second) return;
    // Candidate and pin are captured by value, since the caller erases the map entry behind the
    // candidate reference as soon as this returns.
    queue->after(redialDelay, [weak = weak_from_this(), candidate, serverPin, run] {
        auto self = weak.lock();
        // During the delay another candidate may have been adopted or the stream restarted; the
        // redial is then dropped.
        if (!self || run != self->generation || self->ready || self->connection) return;
        self->logger.info("zorvikStream_candidate_redial", {Log::priv("address", candidate.address), Log::pub("port", std::int64_t(candidate.port))});
        self->dialCandidate(candidate, serverPin, run);
    });
}

// Common entry for dialled and accepted connections. The connection joins the list and gets its
// handler before start, so its first state change finds both in place.
void ZorvikStreamStream::registerConnection(std::shared_ptr<ZorvikStreamDirectConnection> made, UUID run) {
    connections.push_back(made);
    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    // The connection holds its own handler, so a strong reference in there would keep the
    // connection alive through itself.
    WeakConnection weakConnection = made;
    made->setStateHandler([weak, weakConnection, run](DirectState state) {
        if (auto self = weak.lock()) self->connectionStateChanged(state, weakConnection, run);
    });
    made->start();
}

void ZorvikStreamStream::connectionStateChanged(DirectState state, const WeakConnection& weakConnection, UUID run) {
    auto c = weakConnection.lock();
    if (!c || run != generation) return;
    switch (state) {
    case DirectState::ready:
        // Noted before the protocol check, so that a connection which finished its handshake is
        // not later taken for a refused one and dialled again.
        handshakenConnections.insert(c.get());
        // A peer that negotiated a different protocol, or none, does not get as far as the
        // exchange.
        if (c->applicationProtocol() != std::string(ZorvikStreamTLSIdentity::applicationProtocol)) return c->cancel();
        if (mode == ZorvikStreamTransport::udp) return beginUDPConnection(c, run);
        return beginTCPConnection(c, run);
    case DirectState::failed:
    case DirectState::cancelled:
        // Losing a pending connection costs that one attempt and reports no failure. Losing the
        // adopted one is the loss of the stream itself and goes to connectionLost.
        if (c != connection) {
            connections.erase(std::remove(connections.begin(), connections.end(), c), connections.end());
            auto candidate = connectionCandidates.find(c.get());
            // A first attempt that failed before its handshake ended (refused, reset, a full
            // listener) gets one more try: the host may have had no room for it yet.
            if (!host && state == DirectState::failed && candidate != connectionCandidates.end() && !handshakenConnections.count(c.get()) &&
                offer)
                redialLater(candidate->second, offer->serverFingerprint, run);
            if (candidate != connectionCandidates.end()) connectionCandidates.erase(candidate);
            handshakenConnections.erase(c.get());
            return;
        }
        return connectionLost(run);
    case DirectState::preparing: return;
    }
}

// Decides between LAN and external. A dialled connection goes by its candidate's kind and an
// accepted one by the peer's address; with neither known the earlier value stays. The two ends may
// therefore disagree about the same connection.
void ZorvikStreamStream::noteRemoteRoute(const ZorvikStreamDirectConnection& c) {
    if (auto entry = connectionCandidates.find(&c); entry != connectionCandidates.end()) {
        remoteRoute = entry->second.kind != Kind::local;
    } else if (auto endpoint = c.remoteEndpoint()) {
        remoteRoute = !isDirectPrivateAddress(endpoint->host);
    }
}

void ZorvikStreamStream::beginUDPConnection(const std::shared_ptr<ZorvikStreamDirectConnection>& c, UUID run) {
    // The receive is armed ahead of the first hello so that an answer has a reader. A host sends
    // no hello.
    armUDPReceive(c, run);
    if (!host) sendUDPHello(c, run, 0);
}

// Empty without an offer. The offer's id ties the hello to that offer; with a 36-character id the
// payload is 4 + 36 = 40 bytes.
std::optional<Bytes> ZorvikStreamStream::udpHelloPayload() const {
    if (!offer) return std::nullopt;
    std::string text = "ZUH1" + offer->idText();
    return Bytes(text.begin(), text.end());
}

// Sends one hello and schedules the next, so a lost datagram is made good by a later one. The
// chain ends by itself once a connection is adopted, this one has left the list, the run has
// changed or the attempts are used up.
void ZorvikStreamStream::sendUDPHello(const WeakConnection& weakConnection, UUID run, int attempt) {
    auto c = weakConnection.lock();
    if (!c || run != generation || connection || attempt >= helloAttempts) return;
    if (std::find(connections.begin(), connections.end(), c) == connections.end()) return;
    auto payload = udpHelloPayload();
    if (!payload) return;
    c->send(std::make_shared<const Bytes>(std::move(*payload)), nullptr);
    queue->after(helloInterval, [weak = weak_from_this(), weakConnection, run, attempt] {
        if (auto self = weak.lock()) self->sendUDPHello(weakConnection, run, attempt + 1);
    });
}

void ZorvikStreamStream::beginTCPConnection(const std::shared_ptr<ZorvikStreamDirectConnection>& c, UUID run) {
    if (!offer) return c->cancel();
    // The exchange is bound to the id of the offer in force now. The later steps compare with this
    // copy rather than with whatever offer is stored by then.
    std::string epoch = offer->idText();
    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    WeakConnection weakConnection = c;
    // The viewer speaks first. The host stays silent until the viewer's message has matched and
    // then echoes it in completePathReady.
    if (!host) {
        auto message = std::make_shared<const Bytes>(ZorvikStreamFirstExchange::pathReadyMessage(epoch));
        c->send(message, [weakConnection](std::optional<ZorvikStreamWriteError> error) {
            if (!error) return;
            if (auto failed = weakConnection.lock()) failed->cancel();
        });
    }
    // Minimum and maximum are equal, so exactly the header is taken and an id that arrived along
    // with it is left for the next receive.
    c->receive(ZorvikStreamMessage::headerSize, ZorvikStreamMessage::headerSize,
               [weak, weakConnection, run, epoch](std::optional<Bytes> bytes, bool ended, std::optional<std::string> error) {
                   if (auto self = weak.lock())
                       self->checkPathReadyHeader(weakConnection, run, epoch, std::move(bytes), ended, std::move(error));
               });
}

// Stops input and encoding at once but leaves the failure report to the delayed check. The
// generation is not changed here, because that check uses it to tell this run from a later one.
void ZorvikStreamStream::connectionLost(UUID run) {
    if (run != generation) return;
    encoderPreparation().bumpRevision();
    ready = false;
    {
        std::lock_guard guard(lock);
        inputReady = false;
        dropEncoderLocked();
    }
    if (watchdog) queue->cancel(*watchdog);
    watchdog.reset();
    logger.notice("zorvikStream_connection_lost", {Log::pub("host", host), Log::pub("mode", modeName(mode))});
    queue->after(lostGrace, [weak = weak_from_this(), run] {
        // The timer carries just the weak reference, so a stream released during the grace period
        // reports nothing.
        Platform::MainActor::post([weak, run] {
            if (auto self = weak.lock()) self->hop([run](ZorvikStreamStream& s) { s.checkEndedConnection(run); });
        });
    });
}

void ZorvikStreamStream::checkEndedConnection(UUID run) {
    // A stream that is ready again has recovered within the grace period.
    if (run != generation || ready) return;
    fail("화면 연결이 종료됐어요. 다시 연결해 주세요.", PeerTransportLoss::streamChannel);
}

// ---------------------------------------------------------------------------
// The host's listener, offer and router mapping

std::vector<std::string> ZorvikStreamStream::localInterfaceAddresses() const {
    // A source supplied by the owner replaces the system's list completely; the two are not
    // merged.
    return interfaceAddresses ? interfaceAddresses() : ZorvikStreamLocalAddresses::system();
}

// Starts the host side of one plan and throws if no listener identity can be had. The offer id is
// made once here, so the first offer and its update after the router's answer carry the same id.
void ZorvikStreamStream::openDirectListener(const Plan& plan) {
    auto fresh = listenerIdentity ? listenerIdentity() : ZorvikStreamTLSIdentity::generate();
    if (!fresh) throw TransportError::closed();
    UUID offerID = UUID::random();
    auto run = generation;
    bool udp = plan.transport == ZorvikStreamTransport::udp;
    if (udp) rtc->begin(offerID);
    // Read once, so the offer shows the interfaces as they were when the listener was opened.
    auto addresses = localInterfaceAddresses();
    // The fresh identity lives only in the listener's options and the offer.
    auto made = ZorvikStreamDirectCarriers::listen(udp, *fresh, plan.clientPin, directGate);
    listener = made;
    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    std::weak_ptr<ZorvikStreamDirectListener> weakListener = made;
    made->setStateHandler([weak, weakListener, run, addresses, offerID, fingerprint = fresh->fingerprint, plan](ZorvikStreamDirectListener::State state) {
        if (auto self = weak.lock()) self->listenerStateChanged(state, weakListener, run, addresses, offerID, fingerprint, plan);
    });
    made->setNewConnectionHandler([weak, run](std::shared_ptr<ZorvikStreamDirectConnection> accepted) {
        if (auto self = weak.lock()) return self->acceptConnection(std::move(accepted), run);
        // With the stream gone nobody would take over the accepted connection, so it is closed
        // here.
        accepted->cancel();
    });
    made->start();
}

// Turns the listener's ready state into an offer. The port is known only at this point, which is
// why the candidates are built here and not in openDirectListener.
void ZorvikStreamStream::listenerStateChanged(ZorvikStreamDirectListener::State state,
                                              const std::weak_ptr<ZorvikStreamDirectListener>& weakListener, UUID run,
                                              const std::vector<std::string>& addresses, UUID offerID, const Bytes& fingerprint,
                                              const Plan& plan) {
    auto open = weakListener.lock();
    if (!open || run != generation) return;
    if (state == ZorvikStreamDirectListener::State::failed) return fail("화면 수신 연결을 열지 못했어요.", std::nullopt);
    if (state != ZorvikStreamDirectListener::State::ready) return;
    auto port = open->port();
    if (!port || *port == 0) return fail("화면 수신 포트를 열지 못했어요.", std::nullopt);

    std::vector<ZorvikStreamTCPCandidate> candidates;
    for (auto& a : addresses) {
        ZorvikStreamTCPCandidate c{a, *port, isDirectPrivateAddress(a) ? Kind::local : Kind::publicAddress};
        // A listener on a port up to 1023 would offer no candidates.
        if (c.port > 1023 && testOfKind(c)) candidates.push_back(std::move(c));
    }
    bool udp = plan.transport == ZorvikStreamTransport::udp;
    ZorvikStreamOffer made;
    made.id = offerID;
    // With ten private and two public addresses this list gets the first eight private ones, while
    // tcpCandidates gets all twelve.
    for (auto& a : addresses)
        if (isDirectPrivateAddress(a) && made.addresses.size() < offerAddressLimit) made.addresses.push_back(a);
    made.port = *port;
    made.serverFingerprint = fingerprint;
    made.trackID = plan.track;
    made.transport = plan.transport;
    made.deliveryFeedback = !udp;
    made.directOnly = true;
    made.tcpCandidates = candidates;
    // The offer goes out before the router is asked, so a viewer on the same network need not wait
    // for the answer.
    made.natStatus = ZorvikStreamNATStatus::pending;
    if (!udp) made.frameTimingVersion = 1;
    offer = made;
    publishOffer(made);
    armConnectTimeout(run);
    queue->after(natDelay, [weak = weak_from_this(), run, port = *port, candidates] {
        if (auto self = weak.lock()) self->startNATMapping(run, port, candidates);
    });
}

void ZorvikStreamStream::startNATMapping(UUID run, std::uint16_t port, const std::vector<ZorvikStreamTCPCandidate>& candidates) {
    // A viewer that was adopted during the delay makes the mapping needless.
    if (run != generation || ready) return;
    if (natMapping) natMapping->cancel();
    auto mapping = std::make_shared<ZorvikStreamNATMapping>();
    // Stored before start, so the mapping can be cancelled while the router has yet to answer.
    natMapping = std::make_shared<NATMappingHold>(mapping);
    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    mapping->start(port, directGate->mappingQueue(), mode == ZorvikStreamTransport::udp,
                   [weak, run, candidates](std::optional<ZorvikStreamTCPCandidate> mapped, ZorvikStreamNATStatus status) {
                       if (auto self = weak.lock()) self->natMappingSettled(run, candidates, std::move(mapped), status);
                   });
}

void ZorvikStreamStream::natMappingSettled(UUID run, const std::vector<ZorvikStreamTCPCandidate>& candidates,
                                           std::optional<ZorvikStreamTCPCandidate> mapped, ZorvikStreamNATStatus status) {
    if (run != generation || !offer) return;
    // Built from the listener's own candidates and not from the offer's current list, so a
    // repeated answer replaces the mapped candidate instead of adding another.
    auto list = candidates;
    if (mapped) list.push_back(*mapped);
    offer->tcpCandidates = list;
    offer->natStatus = status;
    logger.info("zorvikStream_direct_nat", {Log::pub("mode", modeName(mode)), Log::pub("status", statusName(status))});
    if (!ready) publishOffer(*offer);
}

void ZorvikStreamStream::acceptConnection(std::shared_ptr<ZorvikStreamDirectConnection> accepted, UUID run) {
    // On TCP several connections may race through the exchange, so they are admitted until the
    // stream is ready. UDP stops admitting as soon as one flow is adopted.
    bool admit = run == generation && !ready && (mode != ZorvikStreamTransport::udp || !connection);
    if (!admit) return accepted->cancel();
    // One remote machine holds at most a few pending slots, and a full list
    // gives up its oldest pending connection rather than the newcomer, so
    // silent peers cannot keep the viewer out.
    if (auto from = accepted->remoteEndpoint()) {
        std::size_t same = 0;
        for (auto& c : connections) {
            auto at = c->remoteEndpoint();
            if (c != connection && at && at->host == from->host)
                ++same;
        }
        // Tested before the total, so a machine over its share is refused without costing another
        // peer its slot.
        if (same >= maximumPendingPerAddress) return accepted->cancel();
    }
    if (connections.size() >= maximumInboundConnections) {
        // registerConnection appends, so the first entry that is not the adopted one is the
        // oldest.
        auto oldest = std::find_if(connections.begin(), connections.end(), [&](auto& c) { return c != connection; });
        if (oldest == connections.end()) return accepted->cancel();
        auto dropped = *oldest;
        connections.erase(oldest);
        connectionCandidates.erase(dropped.get());
        // The connection has already left the list, so its handler is cleared first to keep the
        // cancellation from being reported back.
        dropped->clearStateHandler();
        dropped->cancel();
    }
    registerConnection(std::move(accepted), run);
}

// ---------------------------------------------------------------------------
// The path-ready exchange and the TCP read loop

void ZorvikStreamStream::checkPathReadyHeader(const WeakConnection& weakConnection, UUID run, const std::string& epoch,
                                              std::optional<Bytes> bytes, bool ended, std::optional<std::string> error) {
    auto c = weakConnection.lock();
    if (!c || run != generation) return;
    if (error || ended || !bytes || bytes->size() != ZorvikStreamMessage::headerSize ||
        !ZorvikStreamFirstExchange::acceptsHeader(*bytes))
        return c->cancel();
    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    c->receive(ZorvikStreamFirstExchange::idLength, ZorvikStreamFirstExchange::idLength,
               [weak, weakConnection, run, epoch](std::optional<Bytes> body, bool end, std::optional<std::string> failure) {
                   if (auto self = weak.lock()) self->completePathReady(weakConnection, run, epoch, std::move(body), end, std::move(failure));
               });
}

void ZorvikStreamStream::completePathReady(const WeakConnection& weakConnection, UUID run, const std::string& epoch,
                                           std::optional<Bytes> bytes, bool ended, std::optional<std::string> error) {
    auto c = weakConnection.lock();
    if (!c || run != generation) return;
    if (error || ended || !bytes || !ZorvikStreamFirstExchange::matches(*bytes, epoch)) return c->cancel();
    // Another connection finished its exchange first. The latecomer is cancelled and the adopted
    // one is left as it is.
    if (ready) {
        if (c != connection) c->cancel();
        return;
    }
    // Set before the echo is sent, so that a failed echo can be recognised as a failure of the
    // adopted connection. The route is worked out next because the route text depends on it.
    connection = c;
    noteRemoteRoute(*c);
    route = remoteRoute ? "TCP/TLS · 직접 연결 · 외부" : "TCP/TLS · 직접 연결 · LAN";
    if (host) {
        std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
        c->send(std::make_shared<const Bytes>(ZorvikStreamFirstExchange::pathReadyMessage(epoch)),
                [weak, weakConnection, run](std::optional<ZorvikStreamWriteError> failure) {
                    if (!failure) return;
                    auto self = weak.lock();
                    auto echoed = weakConnection.lock();
                    if (self && echoed && self->generation == run && self->connection == echoed) self->connectionLost(run);
                });
    }
    for (auto& other : connections) {
        if (other == c) continue;
        // With the handler still set, a cancellation reported at once would erase from
        // `connections` while this loop walks it.
        other->clearStateHandler();
        other->cancel();
    }
    connections = {c};
    if (listener) listener->cancel();
    listener.reset();
    // A LAN path does not pass through the router, so its mapping is released. An external path
    // may depend on the mapping and keeps it.
    if (!remoteRoute && natMapping) {
        natMapping->cancel();
        natMapping.reset();
    }
    markReady();
    readTCP(c, run);
}

void ZorvikStreamStream::readTCP(const std::shared_ptr<ZorvikStreamDirectConnection>& c, UUID run) {
    // Keeps one read outstanding at most. The control limit is a pause, not an end: this has to be
    // called again once receivedControls has dropped below it.
    if (mode != ZorvikStreamTransport::tcp || run != generation || readPending || readEnded || receivedControls >= controlLimit) return;
    readPending = true;
    WeakConnection weakConnection = c;
    c->receive(1, readMaximum, [weak = weak_from_this(), weakConnection, run](std::optional<Bytes> bytes, bool ended,
                                                                          std::optional<std::string> error) {
        if (auto self = weak.lock()) self->handleTCPRead(std::move(bytes), ended, std::move(error), weakConnection, run);
    });
}

void ZorvikStreamStream::handleTCPRead(std::optional<Bytes> bytes, bool ended, std::optional<std::string> error,
                                       const WeakConnection& weakConnection, UUID run) {
    if (run != generation) return;
    readPending = false;
    // Bytes that came with the end are framed before the end is handled.
    if (bytes && !bytes->empty()) appendReceived(*bytes, run);
    // Framing may have restarted the stream, so the run is checked again before the end is acted
    // on.
    if (run != generation) return;
    if (ended || error) {
        readEnded = true;
        if (error) logger.error("zorvikStream_tcp_read", {Log::pub("host", host), Log::pub("error", *error)});
        return connectionLost(run);
    }
    if (auto c = weakConnection.lock()) readTCP(c, run);
}

} // namespace Kaldrevian
