// The signalling records' coding and signatures, each beside the bare
// library doing the same work in the same run (Boost.JSON on the same bytes,
// OpenSSL's Ed25519 with a kept key), with the ratio as a counter.
#include "Kaldrevian/Protocol/SignalRecords.h"
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <openssl/evp.h>
#include "Platform/Core/Crypto.h"
#include <benchmark/benchmark.h>

using namespace Kaldrevian;

namespace {
// The two identifiers are new on each call, so the benchmarks build the hello once, ahead of their
// loops. The key is a filler of the length of an Ed25519 key; nothing here is signed or verified
// with it.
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

// The payload is itself a JSON text, an ICE candidate, passed on as raw bytes. The benchmarks that
// sign or verify use this body too, so their figures are for messages of the same make-up.
SignalBody sampleBody() {
    return SignalBody{UUID::random(), std::string(64, 'a'), UUID::random(), 42, "ice",
                      Platform::toBytes(R"({"sdp":"candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host","line":0})")};
}

using Clock = std::chrono::steady_clock;
// Microseconds with their fraction, so steps shorter than one still add up.
double micros(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

// Takes totals and turns them into means per iteration, so it has to be called after the loop,
// when the iteration count is final. Totals of 300 and 100 over 10 iterations give 30, 10 and a
// ratio of 3. The caller names the bare counter, as the bare work differs from one benchmark to
// the next.
void ratio(benchmark::State& state, double ours, double bare, const char* bareName) {
    const double n = double(state.iterations());
    state.counters["ours_us"] = ours / n;
    state.counters[bareName] = bare / n;
    state.counters["ours_over_bare"] = bare > 0 ? ours / bare : 0;
}
} // namespace

// The hello decoded and encoded again, beside Boost.JSON parsing and writing
// the same document.
static void BM_HelloVersusBareJSON(benchmark::State& state) {
    const auto bytes = SignalMessage::hello(sampleHello()).encode();
    // Only a view of the encoded bytes, so both sides read the same memory; the bytes must outlive
    // the loop.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    double ours = 0, bare = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(SignalMessage::decode(bytes).encode());
        // One reading ends our half and starts the bare one, so both are timed back to back in
        // each iteration and a slow spell of the machine tends to hit both.
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(text)));
        const auto t2 = Clock::now();
        ours += micros(t0, t1);
        bare += micros(t1, t2);
    }
    ratio(state, ours, bare, "bare_json_us");
}
// The library's own time per iteration is the sum of both halves; the counters hold the
// comparison.
BENCHMARK(BM_HelloVersusBareJSON);

// A signed body taken in (decoded, its body decoded, its signature checked),
// beside Boost.JSON parsing the same bytes and OpenSSL verifying alone.
static void BM_SignedBodyIntakeVersusBare(benchmark::State& state) {
    auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    // The signature is made over these exact bytes, and the same bytes go into the wire message.
    // Encoding the body a second time for the check would only work if it came out identical.
    const auto bodyBytes = sampleBody().encode();
    const auto signature = key.sign(bodyBytes);
    const auto wire = SignalMessage::signedSignal(SignedSignal{bodyBytes, signature}).encode();
    const auto publicKey = key.publicKey();
    const std::string_view text(reinterpret_cast<const char*>(wire.data()), wire.size());
    // Built once ahead of the loop, so the bare side doesn't pay for setting up the key. It is
    // owned here and freed after the loop.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
    double ours = 0, bare = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto m = SignalMessage::decode(wire);
        benchmark::DoNotOptimize(SignalBody::decode(m.asSigned()->body));
        // Checked against the body bytes as they arrived, not against the decoded record.
        benchmark::DoNotOptimize(Platform::Crypto::ed25519Verify(publicKey, m.asSigned()->body, m.asSigned()->signature));
        const auto t1 = Clock::now();
        // The bare side parses the wire message only, while ours also decodes the body inside it,
        // so that extra step shows up in the ratio.
        benchmark::DoNotOptimize(boost::json::parse(text));
        // A fresh context per iteration, with its creation and release inside the timed half.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // The digest stays null because Ed25519 does its own hashing, and OpenSSL takes it only
        // through the one-shot call below, not in pieces.
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey);
        benchmark::DoNotOptimize(EVP_DigestVerify(ctx, signature.data(), signature.size(), bodyBytes.data(), bodyBytes.size()));
        EVP_MD_CTX_free(ctx);
        const auto t2 = Clock::now();
        ours += micros(t0, t1);
        bare += micros(t1, t2);
    }
    EVP_PKEY_free(pkey);
    ratio(state, ours, bare, "bare_parse_and_verify_us");
}
BENCHMARK(BM_SignedBodyIntakeVersusBare);

