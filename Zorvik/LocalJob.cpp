// The older local demonstration: a host and a viewer meet over a local
// TCP signalling connection, exchange hellos with their persistent identities and trade
// signed bodies (pings answered by pongs, sequences 1, 2, 3, a refused
// replay); then
// the host offers WebRTC, offer, answer and candidates travel as signed
// bodies, the data channels open and control messages go both ways (the
// viewer's heartbeat input, the host's answer to its input-clock probe).
//
//   zorvik local [--state DIR]                 both roles in this process over local TCP
//   zorvik local host [--port N] [--sessions N] [--hello-timeout S] [--state DIR]
//                                              the host, listening on 127.0.0.1:N; serves one
//                                              viewer at a time until SIGINT/SIGTERM or N sessions
//   zorvik local viewer --port N [--state DIR] the viewer, connecting to 127.0.0.1:N
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Kaldrevian/Protocol/InputEvent.h"
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Kaldrevian/Rendezvous/LocalSignalListener.h"
#include "Kaldrevian/Rendezvous/SignalConnection.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/SecureFile.h"
#include "Zorvik/LocalJob.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Kaldrevian;
namespace fs = std::filesystem;

namespace {

// The role is padded to six columns, the width of "viewer", so the texts line up. The flush
// matters when stdout is a file or pipe: stdio then buffers whole blocks, and a process waiting
// for a line such as "listening on" would see it late.
void step(const char* role, const std::string& text) {
    std::printf("%-6s %s\n", role, text.c_str());
    std::fflush(stdout);
}

using Clock = std::chrono::steady_clock;
std::string millis(Clock::time_point from) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count()) + " ms";
}

// A role's identity from its own keychain folder.
DeviceIdentity loadIdentity(const fs::path& state, const char* role) {
    // The parent is made before the role's folder inside it. With one --state directory the host
    // and the viewer still get separate folders, and so separate keychains and identities.
    Platform::Files::ensurePrivateDirectory(state);
    Platform::Files::ensurePrivateDirectory(state / role);
    Platform::Keychain::Store keychain(state / role / "keychain");
    KeychainSessionStore store(keychain);
    auto identity = DeviceIdentity::load(store);
    // Prints the first 16 hex digits, that is 8 bytes, of the public key's SHA-256, which is
    // enough to tell two identities apart in a log.
    step(role, "identity " + hexDigest(Platform::Crypto::sha256(identity.publicKey())).substr(0, 16) + "… from " +
                   keychain.directory().string());
    return identity;
}

// The returned factory keeps the role pointer, not a copy of the text, and runs later, when the
// session wants its peer. The role must therefore outlive it; the callers pass string literals,
// which last as long as the program.
SessionPeerFactory peerFactory(const char* role) {
    return [role](const SessionPeerConfiguration& configuration) -> std::shared_ptr<SessionPeer> {
        auto peer = NativePeer::create(configuration);
        step(role, "WebRTC peer created");
        return peer;
    };
}

// Null covers three cases: no session, a session without a peer yet, and a peer of another type.
// The tick methods poll with this and simply return on null, so they can run before the handshake
// has produced a peer.
std::shared_ptr<NativePeer> nativePeer(const std::shared_ptr<AuthenticatedSession>& session) {
    return session ? std::dynamic_pointer_cast<NativePeer>(session->peer()) : nullptr;
}

// One viewer's session on the host.
struct HostSession {
    // The identity is held by reference, so its owner must outlive the session. HostSide declares
    // its identity before current, and members are destroyed in reverse order, so the session goes
    // first.
    HostSession(const DeviceIdentity& id, int n) : identity(id), number(n) {}
    const DeviceIdentity& identity;
    const int number;
    std::shared_ptr<SignalConnection> connection;
    std::shared_ptr<AuthenticatedSession> session;
    std::vector<SignedSignal> accepted;
    bool helloAccepted = false, pongSent = false, replayRefused = false, failed = false;
    bool offered = false, connected = false, heardInput = false;
    std::optional<std::string> failure;        // why the session failed
    std::optional<std::string> connectionEnd;  // the signalling connection's end reason
    // completedAt is set together with heardInput and endedAt together with connectionEnd. Read
    // each one only after its partner is set; until then it holds the clock's epoch.
    Clock::time_point startedAt = Clock::now(), completedAt, endedAt;
    std::uint64_t highest = 0;
    Clock::time_point offeredAt;

