// The own stream engine end to end at 1920 x 1080 under Xvfb: a moving desktop
// captured at 30 fps, encoded by the host engine, carried over a transport,
// taken from the viewer engine and decoded. Per transport: decoded frames per
// second and screen-to-decoded p50 / p95 (each picture carries its frame
// number; the drawing time of that number is the start), beside the bare
// encoder and decoder fed the same captures in the same run, ratio printed.
// Transports: the data channel between two peers on loopback (plain, and
// with S2 deadline video on its unordered channel), pinned TLS
// 1.3 over TCP on loopback, and pinned DTLS 1.2 over UDP on loopback, direct
// and through a relay that drops one datagram in every parity group or so
// (its data channel, which carries only the small control kinds, held in
// memory).
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Platform/Core/Crypto.h"
#include "Kaldrevian/Encoding/ZorvikStreamHEVCEncoder.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Kaldrevian/Protocol/NetworkAddress.h"
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/DetachedJobs.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Task.h"
#include "Platform/Net/PortMapping.h"
#include "Platform/Video/HEVCDecoder.h"
#include "testing/DTLSLossRelay.h"
#include "testing/FakeNATGateway.h"
#include "testing/LinkedStreamChannel.h"
#include "testing/SyntheticDesktop.h"
#include "testing/Xvfb.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace Kaldrevian;
namespace SC = Platform::ScreenCapture;
using Platform::MainActor::loop;
using Platform::seconds;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kFPS = 30;
constexpr std::int64_t kBitrate = 12'000'000;
constexpr double kMeasureSeconds = 8;

// A private X server whose desktop shows a new frame number every 20 ms;
// the drawing time of each number is kept.
struct Screen {
    std::unique_ptr<Testing::Xvfb> server;
    std::vector<CaptureManager::Display> displays;
    std::atomic<bool> stop{false};
    std::thread painter;
    std::mutex lock;
    std::map<std::uint32_t, double> drawnAt; // uptime seconds
    ~Screen() {
        stop = true;
        if (painter.joinable()) painter.join();
    }
    std::optional<double> drawn(std::uint32_t number) {
        std::lock_guard guard(lock);
        auto found = drawnAt.find(number);
        return found == drawnAt.end() ? std::nullopt : std::optional<double>(found->second);
    }
};

std::unique_ptr<Screen>& screenHolder() {
    static std::unique_ptr<Screen> s;
    return s;
}

