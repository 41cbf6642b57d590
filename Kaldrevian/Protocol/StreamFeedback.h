#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"

// JSON payloads of stream messages 11 (clock reply), 245 (UDP feedback) and
// 247 (configuration report).
namespace Kaldrevian {

struct S1ClockReply {
    double received = 0; // host uptime when the ping was taken up
    double sent = 0;     // host uptime when the reply was built
    static auto wireFields() {
        return std::tuple{Wire::field("received", &S1ClockReply::received), Wire::field("sent", &S1ClockReply::sent)};
    }
    ZORVIK_WIRE_RECORD(S1ClockReply)
    static constexpr size_t maximumSize = 256;
};

struct ZorvikStreamUDPFeedback {
    std::int64_t received = 0;
    std::int64_t lost = 0;
    std::int64_t recovered = 0;
    std::optional<std::int64_t> videoBytes;
    std::optional<double> sampleSeconds;
    static auto wireFields() {
        using F = ZorvikStreamUDPFeedback;
        using Wire::field;
        return std::tuple{field("received", &F::received), field("lost", &F::lost), field("recovered", &F::recovered),
                          field("videoBytes", &F::videoBytes), field("sampleSeconds", &F::sampleSeconds)};
    }
    ZORVIK_WIRE_RECORD(ZorvikStreamUDPFeedback)
    static constexpr size_t maximumSize = 256;

    bool isValid() const;
};

struct ZorvikStreamConfigurationReport {
    std::string configuration;
    std::optional<double> encoderMS;
    std::optional<std::int64_t> stutterTest;
    std::optional<bool> shortBacklogTestActive;
    std::optional<double> observedDeliveredBPS;
    std::optional<std::int64_t> automaticTargetBPS;
    std::optional<std::map<std::string, double>> pipeline;
    static auto wireFields() {
        using R = ZorvikStreamConfigurationReport;
        using Wire::field;
        return std::tuple{field("configuration", &R::configuration),
                          field("encoderMS", &R::encoderMS),
                          field("stutterTest", &R::stutterTest),
                          field("shortBacklogTestActive", &R::shortBacklogTestActive),
                          field("observedDeliveredBPS", &R::observedDeliveredBPS),
                          field("automaticTargetBPS", &R::automaticTargetBPS),
                          field("pipeline", &R::pipeline)};
    }
    ZORVIK_WIRE_RECORD(ZorvikStreamConfigurationReport)
    static constexpr size_t maximumSize = 4096;
    // A viewer ignores a report whose configuration has this many characters or more.
    static constexpr size_t configurationLimit = 200;

    // The pipeline labels a viewer keeps.
    static const std::vector<std::string_view>& knownPipelineLabels();
    // The pipeline with every entry under an unknown label dropped.
    std::map<std::string, double> knownPipeline() const;
    // The viewer's reading of a kind-247 payload: nothing when it is too
    // large, does not decode or carries too long a configuration text.
    static std::optional<ZorvikStreamConfigurationReport> acceptedByViewer(ByteView payload);
};

} // namespace Kaldrevian