    // Needs sequences 1 to 3 accepted and a replay refused. With 1, 2 and 3 in but no replay yet,
    // highest is 3 and this is still false, so no offer is made.
    bool signedDone() const { return helloAccepted && pongSent && highest >= 3 && replayRefused; }
    bool complete() const { return !failed && signedDone() && connected && heardInput; }
    bool done() const { return failed || complete(); }
    bool succeeded() const { return complete(); }

    // The first failure wins; later ones are dropped so that the reported cause is the original
    // one. This just records the failure. HostSide::tick destroys the session later, because fail
    // can run inside a connection callback whose captured session must still exist when it
    // returns.
    void fail(const std::string& cause, const std::string& why) {
        if (failed) return;
        failed = true;
        failure = cause + ": " + why;
        step("host", "session " + std::to_string(number) + " fails: " + *failure);
    }

    bool viewerSaidGoodbye() const {
        auto peer = nativePeer(session);
        return peer && peer->expectedSessionEnd();
    }

    // Once the signed exchange is through, the host makes the first WebRTC offer.
    void tick() {
        // Called on every pass of the run loop, so each step is guarded by a flag that lets it
        // happen once: offered, then connected.
        auto peer = nativePeer(session);
        if (failed || !peer) return;
        if (!offered && signedDone()) {
            offered = true;
            offeredAt = Clock::now();
            // Installed before createOffer, so that the handler is in place before the channels
            // this offer leads to can deliver anything. Later inputs are ignored, which keeps
            // completedAt at the first one.
            peer->onControl = [this](const ControlMessage& m, bool) {
                if (!heardInput && m.get<ControlMessage::Input>()) {
                    heardInput = true;
                    completedAt = Clock::now();
                    step("host", "control message from the viewer: heartbeat input, " + millis(offeredAt) + " after the offer");
                }
            };
            step("host", "offers WebRTC");
            peer->createOffer(false);
        }
        // connected is set before startScreen, which must run once per session: assigning a new
        // thread over one that is still joinable would terminate the program.
        if (offered && !connected && peer->isControlReady()) {
            connected = true;
            step("host", "data channels open, " + millis(offeredAt) + " after the offer");
            startScreen(peer);
        }
    }

