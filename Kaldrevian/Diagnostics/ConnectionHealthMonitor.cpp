#include "Kaldrevian/Diagnostics/ConnectionHealthMonitor.h"

#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include <mutex>

namespace Kaldrevian {

std::string ConnectionHealthDiagnosis::endOfSessionNote(const std::optional<ConnectionHealthDiagnosis>& finding) {
    if (finding) return finding->title + " · " + finding->evidence;
    return Platform::localized("네트워크 원인 미확인: 최근 유효한 측정값이 부족하거나 뚜렷한 이상이 없어 인터넷 속도 문제로 단정할 수 없어요.");
}

std::optional<ConnectionHealthDiagnosis> ConnectionHealthMonitor::record(const ConnectionHealthSample&, bool, double) {
    static std::once_flag once;
    std::call_once(once, [] {
        Platform::Log("com.telvorani.kaldrevian.agent", "Diagnostics")
            .notice("connection_health_diagnosis", {Platform::Log::pub("state", "unsupported here")});
    });
    return std::nullopt;
}

std::optional<ConnectionHealthDiagnosis> ConnectionHealthMonitor::recentFinding(double, double) const {
    return std::nullopt;
}

} // namespace Kaldrevian
