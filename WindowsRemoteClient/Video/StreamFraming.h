#pragma once
// The parser every path of the PC's own stream ends in: 14-byte-header
// messages of parameter sets (kind 0) and HEVC access units (kind 1), fed in
// arbitrary slices. Runs inside the receiver's lock.
#include "Kaldrevian/Transport/S1FrameTiming.h"
#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"

#include <functional>
#include <optional>

namespace WindowsRemoteClient {

using Kaldrevian::S1FrameTiming;
using Kaldrevian::S1RemoteClock;
using Kaldrevian::ZorvikStreamParameterSets;
using Kaldrevian::ZorvikStreamVideoFrame;

inline constexpr std::uint32_t kParameterSetMessageMaximum = 131'100;

// The access unit's NAL walk: well-formed units, at least one picture, and an
// IDR picture exactly when the key flag says so.
bool isConsistentAccessUnit(Kaldrevian::ByteView unit, bool key);
// A key frame is exactly [parameter sets, video], any other exactly [video].
bool isWellFormedFrame(Kaldrevian::ByteView frame, bool key);
// The window in which a frame stamped t left the PC, in local media time.
std::optional<S1FrameTiming> sendTimeWindow(const S1RemoteClock& clock, double t, double now);

struct WindowsStreamFraming {
    Kaldrevian::Bytes header;
    std::optional<Kaldrevian::ZorvikStreamMessage::Header> message;
    Kaldrevian::Bytes body;
    std::optional<double> messageArrival;
    std::optional<ZorvikStreamParameterSets> parameters;
    bool waitingForKeyframe = true;

    struct Context {
        bool realtime = false;
        double mediaNow = 0; // read once per call: the arrival of every header begun in it
        const S1RemoteClock* frameClock = nullptr;
        // A frame that passed the keyframe wait; the caller counts it and hands it on.
        std::function<void(ZorvikStreamVideoFrame&&)> deliver;
    };
    enum class Result { ok, failed };

    // Parses bytes from offset; the state carries over between calls.
    Result ingest(Kaldrevian::ByteView bytes, std::size_t offset, const Context& context);
    bool isIdle() const { return header.empty() && body.empty() && !message; }
    // Drops the message in progress and the parameter sets.
    void clear();
};

} // namespace WindowsRemoteClient
