// Operations that the launch and restore paths call but whose own parts come
// with later host-model work; each is filled in place by that work. Until
// then they change nothing and their predicates answer false.
#include "Kaldrevian/Agent/AgentModel.h"

namespace Kaldrevian {

// Session permissions and the ready record.
void AgentModel::refreshSessionPermissions() {}
void AgentModel::sendSessionReady() {}

// Shared media folder.
void AgentModel::restoreFilePreferences() {}

// Permission setup.
void AgentModel::updatePermissionRestartReadiness() {}

} // namespace Kaldrevian