    // A moving test picture at 30 frames a second into the peer's screen track.
    std::atomic<bool> screenStop{false};
    std::thread screen;
    void startScreen(const std::shared_ptr<NativePeer>& peer) {
        step("host", "sends its screen track " + peer->videoTrackID() + " (synthetic moving desktop, 1280x720)");
        // The drawing thread holds the peer weakly, so it does not keep it alive; it takes a
        // strong reference just while submitting a frame and leaves its loop once the peer is
        // gone.
        std::weak_ptr<NativePeer> weak = peer;
        screen = std::thread([this, weak] {
            const int w = 1280, h = 720;
            auto next = std::chrono::steady_clock::now();
            for (int n = 0; !screenStop; ++n) {
                // Each frame gets a fresh buffer of 1280 * 720 * 4 = 3,686,400 bytes. The sample
                // shares ownership of it, so drawing the next frame cannot overwrite pixels still
                // held elsewhere.
                auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h * 4);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        auto* p = &(*pixels)[(std::size_t(y) * w + x) * 4];
                        // A light rectangle a third of the picture wide moves 8 pixels right per
                        // frame. At n = 10 it covers x 80 to 505 and y 241 to 479; at n = 160 the
                        // left edge is 1280 % 1280 = 0 and it starts over. Near the right border
                        // it is cut off, not wrapped.
                        bool window = x >= (n * 8) % w && x < (n * 8) % w + w / 3 && y > h / 3 && y < 2 * h / 3;
                        // The background is a gradient that stays within a byte: x from 0 to 1279
                        // gives 96 to 159 here, and y from 0 to 719 gives 64 to 159 in the next
                        // component.
                        p[0] = window ? 230 : std::uint8_t(96 + 64 * x / w);
                        p[1] = window ? 230 : std::uint8_t(64 + 96 * y / h);
                        p[2] = window ? 230 : 40;
                        p[3] = 255;
                    }
                NativePeer::HostFrameSample sample{pixels, w, h, w * 4, Platform::uptimeSeconds(), true};
                if (auto p = weak.lock()) p->submitHostFrame(sample);
                else break;
                // The deadline advances by a fixed 33 ms from the previous deadline, so the time
                // spent drawing is not added to the period. That gives about 30.3 frames a second.
                next += std::chrono::milliseconds(33);
                std::this_thread::sleep_until(next);
            }
        });
    }

    // Everything this session holds, released; the host is then free for the next viewer.
    void close() {
        // The thread reads screenStop through this object, so it must be joined before any member
        // goes away, and destroying a joinable std::thread would terminate the program. The join
        // can wait for the rest of a frame period.
        screenStop = true;
        if (screen.joinable()) screen.join();
        if (session) session->close();
        if (connection) {
            // The handlers capture this session, so they are cleared before end is called. Ending
            // the connection from here is then not recorded as the viewer's connection ending, and
            // no later event reaches a destroyed object.
            connection->onEnd = nullptr;
            connection->onMessage = nullptr;
            connection->end("session closed");
        }
    }
    ~HostSession() { close(); }

    // The listener has already read the first message off the connection, so it is passed on by
    // hand. The handlers are set first, since handling that message may already send a reply.
    void attach(std::shared_ptr<SignalConnection> c, const SignalMessage& first) {
        connection = std::move(c);
        step("host", "viewer connected (session " + std::to_string(number) + ")");
        connection->onMessage = [this](const SignalMessage& m) { handle(m); };
        connection->onEnd = [this](const std::string& reason) {
            connectionEnd = reason;
            endedAt = Clock::now();
        };
        handle(first);
    }

    // The first hello creates the session and a second one fails it; every signed body needs that
    // session. After a failure all messages are ignored until HostSide::tick removes the session.
    void handle(const SignalMessage& m) {
        if (failed) return;
        if (auto* hello = m.asHello()) {
            if (session) {
                fail("hello", "a second hello in one session");
                return;
            }
            step("host", "hello from \"" + hello->name + "\"");
            session = AuthenticatedSession::make(identity, hello->sessionID, true);
            session->peerFactory = peerFactory("host");
            // Every message the session sends passes through here, which is how the host learns
            // that its pong went out: pongSent is taken from the decoded body, not from a call
            // made in this class.
            session->transmit = [this](const SignalMessage& out) {
                if (auto* s = out.asSigned()) {
                    auto body = SignalBody::decode(s->body);
                    step("host", "sends \"" + body.kind + "\" sequence " + std::to_string(body.sequence));
                    if (body.kind == "pong") pongSent = true;
                }
                connection->send(out);
            };
            session->onFailure = [this](const std::string& why) {
                // A viewer whose connection is gone is reported as vanished, not as this.
                if (connectionEnd) return;
                // The viewer hanging up after everything happened is how a run ends.
                if (!complete()) fail("session", why);
                else step("host", "session failure after completing: " + why);
            };
            // The host's own hello goes out before the viewer's is checked, so it is sent even
            // when the check below throws and the session fails.
            connection->send(SignalMessage::hello(session->localHello("Zorvik host")));
            try {
                session->acceptRemoteHello(*hello, std::nullopt, {}, true);
                helloAccepted = true;
                step("host", "viewer hello accepted");
            } catch (const Platform::Error& e) {
                fail("hello", "viewer hello refused: " + e.localizedDescription());
            }
            return;
        }
        auto* s = m.asSigned();
        if (!s) return;
        if (!session) {
            fail("hello", "a signed body before any hello");
            return;
        }
        // Compared with the accepted messages before receive is called. The whole signed message
        // must be equal, so a different body that reuses an old sequence number does not count as
        // a replay.
        const bool replay = std::find(accepted.begin(), accepted.end(), *s) != accepted.end();
        try {
            session->receive(s->body, s->signature);
            highest = session->received();
            step("host", "accepted sequence " + std::to_string(highest) + " \"" + SignalBody::decode(s->body).kind + "\"");
            // Reached only if receive did not throw, so the list holds nothing but accepted
            // messages.
            accepted.push_back(*s);
        } catch (const IdentityError& e) {
            step("host", std::string(replay ? "refused replay: " : "refused body: ") + e.localizedDescription());
            // A replay passes the test when it is refused as wrongSession and the received
            // sequence has not moved. After 1, 2 and 3, a second copy of 2 leaves received() at 3,
            // equal to highest, and sets replayRefused. Any other refusal fails the session, and
            // the cause chosen below opens the reason shown in the "ended: failed (" line.
            if (replay && e.kind() == IdentityError::Kind::wrongSession && session->received() == highest) replayRefused = true;
            else fail(e.kind() == IdentityError::Kind::invalidSignature ? "signature" : "body", e.localizedDescription());
        } catch (const std::exception& e) {
            fail("body", e.what());
        }
    }
};

