#pragma once
#include <cstdint>

namespace Kaldrevian {

// The frame counter an S2 encoder uses as presentation time.
struct ZorvikStreamS2FrameClock {
    std::int64_t index = 0;
    bool operator==(const ZorvikStreamS2FrameClock&) const = default;
};

} // namespace Kaldrevian