Screen* screen() {
    auto& s = screenHolder();
    if (s) return s->server ? s.get() : nullptr;
    s = std::make_unique<Screen>();
    s->server = Testing::Xvfb::start(kWidth, kHeight);
    if (!s->server) return nullptr;
    SC::setServerName(s->server->displayName());
    Screen* raw = s.get();
    s->painter = std::thread([raw, name = s->server->displayName()] {
        Testing::XDrawing drawing(name);
        Testing::SyntheticDesktop desktop(kWidth, kHeight);
        for (std::uint32_t n = 1; !raw->stop; ++n) {
            drawing.putRoot(0, 0, kWidth, kHeight, desktop.render(n), desktop.stride());
            {
                std::lock_guard guard(raw->lock);
                raw->drawnAt[n] = Platform::uptimeSeconds();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    s->displays = Platform::runBlocking(CaptureManager::fetchDisplays());
    if (s->displays.empty()) s->server.reset();
    return s->server ? s.get() : nullptr;
}

// The frame number from the top rows of a decoded 4:2:0 picture (its luma as grey).
std::optional<std::uint32_t> numberOf(const Platform::Video::PixelBuffer& picture) {
    constexpr int rows = Testing::SyntheticDesktop::blockSize, columns = 32 * Testing::SyntheticDesktop::blockSize;
    if (picture.width() < columns || picture.height() < rows) return std::nullopt;
    std::array<std::uint8_t, std::size_t(rows) * columns * 4> grey{};
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x) {
            const std::uint8_t v = picture.plane(0)[std::size_t(y) * picture.stride(0) + std::size_t(x)];
            auto* p = grey.data() + (std::size_t(y) * columns + std::size_t(x)) * 4;
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return Testing::SyntheticDesktop::readNumber(grey.data(), columns, rows, columns * 4);
}

// Decodes what a path hands it on a thread of its own, so the path's threads
// only queue; measures each picture from the drawing of its number.
class Measure {
public:
    explicit Measure(Screen& screen) : screen_(screen), worker_([this] { run(); }) {}
    ~Measure() {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    void add(std::vector<Bytes> parameterSets, Bytes frame) {
        {
            std::lock_guard guard(lock_);
            waiting_.emplace_back(std::move(parameterSets), std::move(frame));
        }
        changed_.notify_all();
    }
    // Starts counting from now on (the first pictures carry the encoder's start).
    void begin() {
        std::lock_guard guard(lock_);
        counting_ = true;
        latencies_.clear();
        decoded_ = 0;
        began_ = Platform::uptimeSeconds();
    }
    std::size_t decoded() {
        std::lock_guard guard(lock_);
        return decoded_;
    }
    struct Result {
        double fps = 0, p50 = 0, p95 = 0;
        std::size_t frames = 0;
    };
    Result result() {
        std::lock_guard guard(lock_);
        Result r;
        r.frames = decoded_;
        r.fps = double(decoded_) / std::max(1e-9, Platform::uptimeSeconds() - began_);
        auto sorted = latencies_;
        std::sort(sorted.begin(), sorted.end());
        if (!sorted.empty()) {
            r.p50 = sorted[sorted.size() / 2] * 1000;
            r.p95 = sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)] * 1000;
        }
        return r;
    }

private:
    void run() {
        Platform::Video::HEVCDecoder decoder;
        std::vector<Bytes> sets;
        for (;;) {
            std::pair<std::vector<Bytes>, Bytes> next;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [&] { return stop_ || !waiting_.empty(); });
                if (stop_) return;
                next = std::move(waiting_.front());
                waiting_.pop_front();
            }
            if (!next.first.empty()) sets = std::move(next.first);
            auto picture = decoder.decode(sets, next.second);
            const double at = Platform::uptimeSeconds();
            if (!picture) continue;
            auto number = numberOf(*picture->picture);
            auto drawn = number ? screen_.drawn(*number) : std::nullopt;
            std::lock_guard guard(lock_);
            if (!counting_) continue;
            ++decoded_;
            if (drawn) latencies_.push_back(at - *drawn);
        }
    }
    Screen& screen_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::pair<std::vector<Bytes>, Bytes>> waiting_;
    bool stop_ = false, counting_ = false;
    std::size_t decoded_ = 0;
    std::vector<double> latencies_;
    double began_ = 0;
    std::thread worker_;
};

struct Row {
    std::string transport;
    Measure::Result result;
};
std::vector<Row>& rows() {
    static std::vector<Row> r;
    return r;
}
std::optional<Measure::Result> bare;

std::shared_ptr<CaptureManager> startCapture(Screen& s, std::function<void(const SC::SampleBuffer&)> onFrame) {
    auto capture = CaptureManager::create(std::make_shared<Platform::DispatchQueue>("bench.capture"));
    capture->zorvikStreamMode = true; // 4:2:0 full range, as the own stream captures
    capture->onFrame = std::move(onFrame);
    Platform::runBlocking(capture->start(s.displays[0].displayID, kWidth, kHeight, kFPS, s.displays, [] { return true; }));
    return capture;
}

// Waits for the first pictures, then measures for a fixed time.
bool measure(benchmark::State& state, Measure& m, const std::string& transport) {
    // The encoder's start and the first keyframe are not the steady state.
    m.begin();
    if (!loop().runUntil([&] { return m.decoded() >= 5; }, seconds(60))) {
        state.SkipWithError((transport + ": no pictures").c_str());
        return false;
    }
    m.begin();
    loop().runUntil([] { return false; }, seconds(kMeasureSeconds));
    const auto r = m.result();
    state.SetIterationTime(kMeasureSeconds);
    state.counters["fps"] = r.fps;
    state.counters["p50_ms"] = r.p50;
    state.counters["p95_ms"] = r.p95;
    if (bare && bare->fps > 0) {
        state.counters["fps_ratio_to_bare"] = r.fps / bare->fps;
        if (bare->p50 > 0) state.counters["p50_ratio_to_bare"] = r.p50 / bare->p50;
    }
    rows().push_back({transport, r});
    return true;
}

void stopCapture(const std::shared_ptr<CaptureManager>& capture) {
    if (!capture) return;
    try {
        Platform::runBlocking(capture->stop());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "capture stop: %s\n", e.what());
    }
}

