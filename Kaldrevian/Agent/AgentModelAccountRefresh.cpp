// The account presence refresh: tells the account service whether this host
// wants to be reachable and waits until its answer agrees.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Input/OwnerGamepadUpdater.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"

#include <algorithm>
#include <cmath>

namespace Kaldrevian {

using Platform::Log;

bool AgentModel::refreshAccountStateIsHostIdle(const std::weak_ptr<AgentModel>& weak) {
    auto m = weak.lock();
    return m && !m->busy.get() && !m->preparingUpdate && !m->assistanceActive.get() && !m->session &&
           !m->savedConnection->running.get() && !m->assistanceViewer->session && !m->manual.get();
}

bool AgentModel::accountPresenceWanted() const {
    const auto& credential = cloud->credential.get();
    if (cloud->requiresReauthentication.get() || !credential) return false;
    const std::int64_t deadline = credential->refreshExpiresAt
                                      ? std::max(credential->expiresAt, *credential->refreshExpiresAt)
                                      : std::max<std::int64_t>(credential->expiresAt, 0);
    const auto now = std::int64_t(std::floor(
        std::chrono::duration<double>(Platform::Clock::current().wallNow().time_since_epoch()).count()));
    if (deadline <= now) return false;
    return sharing.get() || hostRecovery.get().requested;
}

Platform::Task<void> AgentModel::refreshAccountState() {
    return [](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
        auto m = weak.lock();
        if (!m) throw Platform::CancellationError();
        // 1.
        if (m->ownerGamepadUpdater)
            m->ownerGamepadUpdater->check(m->cloud, [weak] { return refreshAccountStateIsHostIdle(weak); });
        // 2.
        const auto captured = m->cloud->credential.get();
        if (!captured) throw Platform::CancellationError();
        auto cloud = m->cloud;
        m.reset();
        constexpr int maximumCalls = 3;
        for (int call = 1; call <= maximumCalls; ++call) {
            const bool cancelled = co_await Platform::isCancelled();
            if (cancelled) throw Platform::CancellationError();
            m = weak.lock();
            if (!m) throw Platform::CancellationError();
            // 3, 4.
            const bool sent = m->accountPresenceWanted();
            m.reset();
            const std::optional<bool> answer = co_await cloud->refreshSnapshot(sent);
            m = weak.lock();
            if (!m) throw Platform::CancellationError();
            const auto& now = cloud->credential.get();
            if (!now || now->userId != captured->userId || now->deviceId != captured->deviceId)
                throw Platform::CancellationError();
            // 5.
            const bool wanted = m->accountPresenceWanted();
            if (wanted == sent && answer && *answer == wanted) co_return;
            m.reset();
            if (call < maximumCalls) co_await Platform::yield();
        }
        throw MacHostAccountRefresh::Failure::unsettled();
    }(weak_from_this());
}

} // namespace Kaldrevian
