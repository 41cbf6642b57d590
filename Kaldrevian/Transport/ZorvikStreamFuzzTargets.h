#pragma once
// Bodies of the fuzz targets for the header parser and the byte-stream
// cutter, shared by the libFuzzer targets (Kaldrevian/Fuzz) and the unit test
// that runs seeds and mutations through them. Each returns false when an
// invariant breaks.
#include "Kaldrevian/Transport/ZorvikStreamReceiver.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"

namespace Kaldrevian::Fuzz {

inline bool streamHeader(const std::uint8_t* data, size_t size) {
    ByteView in(data, size);
    auto h = ZorvikStreamMessage::parse(in);
    if (size != ZorvikStreamMessage::headerSize) return !h;
    if (!h) return Platform::readBE32(data + 10) > (data[0] == 1 ? ZorvikStreamMessage::maximumVideoPayload : ZorvikStreamMessage::maximumOtherPayload);
    if (h->kind != data[0] || h->keyframe != (data[9] != 0)) return false;
    // Re-encoding gives the same bytes, apart from the keyframe byte's spelling.
    Bytes again = ZorvikStreamMessage::encode(h->kind, h->timestamp, h->keyframe, {});
    again[10] = data[10], again[11] = data[11], again[12] = data[12], again[13] = data[13];
    for (size_t i = 0; i < 14; ++i)
        if (i != 9 && again[i] != data[i]) return false;
    // The payload parsers must never read past their input either.
    (void)ZorvikStreamParameterSets::parse(in);
    (void)ZorvikStreamVideoFrame::parse(in);
    return true;
}

// The first byte picks role and mode, the next bytes the chunk sizes; the
// rest is the stream.
inline bool streamCutter(const std::uint8_t* data, size_t size) {
    if (size < 2) return true;
    const auto role = (data[0] & 1) ? ZorvikStreamMessageCutter::Role::host : ZorvikStreamMessageCutter::Role::viewer;
    const bool udp = data[0] & 2;
    const size_t chunkBase = size_t(data[1]) + 1;
    ByteView stream(data + 2, size - 2);
    ZorvikStreamMessageCutter cutter(role, udp);
    size_t delivered = 0, fed = 0, chunks = 0;
    bool ok = true;
    auto handler = [&](ZorvikStreamMessage&& m, std::optional<double> arrival) {
        delivered += ZorvikStreamMessage::headerSize + m.payload.size();
        if (udp && (m.kind == 0 || m.kind == 1)) ok = false;
        if (role == ZorvikStreamMessageCutter::Role::host && m.payload.size() > ZorvikStreamMessage::maximumHostPayload) ok = false;
        // The ledger gives up on arrival times past its span limit, which an
        // input of thousands of small chunks reaches; before it, never.
        if (!arrival && chunks <= ZorvikStreamArrivalLedger::maximumSpans) ok = false;
        (void)classifyReceived(m, ZorvikStreamReceiveContext{role == ZorvikStreamMessageCutter::Role::host,
                                                              udp ? ZorvikStreamTransport::udp : ZorvikStreamTransport::webRTC,
                                                              bool(data[0] & 4), bool(data[0] & 8), bool(data[0] & 16)});
        return true;
    };
    size_t at = 0;
    while (at < stream.size() && ok) {
        size_t n = std::min(stream.size() - at, chunkBase + (chunks++ % 7));
        auto failure = cutter.receive(stream.subspan(at, n), double(chunks), handler);
        at += n;
        fed += n;
        if (failure) return ok;
        if (delivered + cutter.buffered() != fed) return false;
        if (cutter.buffered() != size_t(cutter.ledger().bytes)) return false;
    }
    return ok;
}

// Seeds for both: one message of each kind family, two whole streams, a
// parameter-set payload, and a message fed in more chunks than the arrival
// ledger keeps.
inline std::vector<Bytes> streamSeeds() {
    std::vector<Bytes> out;
    for (std::uint8_t kind : {0, 1, 10, 13, 245, 248, 250}) out.push_back(ZorvikStreamMessage::encode(kind, 1.25, kind == 1, Bytes(kind % 5, 0x41)));
    Bytes stream{0, 4};
    for (const auto& m : out) stream.insert(stream.end(), m.begin(), m.end());
    out.push_back(stream);
    Bytes hostStream = stream;
    hostStream[0] = 1;
    out.push_back(hostStream);
    out.push_back(ZorvikStreamParameterSets::payload(4, {Bytes{1}, Bytes{2}, Bytes{3}}));
    Bytes longStream{0, 0};
    const Bytes longMessage = ZorvikStreamMessage::encode(0, 1.25, false, Bytes(20000, 0x41));
    longStream.insert(longStream.end(), longMessage.begin(), longMessage.end());
    out.push_back(longStream);
    return out;
}

} // namespace Kaldrevian::Fuzz
