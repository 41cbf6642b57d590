// Sleep and full wake, the background network probe while asleep, the
// screens' sleep and wake, and the network path coming back.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Peer/NativePeer.h"

namespace Kaldrevian {

using Platform::Log;

void AgentModel::handleWillSleep() {
    Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
        auto m = weak.lock();
        if (!m) co_return;
        // 1.
        if (m->hostRecovery.get().sleeping) {
            m->environment.notices->post(Platform::Notices::willSleepHandled);
            co_return;
        }
        // 2.
        m->handleScreensDidSleep();
        // 3.
        m->monitorContinuity->prepareForSleep();
        // 4.
        if (m->assistanceViewer->session) {
            if (auto peer = m->assistanceViewer->currentPeer()) peer->announceSessionEnd();
            m->assistanceViewer->finishSession("연결을 종료했어요.");
        }
        // 5.
        if (!m->resumeAfterWake)
            m->resumeAfterWake = m->sharing.get() && (m->cloud->isSignedIn() || m->codeAccessEnabled());
        // 6.
        auto intent = m->hostRecovery.get();
        intent.requested = intent.requested || m->resumeAfterWake;
        intent.sleeping = true;
        intent.backgroundNetworkAvailable = false;
        const UUID g = UUID::random();
        intent.generation = g;
        intent.probeAfter.reset();
        m->hostRecovery = intent;
        // 7.
        m->connectionStartupLogger.notice("host_sleep", {Log::pub("requested", intent.requested)});
        // 8.
        auto stop = m->stopHosting("Mac 잠자기 · 접속 복구 대기", true, false);
        m.reset();
        co_await std::move(stop);
        m = weak.lock();
        if (!m) co_return;
        // 9.
        if (m->hostRecovery.get().sleeping && m->hostRecovery.get().generation == g) {
            auto after = m->hostRecovery.get();
            after.probeAfter = Platform::uptimeSeconds() + 5;
            m->hostRecovery = after;
        }
        // 10.
        m->scheduleBackgroundRecoveryTimer();
        // Hosting is down: the system may sleep now.
        m->environment.notices->post(Platform::Notices::willSleepHandled);
    }(weak_from_this()));
}

void AgentModel::scheduleBackgroundRecoveryTimer() {
    const auto& r = hostRecovery.get();
    if (!r.sleeping || !r.requested || backgroundRecoveryTimer.isActive()) return;
    std::weak_ptr<AgentModel> weak = weak_from_this();
    auto fire = [weak] {
        Platform::spawn([](std::weak_ptr<AgentModel> w) -> Platform::Task<void> {
            if (auto m = w.lock()) m->backgroundRecoveryCheck();
            co_return;
        }(weak));
    };
    backgroundRecoveryTimer = Platform::MainActor::after(Platform::seconds(5), [weak, fire] {
        fire();
        if (auto m = weak.lock()) m->backgroundRecoveryTimer = Platform::MainActor::every(Platform::seconds(45), fire);
    });
}

void AgentModel::cancelBackgroundRecovery() {
    backgroundRecoveryTimer.cancel();
    backgroundRecoveryID = UUID::random();
    if (backgroundRecoveryTask) backgroundRecoveryTask->cancel();
    backgroundRecoveryTask.reset();
}

void AgentModel::backgroundRecoveryCheck() {
    if (backgroundRecoveryTask || busy.get() || preparingUpdate || checkingScreenPermission.get() ||
        hostCredentialsPending || !cloud->isSignedIn())
        return;
    if (sharing.get() && hostAccountPublished.get() && accountConnection->running.get()) return;
    const auto r = hostRecovery.get();
    if (!r.requested || !r.sleeping || !r.probeAfter || Platform::uptimeSeconds() < *r.probeAfter) return;
    const auto credential = cloud->credential.get();
    if (!credential) return;
    const UUID id = UUID::random();
    backgroundRecoveryID = id;
    backgroundRecoveryTask =
        Platform::spawn(verifyBackgroundNetwork(weak_from_this(), id, credential->userId, credential->deviceId, r.generation));
}

