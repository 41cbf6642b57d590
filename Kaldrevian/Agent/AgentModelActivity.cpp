// What follows the sharing state and the owner's switches: the same-account
// route, the keep-awake activity, the local wake advertisement, the standby
// display and the idle-capture stop.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/AgentModelCaptureStop.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Capture/CaptureManager.h"

#include <algorithm>
#include <limits>

namespace Kaldrevian {

using Platform::Log;

namespace {
constexpr const char* keepAwakeReason = "사용자가 허용한 Zorvik 화면 공유";
} // namespace

void AgentModel::startAccountPublication() {
    // 1.
    if (!sharing.get()) {
        stopAccountPublication();
        return;
    }
    // 2.
    if (cloud->isSignedIn()) {
        if (accountConnection->running.get() || accountPublication) return;
        configureAccountConnection();
        const UUID id = UUID::random();
        accountPublicationID = id;
        accountPublication = Platform::spawn([](std::weak_ptr<AgentModel> weak, UUID id) -> Platform::Task<void> {
            co_await publishAccountRoute(weak, id);
            auto m = weak.lock();
            if (m && m->accountPublicationID == id) m->accountPublication.reset();
        }(weak_from_this(), id));
        return;
    }
    // 3.
    stopAccountPublication();
    if (!accountConnection->running.get()) return;
    accountConnection->stop();
    Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
        auto m = weak.lock();
        if (!m || !m->cloud->isSignedIn()) co_return;
        auto cloud = m->cloud;
        m.reset();
        try {
            co_await cloud->request("/v1/direct/hosts/self", "DELETE");
        } catch (const Platform::CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            Platform::Log("com.telvorani.kaldrevian", "ConnectionStartup")
                .info("host_route_withdraw_failed", {Platform::Log::pub("error", e.what())});
        }
        m = weak.lock();
        if (!m) co_return;
        try {
            co_await m->refreshAccountState();
        } catch (const Platform::CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            m->connectionStartupLogger.info("host_account_refresh_failed", {Platform::Log::pub("error", e.what())});
        }
    }(weak_from_this()));
}

bool AgentModel::accountPublicationIsCurrent(const UUID& id, const std::string& userId, const std::string& deviceId) const {
    if (accountPublicationID != id || !sharing.get() || !cloud->isSignedIn()) return false;
    const auto& now = cloud->credential.get();
    return now && now->userId == userId && now->deviceId == deviceId;
}

std::string AgentModel::accountRoomServer(const std::string& baseURL) {
    std::string text = baseURL, suffix;
    if (auto cut = text.find_first_of("?#"); cut != std::string::npos) {
        suffix = text.substr(cut);
        text.resize(cut);
    }
    if (text.empty() || text.back() != '/') text += '/';
    return text + "direct" + suffix;
}

namespace {
// The publication may go on: not cancelled, and still current for the user
// and device it began with.
Platform::Task<bool> publicationIsCurrent(const std::weak_ptr<AgentModel>& weak, Platform::UUID id,
                                          const CloudCredential& started) {
    const bool cancelled = co_await Platform::isCancelled();
    auto m = weak.lock();
    co_return !cancelled && m && m->accountPublicationIsCurrent(id, started.userId, started.deviceId);
}

std::int64_t millisecondsSince(double uptime) { return std::int64_t((Platform::uptimeSeconds() - uptime) * 1000); }
} // namespace

