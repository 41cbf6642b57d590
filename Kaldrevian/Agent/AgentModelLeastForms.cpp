// Host predicates and display-fit bookkeeping that the live-session work
// reads but that other host-model work specifies (the file switches, the
// display fit). These are their least forms; that work fills each in place.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/Clock.h"

namespace Kaldrevian {

namespace {
// The grant of the same-account viewer in force, when there is one; a key
// without a grant allows nothing.
std::optional<SessionCapabilities> grantInForce(const AgentModel& m) {
    if (!m.activeCloudKey) return std::nullopt;
    auto it = m.cloudGrants.find(*m.activeCloudKey);
    return it == m.cloudGrants.end() ? SessionCapabilities{} : it->second;
}
} // namespace

// Browsing the whole Mac follows the grant for reading files.
bool AgentModel::macFileReadAllowed() const {
    if (assistanceActive.get() || !allowMacFileRead_) return false;
    auto grant = grantInForce(*this);
    return !grant || grant->fileRead;
}

bool AgentModel::fileReadAllowed() const {
    if (assistanceActive.get() || !fileEngine || !allowFileRead.get()) return false;
    auto grant = grantInForce(*this);
    return !grant || grant->fileRead;
}

bool AgentModel::fileWriteAllowed() const {
    if (assistanceActive.get() || !fileEngine || !allowFileWrite.get()) return false;
    auto grant = grantInForce(*this);
    return !grant || grant->fileWrite;
}

// No display fit is made on this build, so none is ever owed.
bool AgentModel::needsInitialDisplayFit() const { return false; }

void AgentModel::cancelDisplayFitRequests() {
    fitGeneration = UUID::random();
    if (fitDebouncer.pending) fitDebouncer.pending->cancel();
    fitDebouncer.pending.reset();
    pendingDisplayFit.reset();
}

bool AgentModel::screenStreamingAllowed() const {
    if (!session || session->filesOnly || !sharing.get() || checkingScreenPermission.get() || !screenCaptureVerified.get())
        return false;
    if (screenLockState() != 0 || !screenAllowed.get() || !accessibilityAllowed.get()) return false;
    if (!assistanceActive.get() && !allowControl_) return false;
    auto grant = grantInForce(*this);
    return !grant || grant->view;
}

bool AgentModel::displayPowerAllowsCapture() const {
    const auto& power = desktopDisplayFit->power;
    if (power.sleeping && !monitorContinuity->displayID.get()) return false;
    return !power.wakeDeadline || Platform::Clock::current().continuous() >= *power.wakeDeadline;
}

// Nothing queues a monitor selection or display fit on this build.
void AgentModel::schedulePendingDisplayChange() {}

} // namespace Kaldrevian
