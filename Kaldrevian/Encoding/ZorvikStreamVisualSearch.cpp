/*
 * Chooses which long edges to measure beside the one in use, then turns the measurements into at
 * most one change of edge. For each context probeEdges must come first, since record and advance
 * ignore a context it has not stored. decide keeps its own state and checks an observation fully
 * before it touches the votes. Both sides store a last capture time and ignore a capture that is
 * no newer.
 */
#include "Kaldrevian/Encoding/ZorvikStreamVisualSearch.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace Kaldrevian {

std::vector<std::int64_t> ZorvikStreamVisualContext::candidateEdges() const {
    const std::int64_t source = std::max(width, height);
    std::vector<std::int64_t> c;
    if (maximum >= ladder[0]) c.push_back(ladder[0]);
    // A step is offered while the step below it is smaller than the source: a source of 3024 gets
    // 3200 because 2560 < 3024, but not 4096 because 3200 is not below 3024.
    for (int i = 1; i < 5; ++i)
        if (maximum >= ladder[i] && ladder[i - 1] < source) c.push_back(ladder[i]);
    c.push_back(edge);
    c.push_back(std::min(source, maximum));
    std::erase_if(c, [&](std::int64_t v) { return v < 1280 || v > maximum; });
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    return c;
}

std::vector<std::int64_t> ZorvikStreamVisualContext::neighbourEdges() const {
    const auto c = candidateEdges();
    std::vector<std::int64_t> out{edge};
    // The current edge need not be in the list, as when it is under 1280; the two bounds still
    // find the values strictly on either side.
    auto above = std::upper_bound(c.begin(), c.end(), edge);
    auto below = std::lower_bound(c.begin(), c.end(), edge);
    if (below != c.begin()) out.push_back(*std::prev(below));
    if (above != c.end()) out.push_back(*above);
    return out;
}

bool ZorvikStreamVisualCandidate::isValid(const ZorvikStreamVisualContext& context) const {
    const auto c = context.candidateEdges();
    auto finiteIn = [](double v, double hi) { return std::isfinite(v) && v >= 0 && v <= hi; };
    return std::find(c.begin(), c.end(), edge) != c.end() && bytes >= 1 && finiteIn(mse, 1) && finiteIn(edgeMSE, 4) &&
           std::isfinite(encodeUS) && encodeUS >= 0 && std::isfinite(decodeUS) && decodeUS >= 0;
}

std::vector<std::int64_t> ZorvikStreamVisualSearch::probeEdges(const ZorvikStreamVisualContext& given) {
    if (!context || *context != given) {
        context = given;
        cursor = 0;
        observations = 0;
        lastCapture = -std::numeric_limits<double>::infinity();
    }
    const auto c = given.candidateEdges();
    std::optional<std::int64_t> below;
    for (auto v : c)
        if (v < given.edge) below = v;
    std::vector<std::int64_t> rotation;
    for (auto v : c)
        if (v > given.edge) rotation.push_back(v);
    for (auto v : c)
        if (v < given.edge && v != below) rotation.push_back(v);
    std::vector<std::int64_t> out{given.edge};
    if (below) out.push_back(*below);
    if (!rotation.empty()) {
        const auto n = std::int64_t(rotation.size());
        // cursor grows without wrapping; the double modulo maps even a negative one into 0...n-1,
        // for example -1 to 1 when n is 2.
        out.push_back(rotation[std::size_t(((cursor % n) + n) % n)]);
    }
    return out;
}

void ZorvikStreamVisualSearch::record(const ZorvikStreamVisualObservation& o, const ZorvikStreamVisualContext& given) {
    // The comparison is negated so that a NaN capture time is refused as well.
    if (!context || *context != given || !(o.captured > lastCapture)) return;
    lastCapture = o.captured;
    observations += 1;
    if (observations == 2) {
        // Two counted observations per rotation entry match the two votes decide asks for.
        cursor += 1;
        observations = 0;
    }
}

void ZorvikStreamVisualSearch::advance(const ZorvikStreamVisualContext& given) {
    if (!context || *context != given) return;
    cursor += 1;
    observations = 0;
    lastCapture = -std::numeric_limits<double>::infinity();
}

std::optional<std::int64_t> ZorvikStreamVisualDecision::decide(const ZorvikStreamVisualObservation& o,
                                                                const ZorvikStreamVisualContext& x, double t) {
    if (o.context != x || !std::isfinite(t) || !std::isfinite(o.captured) || !std::isfinite(o.completed))
        return std::nullopt;
    if (!(o.captured <= o.completed && o.completed <= t && o.captured > lastCapture && t - o.captured <= 6))
        return std::nullopt;
    if (o.candidates.size() < 2 || o.candidates.size() > 3) return std::nullopt;
    if (x.fps < 15 || x.fps > 120 || x.maximum > 4096 || x.maximum < x.edge) return std::nullopt;
    const std::int64_t budget = (x.bitrate / 8) / x.fps;
    if (budget < 1) return std::nullopt;
    std::set<std::int64_t> edges;
    const ZorvikStreamVisualCandidate* current = nullptr;
    for (const auto& c : o.candidates) {
        if (!edges.insert(c.edge).second || !c.isValid(x)) return std::nullopt;
        if (c.edge == x.edge) current = &c;
    }
    if (!current) return std::nullopt;

    auto score = [](const ZorvikStreamVisualCandidate& c) { return c.mse + 0.25 * c.edgeMSE; };
    const double currentScore = score(*current);
    const ZorvikStreamVisualCandidate* best = current;
    for (const auto& c : o.candidates) {
        // The current edge never competes with itself, as its score is not below 0.97 of itself,
        // so it stays best even when over the budget or too slow. At 60 fps both times must be
        // under 15,000 µs.
        const bool competes = c.bytes <= budget && c.encodeUS > 0 && c.decodeUS > 0 &&
                              std::max(c.encodeUS, c.decodeUS) < 900'000.0 / double(x.fps) &&
                              score(c) + 0.000000001 < 0.97 * currentScore;
        if (competes && score(c) < score(*best)) best = &c;
    }

    if (context && *context == x && o.captured - lastCapture <= 6 && best->edge == winner) {
        votes = std::min<std::int64_t>(votes + 1, 2);
        lastCapture = o.captured;
        // votes stay at 2 after a change, so an unchanged context can yield the same edge again 5
        // s later.
        if (best == current || votes < 2 || t - lastChange < 5) return std::nullopt;
        lastChange = t;
        return best->edge;
    }
    // lastChange is kept, so the 5 s wait also holds across contexts.
    context = x;
    winner = best->edge;
    votes = 1;
    lastCapture = o.captured;
    return std::nullopt;
}

} // namespace Kaldrevian