Platform::Task<void> AgentModel::publishAccountRoute(std::weak_ptr<AgentModel> weak, UUID id) {
    // 1.
    auto m = weak.lock();
    if (!m || !m->sharing.get() || !m->cloud->isSignedIn() || !m->cloud->credential.get()) co_return;
    const CloudCredential started = *m->cloud->credential.get();
    const double startedAt = Platform::uptimeSeconds();
    m.reset();
    std::string failure;
    try {
        // 2.
        {
            m = weak.lock();
            if (!m) co_return;
            auto refresh = m->refreshAccountState();
            m.reset();
            co_await std::move(refresh);
        }
        // 3.
        if (!co_await publicationIsCurrent(weak, id, started)) co_return;
        m = weak.lock();
        // 4.
        if (!m->cloud->baseURL || m->cloud->baseURLText().empty()) co_return;
        const std::string server = accountRoomServer(m->cloud->baseURLText());
        // 5.
        m->connectionStartupLogger.notice("account_refresh", {Log::pub("duration_ms", millisecondsSince(startedAt))});
        // 6, 7.
        const std::string name = m->environment.hostDisplayName();
        auto connection = m->accountConnection;
        auto cloud = m->cloud;
        m.reset();
        auto [room, hostToken, viewerToken] = co_await connection->registerAccountRoom(server, name);
        // 8.
        if (!co_await publicationIsCurrent(weak, id, started)) co_return;
        // 9. The tokens are room credentials: they go into this body only.
        const double putAt = Platform::uptimeSeconds();
        Platform::Json::Value route = Platform::Json::Value::object();
        route.set("room", room);
        route.set("hostToken", hostToken);
        route.set("viewerToken", viewerToken);
        co_await cloud->request("/v1/direct/hosts/self", "PUT", route);
        // 10.
        if (!co_await publicationIsCurrent(weak, id, started)) co_return;
        m = weak.lock();
        m->connectionStartupLogger.notice("account_directory_published",
                                          {Log::pub("duration_ms", millisecondsSince(putAt))});
        m->hostAccountPublished = true;
        if (m->hostRecoveryTask) m->hostRecoveryTask->cancel();
        m->hostRecoveryTask.reset();
        m->hostRecoveryAttempt = 0;
        m->startCodeConnectionIfPossible();
        co_return;
    } catch (const Platform::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        auto* error = dynamic_cast<const Platform::Error*>(&e);
        failure = error ? error->localizedDescription() : e.what();
    }
    // F.
    if (!co_await publicationIsCurrent(weak, id, started)) co_return;
    m = weak.lock();
    m->hostAccountPublished = false;
    m->accountConnection->stop();
    m->cloud->notice = "같은 계정 자동 연결을 준비하지 못했습니다: " + failure;
    m->connectionStartupLogger.notice("account_publication_failed", {});
    m->scheduleHostRecovery();
}

void AgentModel::confirmAccountRoute() {
    if (!sharing.get() || !hostAccountPublished.get() || accountPublication || !cloud->isSignedIn()) return;
    const auto& route = accountConnection->route;
    if (!route || !route->viewerToken) return;
    const UUID id = UUID::random();
    accountPublicationID = id;
    accountPublication = Platform::spawn([](std::weak_ptr<AgentModel> weak, UUID id) -> Platform::Task<void> {
        co_await republishAccountRoute(weak, id);
        auto m = weak.lock();
        if (m && m->accountPublicationID == id) m->accountPublication.reset();
    }(weak_from_this(), id));
}

Platform::Task<void> AgentModel::republishAccountRoute(std::weak_ptr<AgentModel> weak, UUID id) {
    auto m = weak.lock();
    if (!m || !m->sharing.get() || !m->cloud->isSignedIn() || !m->cloud->credential.get()) co_return;
    const auto& saved = m->accountConnection->route;
    if (!saved || !saved->viewerToken) co_return;
    const CloudCredential started = *m->cloud->credential.get();
    Platform::Json::Value route = Platform::Json::Value::object();
    route.set("room", saved->id);
    route.set("hostToken", saved->token);
    route.set("viewerToken", *saved->viewerToken);
    m->connectionStartupLogger.notice("account_route_confirm", {Log::pub("reason", std::string("room_registered_again"))});
    m.reset();
    std::string failure;
    try {
        {
            m = weak.lock();
            if (!m) co_return;
            auto refresh = m->refreshAccountState();
            m.reset();
            co_await std::move(refresh);
        }
        if (!co_await publicationIsCurrent(weak, id, started)) co_return;
        m = weak.lock();
        auto cloud = m->cloud;
        m.reset();
        const double putAt = Platform::uptimeSeconds();
        co_await cloud->request("/v1/direct/hosts/self", "PUT", route);
        if (!co_await publicationIsCurrent(weak, id, started)) co_return;
        m = weak.lock();
        m->connectionStartupLogger.notice("account_directory_published",
                                          {Log::pub("duration_ms", millisecondsSince(putAt))});
        m->hostAccountPublished = true;
        co_return;
    } catch (const Platform::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        auto* error = dynamic_cast<const Platform::Error*>(&e);
        failure = error ? error->localizedDescription() : e.what();
    }
    // As a failed publication: the route is taken as gone and host recovery publishes it again while signed in.
    // The notice comes first, so that whoever watches the route sees why it went.
    if (!co_await publicationIsCurrent(weak, id, started)) co_return;
    m = weak.lock();
    m->cloud->notice = "같은 계정 자동 연결을 준비하지 못했습니다: " + failure;
    m->hostAccountPublished = false;
    m->accountConnection->stop();
    m->connectionStartupLogger.notice("account_publication_failed", {});
    m->scheduleHostRecovery();
}

