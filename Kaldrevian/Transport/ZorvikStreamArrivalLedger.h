#pragma once
#include <cstdint>
#include <deque>
#include <optional>

namespace Kaldrevian {

// When each byte of a received byte stream arrived, so that the arrival of a
// message's first byte is known when the message is cut out.
struct ZorvikStreamArrivalLedger {
    struct Span {
        std::int64_t count = 0;
        double time = 0;
        bool operator==(const Span&) const = default;
    };
    std::deque<Span> spans;
    std::int64_t bytes = 0;
    bool unknown = false;

    static constexpr size_t maximumSpans = 4096;

    void record(std::int64_t n, double time);
    std::optional<double> consume(std::int64_t n);
};

} // namespace Kaldrevian
