#include "Kaldrevian/Protocol/MacAdvancedVideo.h"
#include <algorithm>
#include <initializer_list>

namespace Kaldrevian {

namespace {
bool oneOf(std::int64_t v, std::initializer_list<std::int64_t> allowed) {
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}
} // namespace

bool MacVideoQueueTuning::isValid() const {
    return oneOf(frameLimit, {0, 3, 4, 6, 8, 12}) && oneOf(graceMilliseconds, {0, 25, 50, 100, 200}) &&
           oneOf(chunkBytes, {0, 1024, 2048, 4096, 8192, 12288, 16348}) &&
           oneOf(maxFrameKiB, {0, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768}) &&
           oneOf(congestionAgeMs, {0, 50, 100, 200, 300, 500}) && oneOf(congestionSamples, {0, 1, 2, 3, 4, 5}) &&
           oneOf(recoverySamples, {0, 1, 2, 3, 4, 5});
}

bool MacAdvancedVideoRequest::isAcceptableCombination() const {
    if (prioritizeSpeed && queueTuning) return false;
    if (queueTuning && !queueTuning->isValid()) return false;
    if (clearSpeedOverride.value_or(false) && (!prioritizeSpeed || queueTuning)) return false;
    return true;
}

} // namespace Kaldrevian
