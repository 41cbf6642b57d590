// Files between two peers of one process on loopback, 4 MiB each way:
// (a) the normal engines through the file pump and the "file-transfer"
// channel; (b) temporary (windowed) engines the same way; (c) the bare data
// channel, 8192-byte messages kept under its 32768-byte buffer limit, no
// engine; (d) bare TCP on loopback with 8192-byte writes. Also the ack round
// trip on the channel and the normal engine's pacing ceiling, 8192 B per
// (16 ms + round trip). Targets: a >= 0.9 of the ceiling, b >= 0.5 of c.
#include "Kaldrevian/Files/FileChannelPump.h"
#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Platform/Core/RunLoop.h"
#include "testing/TempDir.h"

#include "bench/PatternFile.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace Kaldrevian;
using Platform::MainActor::loop;
// 4u << 20 is 4,194,304 bytes, or 512 messages of 8192 bytes in each direction.
constexpr std::size_t fileSize = 4u << 20;
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Owns both peers for one iteration. The measurements below run on it one after another, each
// putting its own handlers in onFile.
struct Pair {
    std::shared_ptr<NativePeer> host, viewer;
    bool connect() {
        // The address and STUN settings are made before either peer is created, so both are
        // created with loopback as the local address and public STUN off.
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
        SessionPeerConfiguration h, v;
        h.host = true;
        host = NativePeer::create(h);
        viewer = NativePeer::create(v);
        pairInProcess(host, viewer);
        host->createOffer(false);
        if (!loop().runUntil([&] { return host->isControlReady() && viewer->isControlReady(); }, Platform::seconds(15)))
            return false;
        // Control being ready does not show that the file channel carries data, so a one-byte
        // message is retried until the host's send is accepted and then awaited at the viewer.
        int probes = 0;
        viewer->onFile = [&](const Bytes&) { ++probes; };
        const bool open = loop().runUntil([&] { return host->sendFileData(Bytes{1}); }, Platform::seconds(10)) &&
                          loop().runUntil([&] { return probes > 0; }, Platform::seconds(10));
        // The handler refers to the local probes, so it must be gone before connect returns.
        viewer->onFile = nullptr;
        return open;
    }
    ~Pair() {
        // Either pointer can be null if connect did not get as far as creating the peers. Draining
        // the loop after the closes lets work they queued run while the members still exist.
        for (auto& p : {host, viewer})
            if (p) p->close();
        loop().drain();
    }
};

// The mean round trip of a small message on the file channel, in seconds.
double roundTrip(Pair& pair) {
    int echoed = 0;
    // The host sends every message straight back, so one count at the viewer stands for a full
    // trip there and back.
    pair.host->onFile = [&](const Bytes& b) { pair.host->sendFileData(b); };
    pair.viewer->onFile = [&](const Bytes&) { ++echoed; };
    const auto t0 = Clock::now();
    constexpr int count = 50;
    for (int i = 0; i < count; ++i) {
        // The next message waits for the echo of this one, so trips do not overlap and the total
        // divided by 50 is the mean. A lost echo ends its wait after 5 seconds and adds 0.1 s to
        // that mean.
        const int before = echoed;
        pair.viewer->sendFileData(Bytes(64, 2));
        loop().runUntil([&] { return echoed > before; }, Platform::seconds(5));
    }
    pair.host->onFile = pair.viewer->onFile = nullptr;
    return since(t0) / count;
}

// Seconds to move the file each way between two engines over the pair; 0 on failure.
double engines(Pair& pair, const std::filesystem::path& root, bool temporary) {
    for (const char* d : {"host", "viewer", "journals"}) std::filesystem::create_directories(root / d);
    // Each side starts with the one file the other lacks: up.bin travels from viewer to host,
    // down.bin from host to viewer.
    if (!makePatternFile(root / "viewer" / "up.bin", fileSize) || !makePatternFile(root / "host" / "down.bin", fileSize)) return 0;
    auto hostEngine = std::make_shared<FileTransferEngine>(SafeFileStore::init(root / "host"), temporary, root / "journals");
    auto viewerEngine = std::make_shared<FileTransferEngine>(SafeFileStore::init(root / "viewer"), temporary, root / "journals");
    // The pump gets a weak pointer, so the engine's send callback, which holds the pump, does not
    // by itself keep the peer alive.
    auto hostPump = std::make_shared<FileChannelPump>(std::weak_ptr<NativePeer>(pair.host));
    auto viewerPump = std::make_shared<FileChannelPump>(std::weak_ptr<NativePeer>(pair.viewer));
    const std::string hostID(64, 'a'), viewerID(64, 'b');
    hostEngine->setPermissions(true, true);
    viewerEngine->setPermissions(false, true);
    // A message goes from an engine to its pump, over the peer's file channel, and through the
    // other peer's onFile into the other engine, labelled with the sender's ID.
    hostEngine->attach(viewerID, [hostPump](ByteView m) { hostPump->enqueue(m); });
    viewerEngine->attach(hostID, [viewerPump](ByteView m) { viewerPump->enqueue(m); });
    pair.host->onFile = [hostEngine, viewerID](const Bytes& m) { hostEngine->receive(m, viewerID); };
    pair.viewer->onFile = [viewerEngine, hostID](const Bytes& m) { viewerEngine->receive(m, hostID); };
    int done = 0, failures = 0;
    // Both ends are seen from the viewer: onSent marks the upload as finished, onComplete the
    // download. Each adds one to done, so the waits below look for 1 and then 2.
    viewerEngine->onSent = [&](const std::string&) { ++done; };
    viewerEngine->onComplete = [&](const std::filesystem::path&) { ++done; };
    hostEngine->onFailure = viewerEngine->onFailure = [&](const std::string&, bool) { ++failures; };
    // A blocked pump counts as a failure, which ends the wait at once instead of after 120
    // seconds.
    hostPump->onBlocked = viewerPump->onBlocked = [&] { ++failures; };
    const auto t0 = Clock::now();
    viewerEngine->sendFile("up.bin");
    loop().runUntil([&] { return done == 1 || failures; }, Platform::seconds(120));
    viewerEngine->requestFile("down.bin");
    loop().runUntil([&] { return done == 2 || failures; }, Platform::seconds(120));
    // Taken before the teardown, so the detaching and the 100 ms wait below are not in the result.
    const double seconds = since(t0);
    // These handlers hold the engines by shared pointer. Clearing them releases the engines and
    // leaves the pair free for the next measurement.
    pair.host->onFile = pair.viewer->onFile = nullptr;
    hostEngine->detach();
    viewerEngine->detach();
    // The condition is never true, so this just runs the loop for 100 ms. Work still queued can
    // finish while done and failures, which the callbacks refer to, are in scope.
    loop().runUntil([] { return false; }, Platform::milliseconds(100));
    return done == 2 && !failures ? seconds : 0;
}

