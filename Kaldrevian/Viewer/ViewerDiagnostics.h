#pragma once
// The diagnostics the viewer reports to. A stand-in until the diagnostics
// service exists: events stay in memory, the failure log goes to the user
// defaults, and the health monitor never finds anything (each says so once).
#include "Kaldrevian/Peer/StreamMetrics.h"
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform {
class UserDefaults;
}

namespace Kaldrevian {

class OperationalDiagnostics {
public:
    struct Flow {
        enum class Feature { remote, files, playback, download };
        enum class Route { account, code, legacy, mac, cloud, local, unknown };
        enum class Phase { start, route, approval, negotiation, transport, capture, active, seek, transfer, unknown };
        std::string id;
        std::optional<std::string> owner;
        Feature feature = Feature::remote;
        Route route = Route::unknown;
        double started = 0; // uptime seconds
        Phase phase = Phase::start;
        std::optional<std::string> sessionTag;
        std::string target;
        std::optional<std::string> peerEvidence;
    };
    static std::string name(Flow::Phase phase);
    static std::string name(Flow::Route route);

    using Event = std::map<std::string, std::string>;
    static constexpr const char* failureLogKey = "diagnostics.lastFailureLog";

    static OperationalDiagnostics& shared();
    explicit OperationalDiagnostics(Platform::UserDefaults* defaults = nullptr);

    // Capability of this stand-in: nothing leaves the device.
    static constexpr bool uploadSupported = false;

    // Bound to the current account owner; each call enqueues one event.
    std::function<void(const Event&)> eventSink(std::optional<std::string> owner = std::nullopt);
    void logViewerFailure(const Flow& flow, const std::string& line);
    void storeFailureLog(const std::string& text);

    std::optional<std::string> lastFailureLog() const;
    std::vector<Event> events() const;

private:
    Platform::UserDefaults& defaults() const;
    Platform::UserDefaults* defaults_;
    mutable std::mutex lock_;
    std::optional<std::string> lastFailureLog_;
    std::vector<Event> events_;
};

struct ConnectionHealthDiagnosis {
    std::string kind, title, evidence;
    // The note after a session-end message; the undetermined-cause note without a finding.
    static std::string endOfSessionNote(const std::optional<ConnectionHealthDiagnosis>& finding);
};

// Rolling diagnosis of the connection. The stand-in records nothing and
// answers no finding.
class ConnectionHealthMonitor {
public:
    static constexpr bool diagnosisSupported = false;
    std::optional<ConnectionHealthDiagnosis> record(const ConnectionHealthSample& sample, bool active, double now);
    std::optional<ConnectionHealthDiagnosis> recentFinding(double now, double window) const;
};

} // namespace Kaldrevian
