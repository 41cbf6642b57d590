#include "Kaldrevian/Diagnostics/S1ReportStore.h"
#include "Platform/Core/Log.h"
#include <atomic>

namespace Kaldrevian {

S1ReportStore::S1ReportStore(Synchronise synchronise) : synchronise_(std::move(synchronise)) {}

std::string S1ReportStore::save(Platform::ByteView) {
    static std::atomic<bool> said{false};
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "S1Reports");
    if (!said.exchange(true)) log.notice("s1_report_store_unsupported", {Platform::Log::pub("state", std::string("unsupported here"))});
    return notSaved;
}

} // namespace Kaldrevian
