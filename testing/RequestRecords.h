#pragma once
// The requests a fixture keeps for its tests to read: the newest ones, at
// most 1,000 and 16 MiB of bodies, so a long-running local service stays
// bounded however much it is sent.
#include <cstddef>
#include <utility>
#include <vector>

namespace Testing {

template <class Record> void keepRecord(std::vector<Record>& records, Record record) {
    constexpr std::size_t maximumCount = 1000, maximumBodyBytes = std::size_t(16) << 20;
    records.push_back(std::move(record));
    std::size_t bytes = 0;
    for (const auto& r : records) bytes += r.body.size();
    std::size_t drop = 0;
    while (drop + 1 < records.size() && (records.size() - drop > maximumCount || bytes > maximumBodyBytes))
        bytes -= records[drop++].body.size();
    records.erase(records.begin(), records.begin() + std::ptrdiff_t(drop));
}

} // namespace Testing
