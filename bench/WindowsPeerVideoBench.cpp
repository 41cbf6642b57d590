// The Windows peer's video delivery: 16,348-byte paced slices on "sill-hevc"
// and 1,156-byte realtime pieces on "sill-realtime-v1" sent over a loopback
// webrtcbin pair into the peer's delivery path (the stream receiver, with a
// no-op onVideo), beside the same bytes into a bare DataChannel message
// handler that copies them, in the same run. Prints both rates and the ratio.
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"
#include "Platform/Core/RunLoop.h"
#include "testing/WindowsPCPeer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>

using namespace WindowsRemoteClient;
using Clock = std::chrono::steady_clock;
using Platform::MainActor::loop;
using Testing::WindowsPCPeer;

namespace {

const UUID kOffer = *UUID::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
constexpr int kFrames = 60;
constexpr std::size_t kFrameBytes = 20'000'000 / 8 / 60;

Bytes nal(int type, std::size_t payload) {
    Bytes out;
    Platform::appendBE32(out, std::uint32_t(2 + payload));
    out.push_back(std::uint8_t(type << 1));
    out.push_back(1);
    out.insert(out.end(), payload, 0x5a);
    return out;
}

Bytes frame(int i) {
    bool key = i % 60 == 0;
    Bytes out;
    if (key) out = Kaldrevian::ZorvikStreamParameterSets::message(4, {Bytes(24, 0x40), Bytes(40, 0x42), Bytes(8, 0x44)});
    Bytes video = Kaldrevian::ZorvikStreamMessage::encode(1, 1000 + i / 60.0, key, nal(key ? 19 : 1, kFrameBytes - 20));
    out.insert(out.end(), video.begin(), video.end());
    return out;
}

std::vector<Bytes> pacedMessages() {
    Bytes stream;
    for (int i = 0; i < kFrames; ++i) {
        Bytes f = frame(i);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    std::vector<Bytes> out;
    Bytes epoch = streamEpoch(kOffer);
    for (std::size_t at = 0; at < stream.size(); at += 16348) {
        Bytes m = epoch;
        m.insert(m.end(), stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(std::min(stream.size(), at + 16348)));
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<Bytes> realtimeMessages() {
    std::vector<Bytes> out;
    Bytes epoch = streamEpoch(kOffer);
    for (int i = 0; i < kFrames; ++i) {
        Bytes unit = frame(i);
        for (std::size_t offset = 0; offset < unit.size(); offset += kRealtimePieceSize) {
            Bytes m = epoch;
            m.insert(m.end(), {'R', 'V', 1, std::uint8_t(i % 60 == 0 ? 1 : 0)});
            Platform::appendBE64(m, std::uint64_t(i + 1));
            Platform::appendBE32(m, std::uint32_t(unit.size()));
            Platform::appendBE32(m, std::uint32_t(offset));
            std::size_t n = std::min(kRealtimePieceSize, unit.size() - offset);
            m.insert(m.end(), unit.begin() + std::ptrdiff_t(offset), unit.begin() + std::ptrdiff_t(offset + n));
            out.push_back(std::move(m));
        }
    }
    return out;
}

std::size_t total(const std::vector<Bytes>& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) n += m.size();
    return n;
}

// Sends every message, holding the queue under `queue` bytes (the realtime
// channel's 35 ms lifetime drops more behind a longer one), and returns when `arrived` reports all
// bytes or stops rising for half a second (a lost piece).
double send(const std::shared_ptr<Platform::WebRTC::DataChannel>& ch, const std::vector<Bytes>& messages, std::size_t bytes,
            const std::function<std::size_t()>& arrived, std::uint64_t queue) {
    auto start = Clock::now();
    for (const auto& m : messages) {
        if (ch->bufferedAmount() > queue) loop().runUntil([&] { return ch->bufferedAmount() <= queue; }, Platform::seconds(10));
        ch->sendBinary(m);
    }
    auto last = Clock::now();
    std::size_t seen = 0;
    while (arrived() < bytes && Clock::now() - last < std::chrono::milliseconds(500)) {
        loop().runUntil([&] { return arrived() >= bytes; }, Platform::milliseconds(20));
        if (arrived() != seen) {
            seen = arrived();
            last = Clock::now();
        }
    }
    return std::chrono::duration<double>(last - start).count();
}

// The bare end: a webrtcbin answerer whose channel handler copies each message.
struct Bare {
    std::shared_ptr<WindowsPCPeer> pc = WindowsPCPeer::make();
    std::shared_ptr<Platform::WebRTC::PeerConnection> answerer;
    std::shared_ptr<Platform::WebRTC::DataChannel> received;
    std::atomic<std::size_t> bytes{0};
    Bytes target = Bytes(64 * 1024);

    explicit Bare(const WindowsPCPeer::Channel& channel) {
        Platform::WebRTC::Configuration c;
        c.localAddresses = {"127.0.0.1"};
        answerer = Platform::WebRTC::PeerConnection::create(c);
        Platform::WebRTC::PeerConnection::Handlers h;
        auto* self = this;
        h.iceCandidate = [self](std::string line, std::optional<std::string> mid, int index) {
            Platform::MainActor::post([self, line, mid, index] { self->pc->receiveSignal("ice", Kaldrevian::ICEPayload{line, mid, index}.encode()); });
        };
        h.dataChannel = [self](std::shared_ptr<Platform::WebRTC::DataChannel> ch) {
            Platform::WebRTC::DataChannel::Handlers dh;
            dh.message = [self](Platform::WebRTC::DataChannel&, Bytes data) {
                std::memcpy(self->target.data(), data.data(), std::min(data.size(), self->target.size()));
                benchmark::ClobberMemory();
                self->bytes += data.size();
            };
            ch->setHandlers(dh);
            Platform::MainActor::post([self, ch] { self->received = ch; });
        };
        answerer->setHandlers(h);
        pc->onSignal = [self](const std::string& kind, const Bytes& payload) {
            if (kind == "ice") {
                auto ice = Kaldrevian::ICEPayload::decode(payload);
                self->answerer->addICECandidate(ice.sdp, ice.line);
                return;
            }
            auto sdp = Kaldrevian::SDPPayload::decode(payload);
            self->answerer->setRemoteDescription({Platform::WebRTC::SDPType::offer, sdp.sdp}, [self](auto) {
                self->answerer->createAnswer([self](std::optional<Platform::WebRTC::SessionDescription> a, auto) {
                    Platform::MainActor::post([self, a] {
                        self->answerer->setLocalDescription(*a, [](auto) {});
                        self->pc->receiveSignal("answer", Kaldrevian::SDPPayload{"answer", a->sdp}.encode());
                    });
                });
            });
        };
        pc->start({channel});
        loop().runUntil([&] { return received && pc->isOpen(channel.label); }, Platform::seconds(20));
    }
    ~Bare() {
        if (received) received->setHandlers({});
        pc->close();
        answerer->close();
        loop().drain();
    }
};

// The peer's end: the Windows peer with the channel accepted and its receiver started.
struct Peer {
    std::shared_ptr<WindowsPCPeer> pc = WindowsPCPeer::make();
    std::shared_ptr<NativePeer> peer;

    Peer(const WindowsPCPeer::Channel& channel, bool realtime) {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        peer = NativePeer::make({}, false);
        peer->windowsRealtime = realtime;
        peer->onWindowsZorvikStreamOffer = [](const WindowsZorvikStreamOffer&) {};
        peer->windowsZorvikStream()->setOnVideo([](const ZorvikStreamVideoFrame&) {});
        peer->windowsZorvikStream()->start(kOffer, realtime, false, false, false);
        auto p = peer;
        auto c = pc;
        peer->onSignal = [c](const std::string& k, const Bytes& b) { Platform::MainActor::post([c, k, b] { c->receiveSignal(k, b); }); };
        pc->onSignal = [p](const std::string& k, const Bytes& b) { Platform::MainActor::post([p, k, b] { p->handleSignal(k, b); }); };
        pc->start({channel});
        loop().runUntil([&] { return peer->channel(channel.label) && pc->isOpen(channel.label); }, Platform::seconds(20));
    }
    ~Peer() {
        peer->close();
        pc->close();
        loop().drain();
    }
    std::size_t arrived(bool realtime) const {
        auto s = peer->windowsZorvikStream()->snapshot();
        return realtime ? s.realtimeVideoBytes : s.reliableVideoBytes;
    }
};

void run(benchmark::State& state, const WindowsPCPeer::Channel& channel, bool realtime, const std::vector<Bytes>& messages) {
    const std::size_t bytes = total(messages);
    const std::uint64_t queue = realtime ? 64 * 1024 : 1024 * 1024;
    double peerSeconds = 0, bareSeconds = 0;
    for (auto _ : state) {
        {
            Peer p(channel, realtime);
            peerSeconds += send(p.pc->channel(channel.label), messages, bytes, [&] { return p.arrived(realtime); }, queue);
        }
        {
            Bare b(channel);
            bareSeconds += send(b.pc->channel(channel.label), messages, bytes, [&] { return b.bytes.load(); }, queue);
        }
    }
    const double all = double(bytes) * double(state.iterations());
    state.SetBytesProcessed(std::int64_t(all));
    state.counters["peer_bytes_per_second"] = all / peerSeconds;
    state.counters["bare_bytes_per_second"] = all / bareSeconds;
    state.counters["peer_over_bare"] = peerSeconds / bareSeconds; // target: at most 1.5
}

void BM_PacedSlices(benchmark::State& state) { run(state, WindowsPCPeer::reliable("sill-hevc"), false, pacedMessages()); }
void BM_RealtimePieces(benchmark::State& state) {
    run(state, WindowsPCPeer::unordered("sill-realtime-v1", 35), true, realtimeMessages());
}

} // namespace

BENCHMARK(BM_PacedSlices)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RealtimePieces)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
