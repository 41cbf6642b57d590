// Capture start for a session's peer and the pre-video status.
#include "Kaldrevian/Agent/AgentModel.h"

namespace Kaldrevian {

void AgentModel::startCapture(const std::shared_ptr<NativePeer>&, bool) {}
void AgentModel::sendPreVideoStatus() {}
void AgentModel::applyQualityDecision(const std::shared_ptr<NativePeer>&) {}

} // namespace Kaldrevian
