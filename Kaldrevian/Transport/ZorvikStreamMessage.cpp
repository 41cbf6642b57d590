#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Clock.h"
#include <algorithm>
#include <bit>
#include <cstring>

namespace Kaldrevian {

Bytes ZorvikStreamMessage::encode(std::uint8_t kind, double timestamp, bool keyframe, ByteView payload) {
    Bytes out;
    encode(kind, timestamp, keyframe, payload, out);
    return out;
}

void ZorvikStreamMessage::encode(std::uint8_t kind, double timestamp, bool keyframe, ByteView payload, Bytes& out) {
    out.clear(); // keeps the capacity: a sender reusing one buffer allocates once
    out.reserve(headerSize + payload.size());
    out.push_back(kind);
    Platform::appendBE64(out, std::bit_cast<std::uint64_t>(timestamp));
    out.push_back(keyframe ? 1 : 0);
    Platform::appendBE32(out, std::uint32_t(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

Bytes ZorvikStreamMessage::encoded() const { return encode(kind, timestamp, keyframe, payload); }

std::optional<ZorvikStreamMessage::Header> ZorvikStreamMessage::parse(ByteView h) {
    if (h.size() != headerSize) return std::nullopt;
    Header out;
    out.kind = h[0];
    out.timestamp = std::bit_cast<double>(Platform::readBE64(h.data() + 1));
    out.keyframe = h[9] != 0;
    out.length = Platform::readBE32(h.data() + 10);
    std::uint32_t limit = out.kind == ZorvikStreamKind::video ? maximumVideoPayload : maximumOtherPayload;
    if (out.length > limit) return std::nullopt;
    return out;
}

std::optional<Bytes> ZorvikStreamMessage::video(ByteView picture, bool keyframe) {
    if (picture.empty() || picture.size() > maximumVideoPayload) return std::nullopt;
    return encode(ZorvikStreamKind::video, Platform::uptimeSeconds(), keyframe, picture);
}

void ZorvikStreamMessage::restamp(std::span<std::uint8_t> m, double timestamp) {
    if (m.size() < headerSize) return;
    std::uint64_t bits = std::bit_cast<std::uint64_t>(timestamp);
    for (int i = 0; i < 8; ++i) m[1 + i] = std::uint8_t(bits >> (56 - 8 * i));
}

double ZorvikStreamVideoStamp::next(double uptime) {
    double stamp = last_ ? std::max(uptime, *last_ + 0.000001) : uptime;
    last_ = stamp;
    return stamp;
}

} // namespace Kaldrevian
