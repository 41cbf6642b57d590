/*
 * Writes and reads a UDP video payload: a four-byte big-endian length, a message holding the
 * parameter sets, then the picture message. The readers check each announced length against the
 * bytes left before slicing, and one mismatch refuses the whole input. The writers do not run
 * isValid, so sets that break its limits are only refused when read back.
 */
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Clock.h"

namespace Kaldrevian {

bool ZorvikStreamParameterSets::isValid(std::int64_t length, const std::vector<Bytes>& sets) {
    if (length != 4 || sets.size() < 3 || sets.size() > maximumSets) return false;
    for (const auto& s : sets)
        if (s.empty() || s.size() > maximumSetSize) return false;
    return true;
}

// Layout is the length byte, the set count, then each set behind a two-byte big-endian size. Sets
// of 2, 3 and 2 bytes take 2 + 4 + 5 + 4 = 15 bytes.
Bytes ZorvikStreamParameterSets::payload(std::int64_t length, const std::vector<Bytes>& sets) {
    Bytes out;
    size_t total = 2;
    for (const auto& s : sets) total += 2 + s.size();
    out.reserve(total);
    out.push_back(std::uint8_t(length));
    out.push_back(std::uint8_t(sets.size()));
    for (const auto& s : sets) {
        Platform::appendBE16(out, std::uint16_t(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

Bytes ZorvikStreamParameterSets::message(std::int64_t length, const std::vector<Bytes>& sets) {
    return ZorvikStreamMessage::encode(ZorvikStreamKind::parameterSets, Platform::wallSecondsSince1970(), true, payload(length, sets));
}

std::optional<ZorvikStreamParameterSets> ZorvikStreamParameterSets::parse(ByteView p) {
    if (p.size() < 2) return std::nullopt;
    ZorvikStreamParameterSets out;
    out.nalUnitHeaderLength = p[0];
    size_t n = p[1];
    if (n > maximumSets) return std::nullopt;
    size_t at = 2;
    for (size_t i = 0; i < n; ++i) {
        // `at` never passes p.size(), because each advance follows a check, so the subtraction
        // cannot wrap.
        if (p.size() - at < 2) return std::nullopt;
        size_t len = Platform::readBE16(p.data() + at);
        at += 2;
        if (p.size() - at < len) return std::nullopt;
        out.sets.emplace_back(p.begin() + long(at), p.begin() + long(at + len));
        at += len;
    }
    // Leftover bytes are refused, and isValid catches what the loop lets through, such as a count
    // of zero or an empty set.
    if (at != p.size() || !out.isValid()) return std::nullopt;
    return out;
}

std::optional<std::pair<ZorvikStreamParameterSets, ZorvikStreamMessage>> ZorvikStreamVideoFrame::parse(ByteView p) {
    constexpr size_t H = ZorvikStreamMessage::headerSize;
    if (p.size() < 4) return std::nullopt;
    size_t m = Platform::readBE32(p.data());
    if (m < H || m > ZorvikStreamUDPFraming::maximumParameterBlock) return std::nullopt;
    // m is already bounded, so the sum stays small. Requiring H more bytes is what lets
    // picture.first(H) below stay in range.
    if (p.size() < m + 4 + H) return std::nullopt;
    auto block = p.subspan(4, m);
    auto ph = ZorvikStreamMessage::parse(block.first(H));
    if (!ph || ph->kind != ZorvikStreamKind::parameterSets || ph->length != m - H) return std::nullopt;
    auto sets = ZorvikStreamParameterSets::parse(block.subspan(H));
    if (!sets) return std::nullopt;
    auto picture = p.subspan(4 + m);
    auto vh = ZorvikStreamMessage::parse(picture.first(H));
    // The picture must hold at least one byte and fill the rest of the payload exactly.
    if (!vh || vh->kind != ZorvikStreamKind::video || vh->length < 1 || vh->length != picture.size() - H) return std::nullopt;
    ZorvikStreamMessage msg{vh->kind, vh->timestamp, vh->keyframe, Bytes(picture.begin() + H, picture.end())};
    return std::pair{std::move(*sets), std::move(msg)};
}

namespace ZorvikStreamUDPFraming {
std::optional<Bytes> videoPayload(ByteView parameterBlock, ByteView pictureBlock) {
    // Only sizes are checked here; whether the blocks are of the right kinds is left to
    // ZorvikStreamVideoFrame::parse.
    if (parameterBlock.size() > maximumParameterBlock) return std::nullopt;
    if (4 + parameterBlock.size() + pictureBlock.size() > maximumFrameSize) return std::nullopt;
    Bytes out;
    out.reserve(4 + parameterBlock.size() + pictureBlock.size());
    Platform::appendBE32(out, std::uint32_t(parameterBlock.size()));
    out.insert(out.end(), parameterBlock.begin(), parameterBlock.end());
    out.insert(out.end(), pictureBlock.begin(), pictureBlock.end());
    return out;
}
} // namespace ZorvikStreamUDPFraming

} // namespace Kaldrevian
