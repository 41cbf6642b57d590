#pragma once
#include "Platform/Core/UUID.h"
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace Kaldrevian {

// The parameters of one measurement series of the visual resolution search.
struct ZorvikStreamVisualContext {
    Platform::UUID generation;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t edge = 0;    // the long edge encoded now
    std::int64_t maximum = 0; // the largest long edge allowed
    std::int64_t fps = 0;
    std::int64_t bitrate = 0;
    bool rateWindow = false;
    bool prioritizeSpeed = false;
    bool operator==(const ZorvikStreamVisualContext&) const = default;

    static constexpr std::int64_t ladder[5]{1280, 1920, 2560, 3200, 4096};

    // Ascending, distinct; reaches at most one ladder step above the source.
    std::vector<std::int64_t> candidateEdges() const;
    // [edge, the nearest candidate below, the nearest candidate above], where they exist.
    std::vector<std::int64_t> neighbourEdges() const;
};

// One measured long edge.
struct ZorvikStreamVisualCandidate {
    std::int64_t edge = 0;
    std::int64_t bytes = 0; // per frame
    double mse = 0;         // 0...1
    double edgeMSE = 0;     // 0...4
    double encodeUS = 0;    // per frame
    double decodeUS = 0;
    bool operator==(const ZorvikStreamVisualCandidate&) const = default;

    bool isValid(const ZorvikStreamVisualContext& context) const;
};

struct ZorvikStreamVisualObservation {
    ZorvikStreamVisualContext context;
    double captured = 0;  // uptime of the measured frames' capture
    double completed = 0; // uptime when the probe finished
    std::vector<ZorvikStreamVisualCandidate> candidates;
};

// Which long edges to measure next, rotating through the candidates.
struct ZorvikStreamVisualSearch {
    std::optional<ZorvikStreamVisualContext> context;
    std::int64_t cursor = 0;
    std::int64_t observations = 0;
    double lastCapture = -std::numeric_limits<double>::infinity();

    std::vector<std::int64_t> probeEdges(const ZorvikStreamVisualContext& context);
    void record(const ZorvikStreamVisualObservation& observation, const ZorvikStreamVisualContext& context);
    void advance(const ZorvikStreamVisualContext& context);
};

// The vote that turns observations into a change of the encoded long edge.
struct ZorvikStreamVisualDecision {
    std::optional<ZorvikStreamVisualContext> context;
    std::int64_t winner = 0;
    std::int64_t votes = 0; // 0...2
    double lastCapture = -std::numeric_limits<double>::infinity();
    double lastChange = -std::numeric_limits<double>::infinity();

    // The long edge to switch to, or none.
    std::optional<std::int64_t> decide(const ZorvikStreamVisualObservation& observation,
                                       const ZorvikStreamVisualContext& context, double now);
};

} // namespace Kaldrevian
