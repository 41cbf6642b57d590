#pragma once
#include "Kaldrevian/Protocol/S2Feedback.h"
#include <optional>

namespace Kaldrevian {

// The content rules of an S2 feedback record, one check for both ends.
namespace ZorvikStreamS2FeedbackRules {
inline constexpr std::size_t maximumPacket = 4096;

// One whole stream message of a kind that may travel as S2 feedback. The list
// is closed: control messages (kind 250) always stay on the stream.
bool carries(ByteView packet);
// A received record: the packet rules, the current offer's id, and only while
// the stream is ready in S2 mode.
bool accepts(const S2Feedback& record, const std::optional<UUID>& currentOffer, bool readyInS2Mode);
} // namespace ZorvikStreamS2FeedbackRules

} // namespace Kaldrevian