// The captures straight into a libx265 session made as the engine makes its
// own, one picture in the encoder at a time, and into the decoder.
void BM_BareEncoderAndDecoder(benchmark::State& state) {
    auto s = screen();
    if (!s) return state.SkipWithError("Xvfb cannot start");
    for (auto _ : state) {
        Measure m(*s);
        auto session = ZorvikStreamHEVCEncoder::makeSession(kWidth, kHeight, kFPS, kBitrate, false, true, false,
                                                            ZorvikStreamStutterTest::off, true, 0, false, false, VideoChroma::yuv420);
        if (!session) return state.SkipWithError("no software session");
        std::atomic<bool> busy{false};
        std::atomic<std::int64_t> n{0};
        auto capture = startCapture(*s, [&](const SC::SampleBuffer& sample) {
            const auto& image = sample.imageBuffer;
            if (!image || image->planes.size() != 2 || busy.exchange(true)) return;
            const auto& y = image->planes[0];
            const auto& uv = image->planes[1];
            auto picture = Platform::Video::PixelBuffer::wrap(Platform::Video::PixelFormat::nv12, image->width, image->height,
                                                              {{y.data, y.stride, y.height}, {uv.data, uv.stride, uv.height}}, image);
            if (!picture) {
                busy = false;
                return;
            }
            picture->setRange(Platform::Video::ColorRange::full);
            const auto index = n++;
            session->encodeFrame(picture, Platform::Video::MediaTime::make(index, kFPS), Platform::Video::MediaTime::invalid(),
                                 index == 0, [&](std::int32_t, std::uint32_t, std::shared_ptr<const Platform::Video::EncodedSample> out) {
                                     if (out) m.add(out->format ? out->format->parameterSets : std::vector<Bytes>{}, out->data);
                                     busy = false;
                                 });
        });
        const bool ok = measure(state, m, "bare encoder + decoder");
        stopCapture(capture);
        session->invalidate();
        if (ok) bare = rows().back().result;
    }
}

struct Engines {
    std::shared_ptr<ZorvikStreamStream> host, viewer;
    std::shared_ptr<NativePeer> hostPeer, viewerPeer;
    std::atomic<int> hostReady{0}, viewerReady{0};
    ~Engines() {
        for (auto& e : {host, viewer})
            if (e) {
                e->onOffer = nullptr;
                e->onVideo = nullptr;
                e->close();
            }
        for (auto& p : {hostPeer, viewerPeer})
            if (p) p->close();
        loop().drain();
    }
    void wire(Measure& m) {
        std::weak_ptr<ZorvikStreamStream> weakViewer = viewer;
        host->onOffer = [weakViewer](const ZorvikStreamOffer& o) {
            if (auto v = weakViewer.lock()) v->acceptOffer(o);
        };
        host->onReady = [this] { ++hostReady; };
        viewer->onReady = [this] { ++viewerReady; };
        viewer->onVideo = [&m](const ZorvikStreamVideoFrame& f, const std::string&) {
            m.add(f.parameters ? f.parameters->sets : std::vector<Bytes>{}, f.bytes);
        };
    }
    ZorvikStreamStream::Settings settings(ZorvikStreamTransport transport, Bytes clientPin) const {
        ZorvikStreamStream::Settings s;
        s.enabled = true;
        s.clientPin = std::move(clientPin);
        s.track = "screen-0";
        s.fps = kFPS;
        s.bitrate = kBitrate;
        s.transport = transport;
        s.captureForwarding = true;
        return s;
    }
    std::shared_ptr<CaptureManager> capture(Screen& s) {
        {
            std::lock_guard guard(host->lock);
            host->captureAllowed = true;
        }
        std::weak_ptr<ZorvikStreamStream> weak = host;
        return startCapture(s, [weak](const SC::SampleBuffer& sample) {
            if (auto h = weak.lock()) h->acceptCapture(sample, std::nullopt);
        });
    }
};

