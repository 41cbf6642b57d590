/*
 * Maps each connection state to its Korean label through the localization lookup, picking the text
 * on every call, so nothing is cached here.
 */
#include "Kaldrevian/Interface/HostConnectionStatus.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian::Interface {

std::string label(HostConnectionStatus status) {
    switch (status) {
    case HostConnectionStatus::online: return Platform::localized("온라인");
    case HostConnectionStatus::offline: return Platform::localized("오프라인");
    case HostConnectionStatus::disabled: return Platform::localized("원격 접속 꺼짐");
    case HostConnectionStatus::unknown: return Platform::localized("상태 확인 필요");
    case HostConnectionStatus::checking: return Platform::localized("상태 확인 중");
    }
    // Reached only by a value outside the five cases, which yields an empty label.
    return {};
}

} // namespace Kaldrevian::Interface
