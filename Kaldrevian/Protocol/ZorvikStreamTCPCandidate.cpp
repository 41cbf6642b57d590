#include "Kaldrevian/Protocol/ZorvikStreamTCPCandidate.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian {

std::string message(ZorvikStreamNATStatus status) {
    switch (status) {
    case ZorvikStreamNATStatus::pending: return Platform::localized("공유기의 자동 TCP 매핑 응답이 없어요.");
    case ZorvikStreamNATStatus::mapped:
        return Platform::localized("공유기 TCP 매핑은 준비됐지만 상대 기기까지 연결되지 않았어요. 상위 NAT 또는 방화벽이 차단할 수 있어요.");
    case ZorvikStreamNATStatus::unavailable: return Platform::localized("공유기의 자동 TCP 매핑을 사용할 수 없어요.");
    case ZorvikStreamNATStatus::doubleNAT: return Platform::localized("공유기 위에 다른 NAT가 있어 직접 TCP 경로를 만들지 못했어요.");
    case ZorvikStreamNATStatus::noPublicAddress: return Platform::localized("외부에서 연결할 수 있는 공인 TCP 주소를 얻지 못했어요.");
    }
    return {};
}

} // namespace Kaldrevian