Platform::Task<void> AgentModel::verifyBackgroundNetwork(std::weak_ptr<AgentModel> weak, UUID id, std::string userId,
                                                         std::string deviceId, UUID generation) {
    auto m = weak.lock();
    if (!m) co_return;
    auto cloud = m->cloud;
    m.reset();
    bool reached = false;
    try {
        co_await cloud->request("/v1/devices", "GET");
        reached = true;
    } catch (const Platform::CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Reported below.
    }
    const bool cancelled = co_await Platform::isCancelled();
    m = weak.lock();
    if (!m) co_return;
    if (reached) {
        const auto credential = m->cloud->credential.get();
        const auto r = m->hostRecovery.get();
        if (!cancelled && m->backgroundRecoveryID == id && credential && credential->userId == userId &&
            credential->deviceId == deviceId && m->cloud->isSignedIn() && !m->preparingUpdate &&
            r.generation == generation && r.requested && r.sleeping && r.probeAfter) {
            auto intent = r;
            intent.backgroundNetworkAvailable = true;
            m->hostRecovery = intent;
            m->connectionStartupLogger.notice("host_background_network_verified", {});
            m->backgroundRecoveryTask.reset();
            m->runHostRecovery();
            co_return;
        }
    } else if (!cancelled && m->backgroundRecoveryID == id) {
        m->connectionStartupLogger.notice("host_background_network_unavailable", {});
    }
    if (m->backgroundRecoveryID == id) m->backgroundRecoveryTask.reset();
}

void AgentModel::handleDidWake() {
    // 1, 2.
    cancelBackgroundRecovery();
    handleScreensDidWake();
    // 3.
    auto intent = hostRecovery.get();
    intent.sleeping = false;
    intent.backgroundNetworkAvailable = false;
    intent.generation = UUID::random();
    intent.probeAfter.reset();
    hostRecovery = intent;
    // 4-6.
    monitorContinuity->resumeAfterWake();
    updateActivityAssertion();
    connectionStartupLogger.notice("host_full_wake", {Log::pub("requested", intent.requested)});
    // 7, 8.
    runHostRecovery();
    if (hostRecovery.get().requested) startCodeConnectionIfPossible();
}

void AgentModel::handleScreensDidSleep() {
    stopWindowCaptures();
    cancelFrameRecoveryCheck();
    displayConfigurationGeneration = UUID::random();
    if (wakeReconciliation) wakeReconciliation->cancel();
    wakeReconciliation.reset();
    desktopDisplayFit->power = DesktopDisplayPower{true, std::nullopt};
}

void AgentModel::handleScreensDidWake() {
    displayConfigurationGeneration = UUID::random();
    desktopDisplayFit->power = DesktopDisplayPower{false, Platform::Clock::current().continuous() + Platform::seconds(1)};
    scheduleFrameRecoveryCheck();
    if (wakeReconciliation) wakeReconciliation->cancel();
    wakeReconciliation = Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
        co_await sleepOnContinuousClock(Platform::seconds(1));
        // Named first: g++ 12 miscompiles a co_await inside an if condition here.
        const bool cancelled = co_await Platform::isCancelled();
        if (cancelled) co_return;
        auto m = weak.lock();
        if (!m) co_return;
        m->wakeReconciliation.reset();
        m->displayConfigurationChanged();
    }(weak_from_this()));
}

void AgentModel::displayConfigurationChanged() {
    if (wakeReconciliation || desktopDisplayFit->power.sleeping || hostRecovery.get().sleeping) return;
    const UUID d = UUID::random();
    displayConfigurationGeneration = d;
    monitorContinuity->requestRefresh();
    Platform::spawn([](std::weak_ptr<AgentModel> weak, UUID d) -> Platform::Task<void> {
        if (auto m = weak.lock()) m->reconcileDisplayChange(d);
        co_return;
    }(weak_from_this(), d));
}

void AgentModel::onHostNetworkRestored() {
    const auto& r = hostRecovery.get();
    if (!r.requested || r.sleeping || preparingUpdate) return;
    accountConnection->networkRestored();
    if (hostAccountPublished.get() && accountConnection->running.get()) return;
    connectionStartupLogger.notice("host_network_restored retrying_account_startup", {});
    hostRecoveryAttempt = 0;
    runHostRecovery();
}

} // namespace Kaldrevian
