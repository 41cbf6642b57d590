// The main job: a host and a viewer meet over a local TCP signalling
// connection, exchange hellos with their persistent identities and trade
// signed bodies (pings answered by pongs, sequences 1, 2, 3, a refused
// replay); then
// the host offers WebRTC, offer, answer and candidates travel as signed
// bodies, the data channels open and control messages go both ways (the
// viewer's heartbeat input, the host's answer to its input-clock probe).
//
//   zorvik [--state DIR]                       both roles in this process
//   zorvik host [--port N] [--state DIR]       the host, listening on 127.0.0.1:N
//   zorvik viewer --port N [--state DIR]       the viewer, connecting to 127.0.0.1:N
#include "Kaldrevian/Peer/NativePeer.h"
#include <atomic>
#include <csignal>
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Kaldrevian/Protocol/InputEvent.h"
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Kaldrevian/Rendezvous/SignalConnection.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Net/Tcp.h"
#include <algorithm>
#include <atomic>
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
    Platform::Files::ensurePrivateDirectory(state);
    Platform::Files::ensurePrivateDirectory(state / role);
    Platform::Keychain::Store keychain(state / role / "keychain");
    KeychainSessionStore store(keychain);
    auto identity = DeviceIdentity::load(store);
    step(role, "identity " + hexDigest(Platform::Crypto::sha256(identity.publicKey())).substr(0, 16) + "… from " +
                   keychain.directory().string());
    return identity;
}

SessionPeerFactory peerFactory(const char* role) {
    return [role](const SessionPeerConfiguration& configuration) -> std::shared_ptr<SessionPeer> {
        auto peer = NativePeer::create(configuration);
        step(role, "WebRTC peer created");
        return peer;
    };
}

std::shared_ptr<NativePeer> nativePeer(const std::shared_ptr<AuthenticatedSession>& session) {
    return session ? std::dynamic_pointer_cast<NativePeer>(session->peer()) : nullptr;
}

struct HostSide {
    explicit HostSide(DeviceIdentity id) : identity(std::move(id)) {}
    DeviceIdentity identity;
    std::shared_ptr<SignalConnection> connection;
    std::shared_ptr<AuthenticatedSession> session;
    std::vector<SignedSignal> accepted;
    bool helloAccepted = false, pongSent = false, replayRefused = false, failed = false;
    bool offered = false, connected = false, heardInput = false, ended = false;
    std::uint64_t highest = 0;
    Clock::time_point offeredAt;

    bool signedDone() const { return helloAccepted && pongSent && highest >= 3 && replayRefused; }
    bool done() const { return failed || (signedDone() && connected && heardInput); }
    bool succeeded() const { return !failed && signedDone() && connected && heardInput; }

