// The viewer's choice of a preset quality profile.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/QualityProfile.h"

namespace Kaldrevian {

void AgentModel::handleQualityProfile(QualityProfile profile, const std::shared_ptr<NativePeer>& peer) {
    // 1, 2. Settings and the own stream come only as complete settings.
    if (profile == QualityProfile::custom || QualityProfiles::streamTransport(profile)) return;
    // 3. Held input is released before the own stream's mode changes.
    if (peer->zorvikStreamMode()) input->releaseAll(false);
    // 4. The peer keeps no fixed-configuration request on this build: only the model's id is cleared.
    fixedVideoOperationID.reset();
    // 5.
    quality = QualityProfiles::canonical(profile);
    customQuality.reset();
    // 6.
    if (auto current = currentPeer()) {
        applyQualityDecision(current);
        updateAudioCapture();
    }
}

} // namespace Kaldrevian
