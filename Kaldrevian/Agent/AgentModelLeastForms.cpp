// Host predicates and display-fit bookkeeping that the live-session work
// reads but that other host-model work specifies (the file switches, the
// display fit). These are their least forms; that work fills each in place.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"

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

} // namespace Kaldrevian
