#pragma once
// A home whose model serves one loopback viewer.
#include "Kaldrevian/Agent/tests/AgentLoopbackViewer.h"
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"

namespace Kaldrevian::Testing {

// A home whose model serves one loopback viewer, with screen and input granted.
class AgentViewerHome : public AgentHome {
protected:
    LoopbackViewer viewer;
    std::shared_ptr<AgentModel> model;

    static void SetUpTestSuite() { LoopbackViewer::useLoopbackOnly(); }
    void SetUp() override {
        AgentHome::SetUp();
        screenGranted = postingGranted = true;
    }
    void TearDown() override {
        viewer.close();
        model.reset();
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(200));
        AgentHome::TearDown();
    }
};

} // namespace Kaldrevian::Testing
