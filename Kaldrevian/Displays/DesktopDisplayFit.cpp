#include "Kaldrevian/Displays/DesktopDisplayFit.h"

#include <mutex>

namespace Kaldrevian {

std::string DesktopDisplayFit::stateDescription() const {
    std::optional<std::uint32_t> standby = ownedStandbyDisplayID ? ownedStandbyDisplayID() : std::nullopt;
    std::string text = "standby=" + (standby ? std::to_string(*standby) : std::string("none"));
    if (auto m = mirror.description(); !m.empty()) text += " " + m;
    return text;
}

bool DesktopDisplayFit::needsChange(const DisplayFitRequest&, std::uint32_t, const UUID&, bool) const { return false; }

Platform::Task<DisplayFitResult> DesktopDisplayFit::apply(DisplayFitRequest, std::uint32_t, UUID, bool) {
    static std::once_flag once;
    std::call_once(once, [this] { logger.notice("display_fit_unsupported", {Platform::Log::pub("capability", capability)}); });
    co_return DisplayFitResult::unavailable;
}

Platform::Task<DisplayFitResult> DesktopDisplayFit::restore(UUID, std::string) { co_return DisplayFitResult::restored; }

std::vector<std::uint32_t> DesktopDisplayFit::sessionDisplays(const UUID&) const { return {}; }

Platform::Task<void> DesktopDisplayFit::runDeferredRestores() {
    auto sessions = deferredRestores;
    deferredRestores.clear();
    for (const auto& id : sessions) {
        auto restoring = restore(id, "display_power_recovered");
        co_await std::move(restoring);
    }
}

} // namespace Kaldrevian
