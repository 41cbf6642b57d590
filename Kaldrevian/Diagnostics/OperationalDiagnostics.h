#pragma once
// The process-wide record of how connection attempts went: recent flow
// events for the support form, the failure log the user can copy, the
// sharing opt-in, and the upload queue to the account service for the
// signed-in owner. Main actor only.
#include "Platform/Core/Json.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {
class UserDefaults;
}

namespace Kaldrevian {

class CloudAccount;

class OperationalDiagnostics {
public:
    // A JSON object: text keys; text, integer, Boolean or null values.
    using EventRecord = Platform::Json::Value;

    // The event names of flow events.
    enum class FlowEvent {
        start, routeReady, negotiating, connected, firstFrame, reconnecting, failed, ended, ready, seek, seekReady, seekFailed,
        paused, completed, cancelled
    };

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
        // The kind of remote computer; free text ("macOS", "Windows").
        std::string target;
        std::optional<std::string> peerEvidence;
    };

    static std::string name(Flow::Feature feature);
    static std::string name(Flow::Route route);
    static std::string name(Flow::Phase phase);
    static std::string name(FlowEvent event);
    // The case of a raw text; none for any other text.
    template <class E> static std::optional<E> from(std::string_view raw);

    static constexpr const char* failureLogKey = "operations.localFailureCopy.v1";
    static constexpr const char* sharingKey = "operations.shareDiagnostics";
    static constexpr const char* pendingKey = "operations.pendingDiagnostics.v1";
    static constexpr std::size_t recentLimit = 40;
    static constexpr std::size_t pendingLimit = 120;
    static constexpr std::int64_t retentionSeconds = 86000;
    static constexpr std::size_t failureLogLimit = 65536;

    // The process's instance, with the defaults named by `useDefaults` or the standard ones.
    static OperationalDiagnostics& shared();
    // Before the first `shared()`: the defaults of a command's own state folder.
    static void useDefaults(Platform::UserDefaults* defaults);

    explicit OperationalDiagnostics(Platform::UserDefaults* defaults = nullptr);
    ~OperationalDiagnostics();
    OperationalDiagnostics(const OperationalDiagnostics&) = delete;
    OperationalDiagnostics& operator=(const OperationalDiagnostics&) = delete;

    Platform::ChangeNotifier changes;
    Platform::Published<std::vector<EventRecord>> recent{changes};
    Platform::Published<std::optional<std::string>> lastFailureLog{changes};
    Platform::Published<bool> sharing{changes, false};

    std::weak_ptr<CloudAccount> account;
    std::optional<std::string> owner;
    std::vector<EventRecord> pending;
    std::optional<Platform::TaskHandle> worker;
    Platform::UUID generation = Platform::UUID::random();

    void refreshOwner();
    void recordFlowEvent(FlowEvent event, const Flow& flow, std::optional<std::int64_t> elapsedMs = std::nullopt);
    // Queues failure-event records for the owner current now.
    std::function<void(const EventRecord&)> eventSink();
    void storeFailureLog(const std::string& text);
    void logViewerFailure(const Flow& flow, const std::optional<std::string>& cause = std::nullopt);
    std::vector<EventRecord> supportEvents();
    void clearAccountData();
    void setSharing(bool on);

    // ---- the upload queue ----
    void persistPending();
    void append(EventRecord record);
    void restore(const std::optional<Platform::Json::Value>& stored);
    static std::optional<EventRecord> reducedEvent(const EventRecord& record);
    void startUploadWorker();
    // A worker's request to the account service is on its way.
    bool uploading() const { return requestsInFlight_ > 0; }

    // The failure log's first line.
    static std::string header();
    // "Linux 6.1.0": the kernel's name and its release as major.minor.patch.
    static std::string systemText();

private:
    Platform::UserDefaults& defaults() const;
    bool signedIn() const;
    std::optional<std::string> accountOwner() const;
    void cancelWorker();
    void pushRecent(EventRecord record);
    static Platform::Task<void> work(std::weak_ptr<bool> alive, OperationalDiagnostics* self, Platform::UUID generation);

    Platform::UserDefaults* defaults_;
    int requestsInFlight_ = 0;
    // The sinks' and the worker's weak hold on this object.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Keeps tokens, codes and keys out of texts that are stored or uploaded.
struct DiagnosticRedaction {
    static std::string apply(const std::string& text);
};

} // namespace Kaldrevian
