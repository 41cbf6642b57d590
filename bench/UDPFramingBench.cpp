// Direct UDP video: fragment, parse and reassembly of whole frames beside a
// memcpy of the same frame; 984-byte datagrams through the DTLS carrier on
// loopback beside a bare sendto/recvfrom loop on 127.0.0.1.
#include "Kaldrevian/Transport/ZorvikStreamUDPCarrier.h"
#include "Kaldrevian/Transport/ZorvikStreamUDPReassembly.h"
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Kaldrevian;
using Clock = std::chrono::steady_clock;
namespace F = ZorvikStreamUDPFraming;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// `baseline` becomes part of the counter names: "memcpy" gives memcpy_bytes_per_second and
// path_over_memcpy. The latter is a ratio of times, so 2 means the path took twice as long as the
// baseline for the same bytes.
void report(benchmark::State& state, double bytes, double seconds, double baselineSeconds, const char* baseline) {
    state.SetBytesProcessed(std::int64_t(bytes));
    state.counters["bytes_per_second"] = bytes / seconds;
    state.counters[std::string(baseline) + "_bytes_per_second"] = bytes / baselineSeconds;
    state.counters[std::string("path_over_") + baseline] = seconds / baselineSeconds;
}

// `target` must be at least as long as `frame`. Callers run this in each iteration, so the copy is
// timed under the same conditions as the path beside it.
double memcpyTime(const Bytes& frame, Bytes& target) {
    auto t = Clock::now();
    std::memcpy(target.data(), frame.data(), frame.size());
    benchmark::ClobberMemory();
    return since(t);
}

void BM_FragmentAndParse(benchmark::State& state) {
    Bytes frame(size_t(state.range(0)), 0x3c), target(frame.size());
    double path = 0, copy = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        // Fragmenting and parsing are timed together. The datagrams are freed at the end of the
        // iteration, outside both timed spans.
        auto datagrams = F::fragment(frame, 1);
        for (auto& d : *datagrams) benchmark::DoNotOptimize(F::parse(d));
        path += since(t);
        copy += memcpyTime(frame, target);
    }
    report(state, double(state.iterations()) * double(frame.size()), path, copy, "memcpy");
}
BENCHMARK(BM_FragmentAndParse)->Arg(65536)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

// Reassembly of a whole frame; with the second argument 1, one data piece per group lost.
void BM_Reassembly(benchmark::State& state) {
    Bytes frame(size_t(state.range(0)), 0x5d), target(frame.size());
    bool lossy = state.range(1) != 0;
    // One reassembler lives through all iterations, so each frame takes a new sequence number and
    // is not mistaken for the one before.
    std::uint64_t sequence = 0;
    ZorvikStreamUDPReassembly r;
    double path = 0, copy = 0;
    for (auto _ : state) {
        auto datagrams = *F::fragment(frame, ++sequence);
        // Byte 20 is zero for a data piece, and bytes 16 and 17 hold its index, high byte first.
        // Bytes 0x01 0x08 make 264, which divides by 8, so that piece is dropped; 265 stays. This
        // happens before the clock starts, so only reassembly from the remaining pieces is timed.
        if (lossy) std::erase_if(datagrams, [](const Bytes& d) { return d[20] == 0 && ((d[16] << 8 | d[17]) % 8) == 0; });
        auto t = Clock::now();
        size_t delivered = 0;
        // insert() returns the frames a datagram completed, mostly none. Over the whole set the
        // sum must be exactly one, or the run is marked as failed.
        for (auto& d : datagrams) delivered += r.insert(d, 1.0).size();
        path += since(t);
        if (delivered != 1) state.SkipWithError("frame not delivered");
        copy += memcpyTime(frame, target);
    }
    report(state, double(state.iterations()) * double(frame.size()), path, copy, "memcpy");
}
BENCHMARK(BM_Reassembly)->Args({65536, 0})->Args({1 << 20, 0})->Args({8 << 20, 0})->Args({1 << 20, 1})->Unit(benchmark::kMillisecond);

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Both loops send a burst of datagrams and wait until the receiver has them
// all (a lost one ends the burst at the time-out and is counted).
constexpr int burst = 512;

