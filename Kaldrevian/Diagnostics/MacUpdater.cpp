/*
 * Drives an update framework from two sides: quiet probes that only record what is available, and
 * interactive checks that may lead to an installation. Both end in the delegate callbacks, which
 * update `availability` and `notice`. A probe in progress, an installation or a deferred relaunch
 * holds back new checks. Callbacks and tasks reach the updater through a weak reference to
 * `self_`, so they do nothing once it is destroyed. `make` must be used to get a configured
 * updater, because the framework needs a weak pointer to a shared object.
 */
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include "Platform/Web/URL.h"

namespace Kaldrevian {

namespace {

const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian", "Updater");
    return l;
}

// The size test comes first, since the unsigned subtraction would wrap around for a text shorter
// than the tail.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

const char* updateArchitecture() {
#if defined(__aarch64__)
    return "arm64";
#elif defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "i386";
#else
    return "unknown";
#endif
}

bool isTrustedUpdateURL(const std::optional<std::string>& archiveText, const std::optional<std::string>& feedText,
                        const std::string& architecture) {
    if (!archiveText || !feedText) return false;
    const auto archive = Platform::Web::URL::parse(*archiveText);
    const auto feed = Platform::Web::URL::parse(*feedText);
    if (!archive || !feed) return false;
    if (feed->scheme != "https" || !feed->host || feed->host->empty()) return false;
    if (archive->scheme != "https" || !archive->host || *archive->host != *feed->host) return false;
    if (archive->port != feed->port) return false;
    // Splits at the last slash: "/downloads/App-arm64.zip" gives the folder "/downloads" and the
    // name "App-arm64.zip", while a deeper folder such as "/downloads/old" fails the comparison.
    const auto slash = archive->path.rfind('/');
    if (slash == std::string::npos || archive->path.substr(0, slash) != "/downloads") return false;
    if (feed->path != "/updates/mac-beta.xml") return false;
    const std::string name = archive->path.substr(slash + 1);
    const std::string suffix = "-" + architecture + ".zip";
    return endsWith(name, suffix);
}

// A missing, unparsable or unsuitable entry gives no configuration, which `configure` treats as
// unconfigured, not as an error.
std::optional<MacUpdater::Configuration> MacUpdater::configuration(const Platform::InfoPlist& info) {
    const auto feedText = info.string(feedURLKey);
    if (!feedText) return std::nullopt;
    const auto feed = Platform::Web::URL::parse(*feedText);
    if (!feed || feed->scheme != "https" || !feed->host || feed->host->empty()) return std::nullopt;
    const auto keyText = info.string(publicKeyKey);
    if (!keyText) return std::nullopt;
    auto key = Platform::base64Decode(*keyText);
    if (!key || key->size() != 32) return std::nullopt;
    return Configuration{*feedText, std::move(*key)};
}

// `self_` holds a raw pointer, not ownership of the updater. Closures keep it weakly, so they
// neither extend the updater's life nor form a cycle.
MacUpdater::MacUpdater() : self_(std::make_shared<MacUpdater*>(this)) {
    std::weak_ptr<MacUpdater*> weak = self_;
    installation.attention = [weak](const std::string& message) {
        if (auto alive = weak.lock()) (*alive)->showAttention(message);
    };
    installation.timedOut = [weak] {
        auto alive = weak.lock();
        if (!alive) return;
        (*alive)->notice = std::string(failedNotice);
        (*alive)->recoverAfterFailure();
    };
    // Passes the gate's changes on, so that an observer of the updater also learns of a new
    // `displayedNotice`.
    observation_ = installation.changes.observe([weak] {
        if (auto alive = weak.lock()) (*alive)->changes.notify();
    });
}

std::shared_ptr<MacUpdater> MacUpdater::make(Options options) {
    auto updater = std::make_shared<MacUpdater>();
    updater->weakSelf_ = updater;
    updater->configure(std::move(options));
    return updater;
}

MacUpdater::~MacUpdater() {
    // Goes first, so that work already queued fails to lock its weak reference while the rest is
    // torn down.
    self_.reset();
    if (automaticCheckTask_) automaticCheckTask_->cancel();
    wakeObservation_.reset();
}

void MacUpdater::configure(Options options) {
    options_ = std::move(options);
    const auto config = options_.info ? configuration(*options_.info) : std::nullopt;
    if (!config || !options_.makeFramework) {
        log().info("update_configuration", {Platform::Log::pub("state", "unconfigured")});
        return;
    }
    controller = options_.makeFramework(*config);
    if (!controller) return;
    // The delegate is set before the start, so that callbacks made during the start have a
    // receiver.
    controller->setDelegate(weakSelf_);
    try {
        controller->start();
    } catch (const std::exception& e) {
        log().error("update_configuration", {Platform::Log::pub("state", "start_failed"), Platform::Log::pub("reason", std::string(e.what()))});
        notice = std::string(startFailedNotice);
        return;
    }
    // Reached only after a successful start. If the start throws, the controller stays set, but
    // probes and checks still stop at this flag.
    configured = true;
    log().info("update_configuration", {Platform::Log::pub("state", "configured"), Platform::Log::pub("feed", config->feedURL)});
    startSchedule();
}

void MacUpdater::startSchedule() {
    automaticCheckTask_ = Platform::spawn(probeLoop(self_));
    if (options_.observeWake) {
        std::weak_ptr<MacUpdater*> weak = self_;
        wakeObservation_ = options_.observeWake([weak] {
            // From the watcher's thread to the main actor.
            Platform::MainActor::post([weak] {
                if (auto alive = weak.lock()) (*alive)->probeForUpdate(MacUpdateAvailability::Probe::automatic);
            });
        });
    }
}

Platform::Task<void> MacUpdater::probeLoop(std::weak_ptr<MacUpdater*> self) {
    for (;;) {
        if (co_await Platform::isCancelled()) co_return;
        {
            // The lock lives only in this block. Held across the sleep, it would keep `self_`
            // alive after the destructor and let other closures reach a destroyed updater.
            auto alive = self.lock();
            if (!alive) co_return;
            (*alive)->probeForUpdate(MacUpdateAvailability::Probe::automatic);
        }
        co_await Platform::sleepOnContinuousClock(Platform::seconds(probeIntervalSeconds));
    }
}

std::optional<std::string> MacUpdater::displayedNotice() const {
    // The gate's notice takes precedence over the updater's own.
    if (installation.notice.get()) return installation.notice.get();
    return notice.get();
}

void MacUpdater::probeForUpdate(MacUpdateAvailability::Probe kind) {
    if (!controller) return;
    const auto& a = availability.get();
    if (!configured.get() || installation.installing.get() || installation.deferred.get() || controller->sessionInProgress() ||
        a.probe)
        return;
    const auto now = Platform::Clock::current().continuous();
    // Only automatic probes are limited: after a probe at 0 s, a wake at 1800 s is skipped and one
    // at 3600 s goes through. A requested probe ignores the interval.
    if (kind == MacUpdateAvailability::Probe::automatic && a.lastProbe &&
        now - *a.lastProbe < Platform::seconds(probeIntervalSeconds))
        return;
    auto next = a;
    next.lastProbe = now;
    next.probe = kind;
    // Published before the framework is called, so that a callback arriving during the call
    // already finds the kind of probe.
    availability = next;
    if (kind == MacUpdateAvailability::Probe::requested) notice = std::string(checkingNotice);
    log().info("update_probe", {Platform::Log::pub("kind", kind == MacUpdateAvailability::Probe::automatic ? "automatic" : "requested")});
    controller->checkForUpdateInformation();
}

void MacUpdater::checkForUpdates() {
    if (!configured.get() || installation.installing.get() || installation.deferred.get() || availability.get().probe) return;
    // While the gate is blocked, the request becomes a probe that reports through `notice` instead
    // of starting the interactive check.
    if (installation.blocked()) {
        probeForUpdate(MacUpdateAvailability::Probe::requested);
        return;
    }
    notice = std::nullopt;
    log().info("update_check", {Platform::Log::pub("kind", "interactive")});
    controller->checkForUpdates();
}

// An empty result lets the update go ahead. Without a controller there is no feed address, so the
// item is refused.
std::optional<UpdateError> MacUpdater::shouldProceedWithUpdate(const UpdateItem& item) {
    const auto feed = controller ? controller->feedURL() : std::nullopt;
    if (!isTrustedUpdateURL(item.archiveURL, feed)) {
        log().error("update_refused", {Platform::Log::pub("reason", "address"), Platform::Log::pub("archive", item.archiveURL)});
        return UpdateError(UpdateError::updaterDomain, 2, untrustedAddressText);
    }
    return std::nullopt;
}

// Applies the same address check, so an item that would be refused later is not announced. Display
// version "2.1" and version "45" are stored as "2.1 (45)".
void MacUpdater::didFindValidUpdate(const UpdateItem& item) {
    const auto feed = controller ? controller->feedURL() : std::nullopt;
    if (!isTrustedUpdateURL(item.archiveURL, feed)) return;
    auto next = availability.get();
    next.version = item.displayVersion + " (" + item.version + ")";
    availability = next;
}

void MacUpdater::didNotFindUpdate() {
    auto next = availability.get();
    next.version = std::nullopt;
    availability = next;
}

// Finding no update counts as a result, not a failure. The notice depends on `version`, so the
// find callbacks must come before this one. Clearing `probe` at the end allows the next check.
void MacUpdater::didFinishUpdateCycle(const std::optional<UpdateError>& error) {
    auto next = availability.get();
    if (next.probe == MacUpdateAvailability::Probe::requested) {
        if (error && error->code() != UpdateError::noUpdateFound) notice = std::string(checkFailedNotice);
        else notice = std::string(next.version ? foundNotice : upToDateNotice);
    }
    if (error && error->code() != UpdateError::noUpdateFound)
        log().error("update_cycle", {Platform::Log::pub("code", error->code()), Platform::Log::pub("reason", std::string(error->what()))});
    next.probe = std::nullopt;
    availability = next;
}

bool MacUpdater::shouldPostponeRelaunch(std::function<void()> relaunch) {
    // The first relaunch handler is kept; a later call is answered with true as well, but its
    // handler is not stored.
    if (installation.handler || installation.installing.get()) return true;
    installation.handler = std::move(relaunch);
    installation.deferred = true;
    installation.install();
    return true;
}

void MacUpdater::didAbortWithError(const UpdateError& error) {
    // During a probe an abort is left to `didFinishUpdateCycle`, so it neither resets the gate nor
    // changes the notice here.
    if (availability.get().probe) return;
    installation.reset();
    Platform::spawn(recoverAfter(self_, installation.preparation));
    notice = std::string(error.code() == UpdateError::noUpdateFound ? upToDateNotice : failedNotice);
}

// Waits for the preparation to end, whether it succeeds or throws, before recovering. It holds
// only the weak reference meanwhile, so the updater may go away during the wait.
Platform::Task<void> MacUpdater::recoverAfter(std::weak_ptr<MacUpdater*> self, std::optional<Platform::SharedTask<void>> preparation) {
    if (preparation && preparation->isValid()) {
        try {
            co_await preparation->value();
        } catch (const std::exception& e) {
            // Cancelled by the reset, or failed: either way it has ended.
            log().info("update_preparation_ended", {Platform::Log::pub("reason", std::string(e.what()))});
        }
    }
    if (auto alive = self.lock()) (*alive)->recoverAfterFailure();
}

void MacUpdater::showAttention(const std::string& message) { Platform::spawn(attend(self_, message)); }

// The message is taken by value because the task outlives the caller's reference. The gate is
// asked after the yield, so its state at that later moment decides whether the alert appears.
Platform::Task<void> MacUpdater::attend(std::weak_ptr<MacUpdater*> self, std::string message) {
    co_await Platform::yield();
    auto alive = self.lock();
    if (!alive) co_return;
    auto& updater = **alive;
    if (updater.installation.blocked()) co_return;
    log().info("update_attention", {Platform::Log::pub("message", message)});
    if (updater.options_.showAlert) updater.options_.showAlert(message);
}

} // namespace Kaldrevian
