#pragma once
// The paced display's timing recorder: named values while somebody reads the
// statistics (a 5 s lease), the share of the screen that changes between
// decoded pictures, the trace of the last submitted picture, and the rows
// made of them. A plain value used under the paced display's lock.
#include "Kaldrevian/Transport/S1FrameTiming.h"
#include "Platform/Video/PixelBuffer.h"
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace WindowsRemoteClient {

using Kaldrevian::S1FrameTrace;

struct S1FrameProbe {
    static constexpr std::size_t maximumSamples = 240;
    static constexpr double leaseSeconds = 5;

    double leaseUntil = -std::numeric_limits<double>::infinity();
    double leaseStart = std::numeric_limits<double>::infinity();
    std::map<std::string, std::vector<std::pair<double, double>>> values;
    std::vector<double> submissions;
    std::optional<std::vector<double>> lastGrid;
    double lastImageAt = -std::numeric_limits<double>::infinity();
    std::optional<double> lastSubmission;
    bool recoveryPending = false;
    std::optional<S1FrameTrace> trace;

    bool leaseActive(double now) const { return now <= leaseUntil; }
    // A finite, non-negative value while the lease runs; each name keeps its last second, at most 240.
    void recordValue(const std::string& name, double value, double at);
    // A submission at now: the last second's times, at most the newest 240.
    void recordSubmission(double now);
    // Empties the records and notes a recovery; the lease stays.
    void flush();
    // "화면 변화율" from a 9 x 16 luma grid, at most every 0.25 s while the lease runs.
    void sampleMotion(const Platform::Video::PixelBuffer& image, double now);
    // The rows, and a lease of 5 s from now.
    std::map<std::string, double> statisticsRows(double now);
};

} // namespace WindowsRemoteClient
