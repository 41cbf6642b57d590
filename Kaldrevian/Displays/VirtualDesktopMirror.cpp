/*
 * Makes a physical display mirror a virtual one created by a helper process, and gives it back
 * later. start() resolves the display, keeps a mirror that already fits, replaces another one
 * through restore(), then launches the helper, stores the record in active and reads the mirror
 * back. restore() stops the helper, polls for the original bounds and mode, and checks followers
 * and exit status. Both work on the one active record and suspend on the way, so display state is
 * read again after the waits. Reasons for failed starts stay in lastFailure.
 */
#include "Kaldrevian/Displays/VirtualDesktopMirror.h"
#include "Kaldrevian/Displays/DesktopDisplayFit.h"
#include "Kaldrevian/Displays/VirtualDesktopProcess.h"
#include "Platform/Core/ContinuousSleep.h"

#include <algorithm>
#include <array>

namespace Kaldrevian {
namespace {

using R = DisplayFitResult;

// Helper failures that leave the displays untouched.
bool untouchedFailure(const std::string& reason) {
    // The whole reason must match. "ERR 7" is not in the list, so start() answers failed for it
    // and records no refusal.
    static const std::array<const char*, 9> words = {"not_started", "ERR 2", "ERR 4",  "ERR 5", "ERR 6",
                                                     "ERR 8",       "ERR 9", "ERR 10", "ERR 11"};
    return std::find(words.begin(), words.end(), reason) != words.end();
}

} // namespace

// Without a process the answer is 0, which state() treats as no display.
std::uint32_t VirtualDesktopMirror::Active::virtualDisplayID() const {
    return virtualDisplay ? virtualDisplay->displayID : 0;
}

VirtualDesktopMirror::VirtualDesktopMirror(std::shared_ptr<DisplayBackend> backend, std::filesystem::path helperPath)
    : helper(std::move(helperPath)), backend_(std::move(backend)) {}

std::optional<DisplayState> VirtualDesktopMirror::state(std::uint32_t display) const {
    if (!backend_ || display == 0) return std::nullopt;
    return backend_->display(display);
}

// Maps any member of a mirror to the display behind it. With physical 1, virtual 4097 and follower
// 3 active, all three give 1. The active record must be asked first: the backend says that 1
// mirrors 4097, and would send the caller to the virtual display.
std::uint32_t VirtualDesktopMirror::physicalDisplayID(std::uint32_t id) const {
    if (active) {
        const auto& f = active->followers;
        if (id == active->physical || id == active->virtualDisplayID() || std::find(f.begin(), f.end(), id) != f.end())
            return active->physical;
    }
    if (const auto st = state(id); st && st->mirrorsDisplay != 0) return st->mirrorsDisplay;
    return id;
}

// Decides whether the active mirror can serve the request as it is. A mirror that preserves
// windows also serves a request that does not ask for it, but not the other way round.
bool VirtualDesktopMirror::matches(const DisplayFitRequest& request, std::uint32_t displayID, const UUID& session) const {
    // 1, 2.
    if (!active || active->session != session || active->physical != physicalDisplayID(displayID)) return false;
    // 3.
    if (request.preserveWindowsForCustomMode == true && !active->preservesWindows) return false;
    // 4.
    const auto v = VirtualDesktopSize::fitting(request);
    if (!v || *v != active->size) return false;
    // 5.
    const auto st = state(active->physical);
    // The record alone is not enough: if the display has stopped mirroring the virtual one,
    // start() has to build the mirror anew.
    return st && st->mirrorsDisplay == active->virtualDisplayID();
}

DisplayFitResult VirtualDesktopMirror::failedStart(DisplayFitResult result, std::string reason) {
    lastFailure = std::move(reason);
    // 14.
    logger.notice("fit_mirror_start_failed", {Platform::Log::pub("reason", *lastFailure)});
    return result;
}

// The request is taken by value because the coroutine suspends, while fit is a reference and must
// outlive the task.
Platform::Task<DisplayFitResult> VirtualDesktopMirror::start(DisplayFitRequest request, std::uint32_t displayID,
                                                             UUID session, DesktopDisplayFit& fit) {
    // 1.
    lastFailure.reset();
    const std::uint32_t p = physicalDisplayID(displayID);
    // 2.
    if (matches(request, p, session)) co_return R::matched;
    // 3.
    const auto v = VirtualDesktopSize::fitting(request);
    // Returning before the active mirror is touched leaves it in place for a request that has no
    // usable size.
    if (!v) co_return R::unavailable;
    // 4.
    if (!fit.displayReady(p)) co_return R::unavailable;
    // 5.
    if (active) {
        // The old display must be ready too, or its mirror could not be undone and checked. It may
        // differ from p.
        if (!fit.displayReady(active->physical)) co_return R::unavailable;
        auto replacing = restore(active->session, "mirror_replacement");
        // restore() clears active even when it answers failed, so a later start no longer finds
        // the old mirror.
        if (co_await std::move(replacing) == R::failed) co_return R::failed;
        // The restore suspended, and the display may have gone to sleep meanwhile.
        if (!fit.displayReady(p)) co_return R::unavailable;
    }
    // 6.
    const auto st = state(p);
    if (!st || !st->online) co_return failedStart(R::failed, "physical_offline");
    // 7.
    const auto online = backend_->displays();
    // No value means that the existing mirrors rule out a start, which is also the answer for too
    // many displays. An empty list is fine: nothing follows.
    std::optional<std::vector<std::uint32_t>> followers;
    if (online.size() <= DisplayBackend::maxDisplays) {
        std::vector<MirrorMember> members;
        for (const auto& d : online) members.push_back({d.id, d.mirrorsDisplay, d.inMirrorSet, d.vendor});
        followers = MirrorMember::followers(p, members, request.fitExistingMirrorGroup == true);
    }
    if (!followers) co_return failedStart(R::mirrored, "existing_mirror");
    // 8.
    if (!st->currentMode) co_return failedStart(R::failed, "missing_original_mode");
    // Mode and bounds are copied before the helper runs, because restore() compares the display
    // with its state before the mirror.
    const DesktopMode originalMode = *st->currentMode;
    const DisplayBounds originalBounds = st->bounds;
    // 9.
    const bool preserve = request.preserveExistingDesktop == true && request.preserveWindowsForCustomMode == true;
    // 10, 11.
    std::shared_ptr<VirtualDesktopProcess> process;
    // No value means no failure, an empty string an unknown one, and other text is the helper's
    // reason.
    std::optional<std::string> failure;
    try {
        auto starting = startHelper ? startHelper(p, *v, *followers, preserve)
                                    : VirtualDesktopProcess::startMirror(helper, p, v->width, v->height, *followers,
                                                                         preserve, backend_);
        process = co_await std::move(starting);
    } catch (const VirtualDesktopProcess::StartupFailure& e) {
        failure = e.reason;
    } catch (const Platform::CancellationError&) {
        // Cancellation passes through to the caller instead of being reported as an unknown helper
        // failure.
        throw;
    } catch (const std::exception&) {
        failure = std::string();
    }
    if (failure) {
        if (failure->empty()) co_return failedStart(R::failed, "helper_start_unknown");
        if (untouchedFailure(*failure)) {
            // Remembered by display and size, so that refusedBefore() can recognise the same
            // attempt.
            refused = Refusal{p, *v};
            co_return failedStart(R::unavailable, "helper_start_" + *failure);
        }
        co_return failedStart(R::failed, "helper_start_" + *failure);
    }
    if (!process) co_return failedStart(R::failed, "helper_start_unknown");
    refused.reset();
    // 12.
    active = Active{session, p, *followers, originalMode, originalBounds, process, preserve, *v};
    // 13.
    if (!fit.displayReady(p)) co_return R::failed;
    // The record is already in active, so the return just above for a display that is not ready
    // leaves the helper running for a later restore to stop.
    const auto now = state(p);
    if (!now || now->mirrorsDisplay != process->displayID) {
        auto undoing = restore(session, "mirror_readback_failed");
        // The restore's own answer is dropped, since the start has failed whichever way it ends.
        co_await std::move(undoing);
        co_return failedStart(R::failed, "mirror_readback");
    }
    co_return R::matched;
}

Platform::Task<DisplayFitResult> VirtualDesktopMirror::restore(UUID session, std::string reason) {
    // 1.
    if (!active || active->session != session) co_return R::restored;
    // 2.
    logger.notice("fit_mirror_restore", {Platform::Log::pub("reason", reason), Platform::Log::pub("state", stateDescription())});
    // A copy, because active is reset below while the original mode, the followers and the process
    // are still needed.
    const Active record = *active;
    auto st = state(record.physical);
    // 3.
    if (!st || !st->online || st->mirrorsDisplay != record.virtualDisplayID()) {
        // The display is gone or no longer shows our mirror, so there is nothing to compare:
        // stopping the helper is enough.
        auto stopping = record.virtualDisplay->stop();
        co_await std::move(stopping);
        active.reset();
        co_return R::restored;
    }
    // 4. The helper gives the displays back when its input closes.
    auto stopping = record.virtualDisplay->stop();
    co_await std::move(stopping);
    // Cleared before the checks, so a restore that answers failed still leaves no mirror owned.
    active.reset();
    auto back = [&](const std::optional<DisplayState>& s) {
        return s && s->bounds == record.originalBounds && s->currentMode && s->currentMode->id == record.originalMode.id;
    };
    for (int poll = 0; poll < restorePolls; ++poll) {
        st = state(record.physical);
        // A match skips the wait but not the remaining polls, so fifteen reads take place. At most
        // fourteen waits of 0.05 s follow, 0.7 s in all.
        if (back(st) || poll + 1 == restorePolls) continue;
        try {
            auto waiting = Platform::sleepOnContinuousClock(Platform::seconds(restorePollSeconds));
            co_await std::move(waiting);
        } catch (const Platform::CancellationError&) {
            // A cancelled wait counts as waited: the poll count still bounds the loop.
        }
    }
    // 5.
    for (auto f : record.followers) {
        // A follower that is missing or offline is no failure, but one that is online must mirror
        // the physical display again.
        const auto follower = state(f);
        if (follower && follower->online && follower->mirrorsDisplay != record.physical) co_return R::failed;
    }
    // A helper without an exit status yet also counts as failed.
    if (record.virtualDisplay->exitStatus() != std::optional<int>(0)) co_return R::failed;
    st = state(record.physical);
    if (!st || st->mirrorsDisplay != 0 || !back(st)) co_return R::failed;
    co_return R::restored;
}

std::string VirtualDesktopMirror::stateDescription() const {
    if (!active) return "owned=false last_failure=" + lastFailure.value_or("none");
    const auto physical = state(active->physical);
    const auto virtualState = state(active->virtualDisplayID());
    // Stays 0x0 when the virtual display or its mode cannot be read, so the line keeps its fields.
    std::string actual = "0x0";
    if (virtualState && virtualState->currentMode)
        actual = std::to_string(virtualState->currentMode->pixelWidth) + "x" +
                 std::to_string(virtualState->currentMode->pixelHeight);
    return "owned=true physical=" + std::to_string(active->physical) + " virtual=" +
           std::to_string(active->virtualDisplayID()) + " " + active->virtualDisplay->helperState() +
           " mirror_source=" + std::to_string(physical ? physical->mirrorsDisplay : 0) + " expected_pixels=" +
           std::to_string(active->size.width) + "x" + std::to_string(active->size.height) + " actual_pixels=" + actual;
}

} // namespace Kaldrevian
