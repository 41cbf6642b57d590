// From the viewer's start to both peers' open data channels through the room
// (rooms fixture over TLS on loopback, documents on the signal sockets),
// beside the same handshake over a local TCP signalling connection (hellos
// and signed bodies framed straight between the two sessions) in the same run.
// Prints the medians of repeated runs and their ratio.
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Kaldrevian/Rendezvous/LocalSignalListener.h"
#include "testing/RoomEnd.h"
#include "testing/RoomsFixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using namespace Kaldrevian;
using Platform::MainActor::loop;
using Platform::seconds;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// False while the session or its peer does not exist yet, so it can be polled from the very start
// of a handshake.
bool ready(const std::shared_ptr<AuthenticatedSession>& s) { return s && s->peer() && s->peer()->isControlReady(); }

// Hellos and signed bodies over loopback TCP, the host offering once its peer exists.
std::optional<double> overLocalTCP() {
    const auto hostIdentity = DeviceIdentity::load(true), viewerIdentity = DeviceIdentity::load(true);
    std::shared_ptr<AuthenticatedSession> host, viewer;
    std::shared_ptr<SignalConnection> hostConnection;
    auto factory = [](const SessionPeerConfiguration& c) -> std::shared_ptr<SessionPeer> { return NativePeer::create(c); };
    // The viewer's hello creates the host session, under the session ID that the viewer chose. A
    // signed body arriving before any hello is dropped, as there is no session to take it.
    auto hostHandle = [&](const SignalMessage& m) {
        if (auto* hello = m.asHello()) {
            host = AuthenticatedSession::make(hostIdentity, hello->sessionID, true);
            host->peerFactory = factory;
            host->transmit = [&](const SignalMessage& out) { hostConnection->send(out); };
            // The offer is posted to the loop instead of being made inside the callback, so the
            // session can finish setting up its peer first. The weak pointer keeps a queued offer
            // from prolonging the life of a peer that is already gone.
            host->onPeer = [](const std::shared_ptr<SessionPeer>& p) {
                std::weak_ptr<SessionPeer> weak = p;
                Platform::MainActor::post([weak] {
                    if (auto peer = weak.lock()) peer->createOffer(false);
                });
            };
            // The host's hello goes out before the viewer's is accepted. The connection keeps
            // order, so it reaches the viewer ahead of any signed body that accepting sets off.
            hostConnection->send(SignalMessage::hello(host->localHello("Mac")));
            host->acceptRemoteHello(*hello, std::nullopt, {}, true);
        } else if (auto* s = m.asSigned(); s && host) {
            host->receive(s->body, s->signature);
        }
    };
    // Port 0 lets the system pick a free port, which the viewer reads back from the listener. The
    // first message comes as an argument of its own, so it is passed to the handler by hand, after
    // that handler is installed for the later ones.
    auto listener = LocalSignalListener::listen("127.0.0.1", 0, {},
        [&](std::shared_ptr<SignalConnection> c, const SignalMessage& first) {
            hostConnection = c;
            c->onMessage = hostHandle;
            hostHandle(first);
        });
    // The listener is already up, so the time covers the TCP connect, the hellos and the signed
    // exchange up to the open channels.
    const auto started = Clock::now();
    auto connection = SignalConnection::connect("127.0.0.1", listener->port());
    viewer = AuthenticatedSession::make(viewerIdentity, UUID::random(), false);
    viewer->peerFactory = factory;
    viewer->transmit = [&](const SignalMessage& out) { connection->send(out); };
    // Both callbacks are set before the connection is started, so neither its becoming ready nor
    // an early message can be missed.
    connection->onReady = [&] { connection->send(SignalMessage::hello(viewer->localHello("iPhone"))); };
    connection->onMessage = [&](const SignalMessage& m) {
        if (auto* hello = m.asHello()) viewer->acceptRemoteHello(*hello, std::nullopt, {}, true);
        else if (auto* s = m.asSigned()) viewer->receive(s->body, s->signature);
    };
    connection->start();
    const bool open = loop().runUntil([&] { return ready(host) && ready(viewer); }, seconds(30));
    // Taken before the teardown, so closing the sessions does not count.
    const double ms = millisecondsSince(started);
    if (host) host->close();
    viewer->close();
    connection->end("done");
    if (hostConnection) hostConnection->end("done");
    listener->close();
    // The condition is never met, so the loop simply runs for 0.2 seconds. Callbacks still queued
    // by the closing get their turn while the locals they refer to exist.
    loop().runUntil([] { return false; }, seconds(0.2));
    return open ? std::optional(ms) : std::nullopt;
}