// Seconds to move the bytes each way as bare 8192-byte channel messages.
double bareChannel(Pair& pair) {
    std::size_t atHost = 0, atViewer = 0;
    pair.host->onFile = [&](const Bytes& b) { atHost += b.size(); };
    pair.viewer->onFile = [&](const Bytes& b) { atViewer += b.size(); };
    const Bytes block(8192, 7);
    const auto t0 = Clock::now();
    // The directions run in turn, viewer to host first. Each sender is paired with the byte count
    // kept at the far end.
    for (auto [from, received] : {std::pair{pair.viewer, &atHost}, std::pair{pair.host, &atViewer}}) {
        std::size_t sent = 0;
        // The condition does the sending: at each check it fills the channel until sendFileData
        // refuses, then hands control back to the loop so the channel can empty. A plain loop of
        // sends would keep this thread from running the main loop.
        const bool ok = loop().runUntil(
            [&] {
                while (sent < fileSize && from->sendFileData(block)) sent += block.size();
                // Finished when the bytes have arrived, not when they were accepted for sending.
                return *received >= fileSize;
            },
            Platform::seconds(60));
        if (!ok) return 0;
    }
    const double seconds = since(t0);
    pair.host->onFile = pair.viewer->onFile = nullptr;
    return seconds;
}

// Seconds to move the bytes each way over loopback TCP in 8192-byte writes.
double bareTCP() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one. getsockname writes
    // it back into the same struct, which connect then uses.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    // The kernel completes the connection from the listen backlog, so one thread can call connect
    // first and accept afterwards.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    auto move = [](int from, int to) {
        // The reader needs its own thread: with blocking sockets, writing 4 MiB before reading any
        // would stall once the socket buffers filled.
        std::thread reader([to] {
            std::vector<char> buffer(65536);
            std::size_t got = 0;
            while (got < fileSize) {
                const ssize_t n = ::read(to, buffer.data(), buffer.size());
                if (n <= 0) return;
                got += std::size_t(n);
            }
        });
        const std::vector<char> block(8192, 7);
        for (std::size_t sent = 0; sent < fileSize; sent += block.size())
            if (::write(from, block.data(), block.size()) != ssize_t(block.size())) break;
        // Joining makes the time run until the last byte is read, not until it is written.
        reader.join();
    };
    const auto t0 = Clock::now();
    move(client, server);
    move(server, client);
    const double seconds = since(t0);
    ::close(client);
    ::close(server);
    return seconds;
}

void BM_FilesBothWays(benchmark::State& state) {
    for (auto _ : state) {
        ::Testing::TempDir dir{"file-transfer-bench"};
        // Declared after the temporary folder, so the peers are closed before the folder object is
        // destroyed.
        Pair pair;
        if (!pair.connect()) {
            state.SkipWithError("the peers did not connect");
            return;
        }
        // Measured first, before any file traffic, because the pacing ceiling is worked out from
        // it.
        const double rtt = roundTrip(pair);
        const double a = engines(pair, dir / "normal", false);
        const double b = engines(pair, dir / "windowed", true);
        const double c = bareChannel(pair);
        const double d = bareTCP();
        // Each function returns 0 for a failure, which also keeps these times from being divided
        // by below.
        if (a <= 0 || b <= 0 || c <= 0 || d <= 0) {
            state.SkipWithError("a transfer did not complete");
            return;
        }
        // Both directions count: 2 x 4,194,304 bytes is about 8.39 MB.
        const double mb = 2.0 * double(fileSize) / 1e6;
        // One 8192-byte block per 16 ms plus a round trip. With a round trip of 1 ms that is 8192
        // / 0.017, about 0.48 MB/s, so the normal engines need over 17 seconds for both files.
        const double ceiling = 8192.0 / (0.016 + rtt) / 1e6;
        state.counters["a_normal_MBps"] = mb / a;
        state.counters["b_windowed_MBps"] = mb / b;
        state.counters["c_bare_channel_MBps"] = mb / c;
        state.counters["d_bare_tcp_MBps"] = mb / d;
        state.counters["ack_round_trip_ms"] = rtt * 1000;
        state.counters["pacing_ceiling_MBps"] = ceiling;
        state.counters["a_over_ceiling"] = (mb / a) / ceiling; // target >= 0.9
        // The same bytes in both, so the ratio of speeds is c's time over b's: 1 s against 2 s
        // gives 0.5.
        state.counters["b_over_c"] = c / b;                    // target >= 0.5
        state.counters["c_over_d"] = d / c;
    }
}
BENCHMARK(BM_FilesBothWays)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
