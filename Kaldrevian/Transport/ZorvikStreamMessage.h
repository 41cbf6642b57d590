#pragma once
#include "Kaldrevian/Protocol/Common.h"
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace Kaldrevian {

// The message kinds in use; every other kind is refused.
namespace ZorvikStreamKind {
inline constexpr std::uint8_t parameterSets = 0, video = 1, ping = 10, pingReply = 11, keepAlive = 13, s2RecoveryRequest = 242,
                              s2RecoveryConfirmation = 243, s2Acknowledgement = 244, udpFeedback = 245,
                              byteAcknowledgement = 246, configurationReport = 247, pathReady = 248, keyFrameRequest = 249,
                              control = 250;
}

// One framed own-stream message: a 14-byte big-endian header and a payload.
struct ZorvikStreamMessage {
    std::uint8_t kind = 0;
    double timestamp = 0;
    bool keyframe = false;
    Bytes payload;
    bool operator==(const ZorvikStreamMessage&) const = default;

    struct Header {
        std::uint8_t kind = 0;
        double timestamp = 0;
        bool keyframe = false;
        std::uint32_t length = 0;
        bool operator==(const Header&) const = default;
    };

    static constexpr size_t headerSize = 14;
    static constexpr std::uint32_t maximumVideoPayload = 33554432;  // kind 1
    static constexpr std::uint32_t maximumOtherPayload = 4194304;   // every other kind
    static constexpr std::uint32_t maximumHostPayload = 32768;      // what a host accepts on its byte stream

    // Header followed by payload; the payload must be shorter than 2^32 bytes.
    Bytes encoded() const;
    static Bytes encode(std::uint8_t kind, double timestamp, bool keyframe, ByteView payload);
    // The same into a buffer the caller keeps, so large messages (video) reuse
    // its memory instead of a fresh allocation each.
    static void encode(std::uint8_t kind, double timestamp, bool keyframe, ByteView payload, Bytes& into);
    // Exactly 14 header bytes within the limit of their kind, or nothing.
    static std::optional<Header> parse(ByteView header);
    // An encoded kind-1 message stamped with the uptime now; nothing for an
    // empty picture or one over 32 MiB.
    static std::optional<Bytes> video(ByteView picture, bool keyframe);
    // Overwrites the timestamp of an already encoded message in place.
    static void restamp(std::span<std::uint8_t> encodedMessage, double timestamp);
};

// Stamps kind-1 messages as they reach the transport: strictly increasing,
// at least 1 µs apart, never behind the uptime.
class ZorvikStreamVideoStamp {
public:
    double next(double uptime);
    std::optional<double> last() const { return last_; }

private:
    std::optional<double> last_;
};

} // namespace Kaldrevian