bool AgentModel::acceptsAccountConnections() const {
    return sharing.get() && hostAccountPublished.get() && accountConnection->running.get() && allowControl_;
}

void AgentModel::updateActivityAssertion() {
    // 1.
    updateLocalNetworkWake();
    updateMonitorContinuity();
    const bool sleeping = hostRecovery.get().sleeping;
    // 2.
    if (keepMacAwake_ && sharing.get()) {
        input->reportsUserActivity = !sleeping;
        if (!sleeping) {
            if (!activity) activity = environment.keepAwake(keepAwakeReason);
            return;
        }
    }
    // 3.
    input->reportsUserActivity = false;
    if (input->userActivityID != 0) {
        if (input->services.releaseUserActivity) input->services.releaseUserActivity(input->userActivityID);
        input->userActivityID = 0;
    }
    input->lastUserActivity = -std::numeric_limits<double>::infinity();
    activity.reset();
}

void AgentModel::updateLocalNetworkWake() {
    const auto& r = hostRecovery.get();
    const bool wanted = preferencesReady && identity && !hasArgument("--ui-preview") && allowLocalNetworkWake_ &&
                        r.requested && cloud->isSignedIn() && !preparingUpdate;
    if (wanted) {
        if (r.sleeping) return;
        if (sharing.get()) {
            localWakeService.configure(identity->publicKey());
            return;
        }
    }
    localWakeService.stop();
    localNetworkWakeNotice = std::nullopt;
}

void AgentModel::updateMonitorContinuity() {
    if (!preferencesReady) return;
    monitorContinuity->setEnabled(sharing.get() && !hostRecovery.get().sleeping && keepMacAwake_ &&
                                  maintainMonitorContinuity_);
}

namespace {
constexpr std::int64_t longestIdleMinutes = 365 * 24 * 60;
} // namespace

void AgentModel::scheduleIdleCaptureStop() {
    // 1.
    if (idleCaptureTask) idleCaptureTask->cancel();
    idleCaptureTask.reset();
    const UUID generation = UUID::random();
    idleCaptureGeneration = generation;
    // 2. A negative time is refused; a huge one would overflow the clock's
    // nanosecond count, so the wait is at most a year.
    if (!sharing.get() || session || !captureActive.get() || idleCaptureMinutes_ < 0) return;
    const double seconds = double(std::min<std::int64_t>(idleCaptureMinutes_, longestIdleMinutes)) * 60;
    // 3.
    idleCaptureTask = Platform::spawn([](std::weak_ptr<AgentModel> weak, UUID generation,
                                         double seconds) -> Platform::Task<void> {
        co_await sleepOnContinuousClock(Platform::seconds(seconds));
        // Named first: g++ 12 miscompiles a co_await inside an if condition here.
        const bool cancelled = co_await Platform::isCancelled();
        if (cancelled) co_return;
        auto m = weak.lock();
        if (!m) co_return;
        m->chainCaptureOperation([generation](std::shared_ptr<AgentModel> m) -> Platform::Task<void> {
            auto stillIdle = [&] {
                return m->idleCaptureGeneration == generation && m->sharing.get() && !m->session && !m->socket &&
                       !m->manual.get() && !m->cloudPipe && m->captureActive.get();
            };
            if (!stillIdle()) co_return;
            // System audio first (its failure is ignored), then the picture.
            co_await stopSessionCapture(m->capture);
            if (m->idleCaptureGeneration == generation) m->setCaptureActive(false);
        });
    }(weak_from_this(), generation, seconds));
}

} // namespace Kaldrevian
