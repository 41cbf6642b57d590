// The room session of a saved connection: registration, the receiving loop
// with its back-off, the signal socket, the sender of outgoing documents and
// the account step.
#include "Kaldrevian/Rendezvous/SavedConnection.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Localization.h"

#include <array>

namespace Kaldrevian {

using Platform::Duration;
using Platform::Task;
using Platform::localized;
using Platform::Log;

namespace {

constexpr Duration kWatchdogInterval = Platform::seconds(20);
constexpr Duration kPongDeadline = Platform::seconds(8);
// Bounds registration, the long poll and every signal POST here. The incoming tests wait 40
// seconds for requests to end, so raising this means raising that limit too.
constexpr double kSavedConnectionRoomRequestTimeout = 35;

// Taken from uptime, so a change of the wall clock cannot distort it. The fraction is cut off:
// 1.2349 seconds gives 1234.
std::int64_t elapsedMilliseconds(double startedUptime) {
    return std::int64_t((Platform::uptimeSeconds() - startedUptime) * 1000);
}

// What the failure path needs to know of an error.
struct FailureKind {
    // The two flags come from SignalSocketError and the status from RequestFailure, so at most one
    // kind of information is set. detail ends up in the status line shown to the user.
    bool roomEnded = false, replaced = false;
    std::optional<int> requestStatus;
    std::string detail;
};
FailureKind classify(std::exception_ptr e) {
    FailureKind k;
    try {
        std::rethrow_exception(e);
    } catch (const SignalSocketError& s) {
        k.roomEnded = s.kind() == SignalSocketError::Kind::roomEnded;
        k.replaced = s.kind() == SignalSocketError::Kind::replaced;
    } catch (const RequestFailure& f) {
        k.requestStatus = f.status();
        k.detail = f.localizedDescription();
    } catch (const std::exception&) {
        // Any other failure reads as a slow network to the user.
    }
    // Anything without a request status gets the general slow-network text, including the two
    // socket kinds. That matters for a replaced host, which retries and therefore does show it.
    if (!k.requestStatus) k.detail = localized("네트워크 응답 지연");
    return k;
}

// Resumes once the wait task ends (slept out or cancelled by a network change).
Task<void> sleepThenFire(Duration d, std::shared_ptr<CompletionSignal> done) {
    // done is held by shared pointer because the waiting room loop and this task can end in either
    // order.
    co_await SavedConnection::sleepOnMainActor(d);
    done->fire();
}

} // namespace

// The state is read back from the displayed text, so the prefix here and the one runRoom writes on
// failure must stay the same string. A status like "연결 서버 재시도 중 · 네트워크 응답 지연" matches by its
// prefix; the bare delay text must match as a whole.
bool SavedConnection::isRetrying() const {
    const std::string& text = status.get();
    return text.starts_with(localized("연결 서버 재시도 중 · ")) || text == localized("네트워크 응답 지연");
}

// ---- worker ----

void SavedConnection::prepareConnection() {
    // Throws if no connection can be made, and runRoom turns that into the text for the role.
    // Nothing is installed before the last check has passed, so a failure leaves the earlier state
    // as it was.
    DeviceIdentity identity = services.makeIdentity();
    if (!services.makeConnection) throw TransportError::closed();
    Connection c = services.makeConnection(false, identity);
    if (!c) throw TransportError::closed();
    // The expected host key has to be in place before startViewer, which begins the exchange it
    // belongs to.
    if (accountExchange && route) c->setAccountHostKey(route->peerKey);
    installConnection(c);
    c->startViewer(name);
    scheduleInitialRequestRetry(c);
}

void SavedConnection::startCapabilityAdvertisement(const SavedRoute& r, const UUID& g) {
    // Callable from any point of the room loop: a viewer, an assistance host, a stopped connection
    // or a call from an older generation is simply ignored.
    if (!host || assistance || !running || generation != g) return;
    capabilityAdvertisement.cancel();
    // A new ID per run distinguishes this advertisement from the cancelled one, which may still be
    // finishing.
    capabilityAdvertisementID = UUID::random();
    std::weak_ptr<SavedConnection> self = weak_from_this();
    UUID id = capabilityAdvertisementID;
    capabilityAdvertisement = Platform::spawn(runOptionalHomeActions(self, id, g, r));
}

// Holds its owner weakly. A strong reference is taken for each stretch of work and given up before
// a long wait, so an idle room does not keep the connection alive. After such a wait the owner may
// be gone, stopped or restarted, so lock, generation and cancellation are checked again before
// anything is touched. g is the generation this loop belongs to; a mismatch means another loop has
// taken over, and this one leaves without changing state.
Task<void> SavedConnection::runRoom(std::weak_ptr<SavedConnection> self, SavedRoute r, UUID g, bool registered) {
    // Shared with the socket session and its watchdog callback, so that they can reset the failure
    // count or report a timeout to this loop.
    auto pass = std::make_shared<RoomPass>();
    bool hostRole = false, assistanceMode = false, longPoll = false;
    {
        auto s = self.lock();
        if (!s || co_await Platform::isCancelled()) co_return;
        hostRole = s->host;
        assistanceMode = s->assistance;
        // A supplied network service selects long polling over HTTPS; without one the loop uses
        // the signal socket.
        longPoll = bool(s->services.network);
        if (hostRole && assistanceMode) {
            registered = true; // the code service made the room
        } else if (hostRole) {
            if (registered) s->startCapabilityAdvertisement(r, g);
        } else {
            bool prepared = false;
            try {
                // A viewer needs its connection before the first receive, as the host's documents
                // are applied to it. A host creates one when a request arrives.
                s->prepareConnection();
                prepared = true;
            } catch (const std::exception&) {
                // Reported below by the role's text.
            }
            if (!prepared) {
                if (assistanceMode) {
                    s->finish(localized("연결을 준비하지 못했어요. 같은 코드로 다시 요청해 주세요."));
                } else {
                    s->status = localized("연결 준비 실패");
                    s->running = false;
                }
                co_return;
            }
        }
    }
    const std::string codeEnded = localized("코드 연결이 종료됐어요. 같은 코드로 다시 요청해 주세요.");
    // Remembers that the room existed once, even after registered falls back to false. Example: a
    // fresh socket host starts with false, its first PUT sets this without a callback; the socket
    // then fails, registered becomes false, and the second PUT does call onRoomRegisteredAgain.
    bool registeredBefore = registered;

    while (true) {
        auto s = self.lock();
        if (!s || s->generation != g || co_await Platform::isCancelled()) co_return;
        // Taken at the start of the pass. If the ID differs when the pass fails, the network came
        // back meanwhile and waiting would be pointless.
        const UUID restoration = s->networkRestorationID;
        std::exception_ptr failure;
        bool registrationFailed = false;

        // An assistance host counts as registered from the start and a viewer does not register,
        // so this branch is for saved hosts alone.
        if (hostRole && !assistanceMode && !registered) {
            if (!r.viewerToken) {
                // A host route without a viewer token can never be registered:
                // no retry can mend it, so the room stops, as a viewer's does
                // when its connection cannot be prepared.
                s->startupLogger.error("host_room_unregistrable", {Log::pub("reason", std::string("no_viewer_token"))});
                s->status = localized("연결 준비 실패");
                s->running = false;
                co_return;
            } else {
                const double started = Platform::uptimeSeconds();
                try {
                    Body registration;
                    registration.emplace(std::string("viewerToken"), *r.viewerToken);
                    // The request is built while the owner is held, then the strong reference is
                    // dropped for the time of the wait.
                    auto request = s->roomRequest(r, "/rooms/" + r.id, "PUT", std::move(registration), kSavedConnectionRoomRequestTimeout);
                    s.reset();
                    co_await std::move(request);
                } catch (const std::exception&) {
                    failure = std::current_exception();
                    registrationFailed = true;
                }
                s = self.lock();
                if (!s || s->generation != g || co_await Platform::isCancelled()) co_return;
                if (!failure) {
                    // A successful registration restarts the back-off, so a later failure counts
                    // as the first again.
                    pass->failures = 0;
                    s->startupLogger.info("host_room_registered",
                                          {Log::pub("duration_ms", elapsedMilliseconds(started))});
                    // Repeated after every registration, not just the first; the call cancels the
                    // run before it.
                    s->startCapabilityAdvertisement(r, g);
                    registered = true;
                    if (registeredBefore && s->onRoomRegisteredAgain) s->onRoomRegisteredAgain();
                    registeredBefore = true;
                }
            }
        } else if (!assistanceMode) {
            registered = registered || hostRole;
        }

        if (!failure && longPoll) {
            Reply reply;
            try {
                // after tells the server how far this side has read, so a reconnect continues from
                // there.
                auto request = s->roomRequest(r, "/rooms/" + r.id + "/signal?after=" + std::to_string(s->cursor), "GET",
                                              std::nullopt, kSavedConnectionRoomRequestTimeout);
                s.reset();
                reply = co_await std::move(request);
            } catch (const std::exception&) {
                failure = std::current_exception();
            }
            s = self.lock();
            if (!s || s->generation != g || co_await Platform::isCancelled()) co_return;
            if (!failure) {
                pass->failures = 0;
                // Advanced before the packet is handled. If handling ends the session, or the loop
                // goes round again, the same packet is not asked for a second time.
                if (reply.cursor) s->cursor = *reply.cursor;
                if (reply.packet) {
                    auto handling = s->receivePacket(*reply.packet);
                    s.reset();
                    co_await std::move(handling);
                    s = self.lock();
                    // Handling a packet can stop or restart the connection, so deliveries from the
                    // same reply must not be accepted on its successor.
                    if (!s || s->generation != g || co_await Platform::isCancelled()) co_return;
                }
                if (reply.unlockRequest) s->acceptUnlockDelivery(*reply.unlockRequest, r);
                if (reply.curtainRequest) s->acceptCurtainDelivery(*reply.curtainRequest, r);
                // A good reply leads straight to the next poll; the delay further down is for
                // failures.
                continue;
            }
        } else if (!failure) {
            try {
                auto session = runSignalSocket(self, r, g, pass);
                s.reset();
                co_await std::move(session);
            } catch (const std::exception&) {
                failure = std::current_exception();
            }
            // A return without an exception means the session ended on purpose or lost its place.
            // The checks at the head of the loop then decide whether to leave or open a new
            // socket.
            if (!failure) continue;
            s = self.lock();
        }

        // Failure path.
        if (!s || s->generation != g || co_await Platform::isCancelled()) co_return;
        // From here on the owner is held and current. The order of the checks matters: final
        // outcomes first, then the bookkeeping for a retry.
        const FailureKind kind = classify(failure);
        if (assistanceMode && kind.roomEnded) {
            s->finish(codeEnded);
            co_return;
        }
        // Applies to viewers. A host whose socket was replaced carries on below and retries like
        // after any other failure.
        if (!hostRole && kind.replaced) {
            s->signalingReplaced();
            co_return;
        }
        if (s->signalSocket) {
            s->signalSocket->cancel(Platform::Web::closeGoingAway);
            s->signalSocket = nullptr;
        }
        // Decides whether the next pass sends the PUT again. A host on the socket registers anew
        // after every failure; a long-polling host does so after a failed registration or a 404,
        // which says the room is gone, and keeps its registration through, say, a 503.
        if (registrationFailed) registered = false;
        else registered = registered && (!hostRole || longPoll) && kind.requestStatus != 404;
        ++pass->failures;
        // A code connection gives up at the third failure in a row while it is unapproved, and at
        // once on 404 or 403. An approved one survives other failures and keeps retrying.
        if (assistanceMode && ((!s->assistanceApproved && pass->failures >= 3) || kind.requestStatus == 404 ||
                               kind.requestStatus == 403)) {
            // The connection has ended: nothing of this pass may follow.
            s->finish(codeEnded);
            co_return;
        }
        // The watchdog already said why this socket went; keep its text.
        if (!pass->socketTimedOut) s->status = localized("연결 서버 재시도 중 · ") + kind.detail;
        // Used up by one failure, so the next one shows its own reason again.
        pass->socketTimedOut = false;
        if (s->networkRestorationID == restoration) {
            auto done = std::make_shared<CompletionSignal>();
            // The wait is its own task, kept in signalRetryWait so that it can be cancelled alone.
            // Cancelling it wakes this loop early without ending the loop.
            s->signalRetryWait = Platform::spawn(sleepThenFire(s->services.signalRetryDelay(pass->failures), done));
            s.reset();
            bool cancelled = false;
            try {
                co_await done->wait();
            } catch (const Platform::CancellationError&) {
                cancelled = true;
            }
            s = self.lock();
            // Cancellation here is that of the loop itself. A change of generation is caught at
            // the head of the next pass.
            if (!s || cancelled) co_return;
            s->signalRetryWait = {};
            // The network returned during the wait, so earlier failures say nothing about the new
            // one and the delays start from the beginning.
            if (s->networkRestorationID != restoration) pass->failures = 0;
        } else {
            // The network returned before the wait began: the next pass starts at once with a
            // clean count.
            pass->failures = 0;
        }
    }
}

// ---- signal socket ----

Platform::Web::URL SavedConnection::signalSocketURL(const SavedRoute& r) const {
    // Uses the same cursor as the long poll, so nothing is lost or repeated when a session follows
    // another.
    std::string path = "/rooms/" + r.id + "/signal?after=" + std::to_string(cursor);
    if (host) path += "&presence=1&presenceProbe=1";
    Platform::Web::URL url = roomURL(r, path);
    url.scheme = "wss";
    return url;
}

// Takes down one particular session. The shared fields are cleared only if they still name this
// watchdog and this socket; by now a newer session may have put its own there, and that one must
// stay.
void SavedConnection::closeSignalSocket(const std::shared_ptr<SignalSocketWatchdog>& dog,
                                        const std::shared_ptr<Platform::Web::WebSocket>& socket) {
    dog->reset();
    if (signalWatchdog == dog) signalWatchdog = nullptr;
    socket->cancel(Platform::Web::closeGoingAway);
    if (signalSocket == socket) signalSocket = nullptr;
}

namespace {
// The announcement goes out beside the ping; a failed send shows on the
// socket's next receive, which ends the session.
Task<void> sendWithoutWaiting(std::shared_ptr<Platform::Web::WebSocket> socket, std::string text) {
    try {
        auto sending = socket->send(std::move(text));
        co_await std::move(sending);
    } catch (const Platform::Web::URLError&) {
    }
}
} // namespace

// The way it ends is its result: a plain return means cancelled or superseded, an exception means
// the socket failed and runRoom should back off. Either way the watchdog and socket of this call
// are taken down first.
Task<void> SavedConnection::runSignalSocket(std::weak_ptr<SavedConnection> self, SavedRoute r, UUID g,
                                            std::shared_ptr<RoomPass> pass) {
    std::shared_ptr<Platform::Web::WebSocket> socket;
    auto dog = std::make_shared<SignalSocketWatchdog>();
    // Set by the receive loop and read by the watchdog's probe, which can outlast this frame;
    // hence the shared pointer.
    auto presenceRequested = std::make_shared<bool>(false);
    bool hostRole = false, assistanceMode = false;
    {
        auto s = self.lock();
        if (!s) co_return;
        hostRole = s->host;
        assistanceMode = s->assistance;
        Platform::Web::WebSocketRequest request;
        request.url = s->signalSocketURL(r);
        request.headers.emplace_back("Authorization", "Bearer " + r.token);
        request.timeout = Platform::seconds(60);
        request.maximumMessageBytes = maximumReplyBytes;
        // Follows the trust of the HTTPS client, so the socket accepts the same server
        // certificates as the room requests do.
        auto trust = s->services.client ? s->services.client->trust() : Platform::Web::TLSTrust::systemRoots();
        socket = Platform::Web::WebSocket::connect(std::move(request), trust);
        // Published before the first receive, because the loop and the timeout callback recognise
        // their session by comparing against these fields.
        s->signalSocket = socket;
        s->signalWatchdog = dog;
        dog->reset();
        // The callbacks below belong to the watchdog and should not keep a closed socket alive.
        std::weak_ptr<Platform::Web::WebSocket> weakSocket = socket;
        auto probe = [presenceRequested, weakSocket](std::function<void(bool)> pong) {
            auto sock = weakSocket.lock();
            // A vanished socket is reported as a missed pong straight away instead of leaving the
            // watchdog to wait.
            if (!sock) {
                pong(false);
                return;
            }
            // Once the server has asked for a heartbeat, the announcement accompanies every ping.
            // It is spawned so that a slow send does not delay the ping.
            if (*presenceRequested)
                Platform::spawn(sendWithoutWaiting(sock, std::string(HostPresenceProbe::announcement)));
            // The pong arrives on the socket's I/O thread; the watchdog hops to the main actor.
            sock->ping(std::move(pong));
        };
        auto timedOut = [self, weakSocket, g, pass] {
            auto s = self.lock();
            auto sock = weakSocket.lock();
            // A late timeout must not cancel a newer session's socket or overwrite its status.
            if (!s || !sock || s->generation != g || s->signalSocket != sock) return;
            s->status = localized("연결 대기 경로를 다시 연결하고 있어요.");
            // Cancelling makes the pending receive fail. runRoom then treats that like any socket
            // failure but, seeing this flag, leaves the text set above.
            pass->socketTimedOut = true;
            sock->cancel(Platform::Web::closeGoingAway);
        };
        dog->worker = Platform::spawn(SignalSocketWatchdog::run(dog, kWatchdogInterval, kPongDeadline, probe, timedOut));
    }

    std::exception_ptr failure;
    while (true) {
        {
            auto s = self.lock();
            if (!s || s->generation != g) break;
        }
        // Stopping is not an error, so the loop ends without a failure and runRoom does not count
        // it.
        if (co_await Platform::isCancelled()) break;
        Platform::Web::WebSocketMessage message;
        bool cancelled = false;
        try {
            auto receiving = socket->receive();
            message = co_await std::move(receiving);
        } catch (const Platform::CancellationError&) {
            cancelled = true;
        } catch (const Platform::Web::URLError& e) {
            // An oversized message gets its own log entry, since to the user it looks like any
            // other dropped connection. It still counts as a failure below.
            if (e.code() == Platform::Web::URLError::dataLengthExceedsMaximum)
                if (auto s = self.lock())
                    s->startupLogger.error("signal_packet_refused", {Log::pub("cause", "too_large"),
                                                                     Log::pub("limit_bytes", maximumReplyBytes)});
            failure = std::current_exception();
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (cancelled || failure) break;
        auto s = self.lock();
        // A message that arrives after this socket was superseded is discarded before it can move
        // the cursor.
        if (!s || co_await Platform::isCancelled() || s->generation != g || s->signalSocket != socket) break;
        // Binary frames are refused outright. The size is checked here too, although the socket
        // was given the same limit.
        if (message.binary || message.data.size() > maximumReplyBytes) {
            failure = std::make_exception_ptr(TransportError::invalidPacket());
            break;
        }
        Reply reply;
        try {
            reply = Reply::decode(message.data);
        } catch (const std::exception&) {
            failure = std::current_exception();
            break;
        }
        // Presence traffic is answered and then skipped: it moves no cursor, hands over no packet
        // and does not reset the failure count. A heartbeat request also switches on the
        // announcements that go with later pings.
        if (hostRole && (reply.presenceProbe || reply.presenceHeartbeat == 1)) {
            std::string answer;
            if (reply.presenceProbe) {
                auto text = HostPresenceProbe::reply(*reply.presenceProbe);
                // A probe for which no reply can be formed is treated as an invalid packet and
                // ends the session.
                if (!text) {
                    failure = std::make_exception_ptr(TransportError::invalidPacket());
                    break;
                }
                answer = *text;
            } else {
                *presenceRequested = true;
                answer = std::string(HostPresenceProbe::announcement);
            }
            // The answer is complete, so the owner can be let go before the send, which may take
            // as long as the network does.
            s.reset();
            try {
                auto sending = socket->send(std::move(answer));
                co_await std::move(sending);
            } catch (const std::exception&) {
                failure = std::current_exception();
                break;
            }
            continue;
        }
        // A connected socket alone does not restart the back-off; a decoded message that is more
        // than presence does.
        pass->failures = 0;
        if (reply.cursor) s->cursor = *reply.cursor;
        if (reply.packet) {
            auto handling = s->receivePacket(*reply.packet);
            s.reset();
            co_await std::move(handling);
            s = self.lock();
            // The packet may have led to a stop, a restart or a new socket, in which case the
            // remaining deliveries are left alone.
            if (!s || s->generation != g || s->signalSocket != socket || co_await Platform::isCancelled()) break;
        } else if (s->generation != g || s->signalSocket != socket || co_await Platform::isCancelled()) {
            break;
        }
        if (reply.unlockRequest) s->acceptUnlockDelivery(*reply.unlockRequest, r);
        if (reply.curtainRequest) s->acceptCurtainDelivery(*reply.curtainRequest, r);
    }

    if (failure) {
        // The close code says more than the receive error, so it replaces it: 4003 on a code
        // connection means the room ended, 4001 means another session took this place. With any
        // other code the first error stands and leads to a retry.
        if (auto code = socket->closeCode()) {
            if (assistanceMode && *code == 4003)
                failure = std::make_exception_ptr(SignalSocketError(SignalSocketError::Kind::roomEnded));
            else if (*code == 4001)
                failure = std::make_exception_ptr(SignalSocketError(SignalSocketError::Kind::replaced));
        }
    }
    if (auto s = self.lock()) {
        s->closeSignalSocket(dog, socket);
    } else {
        // With the owner gone no shared field needs clearing, but the watchdog task and the socket
        // still have to be ended.
        dog->reset();
        socket->cancel(Platform::Web::closeGoingAway);
    }
    // Rethrown after the cleanup, so runRoom finds no live socket of this session.
    if (failure) std::rethrow_exception(failure);
}

// ---- sender ----

void SavedConnection::senderFinished(const UUID& g, const ManualConnectionInterface* c) {
    // Clears the handle only if it is still this sender's. After a restart or a change of
    // connection the field may hold a newer task. The pointer serves for comparison and is not
    // dereferenced, so it may belong to a connection that is gone.
    if (generation == g && connection.get() == c) sender = {};
}

// Sends queued documents one at a time for one connection and one generation. It ends when the
// queue is empty, the connection is no longer the current one, or a document finally fails. Owner
// and connection are released during requests and pauses.
Task<void> SavedConnection::sendSignal(std::weak_ptr<SavedConnection> self, std::weak_ptr<ManualConnectionInterface> weakC,
                                       UUID g, SavedRoute r) {
    const ManualConnectionInterface* identity = nullptr;
    {
        auto s = self.lock();
        auto c = weakC.lock();
        if (!s || !c) co_return;
        identity = c.get();
    }
    auto sendable = [&](const SavedConnection& s, const std::shared_ptr<ManualConnectionInterface>& c) {
        return s.generation == g && c && s.connection == c && s.running && !c->closed();
    };
    std::string document;
    bool holding = false;
    int failures = 0;
    for (;;) {
        auto s = self.lock();
        if (!s) co_return;
        auto c = weakC.lock();
        // holding is true while a document is under retry; the queue is then left alone here and
        // looked at after the pause instead.
        if (!holding) {
            if (!s->queuedPacket || !sendable(*s, c) || co_await Platform::isCancelled()) break;
            document = *s->queuedPacket;
            failures = 0;
            holding = true;
            // Emptied before the request starts, so a document queued during the send is kept and
            // goes out in the next round.
            s->queuedPacket.reset();
        }
        const double started = Platform::uptimeSeconds();
        const std::int64_t bytes = std::int64_t(document.size());
        s->startupLogger.info("signal_send_begin", {Log::pub("host", s->host), Log::pub("bytes", bytes),
                                                    Log::pub("stage", c ? c->outgoingSummary() : std::string())});
        std::exception_ptr failure;
        try {
            Body body;
            body.emplace(std::string("packet"), document);
            auto request = s->roomRequest(r, "/rooms/" + r.id + "/signal", "POST", std::move(body), kSavedConnectionRoomRequestTimeout);
            s.reset();
            c.reset();
            co_await std::move(request);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        s = self.lock();
        if (!s) co_return;
        c = weakC.lock();
        const bool cancelled = co_await Platform::isCancelled();
        if (!failure) {
            // The document went out, but for a connection that has since been replaced; what is
            // queued now is not for this sender.
            if (s->generation != g || !c || s->connection != c || cancelled) break;
            s->startupLogger.info("signal_send_ok", {Log::pub("host", s->host), Log::pub("bytes", bytes),
                                                     Log::pub("duration_ms", elapsedMilliseconds(started))});
            if (failures >= 1)
                s->startupLogger.info("signal_send_recovered",
                                      {Log::pub("host", s->host), Log::pub("retries", std::int64_t(failures))});
            holding = false;
            continue;
        }
        // A failure that no longer concerns the current connection ends quietly, without a status
        // or callback that would blame its successor.
        if (!sendable(*s, c) || cancelled) break;
        ++failures;
        const FailureSummary summary = describeFailure(failure);
        s->startupLogger.error("signal_send_failure",
                               {Log::pub("host", s->host), Log::pub("http", std::int64_t(summary.status)),
                                Log::pub("code", summary.code), Log::pub("attempt", std::int64_t(failures)),
                                Log::pub("bytes", bytes), Log::pub("connected", c->controlReady())});
        // Three retries after the first attempt, so four requests at most. The fourth failure, or
        // one that cannot be retried, goes on to the report below.
        if (summary.retryable && failures <= 3) {
            static constexpr std::array<int, 3> throttled = {5, 10, 20}, other = {1, 2, 4};
            // failures is between 1 and 3 here, so the index stays within 0 to 2. The first
            // failure waits 1 second, or 5 after a 429; all three waits add up to 7 or 35 seconds.
            const int wait = (summary.status == 429 ? throttled : other)[size_t(failures - 1)];
            s.reset();
            c.reset();
            bool slept = true;
            try {
                co_await sleepOnContinuousClock(Platform::seconds(wait));
            } catch (const Platform::CancellationError&) {
                slept = false;
            }
            s = self.lock();
            if (!s) co_return;
            c = weakC.lock();
            // The pause is long enough for the user to stop or reconnect, so everything is checked
            // again before the next attempt.
            if (!slept || !sendable(*s, c) || co_await Platform::isCancelled()) break;
            if (s->queuedPacket) {
                // The newest document replaces the one under retry and keeps its count.
                document = *s->queuedPacket;
                s->queuedPacket.reset();
            }
            continue;
        }
        // With a status of 503 this reads "HTTP 503 · " and the code; without an HTTP status the
        // code stands alone.
        const std::string detail =
            summary.status >= 1 ? "HTTP " + std::to_string(summary.status) + " · " + summary.code : summary.code;
        s->status = localized("연결 정보를 보내지 못했습니다. 다시 연결하세요.") + " (" + detail + ", " +
                    std::to_string(bytes) + "B)";
        if (c->onFailure) c->onFailure(s->status);
        break;
    }
    if (auto s = self.lock()) s->senderFinished(g, identity);
}

// ---- account step ----

Task<bool> SavedConnection::accountStep(ManualPacket::Body b, ManualPacket::AccountProof p) {
    using Phase = ManualPacket::AccountProof::Phase;
    // Keeps the object alive across the POST at the end, which is awaited from a member coroutine.
    // hello may stay a reference, as b lives in the coroutine's frame.
    auto self = shared_from_this();
    const SignalHello& hello = b.hello;
    // Returns true only for a document in the bound phase whose proof matches. Everything else
    // gives false, including steps that were dealt with here. A document from the same role cannot
    // come from the other side.
    if (b.host == host) co_return false;
    if (!route || b.codeRequestID || b.codeRegistration) co_return false;

    if (!host) {
        if (!connection || connection->closed() || !connection->hasSession()) co_return false;
        // Session, host key and nonce must all be the ones this viewer started with, so an answer
        // to an earlier attempt does not count.
        if (connection->sessionID() != hello.sessionID || !route->peerKey || *route->peerKey != hello.publicKey ||
            p.hostKey != hello.publicKey || connection->sessionNonce() != p.viewerNonce)
            co_return false;
        if (p.phase == Phase::bound) co_return connection->accountProof() == p;
        // The challenge is stored on the connection but the result stays false, since the document
        // carries nothing further to apply. Messages or a rejection in it keep it from being
        // bound.
        if (p.phase == Phase::challenge && b.messages.empty() && !b.rejection) connection->bindAccountChallenge(p);
        co_return false;
    }

    if (!accountCheck || b.rejection || p.viewerNonce != hello.nonce) co_return false;
    // Later documents of an accepted exchange pass here. Their challenge was already removed when
    // it was first met, so the lookup below would turn them away.
    if (p.phase == Phase::bound && connection && !connection->closed() && connection->accountProof() == p &&
        connection->matchesPeerHello(hello))
        co_return true;
    // Before a proof is accepted on a live connection, a document with messages is refused.
    if (!b.messages.empty()) co_return false;
    DeviceIdentity identity = services.makeIdentity();
    // The proof must name this very host, and a viewer using the host's own key is refused.
    if (p.hostKey != identity.publicKey() || hello.publicKey == identity.publicKey()) co_return false;
    const ChallengeKey key{hello.sessionID, hello.publicKey, p.viewerNonce};
    const Duration now = services.challengeClock();
    // Runs before the lookup, so an expired challenge cannot be met.
    pruneExpiredChallenges(challenges, now);
    if (p.phase == Phase::challenge) co_return false;
    if (p.phase == Phase::bound) {
        auto it = challenges.find(key);
        if (it == challenges.end() || !p.challenge || it->second.nonce != *p.challenge) co_return false;
        // A challenge works once. The same document sent again finds no entry and passes only if a
        // live connection already carries its proof.
        removeViewerChallenges(challenges, hello.publicKey);
        co_return true;
    }
    // What remains is the opening request, which cannot know a challenge yet. It gets one if the
    // host is free or if it replaces a stalled attempt of its own.
    if (p.challenge || (!available() && !replacesStalledAttempt(hello))) co_return false;
    auto challenge = issueChallenge(challenges, key, now);
    if (!challenge) co_return false;

    ManualPacket::Body answer;
    answer.version = 1;
    answer.host = true;
    // Taken from the request, so the answer expires together with it.
    answer.expiresAt = b.expiresAt;
    answer.hello.sessionID = key.session;
    answer.hello.publicKey = identity.publicKey();
    answer.hello.nonce = challenge->nonce;
    answer.hello.name = "";
    // Copied from the request so that the host key and viewer nonce come back unchanged; the
    // viewer compares both before it binds the challenge.
    ManualPacket::AccountProof proof = p;
    proof.phase = Phase::challenge;
    proof.challenge = challenge->nonce;
    answer.accountProof = proof;
    const std::string document = ManualPacket::seal(answer, identity);
    SavedRoute r = *route;
    Body body;
    body.emplace(std::string("packet"), document);
    auto request = roomRequest(r, "/rooms/" + r.id + "/signal", "POST", std::move(body), kSavedConnectionRoomRequestTimeout);
    // An error from this POST is not caught here and reaches the caller. The issued challenge
    // stays in the table until it expires or is removed.
    co_await std::move(request);
    co_return false;
}

// ---- account authorization ----

Task<void> SavedConnection::authorizeAccountViewer(std::weak_ptr<SavedConnection> self,
                                                   std::weak_ptr<ManualConnectionInterface> weakC,
                                                   std::function<Task<bool>(Bytes)> check, Bytes viewerKey) {
    // Starts from refusal, and only an answer of true changes it. check is a by-value parameter,
    // so the callable and what it captured live as long as this coroutine, even if the owner is
    // destroyed during the check.
    bool confirmed = false;
    try {
        auto checking = check(viewerKey);
        confirmed = co_await std::move(checking);
    } catch (const Platform::CancellationError&) {
        // Whoever cancelled the check decides what becomes of the request, so nothing is touched
        // here.
        co_return;
    } catch (const std::exception&) {
        confirmed = false; // a check that cannot answer confirms nobody
    }
    auto s = self.lock();
    auto c = weakC.lock();
    if (!s || !c) co_return;
    // The answer belongs to the connection that was pending when the check began. If another has
    // taken its place, authorization is left as it is, because it may now belong to that one.
    if (s->pending.get() != c || co_await Platform::isCancelled()) co_return;
    s->authorization = {};
    if (confirmed) {
        std::exception_ptr failure;
        // Valid for the duration of the approve call alone. It is reset whether approve returns or
        // throws, so the confirmation cannot carry over to a later viewer.
        s->accountConfirmedKey_ = viewerKey;
        try {
            s->approve(false);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        s->accountConfirmedKey_.reset();
        if (failure) {
            s->logValidationFailure(failure, "account_approval");
            // Detached before it is closed, so nothing that reacts to the close finds it still
            // pending.
            s->pending = nullptr;
            c->close();
            if (c->onFailure) c->onFailure(localized("승인된 기기의 화면 연결을 준비하지 못했습니다. 다시 연결해 주세요."));
        }
        co_return;
    }
    // Set before the refusal is sent, so the user is not kept waiting for the network.
    s->status = localized("계정 인증이 확인되지 않아 연결을 차단했습니다. 다시 연결할 수 있습니다.");
    if (s->route) {
        std::optional<std::string> document;
        try {
            // Asked for while c is still open; closing comes after the post.
            document = c->rejectionDocument("account_auth_failed");
        } catch (const std::exception&) {
            // Without a document the viewer is only dropped.
        }
        if (document) {
            SavedRoute r = *s->route;
            try {
                Body body;
                body.emplace(std::string("packet"), *document);
                auto request = s->roomRequest(r, "/rooms/" + r.id + "/signal", "POST", std::move(body), kSavedConnectionRoomRequestTimeout);
                s.reset();
                co_await std::move(request);
            } catch (const std::exception&) {
                // The refusal is a courtesy; the request is dropped either way.
            }
            s = self.lock();
            if (!s) co_return;
        }
    }
    // The post may have taken up to its full time-out, and a newer request may have become pending
    // meanwhile. That one must not be cleared by the end of this one.
    if (s->pending.get() != c || co_await Platform::isCancelled()) co_return;
    s->pending = nullptr;
    c->close();
    if (c->onFailure) c->onFailure(s->status);
}

} // namespace Kaldrevian
