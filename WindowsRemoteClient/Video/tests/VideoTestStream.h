/*
 * Encodes a synthetic desktop into HEVC frames and turns them into the byte messages that a
 * receiver test feeds in. `encoded` keeps one list per pair of arguments, behind a mutex, so
 * repeated calls cost no further encoding. `framed` joins a frame's messages into one byte string,
 * and `realtimePieces` and `s2Messages` cut byte strings into messages that each begin with the
 * caller's epoch. Apart from that cache the helpers keep no state, so sequence numbers and epochs
 * are the caller's to choose.
 */
#pragma once
// Test streams for the receiver: real HEVC from the project's libx265
// compression session (no frame reordering, forced key frames), framed as the
// PC frames them and cut as each path cuts them.
#include "WindowsRemoteClient/Video/RealtimeAssembler.h"
#include "Platform/Core/Bytes.h"
#include "WindowsRemoteClient/Video/StreamReceiver.h"

#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Video.h"
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"
#include "Platform/Video/CompressionSession.h"
#include "Platform/Video/tests/SyntheticFrames.h"

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace WindowsTestStream {

using Kaldrevian::Bytes;

struct Frame {
    // Filled for key frames and others alike, since `encoded` copies them from each sample's
    // format; `framed` sends them with key frames only.
    std::vector<Bytes> parameterSets;
    Bytes unit; // length-prefixed NAL units
    bool key = false;
    double timestamp = 0;
};

// frames pictures of 320 x 240, a key frame every keyEvery; encoded once per process.
inline const std::vector<Frame>& encoded(int frames = 60, int keyEvery = 30) {
    // Held during the encoding too, so a second caller waits and then finds the finished list. The
    // returned reference stays valid when other pairs are added, as map entries do not move.
    static std::mutex m;
    static std::map<std::pair<int, int>, std::vector<Frame>> cache;
    std::lock_guard l(m);
    auto& out = cache[{frames, keyEvery}];
    if (!out.empty()) return out;
    using namespace Platform::Video;
    auto [status, session] = CompressionSession::create(320, 240, std::nullopt);
    if (status != 0 || !session) throw std::runtime_error("no compression session");
    // Without reordering, index order is also decode order, and a test can feed the list from
    // front to back.
    session->setProperty(PropertyKey::allowFrameReordering, PropertyValue(false));
    session->setProperty(PropertyKey::realTime, PropertyValue(true));
    session->setProperty(PropertyKey::averageBitRate, PropertyValue(std::int64_t{2'000'000}));
    session->prepareToEncodeFrames();
    // One promise per frame, sized up front so that the pointers handed to the callbacks stay
    // valid. Reading the futures by index puts the answers in frame order, whatever order the
    // callbacks run in.
    std::vector<std::promise<std::shared_ptr<const EncodedSample>>> promises(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        auto* p = &promises[std::size_t(i)];
        // With the defaults, pictures 0 and 30 are forced key frames. keyEvery must not be zero,
        // as it is the divisor.
        session->encodeFrame(makeDesktopFrame(320, 240, i), MediaTime::make(i, 60), MediaTime::make(1, 60),
                             i % keyEvery == 0, [p](std::int32_t, std::uint32_t, std::shared_ptr<const EncodedSample> s) {
                                 p->set_value(std::move(s));
                             });
    }
    session->completeFrames();
    for (int i = 0; i < frames; ++i) {
        auto f = promises[std::size_t(i)].get_future();
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("encoder stuck");
        auto s = f.get();
        if (!s || !s->format) throw std::runtime_error("frame dropped");
        // The timestamps start at 1000 s and step by a sixtieth: picture 30 gets 1000.5.
        out.push_back({s->format->parameterSets, s->data, !s->notSync, 1000.0 + i / 60.0});
    }
    session->invalidate();
    return out;
}

inline Bytes parameterMessage(const Frame& f) {
    return Kaldrevian::ZorvikStreamMessage::encode(0, f.timestamp, true,
                                                   Kaldrevian::ZorvikStreamParameterSets::payload(4, f.parameterSets));
}
inline Bytes videoMessage(const Frame& f) { return Kaldrevian::ZorvikStreamMessage::encode(1, f.timestamp, f.key, f.unit); }

// A key frame as [parameter sets, video], any other as [video].
inline Bytes framed(const Frame& f) {
    // The parameter sets go first because a decoder needs them before the picture that refers to
    // them. Both messages carry the frame's timestamp.
    Bytes out = f.key ? parameterMessage(f) : Bytes{};
    Bytes v = videoMessage(f);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// No length or separator is written between the two, so the reader has to know how long an epoch
// is.
inline Bytes withEpoch(const Bytes& epoch, Kaldrevian::ByteView body) {
    Bytes out = epoch;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The pieces of one realtime unit, each a whole message.
inline std::vector<Bytes> realtimePieces(const Bytes& epoch, const Bytes& unit, bool key, std::uint64_t sequence) {
    // A unit of two full pieces and 10 bytes gives three messages, the last with 10 bytes of
    // payload. An empty unit gives none.
    std::vector<Bytes> out;
    for (std::size_t offset = 0; offset < unit.size(); offset += WindowsRemoteClient::kRealtimePieceSize) {
        // After the epoch come 20 header bytes: two letters, a one, the key flag, then the
        // sequence in 8 bytes and the unit size and offset in 4 each, big-endian.
        Bytes m = epoch;
        m.push_back('R');
        m.push_back('V');
        m.push_back(1);
        m.push_back(key ? 1 : 0);
        Platform::appendBE64(m, sequence);
        // Repeated in each piece, so a single one tells how large the unit is and where its bytes
        // belong. The unit's size must fit 32 bits.
        Platform::appendBE32(m, std::uint32_t(unit.size()));
        Platform::appendBE32(m, std::uint32_t(offset));
        std::size_t n = std::min(WindowsRemoteClient::kRealtimePieceSize, unit.size() - offset);
        m.insert(m.end(), unit.begin() + std::ptrdiff_t(offset), unit.begin() + std::ptrdiff_t(offset + n));
        out.push_back(std::move(m));
    }
    return out;
}

// The S2 messages of one frame, from the host's own fragment writer.
inline std::vector<Bytes> s2Messages(const Bytes& epoch, const Bytes& frame, std::uint64_t sequence, std::uint64_t end,
                                     bool key) {
    auto packets = Kaldrevian::ZorvikStreamS2Video::fragment(frame, sequence, end, key, key ? 1.0 : 0.2);
    std::vector<Bytes> out;
    // When the writer refuses the frame the list is empty, so a test should check that it got
    // messages.
    if (!packets) return out;
    for (auto& p : *packets) out.push_back(withEpoch(epoch, p));
    return out;
}

} // namespace WindowsTestStream
