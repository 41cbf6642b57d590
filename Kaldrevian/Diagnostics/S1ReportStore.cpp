#include "Kaldrevian/Diagnostics/S1ReportStore.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include <atomic>
#include <mutex>

namespace Kaldrevian {

struct S1ReportStore::Kept {
    mutable std::mutex lock;
    std::vector<S1ReportEntry> entries;
    int inFlight = 0;
};

S1ReportStore::S1ReportStore(Synchronise synchronise)
    : synchronise_(std::move(synchronise)), kept_(std::make_shared<Kept>()),
      queue_(std::make_shared<Platform::DispatchQueue>("Zorvik.s1reports")) {}

S1ReportStore::~S1ReportStore() = default;

std::string S1ReportStore::save(Platform::ByteView) {
    static std::atomic<bool> said{false};
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "S1Reports");
    if (!said.exchange(true)) log.notice("s1_report_store_unsupported", {Platform::Log::pub("state", std::string("unsupported here"))});
    return notSaved;
}

void S1ReportStore::receive(const S1ReportEntry& entry, Completion completion) {
    {
        std::lock_guard guard(kept_->lock);
        if (kept_->inFlight >= maximumInFlight) {
            Platform::MainActor::post([completion] { completion(false); });
            return;
        }
        ++kept_->inFlight;
    }
    // An entry is in flight until its completion has run.
    queue_->async([kept = kept_, entry, completion] {
        {
            std::lock_guard guard(kept->lock);
            kept->entries.push_back(entry);
        }
        Platform::MainActor::post([kept, completion] {
            {
                std::lock_guard guard(kept->lock);
                --kept->inFlight;
            }
            completion(true);
        });
    });
}

std::vector<S1ReportEntry> S1ReportStore::keptEntries() const {
    std::lock_guard guard(kept_->lock);
    return kept_->entries;
}

} // namespace Kaldrevian