    // Once the signed exchange is through, the host makes the first WebRTC offer.
    void tick() {
        auto peer = nativePeer(session);
        if (failed || !peer) return;
        if (!offered && signedDone()) {
            offered = true;
            offeredAt = Clock::now();
            peer->onControl = [this](const ControlMessage& m, bool) {
                if (!heardInput && m.get<ControlMessage::Input>()) {
                    heardInput = true;
                    step("host", "control message from the viewer: heartbeat input, " + millis(offeredAt) + " after the offer");
                }
            };
            step("host", "offers WebRTC");
            peer->createOffer(false);
        }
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
        std::weak_ptr<NativePeer> weak = peer;
        screen = std::thread([this, weak] {
            const int w = 1280, h = 720;
            auto next = std::chrono::steady_clock::now();
            for (int n = 0; !screenStop; ++n) {
                auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h * 4);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        auto* p = &(*pixels)[(std::size_t(y) * w + x) * 4];
                        bool window = x >= (n * 8) % w && x < (n * 8) % w + w / 3 && y > h / 3 && y < 2 * h / 3;
                        p[0] = window ? 230 : std::uint8_t(96 + 64 * x / w);
                        p[1] = window ? 230 : std::uint8_t(64 + 96 * y / h);
                        p[2] = window ? 230 : 40;
                        p[3] = 255;
                    }
                NativePeer::HostFrameSample sample{pixels, w, h, w * 4, Platform::uptimeSeconds(), true};
                if (auto p = weak.lock()) p->submitHostFrame(sample);
                else break;
                next += std::chrono::milliseconds(33);
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stopScreen() {
        screenStop = true;
        if (screen.joinable()) screen.join();
    }

    void attach(std::shared_ptr<SignalConnection> c) {
        if (connection) { c->end("busy"); return; } // one viewer per run
        connection = std::move(c);
        step("host", "viewer connected");
        connection->onMessage = [this](const SignalMessage& m) { handle(m); };
        connection->onEnd = [this](const std::string& reason) {
            ended = true;
            if (!done()) { step("host", "connection ended: " + reason); failed = true; }
        };
        connection->start();
    }

    void handle(const SignalMessage& m) {
        if (auto* hello = m.asHello()) {
            step("host", "hello from \"" + hello->name + "\"");
            session = AuthenticatedSession::make(identity, hello->sessionID, true);
            session->peerFactory = peerFactory("host");
            session->transmit = [this](const SignalMessage& out) {
                if (auto* s = out.asSigned()) {
                    auto body = SignalBody::decode(s->body);
                    step("host", "sends \"" + body.kind + "\" sequence " + std::to_string(body.sequence));
                    if (body.kind == "pong") pongSent = true;
                }
                connection->send(out);
            };
            session->onFailure = [this](const std::string& why) {
                step("host", "session failure: " + why);
                // The viewer hanging up after everything happened is how a run ends.
                if (!(signedDone() && connected && heardInput)) failed = true;
            };
            connection->send(SignalMessage::hello(session->localHello("Zorvik host")));
            try {
                session->acceptRemoteHello(*hello, std::nullopt, {}, true);
                helloAccepted = true;
                step("host", "viewer hello accepted");
            } catch (const Platform::Error& e) {
                step("host", "viewer hello refused: " + e.localizedDescription());
                failed = true;
            }
            return;
        }
        auto* s = m.asSigned();
        if (!s || !session) return;
        const bool replay = std::find(accepted.begin(), accepted.end(), *s) != accepted.end();
        try {
            session->receive(s->body, s->signature);
            highest = session->received();
            step("host", "accepted sequence " + std::to_string(highest) + " \"" + SignalBody::decode(s->body).kind + "\"");
            accepted.push_back(*s);
        } catch (const IdentityError& e) {
            step("host", std::string(replay ? "refused replay: " : "refused body: ") + e.localizedDescription());
            if (replay && e.kind() == IdentityError::Kind::wrongSession && session->received() == highest) replayRefused = true;
            else failed = true;
        } catch (const std::exception& e) {
            step("host", std::string("refused body: ") + e.what());
            failed = true;
        }
    }
};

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
    bool done() const { return failed || (signedDone() && connected && clockAnswered && videoSeconds >= 4); }
    bool succeeded() const { return !failed && signedDone() && connected && clockAnswered && videoSeconds >= 4; }
    bool watching = false;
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
            if (now == 0 || videoSeconds >= 4) return;
            ++videoSeconds;
            auto fps = m.fps ? fmt::format("{:.1f}", *m.fps) : fmt::format("— (decoded {} frames in the last second)", now - decodedBefore);
            decodedBefore = now;
            step("viewer", fmt::format("video {} {}: fps {}, bitrate {} Mbps, RTT {} ms", m.connectionType, m.codec, fps,
                                       m.mbps ? fmt::format("{:.2f}", *m.mbps) : "—", m.rttMS ? fmt::format("{:.0f}", *m.rttMS) : "—"));
        };
    }

    void tick() {
        auto peer = nativePeer(session);
        if (failed || !peer) return;
        if (!watching) watch(peer);
        if (!connected && peer->isControlReady()) {
            connected = true;
            step("viewer", "data channels open, " + millis(helloAt) + " after the hello");
        }
        if (connected && !heartbeatSent) {
            InputEvent heartbeat;
            heartbeat.sessionID = session->sessionID;
            heartbeat.kind = InputKind::heartbeat;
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

    void start(std::shared_ptr<SignalConnection> c) {
        connection = std::move(c);
        session = AuthenticatedSession::make(identity, UUID::random(), false);
        session->peerFactory = peerFactory("viewer");
        session->transmit = [this](const SignalMessage& out) {
            if (auto* s = out.asSigned()) {
                auto body = SignalBody::decode(s->body);
                step("viewer", "sends \"" + body.kind + "\" sequence " + std::to_string(body.sequence));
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
        if (pongReceived || kind != "pong") return;
        pongReceived = true;
        // More pings: kinds the peer does not take would be refused by it.
        session->send("ping", {});
        session->send("ping", {});
        if (second) {
            step("viewer", "replays sequence 2");
            connection->send(*second);
            replaySent = true;
        }
    }
};

fs::path defaultState() { return Platform::Files::stateHome() / "zorvik" / "main-job"; }

int usage() {
    std::fprintf(stderr, "usage: zorvik [host [--port N] | viewer --port N] [--state DIR]\n");
    return 2;
}

} // namespace

// SIGINT or SIGTERM: the session ends the way quitting the application ends it.
std::atomic<bool> quitRequested{false};
extern "C" void requestQuit(int) { quitRequested = true; }

int main(int argc, char** argv) {
    std::string mode = "both";
    std::optional<int> port;
    fs::path state = defaultState();
    int i = 1;
    if (i < argc && (std::string(argv[i]) == "host" || std::string(argv[i]) == "viewer")) mode = argv[i++];
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long v = std::strtol(argv[++i], &end, 10);
            if (!end || *end || v < 0 || v > 65535) return usage();
            port = int(v);
        } else if (a == "--state" && i + 1 < argc) {
            state = argv[++i];
        } else {
            return usage();
        }
    }
    if (mode == "viewer" && (!port || *port == 0)) return usage();

    try {
        // Signalling stays on this machine: loopback candidates only, no public STUN.
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
        auto& loop = Platform::MainActor::loop();
        std::unique_ptr<HostSide> host;
        std::unique_ptr<ViewerSide> viewer;
        std::shared_ptr<Platform::Net::TcpListener> listener;
        if (mode != "viewer") {
            host = std::make_unique<HostSide>(loadIdentity(state, "host"));
            listener = Platform::Net::TcpListener::listen("127.0.0.1", std::uint16_t(port.value_or(0)),
                [&host](std::shared_ptr<Platform::Net::TcpConnection> c) { host->attach(SignalConnection::make(std::move(c))); });
            port = listener->port();
            step("host", "listening on 127.0.0.1:" + std::to_string(*port));
        }
        if (mode != "host") {
            viewer = std::make_unique<ViewerSide>(loadIdentity(state, "viewer"));
            viewer->start(SignalConnection::connect("127.0.0.1", std::uint16_t(*port)));
        }
        std::signal(SIGINT, requestQuit);
        std::signal(SIGTERM, requestQuit);
        const auto timeout = Platform::seconds(mode == "host" ? 120 : 20);
        loop.runUntil([&] {
            if (quitRequested) return true;
            if (host) host->tick();
            if (viewer) viewer->tick();
            return (!host || host->done()) && (!viewer || viewer->done());
        }, timeout);
        // Let the last frames reach the other side before closing.
        // A host on its own keeps serving (video, the input-clock answer) until the
        // viewer has seen what it needs and hangs up, within a bound.
        if (mode == "host" && host->succeeded() && !quitRequested)
            loop.runUntil([&] { return host->ended || quitRequested.load(); }, Platform::seconds(20));
        if (quitRequested) {
            // Every open peer tells the other side, then the sends get a moment to leave.
            NativePeer::applicationWillTerminate();
            loop.runUntil([] { return false; }, Platform::milliseconds(200));
        }
        loop.runUntil([] { return false; }, Platform::milliseconds(mode == "viewer" ? 200 : 0));
        const bool ok = (!host || host->succeeded()) && (!viewer || viewer->succeeded());
        if (host) host->stopScreen();
        if (host && host->session) host->session->close();
        if (viewer && viewer->session) viewer->session->close();
        if (listener) listener->close();
        std::printf("%s\n", ok ? "handshake complete: hellos, ping/pong, sequences 1-3, replay refused, WebRTC data channels and control messages both ways"
                       : "handshake FAILED");
        return ok ? 0 : 1;
    } catch (const Platform::Error& e) {
        std::fprintf(stderr, "zorvik: %s\n", e.localizedDescription().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorvik: %s\n", e.what());
    }
    return 1;
}