// The host's room is registered and its socket open before the clock starts.
std::optional<double> throughTheRoom() {
    // 16 random bytes give 32 hex digits, a new room name for each run.
    const std::string id = Platform::hexString(Platform::Crypto::randomBytes(16));
    const std::string hostToken(64, 'b'), viewerToken(64, 'c');
    Testing::RoomsFixture rooms;
    auto host = Testing::RoomEnd::make(true, rooms.trust());
    auto viewer = Testing::RoomEnd::make(false, rooms.trust());
    const auto server = validatedServerURL(rooms.serverURL());
    host->saved->unattended = [] { return true; };
    // Each route holds its own side's token first and the other side's public key. The host's also
    // carries the viewer's token, where the viewer's route has nothing.
    host->saved->route = SavedRoute{server, id, hostToken, viewerToken, viewer->identity.publicKey(), "Mac", std::nullopt};
    host->saved->startRoom("Mac", false, false);
    // One open socket means the host is waiting in its room. If that takes over 20 seconds, the
    // run counts as failed.
    if (!loop().runUntil([&] { return rooms.openSocketCount() == 1; }, seconds(20))) return std::nullopt;
    const auto started = Clock::now();
    viewer->saved->route = SavedRoute{server, id, viewerToken, std::nullopt, host->identity.publicKey(), "Mac", std::nullopt};
    viewer->saved->startRoom("iPhone", false, false);
    const bool open = loop().runUntil([&] { return host->channelsOpen() && viewer->channelsOpen(); }, seconds(30));
    const double ms = millisecondsSince(started);
    host->stop();
    viewer->stop();
    loop().runUntil([] { return false; }, seconds(0.3));
    return open ? std::optional(ms) : std::nullopt;
}

// Takes the list by value, so the caller's order stays as it was. Nine runs give index 4; eight
// give the mean of indices 3 and 4. The list must not be empty, which main ensures with at least
// one run.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    int runs = 9;
    // Text that is not a number reads as 0 and is raised to one run. Any other form of arguments
    // is ignored and leaves nine.
    if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::max(1, std::atoi(argv[2]));
    Testing::RoomEnd::useLoopbackOnly();
    // The first peer pays for the DTLS certificate: warm up once, uncounted.
    overLocalTCP();
    std::vector<double> local, room;
    for (int i = 0; i < runs; ++i) {
        // The two ways alternate within each run, so a drift in the machine's load falls on both
        // medians.
        auto tcp = overLocalTCP();
        auto relayed = throughTheRoom();
        if (!tcp || !relayed) {
            // One failed handshake ends the bench without a result. If both ways failed, the
            // message names local TCP.
            std::fprintf(stderr, "run %d: data channels did not open (%s)\n", i + 1, tcp ? "room" : "local TCP");
            return 1;
        }
        local.push_back(*tcp);
        room.push_back(*relayed);
    }
    const double l = median(local), r = median(room);
    std::printf("start to open data channels, median of %d runs\n", runs);
    std::printf("  local TCP signalling (baseline)   %8.1f ms\n", l);
    std::printf("  through the room (rooms fixture)  %8.1f ms\n", r);
    std::printf("  ratio room / local                %8.2f\n", r / l);
    return 0;
}
