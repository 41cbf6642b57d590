/*
 * Decides whether a standby display should exist and starts or stops its helper to match. Timer
 * ticks, lid and power notices, sleep, wake and retry do no work themselves; they mark a refresh
 * as pending, and a single loop runs the passes one after another. A pass reads a snapshot off the
 * main actor, feeds the lid policy, and then either retires the display with a reason or keeps or
 * creates it. Switching on or off, sleep and wake replace the generation, which a pass compares
 * after its waits so that it doesn't act on a decision that has gone stale.
 */
#include "Kaldrevian/Displays/MonitorContinuityController.h"
#include "Kaldrevian/Displays/DisplayBackend.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"

#include <algorithm>
#include <cmath>

namespace Kaldrevian {
namespace {

constexpr std::uint32_t helperVendor = 0x4B44;
constexpr std::size_t snapshotDisplayLimit = 32;
constexpr double refreshInterval = 5;
// Seconds since the last start attempt after which a helper that is still running clears the
// back-off.
constexpr double settledAfter = 30;
// Seconds within which a new start, following a retirement for the built-in screen, is taken as
// proof that the built-in desktop depended on the standby display.
constexpr double builtInWindow = 15;

constexpr const char* creatingText = "가상 대기 화면 준비 중";
constexpr const char* readyText = "가상 대기 화면 준비됨 · 모니터 없이 원격 화면 제공";
constexpr const char* failedText = "가상 대기 화면을 준비하지 못했습니다.";
constexpr const char* endedText = "가상 대기 화면이 종료되었습니다.";
constexpr const char* offText = "가상 대기 화면 꺼짐";
constexpr const char* suspendedText = "잠자기 요청에 따라 가상 대기 화면을 해제했습니다.";

// The queue is never deleted, so no static destructor takes it down at exit while a snapshot read
// may still be running on it.
Platform::DispatchQueue& snapshotQueue() {
    static auto* q = new Platform::DispatchQueue("Kaldrevian.standby-snapshot");
    return *q;
}

const Platform::Log& logger() {
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "DisplayPreparation");
    return log;
}

// Seconds to wait after the given number of attempts: 1 gives 5, 2 gives 10, 3 gives 20, 4 gives
// 40, and 5 would give 80 but is capped at 60. Zero attempts means no wait.
double backOffDelay(int attempts) {
    if (attempts <= 0) return 0;
    return std::min(60.0, 5.0 * std::pow(2.0, attempts - 1));
}

} // namespace

MonitorContinuitySnapshot monitorContinuitySnapshot(const Platform::Session::PowerAndLid& power,
                                                    const std::vector<DisplayState>& all) {
    MonitorContinuitySnapshot s;
    // Unknown power stays unknown here; performRefresh later treats it like a missing charger.
    if (power.onBattery) s.externalPower = !*power.onBattery;
    s.lidClosed = power.lidClosed;
    const std::vector<DisplayState> displays(all.begin(), all.begin() + std::min(all.size(), snapshotDisplayLimit));
    // An id that is not among the displays kept above counts as not awake, so mirroring a display
    // beyond the limit does not make a built-in desktop.
    auto awake = [&](std::uint32_t id) {
        for (const auto& d : displays)
            if (d.id == id) return d.online && d.active && !d.asleep;
        return false;
    };
    for (const auto& d : displays) {
        if (!d.online) continue;
        if (!d.builtIn && d.vendor != helperVendor && d.outputName.rfind("VIRTUAL", 0) != 0) s.externalDisplay = true;
        // The helper may draw its display on a panel's output; that display is never the panel.
        if (d.builtIn && d.vendor != helperVendor &&
            ((d.active && !d.asleep) || (d.mirrorsDisplay != 0 && awake(d.mirrorsDisplay))))
            s.builtInDesktop = true;
    }
    return s;
}

// Tells a lid closed by the user from one already closed when a monitor went away. Open then
// closed without a monitor sets directClose. Closed with a monitor, then unplugged, does not,
// because the previous state was already closed. A lid first seen closed has no previous state and
// doesn't count either. An absent externalDisplay is read as no monitor.
void MonitorContinuityPolicy::observeLid(std::optional<bool> closed, std::optional<bool> externalDisplay) {
    if (!closed) return;
    const bool closedAlone = *closed && !externalDisplay.value_or(false);
    if (closedAlone) {
        if (previousLidClosed == std::optional<bool>(false)) directClose = true;
    } else {
        directClose = false;
    }
    previousLidClosed = closed;
}

