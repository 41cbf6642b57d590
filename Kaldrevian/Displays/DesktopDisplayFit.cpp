/*
 * Moves a display to a size that suits a viewer's request and later puts it back. needsChange
 * predicts, without side effects, whether apply has work to do. apply uses the owned standby
 * display's offered mode when that display is the target, and otherwise chooses between a mode of
 * the display itself and a virtual display run by mirror. What was changed is held in standbyFit,
 * mirror.active and original, and restore undoes whatever a session holds there. A restore that
 * meets a sleeping, settling or unplugged display puts its session in deferredRestores, which
 * apply works through before the next fit.
 */
#include "Kaldrevian/Displays/DesktopDisplayFit.h"
#include "Platform/Core/ContinuousSleep.h"


namespace Kaldrevian {
namespace {

using R = DisplayFitResult;

// Both limits are inclusive, so a side of 32 or 8192 passes and 31 or 8193 does not.
bool inSizeRange(const DisplayFitRequest& r) {
    return r.width >= DesktopDisplayFit::minSide && r.width <= DesktopDisplayFit::maxSide &&
           r.height >= DesktopDisplayFit::minSide && r.height <= DesktopDisplayFit::maxSide;
}

// power.wakeDeadline is a time on this same clock, so comparisons with it must use this reading.
Platform::Duration continuousNow() { return Platform::Clock::current().continuous(); }

} // namespace

// ---- display fitting ----

DesktopDisplayFit::DesktopDisplayFit(std::shared_ptr<DisplayBackend> backend, std::filesystem::path helper)
    : mirror(backend, std::move(helper)), backend_(std::move(backend)) {}

// A value here also proves that backend_ is set. The methods below dereference backend_ only after
// a state was read or displayReady passed, and that order must be kept.
std::optional<DisplayState> DesktopDisplayFit::state(std::uint32_t display) const {
    if (!backend_ || display == 0) return std::nullopt;
    return backend_->display(display);
}

std::optional<std::uint32_t> DesktopDisplayFit::ownedStandby() const {
    return ownedStandbyDisplayID ? ownedStandbyDisplayID() : std::nullopt;
}

// All conditions must hold together: no mirror is running, the recorded mode belongs to this
// session on this display, and the mirror remembers a refusal for this size. needsChange and apply
// both ask this, so they agree on not trying the virtual display again.
bool DesktopDisplayFit::keepsFallbackMode(std::uint32_t p, const UUID& session,
                                          const std::optional<VirtualDesktopSize>& size) const {
    return !mirror.active && original && original->session == session && original->display == p &&
           mirror.refusedBefore(p, size);
}

std::string DesktopDisplayFit::stateDescription() const {
    return "standby=" + std::to_string(ownedStandby().value_or(0)) + " " + mirror.stateDescription();
}

bool DesktopDisplayFit::displayReady(std::uint32_t display) const {
    const auto s = state(display);
    if (!s || !s->online || s->asleep) return false;
    // An empty standby id never equals a display id, so without a standby display nothing is
    // exempt. The exemption covers power.sleeping only: a display that reports itself asleep was
    // refused above, and the wake deadline still applies to the standby display.
    return power.permitsChanges(ownedStandby() == display, continuousNow());
}

// The checks follow the order of the paths in apply, so a change to the choice of path there needs
// the same change here. Otherwise a needed fit is skipped or a pointless one is started.
bool DesktopDisplayFit::needsChange(const DisplayFitRequest& request, std::uint32_t display, const UUID& session,
                                    bool allowsVirtualDisplay) const {
    // 1.
    if (!inSizeRange(request) || (request.enabled && request.height >= request.width)) return false;
    // 2.
    const std::uint32_t p = mirror.physicalDisplayID(display);
    if (!displayReady(p)) return false;
    const auto st = state(p);
    if (!st) return false;
    const auto standby = ownedStandby();
    const auto v = VirtualDesktopSize::fitting(request);
    if (request.enabled) {
        // 3.
        if (standby == p && offerStandbyMode && !st->inMirrorSet && v) {
            // With no readable mode there is nothing to compare, so the answer leans towards
            // trying the fit.
            if (!st->currentMode) return true;
            // The target has half the virtual size as its sides and the full size in pixels: a
            // virtual size of 2880 by 1800 gives 1440 by 900 with 2880 by 1800 pixels.
            return ModeSize::of(*st->currentMode) != ModeSize{v->width / 2, v->height / 2, v->width, v->height};
        }
    } else {
        // 4.
        if (mirror.active || (standbyFit && standbyFit->owner == session)) return true;
    }
    // 5.
    if (st->vendor == helperDisplayVendor && standby != p) return false;
    // 6.
    if (mirror.active) {
        // A running mirror that may stay needs work only if it differs from the request. If the
        // request is off or virtual displays are not allowed, the mirror has to go, hence true
        // below.
        if (allowsVirtualDisplay && request.enabled) return !mirror.matches(request, p, session);
        return true;
    }
    // 7.
    const bool virtualPossible = allowsVirtualDisplay && request.enabled && v && !keepsFallbackMode(p, session, v);
    // The optional flag is compared with true, so an unset flag counts like false and asks for the
    // exact mode only. Only an explicit true lets a looser match of the display's own modes stand
    // in for the virtual display.
    if (!st->inMirrorSet && virtualPossible &&
        !preferredMode(*backend_, request, p, request.preserveWindowsForCustomMode != true))
        return true;
    if (st->inMirrorSet && request.fitExistingMirrorGroup == true && virtualPossible) return true;
    // 8.
    if (!st->currentMode) return false;
    const auto& current = *st->currentMode;
    // The record counts only while the display is still in the mode the fit applied. After a
    // switch from mode 5 to 9, a current mode of 9 is ours to give back; a current mode of 7 was
    // chosen elsewhere and is left alone.
    const bool own = original && original->session == session && original->display == p &&
                     original->applied == current.id;
    const bool base = own && original->mode.id != current.id;
    // 9.
    if (!request.enabled) return base;
    // 10.
    if (!st->inMirrorSet)
        if (const auto t = preferredMode(*backend_, request, p, false)) return t->id != current.id;
    return base;
}

// The arguments are taken by value because the coroutine can suspend, and references to a caller's
// temporaries could dangle by the time it resumes.
Platform::Task<DisplayFitResult> DesktopDisplayFit::apply(DisplayFitRequest request, std::uint32_t display, UUID session,
                                                          bool allowsVirtualDisplay) {
    // 1.
    if (!inSizeRange(request)) co_return R::failed;
    // 2.
    if (!request.enabled) {
        auto restoring = restore(session, "viewer_disable");
        co_return co_await std::move(restoring);
    }
    // 3.
    if (request.width <= request.height) co_return R::failed;
    // 4.
    const std::uint32_t p = mirror.physicalDisplayID(display);
    // 5.
    if (!deferredRestores.empty()) {
        // This runs before the readiness check and before a new base mode is read, so an older fit
        // is not mistaken for the display's own mode. Results are not examined here: a session
        // that still cannot be restored has put itself back in the set.
        auto deferred = runDeferredRestores();
        co_await std::move(deferred);
    }
    // 6.
    if (!displayReady(p)) co_return R::unavailable;
    // 7.
    if (standbyFit && (standbyFit->owner != session || standbyFit->display != p)) {
        // There is a single standbyFit record, so a fit by another session or on another display
        // must be given back before it can be replaced. If that does not succeed, the record stays
        // in charge and this request is turned down.
        auto restoring = restore(standbyFit->owner, "replace_standby");
        if (co_await std::move(restoring) != R::restored) co_return R::unavailable;
    }
    // 8.
    const auto st = state(p);
    const auto standby = ownedStandby();
    if (p == 0 || (st && st->vendor == helperDisplayVendor && standby != p)) {
        logger.notice("fit_target_unowned", {Platform::Log::pub("display", p),
                                             Platform::Log::pub("vendor", st ? st->vendor : 0u)});
        co_return R::unavailable;
    }
    // 9.
    if (standby == p && offerStandbyMode && st && !st->inMirrorSet) {
        auto standbyPath = applyStandby(request, p, session);
        co_return co_await std::move(standbyPath);
    }
    // 10.
    bool fromMirror = false;
    // A mode this session fell back to after the helper refused this very
    // desktop stays: giving it back only to be refused again flips the screen.
    if (allowsVirtualDisplay && (mirror.active || !keepsFallbackMode(p, session, VirtualDesktopSize::fitting(request)))) {
        const auto now = state(p);
        // The display's own mode wins over a virtual display, but only when no mirror is running
        // and the display is in no mirror set. A running mirror is instead compared with the
        // request or started anew below.
        const bool physicalFirst = !mirror.active && now && !now->inMirrorSet &&
                                   preferredMode(*backend_, request, p, request.preserveWindowsForCustomMode != true);
        if (!physicalFirst) {
            // Asked before anything is given back, so repeating the same request does not disturb
            // the screen.
            if (mirror.matches(request, p, session)) co_return R::matched;
            if (original) {
                // The session's earlier mode change is undone first, so that the mirror starts
                // from the display's previous mode and not from a fitted one.
                auto restoring = restore(session, "replace_owned_mode");
                if (co_await std::move(restoring) != R::restored) co_return R::failed;
            }
            auto starting = mirror.start(request, p, session, *this);
            const R started = co_await std::move(starting);
            // The display may have gone to sleep while the mirror was starting. The mirror stays
            // recorded, and the deferred restore takes it down once the display can be changed
            // again.
            if (!displayReady(p) && mirror.active && mirror.active->session == session) {
                deferredRestores.insert(session);
                co_return R::unavailable;
            }
            // Only unavailable falls through to the display's own modes; matched and failed are
            // final answers.
            if (started != R::unavailable) co_return started;
            fromMirror = true;
        }
    }
    // 11.
    auto physical = applyPhysical(request, p, session, fromMirror);
    co_return co_await std::move(physical);
}

Platform::Task<DisplayFitResult> DesktopDisplayFit::applyStandby(DisplayFitRequest request, std::uint32_t p, UUID session) {
    // 9.1
    const auto v = VirtualDesktopSize::fitting(request);
    if (!v) co_return R::unavailable;
    const ModeSize target{v->width / 2, v->height / 2, v->width, v->height};
    // 9.2
    auto st = state(p);
    if (!st || !st->currentMode) co_return R::unavailable;
    // Refitting keeps the first size: after A was fitted to B, a request for C still keeps A to
    // give back. If the display is no longer at B, the next step drops the record, and the size
    // read here becomes the one to give back.
    const ModeSize c = ModeSize::of(*st->currentMode);
    // 9.3
    if (!standbyFit || standbyFit->applied != c) standbyFit.reset();
    // 9.4
    if (c == target) co_return R::matched;
    // 9.5
    const ModeSize keep = standbyFit ? standbyFit->original : c;
    // 9.6
    if (!findMode(*backend_, target, p)) {
        // The kept size is passed along so that the helper goes on offering it; restoreStandbyFit
        // must find that mode later to undo the fit.
        auto offering = offerStandbyMode(p, VirtualDesktopSize{v->width, v->height},
                                         VirtualDesktopSize{keep.pixelWidth, keep.pixelHeight});
        if (!co_await std::move(offering)) co_return R::unavailable;
    }
    // 9.7
    auto found = findMode(*backend_, target, p);
    // The new mode may not be listed at once. One lookup has already been made, so this adds at
    // most 12 waits of 0.05 seconds, about 0.6 seconds in all.
    for (int i = 0; !found && i < standbyModePolls; ++i) {
        try {
            auto waiting = Platform::sleepOnContinuousClock(Platform::seconds(standbyModePollSeconds));
            co_await std::move(waiting);
        } catch (const Platform::CancellationError&) {
            // A cancelled wait counts as waited: the poll count still bounds the loop.
        }
        found = findMode(*backend_, target, p);
    }
    // 9.8
    st = state(p);
    // The offer and the polling can suspend, so readiness, ownership and mirroring are all checked
    // again before the mode is switched.
    if (!displayReady(p) || ownedStandby() != p || !st || st->inMirrorSet || !found || !st->currentMode)
        co_return R::unavailable;
    // 9.9
    const ModeSize n = ModeSize::of(*st->currentMode);
    // A size that is neither the starting one nor the target means something else changed the
    // display meanwhile, and that choice is not overridden.
    if (n != c && n != target) co_return R::unavailable;
    // 9.10
    if (n != target && backend_->setMode(p, found->id)) co_return R::failed;
    // 9.11
    st = state(p);
    // Success is judged by the size read back, not by the call's result alone, and the record is
    // written only after this check.
    if (!st || !st->currentMode || ModeSize::of(*st->currentMode) != target) co_return R::failed;
    // 9.12
    standbyFit = StandbyFit{session, p, keep, target};
    co_return R::matched;
}

Platform::Task<DisplayFitResult> DesktopDisplayFit::applyPhysical(DisplayFitRequest request, std::uint32_t p,
                                                                  UUID session, bool fromMirror) {
    // 11.1
    if (!fromMirror && mirror.active) {
        // A mirror can still be active here only when virtual displays were not allowed for this
        // request, since apply otherwise returns or sets fromMirror.
        auto restoring = restore(session, "preserve_desktop");
        if (co_await std::move(restoring) != R::restored) co_return R::failed;
    }
    // A restored owner clears its record, so step 6 sends us back at most once.
    for (int pass = 0; pass < 2; ++pass) {
        // 11.2
        if (!displayReady(p)) co_return R::unavailable;
        const auto st = state(p);
        if (!st) co_return R::unavailable;
        // 11.3
        if (st->inMirrorSet) co_return R::mirrored;
        // 11.4
        if (!st->currentMode) co_return R::unavailable;
        const DesktopMode c = *st->currentMode;
        // 11.5
        const auto t = preferredMode(*backend_, request, p, false);
        // Without a usable mode, an earlier fit of this session is given back too. The answer is
        // unavailable even if that works, because the request itself was not met.
        if (!t) {
            auto restoring = restore(session, "no_supported_mode");
            co_return co_await std::move(restoring) == R::failed ? R::failed : R::unavailable;
        }
        // 11.6
        if (original && (original->display != p || original->session != session)) {
            auto restoring = restore(original->session, "replace_owner_or_display");
            if (co_await std::move(restoring) != R::restored) co_return R::failed;
            // Starts over because the restore changed the current mode; the values read in this
            // pass would record the other owner's fitted mode as the base.
            continue;
        }
        // 11.7
        if (original && original->applied != c.id) dropOriginal();
        // 11.8
        if (t->id == c.id) co_return R::matched;
        // 11.9
        if (!displayReady(p)) co_return R::unavailable;
        // 11.10
        const DesktopMode base = original ? original->mode : c;
        // 11.11 The mode to give back is on disk before the display changes.
        std::optional<DisplayModeJournal::Entry> before;
        // For a first fit from mode 5 to 9 the entry holds 5 and 9. A later fit from 9 to 12
        // writes 5 and 12, as the base stays at 5. If that switch fails, the entry with 5 and 9 is
        // put back.
        if (journal) {
            before = journal->read();
            journal->write({p, st->outputName, base, *t});
        }
        // The record in memory is replaced only after success, so putting the old entry back, or
        // clearing the journal if there was none, makes disk and memory agree again.
        auto undoJournal = [&] {
            if (!journal) return;
            if (before) journal->write(*before);
            else journal->clear();
        };
        // A result that tests true means the switch failed.
        if (backend_->setMode(p, t->id)) {
            undoJournal();
            co_return R::failed;
        }
        const auto after = state(p);
        if (!after || !after->currentMode || after->currentMode->id != t->id) {
            undoJournal();
            co_return R::failed;
        }
        // 11.12
        original = Original{p, base, t->id, session};
        co_return R::matched;
    }
    // Reached only if both passes ended in a restore of another owner.
    co_return R::failed;
}

Platform::Task<DisplayFitResult> DesktopDisplayFit::restore(UUID session, std::string reason) {
    // Ownership is read before the steps run, because a successful restore clears the very records
    // it is read from. Without this, onRestore would miss the successful ones.
    const bool owned = !sessionDisplays(session).empty();
    auto running = restoreSteps(session, reason);
    const R result = co_await std::move(running);
    if (onRestore && owned) onRestore(result, reason);
    co_return result;
}

// Undoes the standby fit, then the mirror, then the mode change. A failure stops the sequence and
// leaves the later records in place, so a further call can carry on.
Platform::Task<DisplayFitResult> DesktopDisplayFit::restoreSteps(UUID session, std::string reason) {
    // 1, 2.
    const auto displays = sessionDisplays(session);
    const auto standby = ownedStandby();
    // All of the session's displays are checked before the first change, so a sleeping or settling
    // one defers the whole restore instead of leaving it half done. Offline displays are passed
    // over here, as they must not hold back the others.
    for (auto d : displays) {
        const auto st = state(d);
        if (!st || !st->online) continue;
        if (st->asleep || (power.sleeping && standby != d) ||
            (power.wakeDeadline && *power.wakeDeadline > continuousNow())) {
            deferredRestores.insert(session);
            co_return R::unavailable;
        }
    }
    // 3.
    deferredRestores.erase(session);
    // 4.
    logger.notice("fit_restore", {Platform::Log::pub("reason", reason), Platform::Log::pub("state", stateDescription())});
    // 5.
    if (restoreStandbyFit(session) == R::failed) co_return R::failed;
    // 6.
    auto mirrorRestore = mirror.restore(session, reason);
    if (co_await std::move(mirrorRestore) == R::failed) co_return R::failed;
    // 7.
    if (!original || original->session != session) co_return R::restored;
    // 8.
    const std::uint32_t d = original->display;
    const auto st = state(d);
    // Power may have changed while the mirror was being restored, so readiness is checked once
    // more and the session deferred again if needed.
    if (st && st->online && !displayReady(d)) {
        deferredRestores.insert(session);
        co_return R::unavailable;
    }
    // 9. An unplugged display keeps its record until it returns (the display-change
    // reconciliation runs the deferred restores), rather than losing its mode.
    if (!st || !st->online) {
        deferredRestores.insert(session);
        co_return R::unavailable;
    }
    // The old mode is set only if the display still shows the applied one. If another mode was
    // chosen since, or the display is now mirrored, the record is dropped without touching the
    // screen.
    if (st->currentMode && !st->inMirrorSet && st->currentMode->id == original->applied) {
        // On failure the record and its journal entry stay, so the restore can be tried again.
        if (backend_->setMode(d, original->mode.id)) co_return R::failed;
        dropOriginal();
        co_return R::restored;
    }
    dropOriginal();
    co_return R::restored;
}

DisplayFitResult DesktopDisplayFit::restoreStandbyFit(const UUID& session) {
    // 1.
    if (!standbyFit || standbyFit->owner != session) return R::restored;
    // 2.
    const std::uint32_t d = standbyFit->display;
    auto st = state(d);
    // If the display is no longer the owned standby, is mirrored or has another size, the fit no
    // longer describes it. Dropping the record then counts as restored.
    if (ownedStandby() != d || !st || st->inMirrorSet || !st->currentMode ||
        ModeSize::of(*st->currentMode) != standbyFit->applied) {
        standbyFit.reset();
        return R::restored;
    }
    // 3.
    const auto m = findMode(*backend_, standbyFit->original, d);
    // Both failure exits keep standbyFit, so the size to give back is not lost.
    if (!m || backend_->setMode(d, m->id)) return R::failed;
    st = state(d);
    if (!st || !st->currentMode || ModeSize::of(*st->currentMode) != standbyFit->original) return R::failed;
    // 4.
    standbyFit.reset();
    return R::restored;
}

void DesktopDisplayFit::dropOriginal() {
    original.reset();
    if (journal) journal->clear();
}

Platform::Task<void> DesktopDisplayFit::runDeferredRestores() {
    // Works on a copy because restore erases from and inserts into deferredRestores, which would
    // upset a loop over the set itself. It also limits the run to one attempt per session.
    const auto sessions = deferredRestores;
    for (const auto& id : sessions) {
        auto restoring = restore(id, "display_power_recovered");
        co_await std::move(restoring);
    }
}

// A display can appear twice if two records name it. For a mirror the physical display is listed,
// since its power state decides whether a restore may run.
std::vector<std::uint32_t> DesktopDisplayFit::sessionDisplays(const UUID& session) const {
    std::vector<std::uint32_t> out;
    if (mirror.active && mirror.active->session == session) out.push_back(mirror.active->physical);
    if (standbyFit && standbyFit->owner == session) out.push_back(standbyFit->display);
    if (original && original->session == session) out.push_back(original->display);
    return out;
}

std::uint32_t DesktopDisplayFit::captureDisplayID(std::uint32_t display) const {
    // The virtual display is captured only while the physical one really mirrors it. If the mirror
    // record exists but the displays are not joined that way, the requested id is returned
    // unchanged.
    if (mirror.active && mirror.physicalDisplayID(display) == mirror.active->physical) {
        const auto physical = state(mirror.active->physical);
        if (physical && physical->mirrorsDisplay == mirror.active->virtualDisplayID())
            return mirror.active->virtualDisplayID();
    }
    return display;
}

void DesktopDisplayFit::forgetOfflineRecords() {
    if (!original) return;
    const auto st = state(original->display);
    if (st && st->online) return;
    // Copied first, because dropOriginal destroys the record that holds it.
    const UUID session = original->session;
    dropOriginal();
    // The session stays deferred if it still holds a mirror or a standby fit, which need their own
    // restore.
    if (sessionDisplays(session).empty()) deferredRestores.erase(session);
}

} // namespace Kaldrevian
