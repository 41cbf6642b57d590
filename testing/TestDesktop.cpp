// zorvik-test-desktop [--display NAME] [--fps N] [--tone HZ] [--noise] [--still-after S]
// zorvik-test-desktop --root-screenshot FILE [--display NAME]
// zorvik-test-desktop --local-key [--display NAME]
//
// A window over the whole X screen that a person recognises as moving (a
// clock and a bouncing block) and that a program can read back: every
// frame carries a stamp (Zorvik/FrameStamp.h) with its number, the time it
// was drawn, and what input the window has received. It prints each input
// it receives on standard output, puts "typed on the host: LINE" on the
// clipboard when a typed line ends with Return (Control+U erases the line),
// and reports clipboard text other programs put there. With --tone it plays
// a steady sine into the default sink of the sound server ($PULSE_SERVER),
// the sound a session carries. Ends on SIGINT or SIGTERM with a summary line.
// --root-screenshot saves what the screen shows as PNG and prints the share
// of black pixels; --local-key presses one key as the person at the screen
// would (a second XInput2 master's XTEST keyboard, removed afterwards).
#include "Platform/Audio/Pulse.h"
#include "Platform/X11/Clipboard.h"
#include "Zorvik/FrameStamp.h"
#include "testing/LocalInput.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// The handler does nothing but set this flag, which is all a signal handler may safely do here;
// the frame loop and its inner wait loop both test it.
volatile std::sig_atomic_t stopRequested = 0;
extern "C" void requestStop(int) { stopRequested = 1; }

// Wall time, for the stamp and the clock on screen. Pacing uses steady_clock instead, which does
// not jump when the system time is set.
std::uint64_t wallMS() {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
}

// Flushed after each line, because output to a pipe is otherwise held back until the buffer fills
// and a reading program would wait.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Keeps a text with line breaks on one output line and makes its end recognisable: a"b becomes
// "a\"b". Other control characters pass unchanged.
std::string quotedText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

// Seven-segment digits: segments a b c d e f g as bits 0..6.
constexpr std::uint8_t segments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// The rectangle is clipped to the picture, so callers may pass positions that are partly or wholly
// outside. The colour reads 0xRRGGBB and its lowest byte lands first in memory: 0xF08020 is stored
// as 20 80 F0.
void fill(std::vector<std::uint8_t>& px, int width, int height, int x0, int y0, int w, int h, std::uint32_t bgr) {
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
        for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
            auto* p = &px[(std::size_t(y) * width + x) * 4];
            p[0] = bgr & 0xFF;
            p[1] = (bgr >> 8) & 0xFF;
            p[2] = (bgr >> 16) & 0xFF;
            p[3] = 255;
        }
}

// One digit (or ':' / '.') at (x, y), s pixels per unit; returns its advance.
int glyph(std::vector<std::uint8_t>& px, int width, int height, int x, int y, int s, char c, std::uint32_t colour) {
    // Separators advance 3 units, while digits advance 7: 5 for the digit and 2 for the gap.
    if (c == ':' || c == '.') {
        if (c == ':') fill(px, width, height, x + s, y + 3 * s, s, s, colour);
        fill(px, width, height, x + s, y + 7 * s, s, s, colour);
        return 3 * s;
    }
    // Anything but ':' and '.' must be a digit from here on, as it indexes the table directly.
    const std::uint8_t m = segments[c - '0'];
    const int w = 5 * s, h = 9 * s, t = s;
    if (m & 0x01) fill(px, width, height, x + t, y, w - 2 * t, t, colour);             // a
    if (m & 0x02) fill(px, width, height, x + w - t, y + t, t, h / 2 - t, colour);     // b
    if (m & 0x04) fill(px, width, height, x + w - t, y + h / 2, t, h / 2 - t, colour); // c
    if (m & 0x08) fill(px, width, height, x + t, y + h - t, w - 2 * t, t, colour);     // d
    if (m & 0x10) fill(px, width, height, x, y + h / 2, t, h / 2 - t, colour);         // e
    if (m & 0x20) fill(px, width, height, x, y + t, t, h / 2 - t, colour);             // f
    if (m & 0x40) fill(px, width, height, x + t, y + h / 2 - t / 2, w - 2 * t, t, colour); // g
    return w + 2 * s;
}

