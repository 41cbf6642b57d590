#include "Kaldrevian/Protocol/ZorvikStreamScrollState.h"
#include <cmath>

namespace Kaldrevian {

using P = ZorvikStreamScrollPhase;

std::vector<ZorvikStreamScrollState::Output> ZorvikStreamScrollState::finish() {
    std::vector<Output> out;
    if (sentDelta) {
        if (active == P::momentumBegan) out.push_back({0, 0, 0, 3});
        else out.push_back({0, 0, 4, 0});
    }
    active.reset();
    sentDelta = false;
    return out;
}

std::vector<ZorvikStreamScrollState::Output> ZorvikStreamScrollState::apply(std::optional<P> phase, double dx, double dy, double now) {
    if (!std::isfinite(dx) || !std::isfinite(dy) || std::fabs(dx) > 1000 || std::fabs(dy) > 1000) return {};
    last = now;
    std::vector<Output> result;
    auto append = [&](std::vector<Output> more) { result.insert(result.end(), more.begin(), more.end()); };
    if (phase == P::began || phase == P::momentumBegan) {
        result = finish();
        active = phase;
        sentDelta = false;
        if (phase == P::began) remainderX = remainderY = 0;
        if (dx == 0 && dy == 0) return result;
    }
    bool ending = phase == P::ended || phase == P::momentumEnded;
    if (ending && dx == 0 && dy == 0) {
        append(finish());
        return result;
    }
    if (!active) active = (phase == P::momentumChanged || phase == P::momentumEnded) ? P::momentumBegan : P::began;
    double sx = dx + remainderX, sy = dy + remainderY;
    double rx = std::round(sx), ry = std::round(sy); // halves away from zero
    remainderX = sx - rx;
    remainderY = sy - ry;
    Output step{std::int32_t(rx), std::int32_t(ry), 0, 0};
    if (active == P::momentumBegan) step.momentum = sentDelta ? 2 : 1;
    else step.phase = sentDelta ? 2 : 1;
    result.push_back(step);
    sentDelta = true;
    if (ending) append(finish());
    return result;
}

std::vector<ZorvikStreamScrollState::Output> ZorvikStreamScrollState::idle(double now) {
    if (!active) return {};
    double limit = active == P::momentumBegan ? 0.5 : 2.0;
    if (now - last < limit) return {};
    auto kept = active;
    auto out = finish();
    active = kept;
    return out;
}

} // namespace Kaldrevian
