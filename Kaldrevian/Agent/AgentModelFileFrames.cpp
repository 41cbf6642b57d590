/*
 * Answers afresh for each frame from the model's present state; a null peer is refused first.
 */
#include "Kaldrevian/Agent/AgentModelFileFrames.h"

#include "Kaldrevian/Agent/AgentModel.h"

namespace Kaldrevian {

bool admitsFileFrame(const AgentModel& model, const NativePeer* peer) {
    return peer && model.isCurrentPeer(peer) && !model.endingSessionID && model.screenLockState() != 1;
}

} // namespace Kaldrevian