// Prints the reason and returns the exit status 2, so that main can fail in a single return
// statement.
int usage(const char* why) {
    std::fprintf(stderr, "zorvik-test-desktop: %s\nusage: zorvik-test-desktop [--display NAME] [--fps N] [--tone HZ] [--noise] [--still-after S]\n", why);
    return 2;
}

} // namespace

// Reads the options, then either does the one-shot jobs and leaves, or sets up the window, the
// picture buffers, the clipboard and the sound. The frame loop then runs until stopRequested is
// set; after it come the summary line and the release of everything in use.
int main(int argc, char** argv) {
    std::optional<std::string> displayName;
    int fps = 30, tone = 0;
    std::optional<std::string> rootScreenshot;
    bool localKey = false, noise = false;
    std::optional<int> stillAfter; // seconds; then a picture only for input
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that takes a value matches only when another argument follows. A trailing
        // "--display" therefore ends up as an unexpected argument.
        if (a == "--display" && i + 1 < argc) displayName = argv[++i];
        else if (a == "--root-screenshot" && i + 1 < argc) rootScreenshot = argv[++i];
        else if (a == "--local-key") localKey = true;
        else if (a == "--noise") noise = true;
        else if (a == "--still-after" && i + 1 < argc) {
            stillAfter = std::atoi(argv[++i]);
            if (*stillAfter < 0 || *stillAfter > 3600) return usage("--still-after expects a whole number of seconds from 0 to 3600");
        }
        else if (a == "--fps" && i + 1 < argc) {
            // atoi gives 0 for text without a leading number, which the range check refuses. The
            // check also keeps the division by fps below away from zero.
            fps = std::atoi(argv[++i]);
            if (fps < 1 || fps > 120) return usage("--fps expects a whole number from 1 to 120");
        } else if (a == "--tone" && i + 1 < argc) {
            // The range starts above 0, so 0 can stand for "no tone" later on.
            tone = std::atoi(argv[++i]);
            if (tone < 100 || tone > 8000) return usage("--tone expects a whole number of hertz from 100 to 8000");
        } else if (a == "--help") {
            std::printf("usage: zorvik-test-desktop [--display NAME] [--fps N]\n\nA window over the whole X screen with a "
                        "clock, a moving block and a machine-readable frame stamp; it prints the input and clipboard "
                        "text it receives. --display defaults to $DISPLAY, --fps to 30. --tone HZ plays a sine "
                        "of that frequency at a quarter of full scale into the default sink of $PULSE_SERVER. --noise: fresh "
                        "random pixels under the picture in every frame (the hardest picture to encode). --still-after S: from S "
                        "seconds on, a new picture only when input or the clipboard changed something (a still screen).\n");
            return 0;
        } else return usage(("unexpected argument \"" + a + "\"").c_str());
    }
    // These jobs need no window and end the program here. Both may be asked for in one run; the
    // picture is then taken before the key is pressed.
    if (rootScreenshot || localKey) {
        const char* env = std::getenv("DISPLAY");
        const std::string name = displayName ? *displayName : env ? env : "";
        if (rootScreenshot) {
            double black = 0;
            if (!Testing::saveRootPNG(name, *rootScreenshot, &black)) return usage("cannot take the root window's picture");
            // black is a share from 0 to 1: 0.25 is printed as 25.0 %.
            std::printf("root screenshot %s: %.1f %% black\n", rootScreenshot->c_str(), black * 100);
        }
        if (localKey) {
            try {
                Testing::LocalInput local(name);
                // Left Shift: a key press that types nothing into the desktop's line.
                local.key(50, true);
                local.key(50, false);
                local.sync();
            } catch (const std::exception& e) {
                return usage(e.what());
            }
            std::printf("local key pressed\n");
        }
        return 0;
    }
    // With a null name Xlib uses $DISPLAY itself.
    Display* d = XOpenDisplay(displayName ? displayName->c_str() : nullptr);
    if (!d) return usage("cannot open the X display");
    // From here on a signal only ends the loop, so the summary is printed and the resources are
    // released.
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    const int screen = DefaultScreen(d);
    // The size at the start fixes the window, the canvas and all pixel buffers for the whole run.
    const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
    const Window window = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, unsigned(width), unsigned(height), 0, 0, 0);
    XStoreName(d, window, "Zorvik test desktop");
    // Under a window manager the window fills the screen without a frame, so
    // the stamp stays at the screen's top-left corner where the viewer reads it.
    const Atom wmState = XInternAtom(d, "_NET_WM_STATE", False);
    Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    // Set before the window is mapped: a window manager reads the initial state from this property
    // at that moment, and would expect a client message for later changes.
    XChangeProperty(d, window, wmState, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&fullscreen), 1);
    const Atom motifHints = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    // Xlib takes 32-bit property items as an array of long, even where a long has 64 bits.
    long noDecorations[5] = {2 /* decorations given */, 0, 0 /* none */, 0, 0};
    XChangeProperty(d, window, motifHints, motifHints, 32, PropModeReplace, reinterpret_cast<unsigned char*>(noDecorations), 5);
    XSelectInput(d, window, PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask |
                                ExposureMask);
    XMapWindow(d, window);
    // The screen may shrink under the window (a mode switch): the stamp stays within what is shown.
    XSelectInput(d, RootWindow(d, screen), StructureNotifyMask);
    // The part of the window that is on the screen, never more than width by height. The stamp's
    // size and the pointer's scale follow it.
    int shownWidth = width, shownHeight = height;
    int pointerX = 0, pointerY = 0;
    // Each frame is put together in this pixmap and copied to the window in one request, so no
    // half-drawn picture shows.
    const Pixmap canvas = XCreatePixmap(d, window, unsigned(width), unsigned(height), unsigned(DefaultDepth(d, screen)));
    XGCValues values{};
    // Otherwise each copy to the window could send an event back and wake the wait between frames
    // for nothing.
    values.graphics_exposures = False;
    const GC gc = XCreateGC(d, canvas, GCGraphicsExposures, &values);
    XFontStruct* font = XLoadQueryFont(d, "fixed");
    if (font) XSetFont(d, gc, font->fid);

    // The gradient is computed once and copied into pixels for each frame without noise.
    std::vector<std::uint8_t> background(std::size_t(width) * height * 4), pixels(background.size());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &background[(std::size_t(y) * width + x) * 4];
            p[0] = std::uint8_t(90 + 60 * y / height);
            p[1] = std::uint8_t(50 + 50 * x / width);
            p[2] = 40;
            p[3] = 255;
        }
    // The image points at the vector's memory instead of copying it, so pixels must not be resized
    // from here on.
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), unsigned(width), unsigned(height), 32, width * 4);
    if (!image) return usage("the screen's visual cannot take 32-bit pixels");
    // The picture goes to the server through shared memory where it can: 8 MB a
    // frame through the socket kept a 1080p desktop under 60 frames a second.
    XShmSegmentInfo shm{};
    // Not null after this block only when the shared segment is attached; the frame loop chooses
    // between XShmPutImage and XPutImage by it.
    XImage* shmImage = nullptr;
    if (XShmQueryExtension(d)) {
        shmImage = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap, nullptr, &shm,
                                   unsigned(width), unsigned(height));
        // The whole picture is copied with one memcpy, which is right only if the rows have no
        // padding.
        if (shmImage && shmImage->bytes_per_line == width * 4) {
            shm.shmid = ::shmget(IPC_PRIVATE, std::size_t(shmImage->bytes_per_line) * height, IPC_CREAT | 0600);
            // shmat reports failure as -1, not null. A failed shmget is given the same value, so
            // one comparison covers both.
            shm.shmaddr = shm.shmid >= 0 ? static_cast<char*>(::shmat(shm.shmid, nullptr, 0)) : reinterpret_cast<char*>(-1);
            shm.readOnly = False;
            // Static, because Xlib's error handler is a plain function pointer and the lambda can
            // therefore capture nothing.
            static bool attachFailed;
            attachFailed = false;
            auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
                attachFailed = true;
                return 0;
            });
            // A refusal by the server, for example one on another machine, arrives later as an X
            // error. XSync waits for it while the temporary handler is still in place; the default
            // handler would end the program.
            const bool attached = shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &shm);
            XSync(d, False);
            XSetErrorHandler(previous);
            // Once marked, the segment disappears with its last detach, even if the program is
            // killed. This waits until the server has answered the attach request, since it finds
            // the segment by its id.
            if (shm.shmid >= 0) ::shmctl(shm.shmid, IPC_RMID, nullptr);
            if (attached && !attachFailed) {
                shmImage->data = shm.shmaddr;
            } else {
                if (attached) XShmDetach(d, &shm);
                if (shm.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(shm.shmaddr);
                XDestroyImage(shmImage);
                shmImage = nullptr;
            }
        } else if (shmImage) {
            XDestroyImage(shmImage);
            shmImage = nullptr;
        }
    }

    // Guards received and clipboardSeen, which the clipboard callback writes and the frame loop
    // reads.
    std::mutex lock;
    std::string received; // the last clipboard text another program put there
    // Stays true once set, so a received empty text can be told from none at all.
    bool clipboardSeen = false;
    // The callback holds references to the locals above, so the clipboard object has to be gone
    // before they are.
    auto clipboard = Platform::X11::Clipboard::open(displayName, [&](const std::string& text) {
        std::lock_guard g(lock);
        received = text;
        clipboardSeen = true;
        say("clipboard received " + quotedText(text));
    });
    if (!clipboard) say("clipboard unavailable on this display");

    std::unique_ptr<Platform::Audio::PlaybackStream> sound;
    if (tone) {
        // The phase lives as long as the callback and carries over from one buffer to the next, so
        // the sine has no jump between them.
        auto phase = std::make_shared<double>(0);
        // The phase advance per sample at 48000 samples a second: about 0.0576 radians for 440 Hz.
        const double step = 2 * M_PI * tone / 48000;
        sound = std::make_unique<Platform::Audio::PlaybackStream>(
            Platform::Audio::PlaybackStream::Options{}, [phase, step](float* out, int frames) {
                // Writes the same value to both interleaved channels. The phase is kept below one
                // turn, so its precision does not fall in a long run.
                for (int i = 0; i < frames; ++i) {
                    const float v = float(0.25 * std::sin(*phase));
                    out[2 * i] = out[2 * i + 1] = v;
                    *phase = std::fmod(*phase + step, 2 * M_PI);
                }
            });
        // A missing sound server is reported but does not stop the desktop; the reset keeps the
        // cleanup from stopping a stream that never started.
        try {
            sound->start();
            say("tone " + std::to_string(tone) + " Hz playing");
        } catch (const std::exception& e) {
            say(std::string("no tone: ") + e.what());
            sound.reset();
        }
    }

    Zorvik::FrameStamp::Stamp stamp;
    std::string line, lastLine;
    std::uint64_t pointerEvents = 0, keyEvents = 0, buttonEvents = 0;
    std::uint64_t lastPointerSaid = 0;
    bool mapped = false;
    say("desktop " + std::to_string(width) + "x" + std::to_string(height) + " on " +
        std::string(DisplayString(d)) + ", pid " + std::to_string(::getpid()));

    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    // When the current frame is due. At 50 frames a second, a frame due at 100 ms but started at
    // 115 ms moves this to 125 ms instead of 120.
    auto next = std::chrono::steady_clock::now();
    double bx = 80, by = 200, vx = 7, vy = 5;
    // Must not be zero, or the shifts and XORs below would give zeros forever. The fixed start
    // makes the noise the same in each run.
    std::uint64_t noiseState = 0x9E3779B97F4A7C15ull;
    bool changed = true; // something a still screen would show
    std::string receivedShown;
    // Empties the event queue without blocking. It runs at the start of each frame and again
    // whenever the connection wakes the wait, so input is counted as it arrives.
    auto handleEvents = [&] {
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MotionNotify || e.type == ButtonPress || e.type == ButtonRelease || e.type == KeyPress)
                changed = true;
            if (e.type == ConfigureNotify && e.xconfigure.window == RootWindow(d, screen)) {
                // Limited to the starting size, because a screen that grows later must not lead
                // drawing beyond the buffers.
                shownWidth = std::min(width, e.xconfigure.width);
                shownHeight = std::min(height, e.xconfigure.height);
            } else if (e.type == MapNotify && !mapped) {
                // Focus is taken only now: the X server answers XSetInputFocus with an error while
                // the window is not viewable.
                mapped = true;
                XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
                say("window mapped");
            } else if (e.type == MotionNotify) {
                ++pointerEvents;
                ++stamp.inputCount;
                pointerX = e.xmotion.x;
                pointerY = e.xmotion.y;
                // Scaled to the shown size: with 1920 pixels shown, position 960 gives half of
                // pointerUnits. The clamp covers positions outside the window, which can be
                // reported while a button is held.
                stamp.pointerX = std::uint16_t(std::clamp(
                    std::lround(double(pointerX) * Zorvik::FrameStamp::pointerUnits / shownWidth), 0L, 65535L));
                stamp.pointerY = std::uint16_t(std::clamp(
                    std::lround(double(pointerY) * Zorvik::FrameStamp::pointerUnits / shownHeight), 0L, 65535L));
                const auto now = wallMS();
                // At most one line per 250 ms; the counters and the stamp still take in each
                // motion event.
                if (now - lastPointerSaid >= 250) {
                    lastPointerSaid = now;
                    say("pointer " + std::to_string(e.xmotion.x) + " " + std::to_string(e.xmotion.y));
                }
            } else if (e.type == ButtonPress || e.type == ButtonRelease) {
                ++buttonEvents;
                ++stamp.inputCount;
                // Releases are counted like presses but not printed.
                if (e.type == ButtonPress)
                    say("button " + std::to_string(e.xbutton.button) + " at " + std::to_string(e.xbutton.x) + " " +
                        std::to_string(e.xbutton.y));
            } else if (e.type == KeyPress) {
                ++keyEvents;
                ++stamp.inputCount;
                char text[32] = {};
                KeySym sym = 0;
                // XLookupString does not terminate the text; the zeroed array and the byte held
                // back do.
                const int n = XLookupString(&e.xkey, text, sizeof text - 1, &sym, nullptr);
                if (sym == XK_Return || sym == XK_KP_Enter) {
                    say("typed " + quotedText(line));
                    lastLine = line;
                    if (clipboard) {
                        const std::string offer = "typed on the host: " + line;
                        clipboard->setText(offer);
                        say("clipboard offered " + quotedText(offer));
                    }
                    line.clear();
                } else if ((e.xkey.state & ControlMask) && (sym == XK_u || sym == XK_U)) {
                    // As a terminal's line editor: Control+U erases the line typed so far.
                    say("erased " + quotedText(line) + " (Control+U)");
                    line.clear();
                } else if (sym == XK_BackSpace) {
                    // XLookupString delivers Latin-1, one byte per character, so removing one byte
                    // removes one character. typedCount is not lowered.
                    if (!line.empty()) line.pop_back();
                } else if (n > 0 && std::uint8_t(text[0]) >= 0x20) {
                    // Control characters were filtered out above; the cast there keeps characters
                    // from 0x80 up, which a signed char would make negative. typedCount has 16
                    // bits and starts again from 0 after 65535.
                    line.append(text, std::size_t(n));
                    stamp.typedCount = std::uint16_t(stamp.typedCount + n);
                }
            }
        }

    };
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t lateFrames = 0;
    while (!stopRequested) {
        const auto frameStart = std::chrono::steady_clock::now();
        // Counted as late only when a full interval or more behind: at 50 frames a second, a frame
        // due at 100 ms counts from 120 ms on.
        if (frameStart >= next + interval) ++lateFrames;
        handleEvents();
        {
            std::lock_guard g(lock);
            // Compared by content, so receiving the same text again does not wake a still screen.
            if (received != receivedShown) changed = true;
            receivedShown = received;
        }
        // With --still-after 5, a key press at 6 s gives one new picture, and the following passes
        // draw nothing until something changes again.
        const bool still = stillAfter && frameStart - began >= std::chrono::seconds(*stillAfter) && !changed;
        changed = false;
        if (!still) {
            // The picture: background, moving block, clock, pointer mark, stamp.
            if (noise) {
                // Each step of the generator fills 8 bytes, which is two pixels. The noise
                // replaces the background copy, so that is skipped.
                for (std::size_t i = 0; i + 8 <= pixels.size(); i += 8) {
                    noiseState ^= noiseState << 13, noiseState ^= noiseState >> 7, noiseState ^= noiseState << 17;
                    std::memcpy(&pixels[i], &noiseState, 8);
                }
            } else std::memcpy(pixels.data(), background.data(), pixels.size());
            bx += vx;
            by += vy;
            // The direction turns once the block is already past an edge, and fill cuts off the
            // part outside. The upper limit of 100 keeps it away from the top of the picture.
            if (bx < 0 || bx + 160 > width) vx = -vx;
            if (by < 100 || by + 120 > height) vy = -vy;
            fill(pixels, width, height, int(bx), int(by), 160, 120, 0xF08020);
            const std::time_t t = std::time(nullptr);
            std::tm local{};
            localtime_r(&t, &local);
            char clock[32];
            std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                          int(wallMS() % 1000));
            // The clock grows with the screen: 12 pixels per unit at a width of 1920, and never
            // under 2.
            const int unit = std::max(2, width / 160);
            int x = width / 2 - 28 * unit;
            for (const char* c = clock; *c; ++c) x += glyph(pixels, width, height, x, height / 2 - 5 * unit, unit, *c, 0xF0F0F0);
            // A cross of 21 by 21 pixels with the last pointer position at its centre.
            fill(pixels, width, height, pointerX - 10, pointerY, 21, 1, 0x40FF40);
            fill(pixels, width, height, pointerX, pointerY - 10, 1, 21, 0x40FF40);
            {
                std::lock_guard g(lock);
                stamp.flags = clipboardSeen ? Zorvik::FrameStamp::clipboardReceived : 0;
            }
            // Counts drawn pictures only, starting at 1, so passes on a still screen leave no gap
            // in the numbers. The time is taken after the painting above, close to the moment the
            // picture is sent.
            ++stamp.frame;
            stamp.wallMS = wallMS();
            // Drawn after the noise, the block and the pointer mark, any of which could otherwise
            // cover it and make it unreadable.
            Zorvik::FrameStamp::draw(pixels.data(), shownWidth, height, width * 4, stamp);
            if (shmImage) {
                std::memcpy(shmImage->data, pixels.data(), pixels.size());
                // The False asks for no completion event; the XSync at the end of the frame does
                // that job.
                XShmPutImage(d, canvas, gc, shmImage, 0, 0, 0, 0, unsigned(width), unsigned(height), False);
            } else XPutImage(d, canvas, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
            if (font) {
                XSetForeground(d, gc, WhitePixel(d, screen));
                // The text starts below the stamp's rows. The server draws it on the canvas after
                // the picture, which would otherwise overwrite it.
                const int top = Zorvik::FrameStamp::blockSize(shownWidth) * Zorvik::FrameStamp::rows + 20;
                std::string labels[] = {"Zorvik test desktop  frame " + std::to_string(stamp.frame),
                                        "typing: " + line + "_", "last line: " + lastLine,
                                        "clipboard from the viewer: " + [&] {
                                            // Copied under the lock, so the drawing below works on
                                            // a text the callback cannot change.
                                            std::lock_guard g(lock);
                                            return received;
                                        }()};
                int y = top;
                for (const auto& l : labels) {
                    XDrawString(d, canvas, gc, 12, y, l.c_str(), int(l.size()));
                    y += 16;
                }
            }
            XCopyArea(d, canvas, window, gc, 0, 0, unsigned(width), unsigned(height), 0, 0);
            // The server must be done with the shared picture before the next frame is written into it.
            if (shmImage) XSync(d, False);
            else XFlush(d);
        }

        // On the rate's grid: restarting it from each late frame lost the lateness every time, and the picture
        // moved fewer times a second than asked. A late frame shortens the next interval by at most half.
        next = std::max(next + interval, frameStart + interval / 2);
        // Until the next frame is due: events only (the GC sends no exposure events).
        while (!stopRequested) {
            // Cut to whole milliseconds: with less than one left the wait ends, so a frame can
            // start slightly early.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            // Wakes for X events or at the due time. A signal interrupts poll as well, and the
            // loop condition then sees stopRequested.
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, int(left.count()));
            // A lost connection ends the loop in the same way as a signal.
            if (p.revents & (POLLHUP | POLLERR)) {
                stopRequested = 1;
                break;
            }
            handleEvents();
        }
    }
    std::string clip;
    {
        std::lock_guard g(lock);
        // The callback can still run until the clipboard is reset below, so this copy needs the
        // lock too.
        clip = received;
    }
    // 300 pictures in 10 seconds give per-second=30.00. Pictures left out on a still screen lower
    // the figure.
    const double ranFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    char rate[96];
    std::snprintf(rate, sizeof rate, " seconds=%.1f per-second=%.2f late=%llu", ranFor, ranFor > 0 ? double(stamp.frame) / ranFor : 0.0,
                  static_cast<unsigned long long>(lateFrames));
    // "typed" is the last line ended with Return; text still being typed is not included.
    say("summary frames=" + std::to_string(stamp.frame) + rate + " pointer-events=" + std::to_string(pointerEvents) +
        " button-events=" + std::to_string(buttonEvents) + " key-events=" + std::to_string(keyEvents) +
        " typed=" + quotedText(lastLine) + " clipboard=" + quotedText(clip));
    if (sound) sound->stop();
    // Closed here, while the mutex and the strings its callback uses still exist.
    clipboard.reset();
    image->data = nullptr; // the pixels are the vector's
    XDestroyImage(image);
    if (shmImage) {
        // The server lets go of the segment first, and the sync makes sure it has done so before
        // the memory is unmapped.
        XShmDetach(d, &shm);
        XSync(d, False);
        // XDestroyImage would pass data to free, but this memory came from shmat and is released
        // by shmdt.
        shmImage->data = nullptr;
        XDestroyImage(shmImage);
        ::shmdt(shm.shmaddr);
    }
    if (font) XFreeFont(d, font);
    XFreeGC(d, gc);
    XFreePixmap(d, canvas);
    XDestroyWindow(d, window);
    XCloseDisplay(d);
    return 0;
}