MonitorContinuityController::Sources
MonitorContinuityController::systemSources(std::shared_ptr<DisplayBackend> backend,
                                           std::function<Platform::Session::PowerAndLid()> powerAndLid,
                                           std::function<std::shared_ptr<void>(LidChanged)> observePower) {
    Sources s;
    s.snapshot = [backend, powerAndLid] {
        // Without a power source both values stay unknown, and the display part of the snapshot
        // still works.
        const auto power = powerAndLid ? powerAndLid() : Platform::Session::PowerAndLid{};
        std::vector<DisplayState> displays;
        try {
            if (backend) displays = backend->displays();
        } catch (const std::exception& e) {
            // Unreadable displays count as neither external nor built in.
            logger().notice("standby_displays_unreadable", {Platform::Log::pub("error", std::string(e.what()))});
        }
        return monitorContinuitySnapshot(power, displays);
    };
    s.observe = std::move(observePower);
    s.startStandby = [backend](const std::filesystem::path& helper) {
        return VirtualDesktopProcess::standby(helper, backend);
    };
    return s;
}

MonitorContinuityController::MonitorContinuityController(std::filesystem::path h, Sources sources)
    : helper(std::move(h)), sources_(std::move(sources)) {}

// The helper handle closes its input on release: the helper restores and exits by itself.
MonitorContinuityController::~MonitorContinuityController() = default;

// A real change replaces the generation, so a pass in flight drops its result, and clears the
// back-off. Repeating the same value keeps both and doesn't subscribe again while the timer runs,
// but still asks for a pass.
void MonitorContinuityController::setEnabled(bool on) {
    if (on != enabled) {
        enabled = on;
        generation = Platform::UUID::random();
        attempts = 0;
    }
    if (!on) {
        timer.cancel();
        signals.reset();
    } else if (!timer.isActive()) {
        // The controller owns both the signal token and the timer, so a strong pointer in their
        // callbacks would keep it alive for good. weak_from_this needs the controller to be held
        // by a shared_ptr.
        std::weak_ptr<MonitorContinuityController> weak = weak_from_this();
        if (sources_.observe)
            signals = sources_.observe([weak](std::optional<bool> lidClosed) {
                auto c = weak.lock();
                if (!c) return;
                // The notice doesn't know about monitors, so a lid closed with one attached may
                // set directClose for a moment. The snapshot of the requested pass knows the
                // monitor and clears it again.
                c->policy.observeLid(lidClosed, std::nullopt);
                c->requestRefresh();
            });
        timer = Platform::MainActor::every(Platform::seconds(refreshInterval), [weak] {
            if (auto c = weak.lock()) c->requestRefresh();
        });
    }
    requestRefresh();
}

void MonitorContinuityController::requestRefresh() {
    // Set before the check, so a request made during a pass is picked up by the running loop.
    // Several such requests collapse into one further pass.
    refreshPending = true;
    if (operation) return;
    operation = Platform::SharedTask<void>::start(refreshLoop(weak_from_this()));
}

void MonitorContinuityController::prepareForSleep() {
    suspended = true;
    policy.sleeping = true;
    // Makes a start already under way stop its new helper instead of publishing it.
    generation = Platform::UUID::random();
    requestRefresh();
}

void MonitorContinuityController::resumeAfterWake() {
    suspended = false;
    // Forgets the previous lid state too, so a lid found closed after the wake is a first
    // observation and not a direct close.
    policy = MonitorContinuityPolicy{};
    generation = Platform::UUID::random();
    attempts = 0;
    requestRefresh();
}

void MonitorContinuityController::retry() {
    attempts = 0;
    // Minus infinity makes the elapsed time infinite, which passes any back-off. The generation
    // stays, so a running pass keeps its result.
    lastAttempt = -std::numeric_limits<double>::infinity();
    requestRefresh();
}

std::optional<std::uint32_t> MonitorContinuityController::runningStandbyDisplayID() const {
    // Asks the helper itself: after a crash, displayID keeps the old id until the next pass
    // notices.
    if (!display || !display->isRunning()) return std::nullopt;
    return display->displayID;
}

