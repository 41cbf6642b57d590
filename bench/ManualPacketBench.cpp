// What the main actor does for every imported room packet: read a signed
// connection document of 256 signals near 600,000 bytes and check its
// signals, beside the bare library doing the same work in the same run
// (OpenSSL's Base64 decoding of the text and 257 Ed25519 verifications).
#include "Kaldrevian/CodeAccess/ManualConnection.h"
#include "Platform/Core/Bytes.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>

namespace {

using namespace Kaldrevian;

// Hands the session's signals on and applies nothing; the benchmark needs only the documents.
class SilentPeer : public SessionPeer {
public:
    void bindSession(const UUID&) override {}
    void createOffer(bool) override {}
    void handleSignal(const std::string&, ByteView) override {}
    void setVideoEnabled(bool) override {}
    void close() override {}
    void recordConnectionAttempt(const std::string&) override {}
    std::string videoTrackID() const override { return ""; }
    bool isControlReady() const override { return false; }
};

struct Pair {
    std::shared_ptr<ManualConnection> host, viewer;
    std::shared_ptr<SilentPeer> hostPeer;
    std::string document;
};

// A host document of 256 signals whose payloads are `payload` bytes each.
Pair makePair(size_t payload) {
    Pair p;
    p.host = ManualConnection::make(true, DeviceIdentity::load(true), {});
    p.viewer = ManualConnection::make(false, DeviceIdentity::load(true), {});
    p.host->peerFactory = [&p](const SessionPeerConfiguration&) {
        p.hostPeer = std::make_shared<SilentPeer>();
        return p.hostPeer;
    };
    p.viewer->peerFactory = [](const SessionPeerConfiguration&) { return std::make_shared<SilentPeer>(); };
    p.viewer->begin("iPhone");
    p.host->handleBody(ManualPacket::read(p.viewer->output()), "Mac");
    p.viewer->handleBody(ManualPacket::read(p.host->output()), "iPhone");
    p.host->approvePending();
    p.viewer->approvePending();
    for (int i = 0; i < 256; ++i) p.hostPeer->onSignal(i == 0 ? "offer" : "ice", Bytes(payload, 'x'));
    p.document = p.host->output();
    return p;
}

// The largest document under the body limit.
Pair nearLimit() {
    size_t low = 1, high = 2000;
    while (high - low > 1) {
        size_t mid = (low + high) / 2;
        Pair p = makePair(mid);
        (p.host->closed() ? high : low) = mid;
    }
    return makePair(low);
}

bool bareVerify(ByteView key, ByteView message, ByteView signature) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

void BM_ReadDocumentAndCheckSignals(benchmark::State& state) {
    Pair p = nearLimit();
    const auto sample = ManualPacket::read(p.document).body();
    if (sample.messages.size() != 256) {
        state.SkipWithError("the document did not hold 256 signals");
        return;
    }
    const std::string_view base64 = std::string_view(p.document).substr(5);
    // The baseline verifies the same signatures: the body's and each signal's.
    const ManualPacket packet = ManualPacket::decode(*Platform::base64Decode(base64));
    const Bytes hostKey = p.host->identity.publicKey();
    std::vector<unsigned char> decoded(base64.size() / 4 * 3 + 3);
    double ours = 0, bare = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto verified = ManualPacket::read(p.document);
        auto checked = p.viewer->checkSignals(verified.body());
        benchmark::DoNotOptimize(checked);
        auto t1 = std::chrono::steady_clock::now();
        int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(base64.data()), int(base64.size()));
        benchmark::DoNotOptimize(n);
        bool ok = bareVerify(hostKey, packet.body, packet.signature);
        for (const auto& s : sample.messages) ok &= bareVerify(hostKey, s.body, s.signature);
        benchmark::DoNotOptimize(ok);
        auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        bare += std::chrono::duration<double, std::micro>(t2 - t1).count();
    }
    const double n = double(state.iterations());
    state.counters["document_bytes"] = double(p.document.size());
    state.counters["ours_us"] = ours / n;
    state.counters["bare_base64_ed25519_us"] = bare / n;
    state.counters["ours_over_bare"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_ReadDocumentAndCheckSignals)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
