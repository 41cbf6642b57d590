#pragma once
#include "Kaldrevian/Protocol/S1Report.h"
#include "Platform/Core/UUID.h"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform {
class DispatchQueue;
}

namespace Kaldrevian {

// The viewers' S1 measurement reports on disk: one JSON-lines file per
// report, each entry appended durably in strict sequence order, repeats of
// the last line recognised, the folder kept within fixed limits by deleting
// the oldest report files. Written, never read back; nothing is logged.
class S1ReportStore {
public:
    using Synchronise = std::function<int(int fd)>;
    using Completion = std::function<void(bool saved)>;

    struct Progress {
        std::int64_t sequence = -1; // of the last line written; -1 before the first
        std::string payload;        // of the last line written
        std::filesystem::path url;
        std::int64_t bytes = 0;     // the file's size after the last line
        bool broken = false;        // while writing, and for good after a failure
    };

    static constexpr int maximumPending = 8;
    static constexpr std::int64_t maximumSequence = 2047;
    static constexpr std::int64_t maximumFileBytes = 8'388'608;
    static constexpr std::int64_t maximumTotalBytes = 67'108'864;
    static constexpr std::size_t maximumFilesBeforeNew = 15;
    static constexpr std::size_t maximumPayloadBytes = 8192;

    // folder none: $XDG_DATA_HOME/zorvik/S1Reports. Creates nothing on disk;
    // removes the first form's "interim.jsonl" from an existing folder.
    S1ReportStore(std::optional<std::filesystem::path> folder, Synchronise synchronise);
    virtual ~S1ReportStore();
    S1ReportStore(const S1ReportStore&) = delete;
    S1ReportStore& operator=(const S1ReportStore&) = delete;

    // Main actor. Stores the entry on the store's queue; the completion runs
    // later on the main actor exactly once. With eight pending it is refused.
    virtual void receive(const S1ReportEntry& entry, Completion completion);

    static bool isValidPayload(const std::string& payload);
    // A name of the store's report files: "<UUID>-<UUID>.jsonl", upper case.
    static bool isReportFileName(const std::string& name);
    const std::filesystem::path& directory() const { return directory_; }

private:
    struct State;
    // Stores one entry; on the store's queue only.
    static bool append(State& state, const std::filesystem::path& directory, const S1ReportEntry& entry);
    std::filesystem::path directory_;
    std::shared_ptr<State> state_;
    std::shared_ptr<Platform::DispatchQueue> queue_;
};

} // namespace Kaldrevian