Platform::Task<void> MonitorContinuityController::settled() {
    auto self = shared_from_this();
    // Each loop may be followed by another one that a late request started.
    for (int i = 0; i < 1000 && operation; ++i) {
        // Copied because the loop clears operation when it ends, while this coroutine still waits
        // on the task.
        auto running = *operation;
        auto end = running.value();
        co_await end;
    }
}

Platform::Task<void> MonitorContinuityController::refreshLoop(std::weak_ptr<MonitorContinuityController> weak) {
    for (;;) {
        // Locked anew for each round, so the loop keeps the controller alive during a pass but not
        // beyond it.
        auto c = weak.lock();
        if (!c) co_return;
        // Nothing is awaited between this check and the reset. A request therefore comes either
        // before it and is seen here, or after it and starts a new loop.
        if (!c->refreshPending) {
            c->operation.reset();
            co_return;
        }
        c->refreshPending = false;
        co_await c->performRefresh();
    }
}

Platform::Task<MonitorContinuitySnapshot> MonitorContinuityController::readSnapshot() {
    // The job gets its own copy of the function and so does not touch the controller from the
    // queue's thread.
    auto read = sources_.snapshot;
    if (!read) co_return MonitorContinuitySnapshot{};
    auto reading = snapshotQueue().run([read] { return read(); });
    auto snapshot = co_await std::move(reading);
    co_return snapshot;
}

Platform::Task<void> MonitorContinuityController::stopHelper(std::shared_ptr<VirtualDesktopProcess> helper) {
    if (!helper) co_return;
    auto stopping = helper->stop();
    co_await std::move(stopping);
}

Platform::Task<void> MonitorContinuityController::performRefresh() {
    // 1.
    if (!enabled || suspended) {
        co_await retireDisplay();
        message = std::string(suspended ? suspendedText : offText);
        co_return;
    }
    // 2.
    const Platform::UUID pass = generation;
    const auto snapshot = co_await readSnapshot();
    if (generation != pass) {
        // Set directly, without requestRefresh: this pass runs inside the loop, which looks at the
        // flag next.
        refreshPending = true;
        co_return;
    }
    // 3.
    policy.observeLid(snapshot.lidClosed, snapshot.externalDisplay);
    // 4.
    std::optional<Reason> reason;
    // The first matching reason wins and decides the message. On battery with the lid open, the
    // text is the one about the charger.
    if (!enabled) reason = Reason::off;
    else if (policy.sleeping) reason = Reason::sleeping;
    else if (snapshot.externalPower != std::optional<bool>(true)) reason = Reason::noCharger;
    else if (snapshot.lidClosed != std::optional<bool>(true) || snapshot.externalDisplay)
        reason = snapshot.lidClosed == std::optional<bool>(true) ? Reason::externalMonitor : Reason::lidOpen;
    else if (policy.directClose) reason = Reason::closedDirectly;
    else if (snapshot.builtInDesktop) {
        const bool running = display && display->isRunning();
        // A display that is being streamed, or that the built-in desktop depends on, stays up.
        // Retiring the latter would take the built-in desktop away and bring the standby display
        // back, over and over.
        if (running && ((isUsingStandby && isUsingStandby(display->displayID)) || standbySustainsBuiltIn)) co_return;
        if (running) retiredForBuiltInAt = Platform::uptimeSeconds();
        reason = Reason::builtInScreen;
    }
    if (!reason) {
        // 5.
        const double now = Platform::uptimeSeconds();
        if (display && display->isRunning()) {
            // Cleared only after 30 seconds, so a helper that starts and soon dies keeps
            // lengthening the delay.
            if (now - lastAttempt >= settledAfter) attempts = 0;
            co_return;
        }
        // A handle whose helper no longer runs means that it ended by itself. The message is set
        // before the retirement, and create may replace it at once.
        if (display) {
            failed = true;
            message = std::string(endedText);
        }
        co_await retireDisplay();
        co_await create(pass);
        co_return;
    }
    // 6.
    if (*reason != Reason::builtInScreen) {
        retiredForBuiltInAt.reset();
        standbySustainsBuiltIn = false;
    }
    // lastAttempt stays, but zero attempts means no delay, so the next pass that wants a display
    // can start one immediately.
    attempts = 0;
    failed = false;
    co_await retireDisplay();
    switch (*reason) {
    case Reason::off:
    case Reason::sleeping: message = std::string(offText); break;
    case Reason::noCharger: message = std::string("충전기를 연결하면 가상 대기 화면을 준비합니다."); break;
    case Reason::lidOpen: message = std::string("덮개가 닫힌 상태에서 모니터 연결 끊김에 대비합니다."); break;
    case Reason::closedDirectly: message = std::string("덮개를 직접 닫아 대기 화면을 만들지 않았습니다."); break;
    case Reason::externalMonitor:
        message = std::string("연결된 외부 모니터를 사용합니다. 추가 대기 화면은 만들지 않습니다.");
        break;
    case Reason::builtInScreen: message = std::string("내장 화면을 원격 화면으로 사용합니다."); break;
    }
}

