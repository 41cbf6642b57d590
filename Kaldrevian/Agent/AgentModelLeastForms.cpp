// Display-fit bookkeeping that the live-session work reads but that the
// display work specifies. These are its least forms; that work fills each in place.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/Clock.h"

namespace Kaldrevian {

void AgentModel::cancelDisplayFitRequests() {
    fitGeneration = UUID::random();
    if (fitDebouncer.pending) fitDebouncer.pending->cancel();
    fitDebouncer.pending.reset();
    pendingDisplayFit.reset();
}

bool AgentModel::screenStreamingAllowed() const {
    if (!session || session->filesOnly || !sharing.get() || checkingScreenPermission.get() || !screenCaptureVerified.get())
        return false;
    if (captureLockState() != 0 || !screenAllowed.get() || !accessibilityAllowed.get()) return false;
    if (!assistanceActive.get() && !allowControl_) return false;
    return grantAllows(&SessionCapabilities::view);
}

bool AgentModel::displayPowerAllowsCapture() const {
    const auto& power = desktopDisplayFit->power;
    if (power.sleeping && !monitorContinuity->displayID.get()) return false;
    return !power.wakeDeadline || Platform::Clock::current().continuous() >= *power.wakeDeadline;
}

} // namespace Kaldrevian