// The host serves one viewer at a time, for as long as it runs: a viewer
// that arrives while another is connected is refused (the local protocol has
// no word for "busy", so it is closed with a log line), and once a session
// ends, cleanly or because the viewer vanished, the next viewer is served.
struct HostSide {
    // Owns the identity that sessions refer to and at most one session at a time. The listener's
    // callback fills current through firstMessage, and tick, polled from the run loop, drives it
    // and empties it again.
    explicit HostSide(DeviceIdentity id) : identity(std::move(id)) {}
    DeviceIdentity identity;
    std::unique_ptr<HostSession> current;
    int served = 0, completed = 0, vanished = 0, failedSessions = 0;
    bool lastSucceeded = false; // the last session that ended

    // How long a session may take to complete, how long a completed one keeps
    // serving before it ends on its own, and how long to wait, once the
    // signalling connection has ended, for the viewer's goodbye on the data
    // channel (it may arrive just after the connection's end).
    static constexpr auto completeWithin = std::chrono::seconds(30);
    static constexpr auto serveAfterComplete = std::chrono::seconds(20);
    static constexpr auto goodbyeGrace = std::chrono::milliseconds(1000);

    // A refused viewer does not raise served, so it takes no session number and does not count
    // towards --sessions.
    void firstMessage(std::shared_ptr<SignalConnection> c, const SignalMessage& first) {
        if (current) {
            LocalSignalListener::logClosed("busy", "a viewer is already connected");
            c->end("busy");
            return;
        }
        // served goes up when a session begins, not when it ends, and its new value is the
        // session's number, starting at 1.
        current = std::make_unique<HostSession>(identity, ++served);
        current->attach(std::move(c), first);
    }

