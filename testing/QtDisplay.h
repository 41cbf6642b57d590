#pragma once
// Qt under a private Xvfb, shared by every window test of one process (Qt
// connects to one display for the life of the process). Header-only: only
// tests that link Platform_UI include it.
#include "Platform/UI/Application.h"
#include "testing/Xvfb.h"
#include <cstdlib>
#include <memory>
#include <string>

namespace Testing {

// Started first, so it outlives Qt's application object.
inline Xvfb* qtXvfb(std::string* why) {
    static std::string reason;
    static std::unique_ptr<Xvfb> server = [] {
        // Mesa's software GL draws the scene graph; a test may pick another backend.
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        return Xvfb::start(1920, 1200, &reason);
    }();
    if (!server && why) *why = reason;
    return server.get();
}

// The application on the shared server, or null with the reason.
inline Platform::UI::Application* qtApplication(std::string* why = nullptr) {
    auto* server = qtXvfb(why);
    if (!server) return nullptr;
    return &Platform::UI::Application::start({server->displayName(), "ZorvikTests"});
}

} // namespace Testing

// Ends a window test when no X server or Qt can start (a failure in CI).
#define ZORVIK_REQUIRE_QT(app)                                                   \
    std::string zorvikQtWhy;                                                     \
    auto* app = ::Testing::qtApplication(&zorvikQtWhy);                          \
    if (!app) {                                                                  \
        ZORVIK_SERVER_UNAVAILABLE("no X server for Qt: " << zorvikQtWhy);        \
        return;                                                                  \
    }
