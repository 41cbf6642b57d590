// Which frames of a viewer's file channel the host takes, over a real
// session on loopback: a files-only session (capture stopped) is served,
// an ending session, a locked screen or a foreign peer are not.
#include "Kaldrevian/Agent/AgentModelFileFrames.h"
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"

namespace Kaldrevian {
namespace {

using Platform::seconds;
using Platform::MainActor::loop;

class FileFrameGateTest : public Testing::AgentViewerHome {
protected:
};

TEST_F(FileFrameGateTest, AFilesOnlySessionIsServedWithoutCaptureAndTheGatesHold) {
    model = makeModel();
    drain();
    model->sharing = true;
    viewer.start(*model, true, true);
    ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
    ASSERT_TRUE(model->isCurrentPeer(viewer.hostPeer.get()));
    EXPECT_FALSE(model->captureActive.get()) << "a files-only session captures nothing";
    EXPECT_TRUE(admitsFileFrame(*model, viewer.hostPeer.get()));

    lockState = 1;
    EXPECT_FALSE(admitsFileFrame(*model, viewer.hostPeer.get())) << "locked";
    lockState = 2;
    EXPECT_TRUE(admitsFileFrame(*model, viewer.hostPeer.get())) << "a lock state not known is not a lock";
    lockState = 0;

    model->endingSessionID = UUID::random();
    EXPECT_FALSE(admitsFileFrame(*model, viewer.hostPeer.get())) << "ending";
    model->endingSessionID.reset();

    EXPECT_FALSE(admitsFileFrame(*model, viewer.viewerPeer.get())) << "not the session's peer";
    EXPECT_FALSE(admitsFileFrame(*model, nullptr)) << "peer gone";
    EXPECT_TRUE(admitsFileFrame(*model, viewer.hostPeer.get()));
}

} // namespace
} // namespace Kaldrevian