    // Advances the session, then looks for a reason to end it. The order of the cases decides the
    // verdict: a recorded failure comes before a goodbye, a goodbye before a lost connection, and
    // the two time limits apply only while the connection stands.
    void tick() {
        if (!current) return;
        current->tick();
        auto& s = *current;
        const auto now = Clock::now();
        std::optional<std::string> outcome;
        bool ok = false;
        if (s.failed) {
            outcome = "failed (" + *s.failure + ")";
            ++failedSessions;
        } else if (s.viewerSaidGoodbye()) {
            // The viewer ends the session on the data channel; the host closes.
            if (s.complete()) {
                outcome = "complete, the viewer hung up";
                ok = true;
                ++completed;
            } else {
                outcome = "failed (the viewer hung up before the session completed)";
                ++failedSessions;
            }
        } else if (s.connectionEnd) {
            // Until the grace has passed no outcome is set and the session stays, so a goodbye
            // that arrives 300 ms after the connection's end is still found by the case above on a
            // later tick.
            if (now - s.endedAt >= goodbyeGrace) {
                outcome = std::string("viewer vanished") + (s.complete() ? " after completing" : " before completing") + " (" +
                          *s.connectionEnd + ")";
                // Leaving without a goodbye counts as vanished even after completing; completed is
                // not raised, so allSucceeded is false from then on.
                ++vanished;
            }
        } else if (!s.complete() && now - s.startedAt >= completeWithin) {
            outcome = "failed (not complete within " + std::to_string(completeWithin.count()) + " s)";
            ++failedSessions;
        } else if (s.complete() && now - s.completedAt >= serveAfterComplete) {
            outcome = "complete, served " + std::to_string(serveAfterComplete.count()) + " s";
            ok = true;
            ++completed;
        }
        if (!outcome) return;
        step("host", "session " + std::to_string(s.number) + " ended: " + *outcome + "; ready for the next viewer");
        lastSucceeded = ok;
        // Destroying the session here, outside its own callbacks, joins the screen thread and
        // closes the connection. The reference s is dead after this line, and firstMessage accepts
        // a viewer again.
        current.reset();
    }

    // A session that is dropped without an outcome, as when the host is stopped during one, is in
    // served but not in completed. With one complete and one cut short, 1 == 2 is false.
    bool allSucceeded() const { return served > 0 && completed == served; }
    std::string summary() const {
        return std::to_string(served) + " session(s): " + std::to_string(completed) + " complete, " + std::to_string(vanished) +
               " viewer(s) vanished, " + std::to_string(failedSessions) + " failed";
    }
};

// The callbacks set in start carry the hellos and signed bodies through handle, while tick polls
// for what follows on the peer: open channels, the heartbeat and the clock answer. Both set flags,
// and done and succeeded read them.
struct ViewerSide {
    explicit ViewerSide(DeviceIdentity id) : identity(std::move(id)) {}
    DeviceIdentity identity;
    std::shared_ptr<SignalConnection> connection;
    std::shared_ptr<AuthenticatedSession> session;
    std::optional<SignalMessage> second;
    bool helloAccepted = false, pongReceived = false, replaySent = false, failed = false;
    bool connected = false, heartbeatSent = false, clockAnswered = false;
    Clock::time_point helloAt = Clock::now(), heartbeatAt;

    bool signedDone() const { return helloAccepted && pongReceived && replaySent; }
    // Besides the exchanges, four metrics reports must have arrived since the first decoded frame,
    // so a run without video does not finish as a success.
    bool done() const { return failed || (signedDone() && connected && clockAnswered && videoSeconds >= 4); }
    bool succeeded() const { return !failed && signedDone() && connected && clockAnswered && videoSeconds >= 4; }
    bool watching = false;
    // The frame handler shares ownership of this counter and does not refer to the viewer, so a
    // late frame still has a valid number to raise. It is atomic because frames may be decoded on
    // another thread than the one that reads it.
    std::shared_ptr<std::atomic<std::uint64_t>> decoded = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t decodedBefore = 0;
    int videoSeconds = 0;

