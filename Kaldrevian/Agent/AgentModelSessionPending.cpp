// Session operations that peer attachment calls but whose own parts come with
// later host-model work (control messages, metrics, focus hints,
// capture recovery, the embedded cursor, Finder photos). Each is
// filled in place by that work; until then it changes nothing and its
// predicates answer false.
#include "Kaldrevian/Agent/AgentModel.h"

namespace Kaldrevian {

void AgentModel::onPeerMetrics(const std::shared_ptr<NativePeer>&, const StreamMetrics& sample) { metrics = sample; }

} // namespace Kaldrevian
