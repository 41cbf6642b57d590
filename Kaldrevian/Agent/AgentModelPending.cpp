// Operations that the launch and restore paths call but whose own parts come
// with later host-model work; each is filled in place by that work. Until
// then they change nothing and their predicates answer false.
#include "Kaldrevian/Agent/AgentModel.h"

namespace Kaldrevian {

// Permission setup.
void AgentModel::updatePermissionRestartReadiness() {}

} // namespace Kaldrevian
