#pragma once
// A home whose model serves one loopback viewer and captures an Xvfb desktop
// of two RandR monitors, LEFT (the primary) and RIGHT, 320 x 240 each.
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Platform/X11/ScreenCapture.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

#include <memory>
#include <string>

namespace Kaldrevian::Testing {

class AgentXvfbSession : public AgentHome {
protected:
    // width: the desktop's, the monitors' 640 or more; purpose: what an unavailable server names.
    AgentXvfbSession(int width, std::string purpose) : width_(width), purpose_(std::move(purpose)) {}

    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::unique_ptr<::Testing::XDrawing> drawing;
    LoopbackViewer viewer;
    std::shared_ptr<AgentModel> model;

    static void SetUpTestSuite() { LoopbackViewer::useLoopbackOnly(); }
    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        xvfb = ::Testing::Xvfb::start(width_, 240, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("no X server for " << purpose_ << ": " << why);
        Platform::ScreenCapture::setServerName(xvfb->displayName());
        drawing = std::make_unique<::Testing::XDrawing>(xvfb->displayName());
        drawing->setMonitor("LEFT", 0, 0, 320, 240, true, true);
        drawing->setMonitor("RIGHT", 320, 0, 320, 240);
        paint();
        drawing->sync();
        screenGranted = postingGranted = true;
    }
    // The desktop's picture: LEFT red, RIGHT blue.
    virtual void paint() {
        drawing->fillRoot(0, 0, 320, 240, 0xFF0000);
        drawing->fillRoot(320, 0, 320, 240, 0x0000FF);
    }
    // Input may be posted, so control turns on with capture (no event is delivered).
    static RemoteInputExecutor::Services postingAllowed() {
        RemoteInputExecutor::Services s;
        s.deliver = [](const RemoteInputExecutor::Event&) { return false; };
        s.inputAccess = [] { return true; };
        s.systemAccessibility = [] { return true; };
        s.systemPostAccess = [] { return true; };
        return s;
    }
    // What the case started beside the model's capture, stopped before it.
    virtual void beforeCaptureStops() {}
    void TearDown() override {
        viewer.close();
        if (model) {
            beforeCaptureStops();
            auto capture = model->capture;
            model.reset();
            Platform::runBlocking(capture->stop(), Platform::seconds(10));
        }
        Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(300));
        Platform::ScreenCapture::setServerName(std::nullopt);
        AgentHome::TearDown();
    }

private:
    int width_;
    std::string purpose_;
};

} // namespace Kaldrevian::Testing
