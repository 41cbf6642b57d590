#pragma once
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Kaldrevian {

// Whether a hardware session that has been fast became slow during motion,
// and how a replacement session fared. Seconds of the media clock; guarded by
// the encoder's lock.
struct ZorvikStreamEncoderSlowState {
    struct Slow {
        double turnaround = 0; // median of the slow session
        double inputFPS = 0;
        double outputFPS = 0;
        bool operator==(const Slow&) const = default;
    };
    struct First {
        std::int64_t bytes = 0;
        double turnaround = 0;
        double at = 0;
    };
    struct Making {
        Slow slow;
    };
    struct Judging {
        Slow slow;
        double swapAt = 0;
        double lastOldReturn = 0;
        std::optional<First> first;
        std::vector<double> turnarounds;
        bool motionEnded = false;
    };
    struct Watching {};
    using Phase = std::variant<Watching, Making, Judging>;

    struct Return {
        double at = 0;
        double turnaround = 0;
    };
    struct Verdict {
        enum class Kind { attempt, judged } kind = Kind::attempt;
        Slow slow;
        std::optional<double> newMedian; // judged, absent with fewer than 5 samples
        std::int64_t firstBytes = 0;
        double gap = 0; // the old session's last output to the new one's first
    };

    Phase phase = Watching{};
    double watchingSince = 0;
    double lastAttempt = -std::numeric_limits<double>::infinity();
    double fastest = std::numeric_limits<double>::infinity();
    bool gaveUp = false;
    std::deque<double> captures;
    std::deque<Return> returns;
    double lastReturnAt = -std::numeric_limits<double>::infinity();

    explicit ZorvikStreamEncoderSlowState(double now) : watchingSince(now) {}

    bool isMaking() const { return std::holds_alternative<Making>(phase); }
    bool isJudging() const { return std::holds_alternative<Judging>(phase); }

    void recordCapture(double now);
    void prune(double now);
    std::optional<Verdict> recordReturn(std::int64_t bytes, double turnaround, double at);
    bool motionContinues(double t) const;
    // The replacement took over: judge it from now on.
    void swapIn(double now);
    // The attempt came to nothing (dropped, or a ready replacement taken out).
    void dropAttempt(double now);

    static std::string millisecondsText(double seconds);
    static std::string judgementText(const Verdict& verdict, const std::string& description);
};

// Never called with an empty list.
double medianOfDoubles(std::vector<double> values);

} // namespace Kaldrevian
