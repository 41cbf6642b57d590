#include "Kaldrevian/Agent/AgentModel.h"

#include <algorithm>

namespace Kaldrevian {

using Platform::Log;

// ---- monitor choices and display-fit reports ----

bool AgentModel::monitorSortsBefore(std::uint32_t a, std::uint32_t b, std::optional<std::uint32_t> reference) {
    if (reference && ((a == *reference) != (b == *reference))) return a == *reference;
    return a < b;
}

std::vector<std::uint32_t> AgentModel::orderMonitorChoices(std::vector<std::uint32_t> ids,
                                                           std::optional<std::uint32_t> reference) {
    std::sort(ids.begin(), ids.end(),
              [reference](std::uint32_t a, std::uint32_t b) { return monitorSortsBefore(a, b, reference); });
    return ids;
}

std::string AgentModel::fitResultText(DisplayFitResult result) {
    for (const auto& [value, text] : wireRawValues(result))
        if (value == result) return std::string(text);
    return "failed";
}

std::uint32_t AgentModel::captureDisplayID() const { return geometry ? geometry->displayID : 0; }

std::string AgentModel::fitStateText() const { return desktopDisplayFit->stateDescription(); }

void AgentModel::logMonitorChoices(std::uint32_t current, const std::vector<std::uint32_t>& ids) const {
    std::string joined;
    for (auto id : ids) joined += (joined.empty() ? "" : ",") + std::to_string(id);
    displayFitLogger.notice("monitor_choices", {Log::pub("current", current), Log::pub("user_main", userMainDisplayID.value_or(0)),
                                                Log::pub("ids", joined), Log::pub("fit_state", fitStateText())});
}

void AgentModel::logFitRequestEnd(DisplayFitResult result) const {
    displayFitLogger.notice("fit_request end", {Log::pub("result", fitResultText(result)),
                                                Log::pub("capture", captureDisplayID()), Log::pub("state", fitStateText())});
}

// ---- tasks ----

namespace {
// The next capture operation runs after a failed one all the same; the
// failure is the failed operation's to report, this only notes it.
void previousFailed(const std::exception& e) {
    static const Log log("com.telvorani.kaldrevian", "DisplayPreparation");
    log.debug("capture_operation_previous_failed", {Log::pub("reason", std::string(e.what()))});
}
} // namespace

Platform::SharedTask<void> AgentModel::chainCaptureOperation(
    std::function<Platform::Task<void>(std::shared_ptr<AgentModel>)> body) {
    auto previous = captureOperation;
    auto next = Platform::SharedTask<void>::start(
        [](std::optional<Platform::SharedTask<void>> before, std::weak_ptr<AgentModel> weak,
           std::function<Platform::Task<void>(std::shared_ptr<AgentModel>)> run) -> Platform::Task<void> {
            if (before) {
                // The previous operation's failure is its own; this one runs after it either way.
                try {
                    auto ended = before->value();
                    co_await ended;
                } catch (const std::exception& e) {
                    previousFailed(e);
                }
            }
            auto model = weak.lock();
            if (!model) co_return;
            co_await run(std::move(model));
        }(std::move(previous), weak_from_this(), std::move(body)));
    captureOperation = next;
    return next;
}

Platform::SharedTask<void> AgentModel::beginViewerDisplayFit(std::weak_ptr<NativePeer> peer, UUID sessionID,
                                                             DisplayFitRequest request) {
    auto previous = captureOperation;
    auto next = Platform::SharedTask<void>::start(viewerDisplayFitTask(std::move(previous), weak_from_this(),
                                                                       std::move(peer), fitGeneration, sessionID,
                                                                       std::move(request), geometry, applyViewerDisplayFit));
    captureOperation = next;
    return next;
}

Platform::Task<void> AgentModel::viewerDisplayFitTask(std::optional<Platform::SharedTask<void>> previous,
                                                      std::weak_ptr<AgentModel> weak, std::weak_ptr<NativePeer> peer,
                                                      UUID fitGeneration, UUID sessionID, DisplayFitRequest request,
                                                      std::optional<DisplayGeometry> geometry, DisplayFitBody body) {
    if (previous) {
        try {
            auto ended = previous->value();
            co_await ended;
        } catch (const std::exception& e) {
            previousFailed(e);
        }
    }
    auto model = weak.lock();
    if (!model || !body) co_return;
    co_await body(std::move(model), peer.lock(), fitGeneration, sessionID, std::move(request), std::move(geometry));
}

Platform::Task<FocusedInputDetector::Snapshot> AgentModel::focusedInputSnapshot(double x, double y, bool refresh,
                                                                                bool wantsRegion) {
    if (!focusQueue) focusQueue = std::make_shared<Platform::DispatchQueue>("Zorvik.focus.snapshot");
    auto queue = focusQueue; // the worker outlives a model released meanwhile
    auto probe = focusedInputProbe;
    auto work = queue->run([probe, x, y, refresh, wantsRegion] { return probe(x, y, refresh, wantsRegion); });
    auto snapshot = co_await work;
    co_return snapshot;
}

Platform::Task<void> AgentModel::captureQueueBarrier() {
    auto q = queue;
    auto done = q->run([] {});
    co_await done;
}

} // namespace Kaldrevian