// Receiving runs on its own thread so that the socket is emptied while the burst is still being
// sent. `lost` needs no lock, because the reader writes it before join() and the caller looks at
// it afterwards.
double bareBurst(int sender, int receiver, const sockaddr_in& to, const Bytes& datagram, std::int64_t& lost) {
    auto t = Clock::now();
    std::thread reader([&] {
        std::uint8_t buffer[2048];
        int got = 0;
        while (got < burst) {
            pollfd p{receiver, POLLIN, 0};
            // The 200 ms limit starts again for each datagram, so it bounds silence rather than
            // the whole burst. When something is lost, this final wait is part of the measured
            // time.
            if (::poll(&p, 1, 200) <= 0) break;
            if (::recvfrom(receiver, buffer, sizeof buffer, 0, nullptr, nullptr) > 0) ++got;
        }
        lost += burst - got;
    });
    // Send results are not checked; a datagram the kernel refused shows up in the reader's lost
    // count.
    for (int i = 0; i < burst; ++i)
        ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    reader.join();
    return since(t);
}

int boundSocket(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Asks for 4 MiB, well above a burst's payload of 512 x 984 = 503,808 bytes. The kernel may
    // grant less.
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Port 0 lets the kernel choose a free port, so the address is read back after binding to
    // learn which one it was.
    auto a = loopback(0);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

void BM_DatagramsOverDTLS(benchmark::State& state) {
    // Each side is given the other's fingerprint: the listener's options take the viewer's and the
    // client's connect takes the host's.
    auto host = *ZorvikStreamTLSIdentity::generate();
    auto viewer = *ZorvikStreamTLSIdentity::generate();
    // Guards hostFlow and received, which the flow callbacks write and the benchmark thread reads.
    // The one condition variable announces changes to both.
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<Platform::TLS::DatagramFlow> hostFlow;
    std::int64_t received = 0;
    auto hostOptions = host.connectionOptions(Platform::TLS::Connection::Role::server, viewer.fingerprint, true);
    hostOptions.timeout = ZorvikStreamUDPCarrier::handshakeTimeout;
    auto listener = Platform::TLS::DatagramListener::listen("127.0.0.1", 0, std::move(hostOptions), [&](std::shared_ptr<Platform::TLS::DatagramFlow> f) {
        // The host side only sends, so it starts with empty handlers.
        f->start({});
        std::lock_guard l(m);
        hostFlow = std::move(f);
        cv.notify_all();
    });
    auto client = ZorvikStreamUDPCarrier::connect(viewer, host.fingerprint, "127.0.0.1", listener->port());
    client->start({{}, [&](Bytes) {
                       std::lock_guard l(m);
                       ++received;
                       cv.notify_all();
                   },
                   {}});
    {
        std::unique_lock l(m);
        // The predicate also covers a flow that arrived before the wait began, when the
        // notification has already passed.
        if (!cv.wait_for(l, std::chrono::seconds(5), [&] { return hostFlow != nullptr; })) {
            state.SkipWithError("no DTLS flow");
            return;
        }
    }
    std::uint16_t sendPort = 0, receivePort = 0;
    int bareSender = boundSocket(sendPort), bareReceiver = boundSocket(receivePort);
    auto to = loopback(receivePort);
    Bytes datagram(F::maximumDatagramSize, 0x42);
    double path = 0, bare = 0;
    std::int64_t lost = 0, bareLost = 0;
    for (auto _ : state) {
        std::int64_t base;
        {
            std::lock_guard l(m);
            // `received` runs on across iterations, so each burst is counted from this base.
            base = received;
        }
        auto t = Clock::now();
        for (int i = 0; i < burst; ++i) hostFlow->send(datagram);
        {
            std::unique_lock l(m);
            // One 200 ms limit for all that is outstanding once sending is done. If 510 of 512
            // have arrived by then, 2 are added to `lost`, and the full wait stays in the path's
            // time.
            cv.wait_for(l, std::chrono::milliseconds(200), [&] { return received - base >= burst; });
            lost += burst - (received - base);
        }
        path += since(t);
        bare += bareBurst(bareSender, bareReceiver, to, datagram, bareLost);
    }
    // Counts datagrams sent, not received, so the rates on both sides include lost ones and should
    // be read beside the two lost counters.
    double datagrams = double(state.iterations()) * burst;
    state.counters["datagrams_per_second"] = datagrams / path;
    state.counters["bare_datagrams_per_second"] = datagrams / bare;
    state.counters["lost"] = double(lost);
    state.counters["bare_lost"] = double(bareLost);
    report(state, datagrams * double(datagram.size()), path, bare, "bare_udp");
    ::close(bareSender);
    ::close(bareReceiver);
    client->close();
    listener->close();
}
BENCHMARK(BM_DatagramsOverDTLS)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
