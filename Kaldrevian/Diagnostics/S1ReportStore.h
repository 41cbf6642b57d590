#pragma once
#include "Kaldrevian/Protocol/S1Report.h"
#include "Platform/Core/Bytes.h"
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform {
class DispatchQueue;
}

namespace Kaldrevian {

// The store of S1 measurement reports from viewers. The report files come
// with the diagnostics subsystem: until then entries are kept in memory only
// and a file save answers "not saved".
class S1ReportStore {
public:
    static constexpr const char* notSaved = "not saved";
    // Entries being stored at once; one more is refused.
    static constexpr int maximumInFlight = 8;
    using Synchronise = std::function<int(int)>;
    using Completion = std::function<void(bool saved)>;
    explicit S1ReportStore(Synchronise synchronise);
    virtual ~S1ReportStore();
    std::string save(Platform::ByteView report);

    // Stores the entry on the store's own queue and completes on the main
    // actor with whether it was kept; with eight in flight it refuses at once.
    virtual void receive(const S1ReportEntry& entry, Completion completion);
    std::vector<S1ReportEntry> keptEntries() const;

private:
    struct Kept;
    Synchronise synchronise_;
    std::shared_ptr<Kept> kept_;
    std::shared_ptr<Platform::DispatchQueue> queue_;
};

} // namespace Kaldrevian