Platform::Task<void> MonitorContinuityController::create(Platform::UUID pass) {
    // 1.
    if (generation != pass || !enabled || suspended) {
        refreshPending = true;
        co_return;
    }
    // 2.
    const double now = Platform::uptimeSeconds();
    // Leaves without asking for another pass; the periodic timer brings the next try. With one
    // attempt made 4 seconds ago, the 5 second delay is not over yet.
    if (now - lastAttempt < backOffDelay(attempts)) co_return;
    // 3.
    attempts = std::min(attempts + 1, 5);
    lastAttempt = now;
    if (retiredForBuiltInAt) {
        // Retired at 100 s and started again at 106 s gives 6 < 15 and sets the flag; a start at
        // 120 s does not.
        standbySustainsBuiltIn = now - *retiredForBuiltInAt < builtInWindow;
        retiredForBuiltInAt.reset();
    }
    // 4.
    message = std::string(creatingText);
    logger().info("standby_helper_start", {Platform::Log::pub("attempt", std::int64_t(attempts))});
    // Awaited by name: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    auto starting = VirtualDesktopProcess::queue().run(
        [start = sources_.startStandby, location = helper.string()]() -> std::shared_ptr<VirtualDesktopProcess> {
            return start ? start(location) : nullptr;
        });
    auto made = co_await std::move(starting);
    // Starting a helper blocks for a while, so the conditions are read again before the display is
    // published.
    const auto snapshot = co_await readSnapshot();
    // 5.
    if (generation != pass || suspended) {
        co_await stopHelper(made);
        refreshPending = true;
        co_return;
    }
    // 6.
    policy.observeLid(snapshot.lidClosed, snapshot.externalDisplay);
    if (!enabled || snapshot.externalDisplay || snapshot.lidClosed != std::optional<bool>(true) ||
        snapshot.externalPower != std::optional<bool>(true) || policy.sleeping || policy.directClose) {
        co_await stopHelper(made);
        refreshPending = true;
        co_return;
    }
    // 7.
    if (made && !made->isRunning()) {
        co_await stopHelper(made);
        made.reset();
    }
    if (!made) {
        failed = true;
        message = std::string(failedText);
        co_return;
    }
    // The handle, id and message are in place before onDisplayChange runs, so the callback sees
    // the finished state.
    display = made;
    displayID = made->displayID;
    failed = false;
    message = std::string(readyText);
    logger().notice("standby_display_ready", {Platform::Log::pub("display", std::int64_t(made->displayID))});
    if (onDisplayChange) onDisplayChange();
}

Platform::Task<void> MonitorContinuityController::retireDisplay() {
    // Taken out before the wait, so nobody finds the old helper in display while it stops. The
    // callback comes after the stop, and only if an id had been published.
    auto old = std::move(display);
    display.reset();
    const bool published = displayID.get().has_value();
    if (published) displayID = std::nullopt;
    co_await stopHelper(old);
    if (published && onDisplayChange) onDisplayChange();
}

Platform::Task<bool> MonitorContinuityController::offerStandbyMode(std::uint32_t id, std::int64_t width,
                                                                   std::int64_t height, std::int64_t keepWidth,
                                                                   std::int64_t keepHeight) {
    auto self = shared_from_this();
    auto standby = display;
    if (!standby || standby->displayID != id || !standby->isRunning()) co_return false;
    auto offering = VirtualDesktopProcess::queue().run(
        [standby, width, height, keepWidth, keepHeight] { return standby->offerMode(width, height, keepWidth, keepHeight); });
    const bool offered = co_await std::move(offering);
    // The standby display may have been retired or replaced while the offer waited on the queue,
    // so a mode accepted by a former helper counts as a refusal.
    co_return offered && display == standby && standby->isRunning();
}

} // namespace Kaldrevian
