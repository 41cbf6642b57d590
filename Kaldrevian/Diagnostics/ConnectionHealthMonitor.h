#pragma once
// Turns the per-second health samples of a live session into at most one
// short diagnosis of what goes wrong with the connection, and explains the
// end of a session with the finding of its last seconds.
#include "Kaldrevian/Protocol/StreamMetrics.h"
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kaldrevian {

struct ConnectionHealthDiagnosis {
    enum class Kind { unresponsive, packetLoss, latency, unstable, delivery, processing };
    Kind kind = Kind::unresponsive;
    std::string title, evidence;
    bool operator==(const ConnectionHealthDiagnosis&) const = default;

    // One sentence on what the kind can and cannot tell.
    static std::string explanation(Kind kind);
    // The text appended to a session-end message.
    static std::string endOfSessionNote(const ConnectionHealthDiagnosis& diagnosis);
    // The note without a recent finding; looked up once per process.
    static const std::string& unconfirmedNote();
};

class ConnectionHealthMonitor {
public:
    struct Point {
        double at = 0;
        ConnectionHealthSample value;
    };
    static constexpr std::size_t maximumPoints = 12;

    std::vector<Point> points; // oldest first
    std::optional<std::string> path;
    std::optional<double> lastSample;
    std::optional<std::pair<ConnectionHealthDiagnosis, double>> lastFinding;

    // `at`: seconds on the caller's monotonic clock. Returns the diagnosis to show now.
    std::optional<ConnectionHealthDiagnosis> record(const ConnectionHealthSample& sample, bool active, double at);
    std::optional<ConnectionHealthDiagnosis> recentFinding(double at, double window) const;

    // printf-like with only %.0f, %.1f, %d and %% as placeholders; anything
    // else is copied as it stands. Arguments are taken in order.
    static std::string format(const std::string& pattern, const std::vector<double>& arguments);

private:
    std::optional<ConnectionHealthDiagnosis> evaluate(double at) const;
};

} // namespace Kaldrevian
