#pragma once
// The PC's own video measurements (videoTiming), the holder of the newest
// accepted report, its statistics rows, and the per-frame average of
// cumulative totals the peer's statistics use.
#include "Kaldrevian/Protocol/SenderVideoTiming.h"
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include <optional>
#include <string>

namespace WindowsRemoteClient {

// The host's videoTiming report and the Windows PC's own figures after it.
struct SenderVideoTiming : Kaldrevian::SenderVideoTiming {
    std::optional<UUID> windowsEpoch;
    std::optional<double> windowsSampleSeconds;
    std::optional<double> windowsEncodedFPS;
    std::optional<double> windowsSendFPS;
    std::optional<double> windowsVideoBitrateBps;
    std::optional<double> windowsTargetFPS;
    std::optional<double> windowsTargetBitrateBps;
    std::optional<double> windowsReceivedVideoBitrateBps;
    std::optional<double> windowsReceivedProbeBitrateBps;
    std::optional<double> windowsReceivedProbePackets;
    std::optional<double> windowsDeliveredBitrateBps;

    bool isValid() const; // the host's thirteen fields
    std::string statisticsText() const;

    static auto wireFields() {
        using T = SenderVideoTiming;
        using Wire::field;
        return std::tuple_cat(Kaldrevian::SenderVideoTiming::wireFields(),
                              std::tuple{field("windowsEpoch", &T::windowsEpoch),
                                         field("windowsSampleSeconds", &T::windowsSampleSeconds),
                                         field("windowsEncodedFPS", &T::windowsEncodedFPS),
                                         field("windowsSendFPS", &T::windowsSendFPS),
                                         field("windowsVideoBitrateBps", &T::windowsVideoBitrateBps),
                                         field("windowsTargetFPS", &T::windowsTargetFPS),
                                         field("windowsTargetBitrateBps", &T::windowsTargetBitrateBps),
                                         field("windowsReceivedVideoBitrateBps", &T::windowsReceivedVideoBitrateBps),
                                         field("windowsReceivedProbeBitrateBps", &T::windowsReceivedProbeBitrateBps),
                                         field("windowsReceivedProbePackets", &T::windowsReceivedProbePackets),
                                         field("windowsDeliveredBitrateBps", &T::windowsDeliveredBitrateBps)});
    }
    WINDOWS_WIRE_RECORD(SenderVideoTiming)
};

struct WindowsVideoStatistics {
    static constexpr const char* waitingLine = "최신 컴퓨터 측정값을 기다리고 있어요.";
    struct Latest {
        SenderVideoTiming report;
        double acceptedAt = 0; // uptime
    };
    std::optional<Latest> latest;

    // Keeps the report when it is accepted; a dropped one leaves latest alone.
    void accept(const SenderVideoTiming& report, std::optional<std::int64_t> statisticsVersion,
                const std::optional<std::string>& trackID, const std::optional<UUID>& epoch, double uptime);
    // The rows of the latest report while it is fresh (same track and epoch,
    // accepted less than 3 s ago and not in the future); otherwise, with
    // statistics version 1, the waiting line; else nothing.
    std::optional<std::string> text(std::optional<std::int64_t> statisticsVersion, const std::optional<std::string>& trackID,
                                    const std::optional<UUID>& epoch, double uptime) const;
};

struct MediaTimingAverage {
    struct Previous {
        std::string id;
        double seconds = 0;
        double frames = 0;
    };
    std::optional<Previous> previous;
    // Milliseconds per frame since the previous totals of the same id, or none.
    std::optional<double> update(const std::string& id, std::optional<double> seconds, std::optional<double> frames);
};

} // namespace WindowsRemoteClient
