#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Platform/Core/Crypto.h"
#include <benchmark/benchmark.h>

using namespace Kaldrevian;

namespace {
SignalHello sampleHello() {
    SignalHello h;
    h.sessionID = UUID::random();
    h.nonce = UUID::random();
    h.publicKey = Bytes(32, 3);
    h.name = "Studio Mac";
    h.supportsLockedSession = h.supportsFileSessions = h.supportsSessionModes = h.supportsCurtain = true;
    h.supportsZorvikStreamTransports = h.supportsZorvikStreamDirectOnly = h.supportsVideoTuning = true;
    h.supportsS2Version = h.supportsInputClockVersion = h.supportsFixedVideoVersion = 1;
    return h;
}

SignalBody sampleBody() {
    return SignalBody{UUID::random(), std::string(64, 'a'), UUID::random(), 42, "ice",
                      Platform::toBytes(R"({"sdp":"candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host","line":0})")};
}
} // namespace

static void BM_HelloEncode(benchmark::State& state) {
    auto h = SignalMessage::hello(sampleHello());
    for (auto _ : state) benchmark::DoNotOptimize(h.encode());
}
BENCHMARK(BM_HelloEncode);

static void BM_HelloDecode(benchmark::State& state) {
    auto bytes = SignalMessage::hello(sampleHello()).encode();
    for (auto _ : state) benchmark::DoNotOptimize(SignalMessage::decode(bytes));
    state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_HelloDecode);

static void BM_SignedBodyEncode(benchmark::State& state) {
    auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    auto body = sampleBody();
    for (auto _ : state) {
        auto bytes = body.encode();
        benchmark::DoNotOptimize(SignalMessage::signedSignal(SignedSignal{bytes, key.sign(bytes)}).encode());
    }
}
BENCHMARK(BM_SignedBodyEncode);

static void BM_SignedBodyDecode(benchmark::State& state) {
    auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    auto bodyBytes = sampleBody().encode();
    auto wire = SignalMessage::signedSignal(SignedSignal{bodyBytes, key.sign(bodyBytes)}).encode();
    for (auto _ : state) {
        auto m = SignalMessage::decode(wire);
        benchmark::DoNotOptimize(SignalBody::decode(m.asSigned()->body));
    }
}
BENCHMARK(BM_SignedBodyDecode);

static void BM_Ed25519Sign(benchmark::State& state) {
    auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    auto msg = sampleBody().encode();
    for (auto _ : state) benchmark::DoNotOptimize(key.sign(msg));
}
BENCHMARK(BM_Ed25519Sign);

static void BM_Ed25519Verify(benchmark::State& state) {
    auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    auto msg = sampleBody().encode();
    auto sig = key.sign(msg);
    for (auto _ : state) benchmark::DoNotOptimize(Platform::Crypto::ed25519Verify(key.publicKey(), msg, sig));
}
BENCHMARK(BM_Ed25519Verify);

BENCHMARK_MAIN();
