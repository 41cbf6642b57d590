#pragma once
// The session window tests' fixture: a viewer in a real-time loopback session
// with a scripted host, Qt on the window tests' shared Xvfb, the interface
// font, and the session window the case opens.
#include "Kaldrevian/Interface/MacAssistanceWindowQt.h"
#include "Kaldrevian/Interface/tests/InterfaceTestSupport.h"
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"
#include "testing/QtDisplay.h"

#include <QFont>
#include <QGuiApplication>

#include <memory>
#include <string>

namespace Kaldrevian::Interface::Testing {

class SessionWindowHarness : public ViewerTesting::HostSessionHarness {
protected:
    SessionWindowHarness() : HostSessionHarness(false) {}
    // Null when no X server or Qt could start; why says so.
    Platform::UI::Application* app = nullptr;
    std::string why;
    std::shared_ptr<MacAssistanceWindowView> view;

    void SetUp() override {
        HostSessionHarness::SetUp();
        app = ::Testing::qtApplication(&why);
        if (!app) return;
        QFont font(QStringLiteral("Noto Sans CJK KR"));
        font.setPixelSize(13);
        QGuiApplication::setFont(font);
    }
    // The host screen stops, the window goes and Qt settles before the session ends.
    void TearDown() override {
        stopHostScreen();
        view.reset();
        waitFor([] { return false; }, 0.1);
        HostSessionHarness::TearDown();
    }
};

} // namespace Kaldrevian::Interface::Testing
