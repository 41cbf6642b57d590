/*
 * Runs one attempt to install a held update as three tasks: a preparation that ends in the
 * relaunch, a reminder that changes the notice and a watchdog that gives the attempt up. Each task
 * takes the current generation and a weak pointer with it, and after its wait acts only if the
 * gate is still there and the generation unchanged. reset draws a new generation, so tasks of an
 * attempt it ended cannot touch a later one. A blocked or failed attempt keeps handler and
 * deferred, so install can be called again.
 */
#include "Kaldrevian/Diagnostics/UpdateInstallationGate.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Log.h"

namespace Kaldrevian {

namespace {
const Platform::Log& updateInstallationGateLog() {
    static const Platform::Log l("com.telvorani.kaldrevian", "Updater");
    return l;
}
} // namespace

UpdateInstallationGate::UpdateInstallationGate() : self_(std::make_shared<UpdateInstallationGate*>(this)) {
    blocked = [] { return true; };
    prepare = []() -> Platform::Task<bool> { co_return false; };
    attention = [](const std::string&) {};
}

UpdateInstallationGate::~UpdateInstallationGate() {
    // Goes first so that a task resumed by the cancels below can no longer lock its way back to a
    // gate being destroyed.
    self_.reset();
    if (progressReminder) progressReminder->cancel();
    if (preparation) preparation->cancel();
    if (watchdog) watchdog->cancel();
}

void UpdateInstallationGate::install() {
    // installing guards the whole attempt, so repeated calls lead to one preparation and one
    // relaunch.
    if (!handler || installing.get()) return;
    if (blocked()) {
        notice = std::string(readyNotice);
        updateInstallationGateLog().info("update_install", {Platform::Log::pub("state", "blocked")});
        attention(readyNotice);
        return;
    }
    installing = true;
    notice = std::string(preparingNotice);
    const auto taken = generation;
    updateInstallationGateLog().info("update_install", {Platform::Log::pub("state", "preparing")});
    if (progressReminder) progressReminder->cancel();
    progressReminder = Platform::spawn(remind(self_, taken));
    if (watchdog) watchdog->cancel();
    watchdog = Platform::spawn(watch(self_, taken));
    if (preparation) preparation->cancel();
    preparation = Platform::SharedTask<void>::start(prepareAndRelaunch(self_, taken, handler));
}

void UpdateInstallationGate::reset() {
    // Changed before the cancels, so a task that still resumes already finds its generation out of
    // date.
    generation = Platform::UUID::random();
    if (progressReminder) progressReminder->cancel();
    progressReminder.reset();
    // The handle stays: the updater waits for the preparation's end.
    if (preparation) preparation->cancel();
    if (watchdog) watchdog->cancel();
    watchdog.reset();
    handler = nullptr;
    deferred = false;
    installing = false;
    notice = std::nullopt;
}

Platform::Task<void> UpdateInstallationGate::remind(std::weak_ptr<UpdateInstallationGate*> self, Platform::UUID taken) {
    co_await Platform::sleepOnContinuousClock(Platform::seconds(reminderSeconds));
    auto alive = self.lock();
    if (!alive) co_return;
    auto& gate = **alive;
    if (gate.generation == taken && gate.installing.get()) gate.notice = std::string(stillPreparingNotice);
}

Platform::Task<void> UpdateInstallationGate::prepareAndRelaunch(std::weak_ptr<UpdateInstallationGate*> self, Platform::UUID taken,
                                                                std::function<void()> relaunch) {
    std::function<Platform::Task<bool>()> prepare;
    {
        auto alive = self.lock();
        if (!alive) co_return;
        // The closure is copied out and the lock released before the wait. The shared pointer
        // keeps only a cell holding the gate's address alive, not the gate: held across the wait,
        // it would let a later lock succeed after the gate's destruction.
        prepare = (*alive)->prepare;
    }
    const bool ready = prepare ? co_await prepare() : false;
    if (co_await Platform::isCancelled()) co_return;
    auto alive = self.lock();
    if (!alive) co_return;
    auto& gate = **alive;
    if (gate.generation != taken) co_return;
    if (gate.progressReminder) gate.progressReminder->cancel();
    gate.progressReminder.reset();
    if (ready) {
        // installing stays true and the watchdog keeps running, counted from install: with a
        // preparation of 10 s, a relaunch that does not happen is given up 110 s later. relaunch
        // is the task's own copy, so clearing handler does not affect it.
        gate.handler = nullptr;
        gate.deferred = false;
        updateInstallationGateLog().info("update_install", {Platform::Log::pub("state", "relaunching")});
        relaunch();
        co_return;
    }
    // The generation stays the same after a failure, so this attempt's watchdog has to be
    // cancelled here, or it could end the next attempt early.
    gate.installing = false;
    if (gate.watchdog) gate.watchdog->cancel();
    gate.watchdog.reset();
    gate.notice = std::string(notReadyNotice);
    updateInstallationGateLog().info("update_install", {Platform::Log::pub("state", "not_ready")});
    gate.attention(notReadyNotice);
}

Platform::Task<void> UpdateInstallationGate::watch(std::weak_ptr<UpdateInstallationGate*> self, Platform::UUID taken) {
    co_await Platform::sleepOnContinuousClock(Platform::seconds(watchdogSeconds));
    auto alive = self.lock();
    if (!alive) co_return;
    auto& gate = **alive;
    if (gate.generation != taken || !gate.installing.get()) co_return;
    updateInstallationGateLog().error("update_install", {Platform::Log::pub("state", "timed_out")});
    gate.watchdog.reset(); // this task; reset would cancel it
    gate.reset();
    if (gate.timedOut) gate.timedOut();
}

} // namespace Kaldrevian
