#pragma once
// The operator dashboard without a toolkit: the account service's counters
// as label–value rows, the deletion warning, and the web dashboard opened in
// the browser with a ticket fetched for each opening. Every request goes
// through the account; main actor.
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"
#include "Platform/Web/URL.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace Kaldrevian {

class CloudAccount;

// The reply to GET /v1/operations. Decoded only, never sent.
struct OperationsSnapshot {
    struct Usage {
        std::int64_t observedUsers = 0;
        std::int64_t openReports = 0;
        std::int64_t firstFrameSamples = 0;
        std::optional<std::int64_t> p95FirstFrameMs;
        static auto wireFields() {
            return std::tuple{Wire::field("observedUsers", &Usage::observedUsers), Wire::field("openReports", &Usage::openReports),
                              Wire::field("firstFrameSamples", &Usage::firstFrameSamples),
                              Wire::field("p95FirstFrameMs", &Usage::p95FirstFrameMs)};
        }
        ZORVIK_WIRE_RECORD(Usage)
    };
    struct Event {
        std::string event;
        std::int64_t count = 0;
        static auto wireFields() { return std::tuple{Wire::field("event", &Event::event), Wire::field("count", &Event::count)}; }
        ZORVIK_WIRE_RECORD(Event)
    };

    std::int64_t observedAt = 0;
    std::int64_t accounts = 0;
    std::int64_t recentlySeenDevices = 0;
    std::int64_t activeSessions = 0;
    std::int64_t sessionAttempts24h = 0;
    std::int64_t pendingDeletions = 0;
    std::int64_t oldestDeletionAgeSeconds = 0;
    std::optional<std::int64_t> p95FirstFrameMs;
    std::int64_t frameSampleCount = 0;
    bool frameSamplesTruncated = false;
    std::vector<Event> events24h;
    std::optional<Usage> usage;

    static auto wireFields() {
        using S = OperationsSnapshot;
        return std::tuple{Wire::field("observedAt", &S::observedAt),
                          Wire::field("accounts", &S::accounts),
                          Wire::field("recentlySeenDevices", &S::recentlySeenDevices),
                          Wire::field("activeSessions", &S::activeSessions),
                          Wire::field("sessionAttempts24h", &S::sessionAttempts24h),
                          Wire::field("pendingDeletions", &S::pendingDeletions),
                          Wire::field("oldestDeletionAgeSeconds", &S::oldestDeletionAgeSeconds),
                          Wire::field("p95FirstFrameMs", &S::p95FirstFrameMs),
                          Wire::field("frameSampleCount", &S::frameSampleCount),
                          Wire::field("frameSamplesTruncated", &S::frameSamplesTruncated),
                          Wire::field("events24h", &S::events24h),
                          Wire::field("usage", &S::usage)};
    }
    ZORVIK_WIRE_RECORD(OperationsSnapshot)
};

// The reply to POST /v1/operations/ticket.
struct OperationsTicket {
    std::string ticket;
    static auto wireFields() { return std::tuple{Wire::field("ticket", &OperationsTicket::ticket)}; }
    ZORVIK_WIRE_RECORD(OperationsTicket)
};

class OperationsDashboardModel : public std::enable_shared_from_this<OperationsDashboardModel> {
public:
    // urlOpener: the program that opens the web address (empty: the desktop's).
    static std::shared_ptr<OperationsDashboardModel> make(std::shared_ptr<CloudAccount> account, std::string urlOpener = {});

    struct Row {
        enum class Kind { value, warning, event };
        Kind kind = Kind::value;
        std::string id;    // stable per row: the field's name, or "event:" and the event's text
        std::string label;
        std::string value; // empty for the warning
        bool operator==(const Row&) const = default;
    };
    // The snapshot block's rows in order, without the closing caption.
    static std::vector<Row> rows(const OperationsSnapshot& snapshot);
    static std::string p95Text(const std::optional<std::int64_t>& p95, std::int64_t samples);
    // The web dashboard's address: the base URL's scheme, host and port with
    // the path "/ops", no query and the ticket as fragment; nothing for a
    // ticket other than 64 lower-case hexadecimal digits, or a base URL that
    // is not https or carries user info.
    static std::optional<std::string> webDashboardAddress(const std::optional<Platform::Web::URL>& base, const std::string& ticket);

    Platform::ChangeNotifier changes;
    Platform::Published<std::optional<OperationsSnapshot>> value{changes};
    Platform::Published<std::optional<std::string>> error{changes};
    Platform::Published<bool> loading{changes, false};
    Platform::Published<bool> opening{changes, false};

    bool signedIn() const;
    std::string refreshLabel() const;
    std::string webLabel() const;
    bool refreshEnabled() const { return !loading.get() && signedIn(); }
    bool webEnabled() const { return !opening.get() && signedIn(); }
    std::vector<Row> rows() const { return value.get() ? rows(*value.get()) : std::vector<Row>{}; }

    // The view came on screen: a load bound to it. Leaving cancels that load.
    void appear();
    void disappear();
    // The buttons: tasks not bound to the view, each holding the model.
    void refresh();
    void openWeb();

    Platform::Task<void> load();
    Platform::Task<void> openWebDashboard();

private:
    OperationsDashboardModel(std::shared_ptr<CloudAccount> account, std::string urlOpener);
    std::shared_ptr<CloudAccount> account_;
    std::string urlOpener_;
    std::optional<Platform::TaskHandle> appearance_;
};

} // namespace Kaldrevian
