// The host's side of an application update: whether a connection is under
// way, stopping hosting for the update, and resuming when it did not happen.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Account/CloudAccount.h"

namespace Kaldrevian {

bool AgentModel::hasActiveConnection() const {
    if (checkingScreenPermission.get() || busy.get() || session || socket || manual.get() || cloudPipe) return true;
    for (const auto* c : {&savedConnection, &accountConnection, &assistanceConnection})
        if (*c && (*c)->pending.get()) return true;
    if (assistanceStarting.get() || assistanceViewer->presented.get()) return true;
    const auto& own = assistanceViewer->transport;
    return own && (own->running.get() || own->preparingAssistance.get());
}

Platform::Task<bool> AgentModel::prepareForUpdate() {
    return [](std::weak_ptr<AgentModel> weak) -> Platform::Task<bool> {
        auto m = weak.lock();
        // 1-3.
        if (!m || m->hasActiveConnection() || m->preparingUpdate) co_return false;
        m->preparingUpdate = true;
        // 4.
        auto closed = m->closedDisplay;
        m.reset();
        const bool restored = co_await closed->prepareForUpdate();
        m = weak.lock();
        if (!m) co_return false;
        // 5.
        if (!restored) {
            m->preparingUpdate = false;
            m->status = std::string("잠자기 설정 복구를 확인한 뒤 업데이트를 다시 시도해 주세요.");
            co_return false;
        }
        // 6.
        if (m->hasActiveConnection()) {
            m->preparingUpdate = false;
            m->closedDisplay->preparingUpdate = false;
            m->closedDisplay->scheduleRecovery();
            m->closedDisplay->refresh();
            co_return false;
        }
        // 7. `preparingUpdate` stays set until the update relaunches or the gate resumes.
        m->resumeAfterUpdateFailure = m->sharing.get();
        auto stop = m->stopHosting("업데이트 설치 준비 중", false, false);
        m.reset();
        co_await std::move(stop);
        co_return true;
    }(weak_from_this());
}

void AgentModel::resumeAfterUpdate() {
    // 1, 2.
    if (!preparingUpdate) return;
    closedDisplay->preparingUpdate = false;
    closedDisplay->scheduleRecovery();
    closedDisplay->refresh();
    preparingUpdate = false;
    // 3.
    const bool wasHosting = resumeAfterUpdateFailure;
    resumeAfterUpdateFailure = false;
    if (!wasHosting) return;
    // 4-6.
    if (cloud->isSignedIn() || unattended_) {
        startSharing(false);
    } else if (codeAccessEnabled()) {
        Platform::spawn([](std::weak_ptr<AgentModel> weak) -> Platform::Task<void> {
            auto m = weak.lock();
            if (!m) co_return;
            auto start = m->startCodeConnection();
            m.reset();
            co_await std::move(start);
        }(weak_from_this()));
    } else {
        startSharing(false);
    }
}

} // namespace Kaldrevian