// The engines' own data channels between two peers on loopback; with S2 the
// video goes as deadline batches on the unordered channel, and the small
// kinds the engines hand their owners cross as the peers' control messages would.
void engineOverDataChannel(benchmark::State& state, bool s2) {
    auto s = screen();
    if (!s) return state.SkipWithError("Xvfb cannot start");
    NativePeer::setLocalAddresses({"127.0.0.1"});
    NativePeer::setPublicSTUNEnabled(false);
    for (auto _ : state) {
        Measure m(*s);
        Engines e;
        e.host = ZorvikStreamStream::create(true);
        e.viewer = ZorvikStreamStream::create(false);
        SessionPeerConfiguration h, v;
        h.host = true;
        h.s2Deadline = s2;
        e.hostPeer = NativePeer::create(h);
        e.viewerPeer = NativePeer::create(v);
        pairInProcess(e.hostPeer, e.viewerPeer);
        if (!e.viewer->installClientIdentity(std::nullopt)) return state.SkipWithError("viewer identity");
        e.wire(m);
        e.hostPeer->setStreamTransport(e.host->rtc);
        e.viewerPeer->setStreamTransport(e.viewer->rtc);
        auto settings = e.settings(ZorvikStreamTransport::webRTC, Bytes(32, 3));
        if (s2) {
            for (auto& engine : {e.host, e.viewer}) {
                engine->setS2DeadlineSupported(true);
                engine->setS2RecoverySupported(true);
            }
            e.viewer->setS2Test(true);
            std::weak_ptr<ZorvikStreamStream> weakHost = e.host, weakViewer = e.viewer;
            e.host->onS2Feedback = [weakViewer](const S2Feedback& f) {
                if (auto v = weakViewer.lock()) v->handleS2Feedback(f);
            };
            e.viewer->onS2Feedback = [weakHost](const S2Feedback& f) {
                if (auto h = weakHost.lock()) h->handleS2Feedback(f);
            };
            e.hostPeer->setS2Sender(e.host->s2Video);
            e.viewerPeer->setS2Sender(e.viewer->s2Video);
            settings.stutterTest = ZorvikStreamStutterTest::s2;
        }
        e.host->start(settings);
        e.hostPeer->createOffer(false);
        if (!loop().runUntil([&] { return e.hostReady == 1 && e.viewerReady == 1; }, seconds(20)))
            return state.SkipWithError("the data channels did not open");
        auto capture = e.capture(*s);
        measure(state, m, s2 ? "data channel, S2 deadline" : "data channel (webRTC)");
        stopCapture(capture);
        if (s2) {
            // Shows that the frames went as S2 batches (read on the host's queue).
            std::promise<std::uint64_t> batches;
            e.host->queue->async([&batches, h = e.host] { batches.set_value(h->s2DeadlineActive() ? h->s2Sequence : 0); });
            state.counters["s2_batches"] = double(batches.get_future().get());
        }
        for (auto& engine : {e.host, e.viewer}) engine->onS2Feedback = nullptr;
    }
}
void BM_EngineOverDataChannel(benchmark::State& state) { engineOverDataChannel(state, false); }
void BM_EngineOverDataChannelWithS2(benchmark::State& state) { engineOverDataChannel(state, true); }

// Direct paths dial loopback; the router is the fake gateway.
struct LoopbackDirect {
    Testing::FakeNATGateway gateway;
    LoopbackDirect() {
        setDirectAddressScope(DirectAddressScope::loopback);
        Platform::Net::PortMapping::overrideGateway(Platform::Net::PortMappingGateway{"127.0.0.1", gateway.port()});
    }
    ~LoopbackDirect() {
        Platform::Net::PortMapping::overrideGateway(std::nullopt);
        setDirectAddressScope(DirectAddressScope::standard);
    }
};

