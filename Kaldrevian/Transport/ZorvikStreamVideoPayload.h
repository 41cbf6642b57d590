#pragma once
#include "Kaldrevian/Transport/S1FrameTiming.h"
#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include <memory>
#include <utility>
#include <vector>

namespace Kaldrevian {

// HEVC parameter sets as a kind-0 payload.
struct ZorvikStreamParameterSets {
    std::int64_t nalUnitHeaderLength = 4;
    std::vector<Bytes> sets;
    bool operator==(const ZorvikStreamParameterSets&) const = default;

    static constexpr size_t maximumSets = 8;
    static constexpr size_t maximumSetSize = 16384;
    // The largest kind-0 message that valid sets make (header + counts + 8 full sets).
    static constexpr size_t maximumMessageSize = ZorvikStreamMessage::headerSize + 2 + maximumSets * (2 + maximumSetSize);

    static bool isValid(std::int64_t nalUnitHeaderLength, const std::vector<Bytes>& sets);
    bool isValid() const { return isValid(nalUnitHeaderLength, sets); }
    // The payload alone; the caller keeps the length ≤ 255, ≤ 255 sets of ≤ 65,535 bytes.
    static Bytes payload(std::int64_t nalUnitHeaderLength, const std::vector<Bytes>& sets);
    // An encoded kind-0 message stamped with the wall clock, keyframe set.
    static Bytes message(std::int64_t nalUnitHeaderLength, const std::vector<Bytes>& sets);
    static std::optional<ZorvikStreamParameterSets> parse(ByteView payload);
};

// One received picture handed to the display.
struct ZorvikStreamVideoFrame {
    Bytes bytes;
    bool keyframe = false;
    std::optional<ZorvikStreamParameterSets> parameters;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<double> hostFrameStamp;
    std::optional<double> localIngress;
    std::shared_ptr<const S1FrameTiming> frameTiming;

    // A UDP video payload read back into its parameter sets and kind-1 message.
    static std::optional<std::pair<ZorvikStreamParameterSets, ZorvikStreamMessage>> parse(ByteView udpVideoPayload);
};

namespace ZorvikStreamUDPFraming {
inline constexpr size_t maximumFrameSize = 8388608;
// Valid parameter sets need up to ZorvikStreamParameterSets::maximumMessageSize bytes.
inline constexpr size_t maximumParameterBlock = ZorvikStreamParameterSets::maximumMessageSize;
// Joins an encoded kind-0 and kind-1 message into one UDP frame's payload.
std::optional<Bytes> videoPayload(ByteView parameterBlock, ByteView pictureBlock);
} // namespace ZorvikStreamUDPFraming

} // namespace Kaldrevian
