#pragma once
// Rolling diagnosis of a connection. A stand-in until the diagnostics
// subsystem measures: it records nothing and never has a finding.
#include <optional>
#include <string>

namespace Kaldrevian {

struct ConnectionHealthSample;

struct ConnectionHealthDiagnosis {
    std::string kind, title, evidence;
    // The note after a session-end message; the undetermined-cause note without a finding.
    static std::string endOfSessionNote(const std::optional<ConnectionHealthDiagnosis>& finding);
};

class ConnectionHealthMonitor {
public:
    static constexpr bool diagnosisSupported = false;
    std::optional<ConnectionHealthDiagnosis> record(const ConnectionHealthSample& sample, bool active, double now);
    std::optional<ConnectionHealthDiagnosis> recentFinding(double now, double window) const;
};

} // namespace Kaldrevian