    // The host's screen: decoded frames counted, the statistics printed once a second.
    void watch(const std::shared_ptr<NativePeer>& peer) {
        watching = true;
        auto counter = decoded;
        peer->onVideoTrack = [counter](std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> track) {
            step("viewer", "receives video track " + track->trackID());
            track->setFrameHandler([counter](const Platform::WebRTC::VideoFrameView&) { ++*counter; });
        };
        peer->onMetrics = [this](const StreamMetrics& m) {
            auto now = decoded->load();
            // Reports from before the first decoded frame are not counted, and after the fourth
            // nothing more is printed.
            if (now == 0 || videoSeconds >= 4) return;
            ++videoSeconds;
            // Without a measured rate, the frames decoded since the previous counted report stand
            // in: a total of 58 after 29 shows 29.
            auto fps = m.fps ? fmt::format("{:.1f}", *m.fps) : fmt::format("— (decoded {} frames in the last second)", now - decodedBefore);
            decodedBefore = now;
            step("viewer", fmt::format("video {} {}: fps {}, bitrate {} Mbps, RTT {} ms", m.connectionType, m.codec, fps,
                                       m.mbps ? fmt::format("{:.2f}", *m.mbps) : "—", m.rttMS ? fmt::format("{:.0f}", *m.rttMS) : "—"));
        };
    }

    void tick() {
        auto peer = nativePeer(session);
        if (failed || !peer) return;
        // The video and metrics handlers are attached on the first tick that finds a peer, without
        // waiting for the data channels.
        if (!watching) watch(peer);
        if (!connected && peer->isControlReady()) {
            connected = true;
            step("viewer", "data channels open, " + millis(helloAt) + " after the hello");
        }
        if (connected && !heartbeatSent) {
            InputEvent heartbeat;
            heartbeat.sessionID = session->sessionID;
            heartbeat.kind = InputKind::heartbeat;
            // The flag takes the result of the send, so a heartbeat that could not be sent is
            // tried again on the next tick, and heartbeatAt ends up as the time of the successful
            // attempt.
            heartbeatSent = peer->sendControl(ControlMessage{ControlMessage::Input{heartbeat}}, "control-reliable");
            heartbeatAt = Clock::now();
            if (heartbeatSent) step("viewer", "sends heartbeat input on control-reliable");
        }
        // The peer probes the host's input clock once its control channel is open; the host answers.
        if (heartbeatSent && !clockAnswered && peer->inputClock().bounds) {
            clockAnswered = true;
            step("viewer", "control message from the host: input-clock answer, " + millis(heartbeatAt) + " after the heartbeat");
        }
    }

    // All handlers are in place before the connection is started at the end, so none of its events
    // can be missed. The viewer's hello waits for onReady.
    void start(std::shared_ptr<SignalConnection> c) {
        connection = std::move(c);
        session = AuthenticatedSession::make(identity, UUID::random(), false);
        session->peerFactory = peerFactory("viewer");
        session->transmit = [this](const SignalMessage& out) {
            if (auto* s = out.asSigned()) {
                auto body = SignalBody::decode(s->body);
                step("viewer", "sends \"" + body.kind + "\" sequence " + std::to_string(body.sequence));
                // Keeps the second signed message exactly as sent, signature included, for the
                // replay in handle.
                if (body.sequence == 2) second = out;
            }
            connection->send(out);
        };
        session->onFailure = [this](const std::string& why) { step("viewer", "session failure: " + why); failed = true; };
        connection->onReady = [this] {
            step("viewer", "connected; session " + session->sessionID.uuidString());
            connection->send(SignalMessage::hello(session->localHello("Zorvik viewer")));
        };
        connection->onMessage = [this](const SignalMessage& m) { handle(m); };
        connection->onEnd = [this](const std::string& reason) {
            // Once the viewer is done, the host closing the connection is the normal end; before
            // that it is a failure.
            if (!done()) { step("viewer", "connection ended: " + reason); failed = true; }
        };
        connection->start();
    }