// A direct path on loopback to the host engine's listener, pinned both ways:
// TLS 1.3 over TCP, or DTLS 1.2 over UDP (straight or through a relay that
// drops), whose data channel is held in memory.
void engineOverDirect(benchmark::State& state, ZorvikStreamTransport transport, bool loss) {
    auto s = screen();
    if (!s) return state.SkipWithError("Xvfb cannot start");
    const bool udp = transport == ZorvikStreamTransport::udp;
    for (auto _ : state) {
        LoopbackDirect direct;
        Measure m(*s);
        Engines e;
        ZorvikStreamStream::Services services;
        services.localInterfaceAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
        e.host = ZorvikStreamStream::create(true, services);
        e.viewer = ZorvikStreamStream::create(false);
        if (udp) {
            auto toViewer = std::make_shared<Testing::LinkedStreamChannel>(), toHost = std::make_shared<Testing::LinkedStreamChannel>();
            toViewer->to = e.viewer->rtc;
            toHost->to = e.host->rtc;
            e.host->rtc->attach(toViewer);
            e.viewer->rtc->attach(toHost);
        }
        auto identity = ZorvikStreamTLSIdentity::generate();
        if (!identity || !e.viewer->installClientIdentity(*identity)) return state.SkipWithError("viewer identity");
        e.wire(m);
        // Gone before the engines: the offer hook below holds it by reference.
        std::unique_ptr<Testing::DTLSLossRelay> relay;
        if (loss) {
            std::weak_ptr<ZorvikStreamStream> weakViewer = e.viewer;
            e.host->onOffer = [&relay, weakViewer](const ZorvikStreamOffer& o) {
                auto v = weakViewer.lock();
                if (!v) return;
                if (!relay) {
                    relay = std::make_unique<Testing::DTLSLossRelay>(o.port);
                    relay->setScript({.seed = 11, .minimumGap = 10, .maximumGap = 16});
                }
                auto through = o;
                through.tcpCandidates =
                    std::vector<ZorvikStreamTCPCandidate>{{"127.0.0.1", relay->port(), ZorvikStreamTCPCandidate::Kind::local}};
                v->acceptOffer(through);
            };
        }
        e.host->start(e.settings(transport, identity->fingerprint));
        if (loop().runUntil([&] { return e.hostReady == 1 && e.viewerReady == 1; }, seconds(20))) {
            auto capture = e.capture(*s);
            measure(state, m, !udp ? "pinned TLS 1.3 over TCP" : loss ? "DTLS over UDP, relay loss" : "DTLS 1.2 over UDP");
            stopCapture(capture);
            if (relay) state.counters["relay_dropped"] = double(relay->counts().dropped);
        } else {
            state.SkipWithError(udp ? "the direct UDP path did not open" : "the direct connection did not open");
        }
        e.host->onOffer = nullptr;
    }
}
void BM_EngineOverPinnedTCP(benchmark::State& state) { engineOverDirect(state, ZorvikStreamTransport::tcp, false); }
void BM_EngineOverUDP(benchmark::State& state) { engineOverDirect(state, ZorvikStreamTransport::udp, false); }
void BM_EngineOverUDPWithLoss(benchmark::State& state) { engineOverDirect(state, ZorvikStreamTransport::udp, true); }

} // namespace

BENCHMARK(BM_BareEncoderAndDecoder)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineOverDataChannel)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineOverDataChannelWithS2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineOverPinnedTCP)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineOverUDP)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineOverUDPWithLoss)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-26s %12s %10s %10s %16s\n", "transport", "decoded fps", "p50 ms", "p95 ms", "fps ratio to bare");
    for (const auto& r : rows()) {
        const double ratio = bare && bare->fps > 0 ? r.result.fps / bare->fps : 0;
        std::printf("%-26s %12.1f %10.1f %10.1f %16.2f\n", r.transport.c_str(), r.result.fps, r.result.p50, r.result.p95, ratio);
    }
    std::fflush(stdout);
    // As the tests' main: the engines' teardown jobs and the work they posted to
    // the main loop go before exit handlers take the libraries' state away.
    for (int round = 0; round < 3; ++round) {
        Platform::DetachedJobs::waitForAll(std::chrono::seconds(10));
        loop().discardAll();
    }
    screenHolder().reset();
    return 0;
}
