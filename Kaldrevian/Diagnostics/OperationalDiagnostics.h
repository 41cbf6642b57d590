#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform {
class UserDefaults;
}

namespace Kaldrevian {

class CloudAccount;

// The process-wide diagnostics service. Uploads come with the diagnostics
// subsystem: it keeps the account link and uploads nothing; events stay in
// memory and the last failure log goes to the user defaults.
class OperationalDiagnostics {
public:
    static OperationalDiagnostics& shared();
    explicit OperationalDiagnostics(Platform::UserDefaults* defaults = nullptr) : defaults_(defaults) {}

    std::weak_ptr<CloudAccount> account;
    int ownerRefreshes = 0;

    void refreshOwner();
    // No events are ever pending here, so no worker starts.
    void startUploadWorker();
    bool uploading() const { return false; }
    static constexpr bool uploadSupported = false;

    // One connection attempt.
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

    // Refreshes the owner; each call of the closure enqueues one event for that owner.
    std::function<void(const Event&)> eventSink();
    void logViewerFailure(const Flow& flow, const std::string& line);
    // Prefixed with product, version, build, system and time; kept as the last failure log.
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

} // namespace Kaldrevian