    void handle(const SignalMessage& m) {
        if (auto* hello = m.asHello()) {
            step("viewer", "hello from \"" + hello->name + "\"");
            try {
                session->acceptRemoteHello(*hello, std::nullopt, {}, true);
                helloAccepted = true;
                step("viewer", "host hello accepted");
            } catch (const Platform::Error& e) {
                step("viewer", "host hello refused: " + e.localizedDescription());
                failed = true;
                return;
            }
            // The viewer opens the signed exchange with sequence 1; the host's pong then triggers
            // the rest in the signed branch below.
            session->send("ping", {});
            return;
        }
        auto* s = m.asSigned();
        if (!s) return;
        try {
            session->receive(s->body, s->signature);
        } catch (const std::exception& e) {
            step("viewer", std::string("refused body: ") + e.what());
            failed = true;
            return;
        }
        auto kind = SignalBody::decode(s->body).kind;
        step("viewer", "accepted host sequence " + std::to_string(session->received()) + " \"" + kind + "\"");
        // Only the first pong leads on. Without this check the answers to the two further pings
        // would set off more pings, and those still more.
        if (pongReceived || kind != "pong") return;
        pongReceived = true;
        // More pings: kinds the peer does not take would be refused by it.
        session->send("ping", {});
        session->send("ping", {});
        // The message was stored by transmit during the two sends above. If it were missing here
        // there would be no second chance, since later pongs return early, and signedDone would
        // stay false.
        if (second) {
            step("viewer", "replays sequence 2");
            // Goes straight to the connection, because session->send would build a new body with
            // the next sequence number where the host must see sequence 2 again, unchanged.
            connection->send(*second);
            replaySent = true;
        }
    }
};

fs::path defaultState() { return Platform::Files::stateHome() / "zorvik" / "main-job"; }

// The signal handler does nothing but set this flag, as little else is allowed in one; the host's
// run loop condition polls it.
volatile std::sig_atomic_t stopRequested = 0;
extern "C" void requestStop(int) { stopRequested = 1; }

int usage() {
    std::fprintf(stderr, "usage: zorvik local [host [--port N] [--sessions N] [--hello-timeout S] | viewer --port N] [--state DIR]\n");
    return 2;
}

// Accepts a decimal number in [low, high] and nothing after it. "80x" stops at the x, "" consumes
// nothing, and 70000 exceeds a high of 65535; all give nullopt. errno is cleared first because
// strtol sets it on overflow but does not reset it on success.
std::optional<long> number(const char* text, long low, long high) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || !end || end == text || *end || v < low || v > high) return std::nullopt;
    return v;
}

} // namespace

