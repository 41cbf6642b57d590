#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"

namespace Kaldrevian {

// One small stream message of an S2 stream, carried over the control channel.
struct S2Feedback {
    UUID offerID;
    Bytes packet; // 14-byte stream header and payload

    static auto wireFields() { return std::tuple{Wire::field("offerID", &S2Feedback::offerID), Wire::field("packet", &S2Feedback::packet)}; }
    ZORVIK_WIRE_RECORD(S2Feedback)
};

} // namespace Kaldrevian