static void BM_HelloEncode(benchmark::State& state) {
    // Built ahead of the loop, so drawing the random identifiers isn't timed.
    auto h = SignalMessage::hello(sampleHello());
    for (auto _ : state) benchmark::DoNotOptimize(h.encode());
}
BENCHMARK(BM_HelloEncode);

static void BM_HelloDecode(benchmark::State& state) {
    auto bytes = SignalMessage::hello(sampleHello()).encode();
    for (auto _ : state) benchmark::DoNotOptimize(SignalMessage::decode(bytes));
    // Lets the library report throughput, counted in encoded bytes.
    state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_HelloDecode);

// The sending side in full: the body is encoded, those bytes are signed, and both are wrapped and
// encoded again. Only the key and the sample are made outside the timing.
static void BM_SignedBodyEncode(benchmark::State& state) {
    auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    auto body = sampleBody();
    for (auto _ : state) {
        auto bytes = body.encode();
        benchmark::DoNotOptimize(SignalMessage::signedSignal(SignedSignal{bytes, key.sign(bytes)}).encode());
    }
}
BENCHMARK(BM_SignedBodyEncode);

// Decodes both layers without checking the signature, so set beside the intake benchmark it shows
// how much of the work is decoding.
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

// Our signing beside the library alone with a kept key object, in one run.
static void BM_Ed25519SignVersusOpenSSL(benchmark::State& state) {
    auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    auto msg = sampleBody().encode();
    // The bare key object is made from the same raw private key, so both sides sign the same
    // message with the same key.
    const auto& raw = key.rawRepresentation();
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    double ours = 0, bare = 0;
    // An Ed25519 signature is always 64 bytes.
    std::uint8_t sig[64];
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(key.sign(msg));
        auto t1 = std::chrono::steady_clock::now();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Set anew in each pass, because the call reads it as the room in the buffer and writes
        // back the length of the signature.
        size_t len = sizeof sig;
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
        EVP_DigestSign(ctx, sig, &len, msg.data(), msg.size());
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(sig);
        auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        bare += std::chrono::duration<double, std::micro>(t2 - t1).count();
    }
    EVP_PKEY_free(pkey);
    // The same sums as in ratio, under counter names of their own.
    const double n = double(state.iterations());
    state.counters["ours_us"] = ours / n;
    state.counters["openssl_kept_key_us"] = bare / n;
    state.counters["ours_over_openssl"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_Ed25519SignVersusOpenSSL);

static void BM_Ed25519Verify(benchmark::State& state) {
    auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    auto msg = sampleBody().encode();
    auto sig = key.sign(msg);
    // The public key is fetched in each iteration, so that call is part of the time, unlike in the
    // comparison below, which fetches it once.
    for (auto _ : state) benchmark::DoNotOptimize(Platform::Crypto::ed25519Verify(key.publicKey(), msg, sig));
}
BENCHMARK(BM_Ed25519Verify);

// Our verification beside OpenSSL's with a kept key object.
static void BM_Ed25519VerifyVersusOpenSSL(benchmark::State& state) {
    auto key = Platform::Crypto::Ed25519PrivateKey::generate();
    const auto msg = sampleBody().encode();
    const auto sig = key.sign(msg);
    const auto publicKey = key.publicKey();
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
    double ours = 0, bare = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // Ours is handed the raw public key each time, the bare side a key object made once, so
        // any key set-up in our call counts towards the ratio.
        benchmark::DoNotOptimize(Platform::Crypto::ed25519Verify(publicKey, msg, sig));
        const auto t1 = Clock::now();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey);
        // The result is only kept from being optimised away, not tested: the benchmark measures
        // the time and doesn't prove that the signature was accepted.
        benchmark::DoNotOptimize(EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()));
        EVP_MD_CTX_free(ctx);
        const auto t2 = Clock::now();
        ours += micros(t0, t1);
        bare += micros(t1, t2);
    }
    EVP_PKEY_free(pkey);
    ratio(state, ours, bare, "openssl_kept_key_us");
}
BENCHMARK(BM_Ed25519VerifyVersusOpenSSL);

// The library's standard main, so its usual flags apply, such as the filter that picks single
// benchmarks.
BENCHMARK_MAIN();