// Returns 0 on success, 1 when a run fails or throws, and 2 for bad arguments. The first argument
// may name a role; without one, both roles run in this process.
int Zorvik::runLocalJob(int argc, char** argv) {
    std::string mode = "local";
    std::optional<int> port;
    std::optional<long> sessionLimit;
    LocalSignalListener::Limits limits;
    fs::path state = defaultState();
    int i = 1;
    if (i < argc && (std::string(argv[i]) == "host" || std::string(argv[i]) == "viewer")) mode = argv[i++];
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // An option given last, without its value, fails the i + 1 check and falls through to the
        // usage message.
        if (a == "--port" && i + 1 < argc) {
            auto v = number(argv[++i], 0, 65535);
            if (!v) return usage();
            port = int(*v);
        } else if (a == "--sessions" && i + 1 < argc && mode == "host") {
            sessionLimit = number(argv[++i], 1, 1'000'000);
            if (!sessionLimit) return usage();
        } else if (a == "--hello-timeout" && i + 1 < argc && mode == "host") {
            auto v = number(argv[++i], 1, 3600);
            if (!v) return usage();
            limits.helloDeadline = Platform::seconds(double(*v));
        } else if (a == "--state" && i + 1 < argc) {
            state = argv[++i];
        } else {
            return usage();
        }
    }
    // Port 0 is fine for a listener, which then reports the port it got, but a viewer needs a real
    // port to connect to.
    if (mode == "viewer" && (!port || *port == 0)) return usage();

    try {
        // Signalling stays on this machine: loopback candidates only, no public STUN.
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
        auto& loop = Platform::MainActor::loop();
        std::unique_ptr<HostSide> host;
        std::unique_ptr<ViewerSide> viewer;
        // The listener's callback refers to the host variable. Declared after it, the listener
        // pointer is destroyed first when this block is left, also by an exception.
        std::shared_ptr<LocalSignalListener> listener;
        if (mode != "viewer") {
            host = std::make_unique<HostSide>(loadIdentity(state, "host"));
            listener = LocalSignalListener::listen("127.0.0.1", std::uint16_t(port.value_or(0)), limits,
                [&host](std::shared_ptr<SignalConnection> c, const SignalMessage& first) { host->firstMessage(std::move(c), first); });
            // Replaces a requested 0 with the actual port, which the log line shows and the viewer
            // in the same process connects to.
            port = listener->port();
            step("host", "listening on 127.0.0.1:" + std::to_string(*port));
        }
        if (mode == "host") {
            // Serves viewer after viewer until told to stop (or after --sessions N).
            std::signal(SIGINT, requestStop);
            std::signal(SIGTERM, requestStop);
            // served includes the session in progress, so that one is taken off: with served at 4
            // and a viewer still connected, 3 are finished and --sessions 4 keeps going.
            auto finished = [&] { return host->served - (host->current ? 1 : 0); };
            // The condition does the work as well as the test: each evaluation ticks the host. The
            // time limit of 87,600 hours is in practice no limit.
            loop.runUntil([&] {
                host->tick();
                return stopRequested || (sessionLimit && finished() >= *sessionLimit);
            }, std::chrono::hours(24 * 365 * 10));
            if (stopRequested) {
                step("host", "told to stop");
                // The viewer hears that the session ends, as when the application quits.
                NativePeer::applicationWillTerminate();
                // The condition is always false, so the loop runs for the full 200 ms and pending
                // messages can leave before the session is destroyed.
                loop.runUntil([] { return false; }, Platform::milliseconds(200));
            }
            host->current.reset();
            listener->close();
            loop.runUntil([] { return false; }, Platform::milliseconds(100));
            // A host stopped before any viewer came counts as a success; allSucceeded alone would
            // be false with nothing served.
            const bool ok = host->served == 0 || host->allSucceeded();
            std::printf("host served %s\n", host->summary().c_str());
            return ok ? 0 : 1;
        }
        viewer = std::make_unique<ViewerSide>(loadIdentity(state, "viewer"));
        viewer->start(SignalConnection::connect("127.0.0.1", std::uint16_t(*port)));
        // Ticks the session directly, not through HostSide::tick, which would destroy it as soon
        // as it ended; its state is still needed for the verdict below. Both sides must be done
        // within 20 seconds.
        loop.runUntil([&] {
            if (host && host->current) host->current->tick();
            viewer->tick();
            return (!host || (host->current && host->current->done())) && viewer->done();
        }, Platform::seconds(20));
        // The verdict is taken before the goodbye and the closing, since host->current is reset
        // below and would no longer show how its session went.
        const bool ok = (!host || (host->current && host->current->succeeded())) && viewer->succeeded();
        // A viewer that is through says goodbye on the data channel, then lets
        // the last messages reach the other side before closing.
        // A viewer on its own waits for the host to close after the goodbye.
        if (auto peer = nativePeer(viewer->session); peer && viewer->succeeded()) peer->announceSessionEnd();
        // The wait ends early when the host closes the connection and gives up after 3 seconds.
        // The result in ok is already fixed, so a slow host does not change the exit code.
        if (mode == "viewer") loop.runUntil([&] { return viewer->connection->ended(); }, Platform::seconds(3));
        else loop.runUntil([] { return false; }, Platform::milliseconds(200));
        if (host) host->current.reset();
        if (viewer->session) viewer->session->close();
        if (listener) listener->close();
        std::printf("%s\n", ok ? "handshake complete: hellos, ping/pong, sequences 1-3, replay refused, WebRTC data channels and control messages both ways"
                       : "handshake FAILED");
        return ok ? 0 : 1;
    } catch (const Platform::Error& e) {
        std::fprintf(stderr, "zorvik: %s\n", e.localizedDescription().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorvik: %s\n", e.what());
    }
    // Reached only after one of the handlers above has printed an error.
    return 1;
}
