#pragma once
#include "Platform/Video/MediaTime.h"

namespace Kaldrevian {

// a later than b; both valid.
inline bool isLater(const Platform::Video::MediaTime& a, const Platform::Video::MediaTime& b) {
    return static_cast<__int128>(a.value) * b.timescale > static_cast<__int128>(b.value) * a.timescale;
}

// t + 1 ms, on a timescale that can hold it exactly.
inline Platform::Video::MediaTime plusOneMillisecond(const Platform::Video::MediaTime& t) {
    using Platform::Video::MediaTime;
    if (t.timescale % 1000 == 0) return MediaTime{t.value + t.timescale / 1000, t.timescale, t.flags, t.epoch};
    if (t.timescale <= 2'147'483) return MediaTime{t.value * 1000 + t.timescale, t.timescale * 1000, t.flags, t.epoch};
    return MediaTime::fromSeconds(t.seconds() + 0.001, t.timescale);
}

} // namespace Kaldrevian
