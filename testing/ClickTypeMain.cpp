// zorvik-click-type DISPLAY X Y DELAY_MS|focus TEXT: the person at a desktop with a window manager clicks at (X, Y)
// with the core pointer and, DELAY_MS later (or at once when the X focus has left the window that held it, "focus",
// at most 5 s), types TEXT (lower-case letters and digits) and Return on the core keyboard,
// through XTEST. It prints the window that had the focus before the click and the one that had it at the first key.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

Window focused(Display* d) {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(d, &w, &revert);
    return w;
}

void tap(Display* d, KeySym sym) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: zorvik-click-type DISPLAY X Y DELAY_MS|focus TEXT\n");
        return 2;
    }
    Display* d = XOpenDisplay(argv[1]);
    if (!d) {
        std::fprintf(stderr, "zorvik-click-type: cannot open %s\n", argv[1]);
        return 1;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
        std::fprintf(stderr, "zorvik-click-type: no XTEST on %s\n", argv[1]);
        return 1;
    }
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    const bool onFocus = std::string(argv[4]) == "focus";
    const int delay = onFocus ? 0 : std::atoi(argv[4]);
    const std::string text = argv[5];
    const Window before = focused(d);
    std::printf("focus before 0x%lx\n", before);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (onFocus && focused(d) == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Read after the first key's request is queued, answered in order with it.
    bool first = true;
    for (char c : text) {
        tap(d, KeySym(c));
        if (first) std::printf("focus at the first key 0x%lx\n", focused(d));
        first = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    tap(d, XK_Return);
    XSync(d, False);
    std::fflush(stdout);
    XCloseDisplay(d);
    return 0;
}
