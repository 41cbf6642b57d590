#pragma once
#include "Platform/Core/Clock.h"
#include <functional>
#include <string>

namespace Platform::UI {

// Qt's application object for this process. Once started, the main actor's
// run loop is served by Qt's event loop: a wake-up descriptor runs posted
// work, a single-shot timer runs the next due timer, and a main actor that
// waits (runUntil, runBlocking) keeps Qt's events flowing. Models see no
// difference between this loop and the test loop.
class Application {
public:
    struct Options {
        std::string displayName;            // X display (":3"); empty: $DISPLAY
        std::string applicationName = "Zorvik";
        // Without a GPU device (and QT_QUICK_BACKEND unset), Qt Quick draws in
        // software: a software rasterizer's OpenGL swap of a 1080p picture
        // costs 20-30 ms a frame, the software scene graph's about 2 ms.
        bool softwareSceneGraphWithoutGPU = false;
    };
    // Makes the application on the calling thread, which becomes the main
    // actor's thread. Once per process: later calls return the same object
    // (their options are ignored). Throws Platform::Error without a display.
    static Application& start(const Options& options);
    static Application& start() { return start(Options{}); }
    // Null before start().
    static Application* current();

    // Runs Qt's event loop until quit(); returns quit's code.
    int exec();
    // Thread-safe.
    void quit(int code = 0);
    // Runs Qt's pending events and the main actor's ready work once.
    void processEvents();
    // The X display the application is connected to.
    const std::string& displayName() const { return displayName_; }

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

private:
    Application() = default;
    std::string displayName_;
};

} // namespace Platform::UI
