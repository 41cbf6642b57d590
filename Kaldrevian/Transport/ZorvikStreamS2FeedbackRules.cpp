#include "Kaldrevian/Transport/ZorvikStreamS2FeedbackRules.h"
#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include <algorithm>
#include <array>
#include <cmath>

namespace Kaldrevian::ZorvikStreamS2FeedbackRules {

bool carries(ByteView packet) {
    namespace K = ZorvikStreamKind;
    static constexpr std::array<std::uint8_t, 7> kinds{K::ping, K::pingReply, K::s2RecoveryRequest, K::s2Acknowledgement,
                                                       K::byteAcknowledgement, K::configurationReport, K::keyFrameRequest};
    if (packet.size() > maximumPacket || packet.size() < ZorvikStreamMessage::headerSize) return false;
    auto header = ZorvikStreamMessage::parse(packet.first(ZorvikStreamMessage::headerSize));
    if (!header || !std::isfinite(header->timestamp)) return false;
    if (packet.size() != ZorvikStreamMessage::headerSize + std::size_t(header->length)) return false;
    return std::find(kinds.begin(), kinds.end(), header->kind) != kinds.end();
}

bool accepts(const S2Feedback& record, const std::optional<UUID>& currentOffer, bool readyInS2Mode) {
    return readyInS2Mode && currentOffer && record.offerID == *currentOffer && carries(record.packet);
}

} // namespace Kaldrevian::ZorvikStreamS2FeedbackRules
