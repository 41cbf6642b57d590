#include "Kaldrevian/Protocol/QualityProfile.h"

namespace Kaldrevian::QualityProfiles {

using P = QualityProfile;
using T = ZorvikStreamTransport;
using S = ZorvikStreamStutterTest;

std::optional<QualityProfile> fromRawValue(std::string_view raw) {
    for (const auto& [c, text] : wireRawValues(P{}))
        if (text == raw) return c;
    return std::nullopt;
}

std::string_view rawValue(QualityProfile p) {
    for (const auto& [c, text] : wireRawValues(P{}))
        if (c == p) return text;
    return {};
}

QualityProfile canonical(QualityProfile p) {
    switch (p) {
    case P::text:
    case P::smooth: return P::automatic;
    case P::zorvikStream: return P::zorvikStreamTCP;
    default: return p;
    }
}

std::optional<ZorvikStreamTransport> streamTransport(QualityProfile p) {
    switch (p) {
    case P::s2:
    case P::zorvikStreamWebRTC:
    case P::displayPacing:
    case P::pacedBacklog:
    case P::realtimeHEVC: return T::webRTC;
    case P::zorvikStream:
    case P::zorvikStreamTCP: return T::tcp;
    case P::directUDP: return T::udp;
    default: return std::nullopt;
    }
}

ZorvikStreamStutterTest stutterTest(QualityProfile p) {
    switch (p) {
    case P::s2: return S::s2;
    case P::displayPacing:
    case P::directUDP: return S::displayPacing;
    case P::pacedBacklog: return S::pacedBacklog;
    default: return S::off;
    }
}

QualityProfile selectable(QualityProfile p) { return p == P::pacedBacklog ? P::pacedBacklog : P::s2; }

bool isExperimentalLatency(QualityProfile p) {
    return p == P::experimentalLatency || p == P::experimentalPerformance || p == P::balancedLatency;
}

std::string_view summaryText(QualityProfile p) {
    if (p == P::pacedBacklog) return "화면 주사율에 맞춰 표시하고, 짧은 전송 대기를 허용해요.";
    return "일상 작업과 영상에 사용하는 기본 모드예요. 자동 조절을 켜면 전송이 밀릴 때 3Mbps까지 낮추고, 안정되면 선택한 상한까지 복구해요.";
}

} // namespace Kaldrevian::QualityProfiles
