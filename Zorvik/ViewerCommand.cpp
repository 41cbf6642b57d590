// zorvik viewer: connects to a host by its code through the services, shows
// what it receives, sends input and clipboard text, and with --session-check
// runs the main command's checks and prints their summary.
#include "Zorvik/ViewerCommand.h"
#include "Zorvik/AccountCommand.h"

#include "Kaldrevian/CodeAccess/CodeAccess.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Kaldrevian/Peer/NativePeerStreamSessions.h"
#include "Kaldrevian/Agent/SharedFolder.h"
#include "Kaldrevian/Files/SafeFileStore.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Viewer/ViewerFileTransfers.h"
#include "Platform/Core/HostName.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/ThreadPriority.h"
#include "Platform/Core/Settings.h"
#include "Platform/Web/URL.h"
#include "Platform/WebRTC/PeerConnection.h"
#include "Platform/X11/Clipboard.h"
#include "WindowsRemoteClient/Viewer/WindowsConnectionController.h"
#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"
#include "WindowsRemoteClient/Video/VideoDecoderSetting.h"
#include "Kaldrevian/Viewer/SampleBufferLayer.h"
#include "Zorvik/CommandLine.h"
#include "Zorvik/ServiceEndpoints.h"
#include "Zorvik/ServiceTrust.h"
#include "Zorvik/SessionCheck.h"
#include "Zorvik/WindowsSessionCheck.h"
#include "Zorvik/WindowsViewerExtras.h"
#include "Zorvik/TypedKeys.h"
#include "Zorvik/ViewerFrames.h"
#include "Zorvik/ViewerMedia.h"
#include "Zorvik/ViewerWindowsFiles.h"
#include "Zorvik/ViewerReports.h"
#include "Zorvik/ViewerWindow.h"
#include "Kaldrevian/Interface/MacAssistanceWindowQt.h"
#include "Kaldrevian/Interface/ViewerWindowsQt.h"
#include "Platform/UI/Application.h"
#include "Platform/XInput/MacKeyCodes.h"
#include "Platform/XInput/XTestInjector.h"

#include <fmt/format.h>

#include <unistd.h>

#include <csignal>
#include <deque>
#include <functional>
#include <cstdio>
#include <cstdlib>

namespace Zorvik {

using namespace Kaldrevian;
namespace fs = std::filesystem;

namespace {

// The table that the parse and the help text share. The names must match the strings
// runViewerCommand asks for; which options go together is tested there, not here. --direct is kept
// out of the help but still parsed, so that it gets an answer of its own.
const CommandRole viewerRole{
    "viewer",
    "(--code CODE | --account [--host NAME] | --windows-link FILE | --windows-room FILE) [--services URL] [--state DIR] [--name NAME] "
    "[--display NAME] [--window WxH] [--stream webrtc|channels|udp|tcp] [--headless] [--app-window] [--relative-mouse] [--stats] [--seconds S] [--screenshot FILE] [--unlock] "
    "[--session-check [--expect-tone HZ]] [--browse PATH]... [--fetch PATH --out FILE] [--play PATH] "
    "[--send PATH]... [--get NAME]... [--list-files] [--files-dir DIR] [--cancel-transfer] [--s1-entries FILE] "
    "[--gamepad DEVICE|auto [--gamepad-keys]] [--pc-mode general|standardHEVC|realtime] [--chroma 444|420] [--type TEXT] [--thumbnail FILE]",
    "Connects to a computer that runs zorvik host and shows its screen. With --code the viewer asks the host "
    "through the code service with the code the host printed; the host approves or rejects the request. "
    "--account lists the computers of the account this device is signed in to (zorvik account login) and "
    "connects to the one named with --host. The viewer's window shows the host's screen; while it has the "
    "keyboard focus, keys, pointer and wheel go to the host (Control+Option+Escape gives them back to this "
    "computer, a click in the window takes them again; closing the window ends the session). Clipboard text is "
    "kept in step with the host in both directions. --stream asks the host for its own HEVC stream instead of "
    "WebRTC video: over the session's WebRTC data channels with deadline-bound frames (channels), over UDP "
    "(DTLS) shown at the display's pace (udp), or over a direct TLS connection on TCP (tcp; the session's "
    "controls then go over it too). --stats prints the stream's statistics every second and shows them over "
    "the picture; "
    "--headless opens no window (the picture is received and measured only). The viewer asks the host to fit its "
    "display to the picture area (--window, also with --headless) and prints each answer (\"display fit: ...\"). "
    "The session ends with Ctrl-C, "
    "after --seconds, or when the host ends it. --session-check runs the checks of the main command against the "
    "test desktop (pointer moves, a click and a typed line given to the window as a local user would, clipboard "
    "both ways, frame stamps for latency) and prints a summary; the exit status is 0 only when every check "
    "passed. "
    "--send and --get move files between this computer and the host's received-files folder, one after another, "
    "each checked with SHA-256 on arrival; a transfer cut off (a lost session, a killed program) resumes where it "
    "stopped when the same command runs again. Without --seconds or --session-check the session ends once the "
    "file work is done; the exit status is 0 only when every transfer completed and was verified. "
    "--s1-entries sends the lines of FILE to the host as S1 report entries of the session, one after another, and "
    "prints each answer as \"s1_ack report=ID sequence=N saved=true|false\".",
    {
        {"--code", "CODE", "the code the host printed", ""},
        {"--account", "", "connect to a computer of this device's account", ""},
        {"--host", "NAME", "with --account: the computer's name or the start of its device id as the account lists it",
         "the account's only other computer"},
        {"--windows-link", "FILE",
         "reach a Windows PC on the local network by the pairing link it showed, read from FILE (- for standard input); "
         "the link is a secret and is never printed", ""},
        {"--windows-room", "FILE",
         "reach a Windows PC through the relay room it opened: FILE (private to this user) holds the room's record "
         "{\"server\",\"room\",\"token\",\"hostKey\",\"deadline\"}", ""},
        // Refused until the host opens its local listener: not offered in the help.
        {"--direct", "HOST[:PORT]", "connect on the local network without the services", "", true},
        {"--services", "URL", "base address of the account, rooms and code services",
         "QuorrelixAPIURL of the property list"},
        {"--state", "DIR", "folder for this device's keys and settings", "the user's keychain and settings folders"},
        {"--name", "NAME", "the name the host is shown", "this computer's name"},
        {"--display", "NAME", "the X display of the viewer's window and clipboard", "$DISPLAY"},
        {"--stream", "webrtc|channels|udp|tcp",
         "how the picture comes: WebRTC video, or the host's own HEVC stream over the data channels, UDP or TCP", "webrtc"},
        {"--window", "WxH", "the size of the window's picture area, the desktop the host is asked to fit", "1280x720"},
        {"--headless", "", "no window: receive and measure the picture only", ""},
        {"--pc-video", "L,FPS,BPS", "a Windows PC: ask it for this long edge, frame rate and bitrate once it can take them", ""},
        {"--pc-display", "ID", "a Windows PC: show this monitor of it", ""},
        {"--desktop-scale", "recommended|compact|large|original", "a Windows PC: its desktop's size", ""},
        {"--pc-automatic-bitrate", "on|off", "a Windows PC under automatic video: let it choose only the bitrate (on) or "
                                             "the long edge and rate too (off)", ""},
        {"--pc-fixed", "L,FPS,BPS", "a Windows PC: pin these settings, so that it holds them instead of adapting", ""},
        {"--pc-restore-after", "S", "with --pc-fixed: restore the settings from before the pin S seconds after the PC "
                                    "confirmed it", ""},
        {"--pc-advanced", "FIELD=VALUE", "a Windows PC: set one field of its encoder (quality, gopFrames, ...)", ""},
        {"--curtain", "on|off", "a Windows PC: raise or lower its privacy curtain once it can take the request", ""},
        {"--pc-screen", "off|on", "a Windows PC: switch its screen sharing (off: the session goes on for files only)", ""},
        {"--mute", "", "a Windows PC: start with its sound muted on this computer", ""},
        {"--pc-sound", "off", "a Windows PC: ask it to keep its own speakers silent while its sound plays here", ""},
        {"--clipboard-to-pc", "", "a Windows PC: send this computer's clipboard text to it once", ""},
        {"--clipboard-from-pc", "", "a Windows PC: fetch its clipboard text and put it on this computer's clipboard", ""},
        {"--gamepad", "DEVICE|auto",
         "a Windows PC: forward this computer's game pad (an evdev node, or auto for the first one) as a native pad; "
         "prints the PC's game-pad status and, at the end, the delivery line", ""},
        {"--gamepad-keys", "", "with --gamepad: the PC gets the pad as keys and mouse buttons (the default mapping)", ""},
        {"--pc-mode", "general|standardHEVC|realtime",
         "a Windows PC: its screen mode, set once the session is up (reconnecting into it) and kept for the PC", ""},
        {"--chroma", "444|420", "a Windows PC: ask for 4:4:4 or 4:2:0 colour, reconnecting when it changes", ""},
        {"--type", "TEXT", "a Windows PC: type TEXT into it once it takes input, as text (not as keys)", ""},
        {"--thumbnail", "FILE", "a Windows PC: save the session's thumbnail of its screen as PNG when the session ends", ""},
        {"--app-window", "", "show the session in the application's remote-desktop window (its toolbar, the card "
                             "before the picture, banners) instead of the bare picture window", ""},
        {"--relative-mouse", "", "after a click in the window, hide and hold the pointer and send its movement (for games "
                                 "and 3D programs); Control+Option+Escape lets it go", "the computer's input profile"},
        {"--stats", "", "print the stream's statistics every second and show them over the picture", ""},
        {"--unlock", "",
         "with --account: once the session is up and the host's screen is locked, send the login password saved for it "
         "(zorvik account quick-unlock; Ctrl+Alt+U in the window saves one and unlocks); only to the key the account "
         "lists for that computer", ""},
        {"--seconds", "S", "end the session this long after the first frame", "until stopped"},
        {"--end-file", "FILE", "with --seconds: end the session as its time would, once FILE exists after the first frame "
                               "(a script that has seen what it waited for); --seconds stays the longest it runs", ""},
        {"--screenshot", "FILE", "save a picture of the viewer's window (headless: the last frame) when the session ends", ""},
        {"--session-check", "", "run the main command's checks and print the session summary", ""},
        {"--stamp-log", "FILE", "with --session-check: write each frame stamp read back as a line: decoded at, frame "
                                "number, drawn at (milliseconds since 1970)", ""},
        {"--expect-tone", "HZ", "with --session-check: the host's desktop plays this tone; listen for it in this computer's sound output", ""},
        {"--browse", "PATH",
         "list a folder of the host's media library (\"\" lists its locations): \"d PATH\" per folder, \"f PATH SIZE\" "
         "per file; may be given more than once", "", false, true, true},
        {"--fetch", "PATH", "read a file of the host's media library (a path as --browse prints it) into --out", ""},
        {"--out", "FILE", "with --fetch: where the file goes", ""},
        {"--play", "PATH",
         "play a file of the host's media library (a path as --browse prints it) from its byte ranges: in a window of "
         "its own, or with --headless without picture and sound", ""},
        {"--send", "PATH",
         "send a file, or a folder's top-level regular files, to the host's received-files folder; may be given more than once",
         "", false, true},
        {"--get", "NAME", "take the file NAME from the host's received-files folder; may be given more than once", "", false,
         true},
        {"--list-files", "", "print the files of the host's received-files folder as \"NAME SIZE\" lines", ""},
        {"--files-dir", "DIR", "where taken files go (made private when missing)", "the download folder + /Zorvik"},
        {"--cancel-transfer", "",
         "cancel the transfers an earlier run left unfinished in the files folder and in the folders of the --send "
         "files given with it (those are then sent afresh)", ""},
        {"--s1-entries", "FILE",
         "send each line of FILE, {\"reportID\": UUID, \"sequence\": N, \"payload\": {...}}, as an S1 report entry once "
         "the session's controls are open, and print the host's answer to each", ""},
    }};

// How the picture comes, as the quality profile that asks for it: WebRTC
// video, or the host's own HEVC stream over the data channels (S2 deadline
// video), over UDP or over TCP.
std::optional<QualityProfile> streamProfile(const std::string& name) {
    // "webrtc" gives the same profile as leaving --stream out. An unknown name gives nothing,
    // which the caller turns into a usage error.
    if (name == "webrtc") return QualityProfile::automatic;
    if (name == "channels") return QualityProfile::s2;
    if (name == "udp") return QualityProfile::directUDP;
    if (name == "tcp") return QualityProfile::zorvikStreamTCP;
    return std::nullopt;
}

// The handler does no more than set this flag, as little else is allowed in a signal handler. The
// loops of runViewerCommand read it, so a stopped session still gets its summary, its screenshot
// and its teardown.
volatile std::sig_atomic_t stopRequested = 0;
extern "C" void requestViewerStop(int) { stopRequested = 1; }

// Flushed line by line, so that a script reading a pipe sees each message when it happens and not
// when a buffer fills.
void say(const std::string& text) {
    std::printf("viewer: %s\n", text.c_str());
    std::fflush(stdout);
}

// What the command line asked for, filled once by the parse. An empty optional means the option
// was not given, which is why settings of a PC that nobody named are left alone.
struct ViewerOptions {
    std::optional<std::string> code, host, direct, display, screenshot, windowsLink, windowsRoom;
    bool account = false, stats = false, check = false, headless = false, relativeMouse = false, unlock = false;
    bool appWindow = false;
    int windowWidth = 1280, windowHeight = 720;
    // All three values are positive; the parse refuses zero and negative ones.
    struct PCVideo {
        int longEdge = 0, fps = 0, bitrate = 0;
    };
    std::optional<PCVideo> pcVideo, pcFixed;
    std::optional<bool> pcAutomaticBitrate;
    std::optional<double> pcRestoreAfter;
    std::optional<std::pair<std::string, std::int64_t>> pcAdvanced;
    std::optional<std::uint32_t> pcDisplay;
    std::optional<std::string> desktopScale;
    // A Windows PC's side features, asked once each when the session can take them.
    std::optional<bool> curtain, pcScreen;
    bool pcSoundOff = false, clipboardToPC = false, clipboardFromPC = false, mute = false;
    WindowsViewerExtrasOptions windowsExtras;
    QualityProfile quality = QualityProfile::automatic;
    std::optional<double> seconds;
    std::optional<std::string> endFile;
    std::optional<std::string> stampLog;
    std::optional<long> expectTone;
    ViewerMedia::Options media;
    ViewerFileTransfers::Options files;
    // The same transfers for a Windows PC, in the order given.
    WindowsRemoteClient::WindowsTransferJobs::Options windowsFiles;
    std::optional<std::vector<ViewerReports::Line>> reports;
    ServiceEndpoints services;
    // Stays empty unless customState is set; the user's standard keychain and settings are used
    // then.
    fs::path state;
    bool customState = false;
    std::string name;
};

// The flag a modifier key's own press sets.
std::uint64_t modifierFlag(std::uint16_t key) {
    using Platform::XInput::SyntheticEvent;
    // Shift going down is posted with flagShift and going up with 0: the flags tell a press from a
    // release, since both are flagsChanged events with the same key code. Other keys give 0.
    return key == shiftKey ? SyntheticEvent::flagShift : key == controlKey ? SyntheticEvent::flagControl : 0;
}

// The checks' input as a local user gives it: pointer and keys on the window's display.
SessionCheck::Options::LocalInput windowInput(ViewerWindow& window, Platform::XInput::XTestInjector& x,
                                              const MacAssistanceViewer& viewer) {
    using Platform::XInput::SyntheticEvent;
    // The closures built here hold window, x and viewer by reference, so all three must outlive
    // every call made through the returned LocalInput. Pointer events leave the key at 0.
    auto post = [&x](int type, double px, double py, std::uint16_t key = 0) {
        SyntheticEvent e;
        e.type = type;
        e.x = px;
        e.y = py;
        e.keyCode = key;
        return x.post(e);
    };
    // Keys go out as typed, 15 ms after the server has taken the last one: X11
    // toolkits take a release and a press of one key at the same server time
    // for an auto-repeat, and a late fixed-rate timer (or a busy server) can
    // bunch them up. A modifier is held around the keys it changes, as a hand does.
    struct Step {
        // One change of one key. A capital letter makes four: Shift down, letter down, letter up,
        // Shift up.
        std::uint16_t key;
        bool modifier, down;
    };
    struct Keys {
        std::deque<Step> queue;
        Platform::TimerHandle timer;
        // Cancelling here keeps a tick that is still due from firing after the queue is gone.
        ~Keys() { timer.cancel(); }
    };
    // A Mac host grants control; a PC's session has its own input gate.
    auto mayAct = [&viewer] {
        // Either kind of host may allow input. Asked again for each action and each timer pass,
        // since the permission can come and go within a session.
        if (viewer.canControl.get()) return true;
        auto pc = viewer.windowsController ? viewer.windowsController->remoteSession() : nullptr;
        return pc && pc->inputAllowed();
    };
    auto keys = std::make_shared<Keys>();
    // next refers to itself and to the queue only weakly; strong references would form a cycle.
    // chord holds the strong ones, so dropping the LocalInput ends the pump and its timer.
    auto next = std::make_shared<std::function<void()>>();
    *next = [weak = std::weak_ptr<Keys>(keys), &x, next = std::weak_ptr<std::function<void()>>(next), mayAct] {
        auto k = weak.lock();
        auto again = next.lock();
        // The pump stops when the queue runs empty, and chord has to start it again.
        if (!k || !again || k->queue.empty()) return;
        k->timer = Platform::MainActor::after(Platform::milliseconds(15), [weak, &x, again, mayAct] {
            auto k = weak.lock();
            if (!k || k->queue.empty()) return;
            // While control is paused (the host changing its display, the path recovering) the window
            // passes no key on, so the rest waits, as a hand waits for the picture to come back.
            if (!mayAct()) return (*again)();
            // A key's press and release go together; a modifier's change is a step of its own.
            do {
                // For a capital letter this makes three passes, 15 ms apart: Shift down, then the
                // letter down and up together, then Shift up. The break after a modifier or a
                // release is what divides them.
                const Step step = k->queue.front();
                k->queue.pop_front();
                SyntheticEvent e;
                e.keyCode = step.key;
                if (step.modifier) {
                    e.type = SyntheticEvent::flagsChanged;
                    e.flags = step.down ? modifierFlag(step.key) : 0;
                } else {
                    e.type = step.down ? SyntheticEvent::keyDown : SyntheticEvent::keyUp;
                    e.exactModifiers = true;
                }
                x.post(e);
                if (step.modifier || !step.down) break;
            } while (!k->queue.empty());
            x.sync();
            (*again)();
        });
    };
    auto chord = [keys, next](const TypedKey& t) {
        // Taken before anything is pushed, since afterwards the queue is never empty. A pump that
        // is already running must not be started twice; it picks the new steps up by itself.
        const bool idle = keys->queue.empty() && !keys->timer.isActive();
        for (auto m : t.modifiers) keys->queue.push_back({m, true, true});
        keys->queue.push_back({t.key, false, true});
        keys->queue.push_back({t.key, false, false});
        for (auto m : t.modifiers) keys->queue.push_back({m, true, false});
        if (idle) (*next)();
        // True means queued, not yet posted: the steps go out later, from the timer.
        return true;
    };
    SessionCheck::Options::LocalInput in;
    // False covers every way of not acting: input not allowed, no point on the screen for this
    // position, or an event that could not be posted.
    in.move = [&window, mayAct, post](double fx, double fy) {
        auto at = mayAct() ? window.screenPoint(fx, fy) : std::nullopt;
        return at && post(SyntheticEvent::mouseMoved, at->first, at->second);
    };
    // The pointer is moved first so that the press lands on the wanted point. The chain stops at
    // the first event that fails.
    in.click = [&window, mayAct, post](double fx, double fy) {
        auto at = mayAct() ? window.screenPoint(fx, fy) : std::nullopt;
        return at && post(SyntheticEvent::mouseMoved, at->first, at->second) &&
               post(SyntheticEvent::leftMouseDown, at->first, at->second) &&
               post(SyntheticEvent::leftMouseUp, at->first, at->second);
    };
    // The keys go to whatever has the keyboard focus on the display, so the window must hold it.
    // The whole text is translated before the first key is queued; one character without a key
    // leaves nothing half typed.
    in.type = [&window, chord, mayAct](const std::string& text) {
        if (!mayAct() || !window.hasKeyboardFocus()) return false;
        const auto typed = keysForText(text);
        if (!typed) return false;
        for (const auto& t : *typed) chord(t);
        return true;
    };
    // Joins the same queue as type, so it can be called right after it and still comes behind the
    // last character.
    in.pressReturn = [chord] { return chord({36, {}}); };
    return in;
}

} // namespace

// Works in a fixed order: parse and refuse, read the secrets, start the window's application,
// build the viewer and its helpers, connect, run one loop that ticks them all, then finish and
// tear down. Everything runs on the main actor and shares the locals below by reference, so their
// order of declaration and release matters. The result is 0 only when the checks and all requested
// work succeeded, 1 for failures after the parse, and 2 when --account matches several computers.
int runViewerCommand(int argc, char** argv) {
    ViewerOptions o;
    try {
        auto args = CommandArguments::parse(viewerRole, argc, argv);
        // Help is answered before the rules between options are tested, so --help works without
        // naming a route.
        if (args.help) return printHelp(viewerRole);
        o.code = args.value("--code");
        o.account = args.has("--account");
        o.host = args.value("--host");
        o.direct = args.value("--direct");
        o.windowsLink = args.value("--windows-link");
        o.windowsRoom = args.value("--windows-room");
        // Counts the named routes. Both none and two are refused, so the branches further down can
        // rely on exactly one.
        const int routes = int(bool(o.code)) + int(o.account) + int(bool(o.direct)) + int(bool(o.windowsLink)) +
                           int(bool(o.windowsRoom));
        if (routes != 1)
            throw UsageError("name exactly one of --code CODE, --account, --windows-link FILE or --windows-room FILE");
        if (o.host && !o.account) throw UsageError("--host goes with --account");
        o.unlock = args.has("--unlock");
        if (o.unlock && !o.account) throw UsageError("--unlock goes with --account");
        if (o.code) {
            // Spaces and hyphens are dropped, so "123 456-7890" becomes 1234567890. The errors
            // quote the text as it was typed.
            std::string digits;
            for (char c : *o.code)
                if (c != ' ' && c != '-') digits += c;
            // The empty case needs its own test, because find_first_not_of finds nothing to object
            // to in an empty string.
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
                throw UsageError("--code expects the digits the host printed, not \"" + *o.code + "\"");
            if (digits.size() != 10)
                throw UsageError("--code expects the 10 digits the host printed; \"" + *o.code + "\" has " +
                                 std::to_string(digits.size()));
            o.code = digits;
        }
        o.display = args.value("--display");
        // The environment is only the fallback for --display, and an empty DISPLAY counts as not
        // set.
        if (!o.display)
            if (const char* d = std::getenv("DISPLAY"); d && *d) o.display = std::string(d);
        o.stats = args.has("--stats");
        o.headless = args.has("--headless");
        if (auto size = args.value("--window")) {
            int w = 0, h = 0;
            char x = 0, extra = 0;
            // The fourth conversion is there to fail: "1280x720" fills three fields, while
            // "1280x720p" fills four and is refused.
            if (std::sscanf(size->c_str(), "%d%c%d%c", &w, &x, &h, &extra) != 3 || x != 'x' || w < 32 || h < 32 ||
                w > 8192 || h > 8192)
                throw UsageError("--window expects WIDTHxHEIGHT within 32...8192, not \"" + *size + "\"");
            o.windowWidth = w;
            o.windowHeight = h;
        }
        // Shared by --pc-video and --pc-fixed. "1920,60,8000000" fills five fields; a sixth means
        // trailing text. The separators are read as characters, so each is compared with a comma.
        auto pcVideoValue = [](const std::string& option, const std::string& v) {
            ViewerOptions::PCVideo p;
            char c1 = 0, c2 = 0, extra = 0;
            if (std::sscanf(v.c_str(), "%d%c%d%c%d%c", &p.longEdge, &c1, &p.fps, &c2, &p.bitrate, &extra) != 5 || c1 != ',' ||
                c2 != ',' || p.longEdge <= 0 || p.fps <= 0 || p.bitrate <= 0)
                throw UsageError(option + " expects LONGEDGE,FPS,BITRATE, not \"" + v + "\"");
            return p;
        };
        if (auto v = args.value("--pc-video")) o.pcVideo = pcVideoValue("--pc-video", *v);
        if (auto v = args.value("--pc-fixed")) o.pcFixed = pcVideoValue("--pc-fixed", *v);
        if (auto v = args.value("--pc-restore-after")) {
            char* end = nullptr;
            const double seconds = std::strtod(v->c_str(), &end);
            // Catches no number at all (end did not move), trailing text, and NaN, which fails the
            // comparison with 0 and so is caught by the negated form. It also relies on --pc-fixed
            // having been read just above.
            if (!o.pcFixed || end == v->c_str() || *end || !(seconds >= 0) || seconds > 3600)
                throw UsageError("--pc-restore-after expects seconds within 0...3600 and --pc-fixed, not \"" + *v + "\"");
            o.pcRestoreAfter = seconds;
        }
        if (auto v = args.value("--pc-automatic-bitrate")) {
            if (*v != "on" && *v != "off") throw UsageError("--pc-automatic-bitrate expects on or off, not \"" + *v + "\"");
            o.pcAutomaticBitrate = *v == "on";
        }
        if (auto v = args.value("--pc-advanced")) {
            const auto equals = v->find('=');
            long long value = 0;
            char extra = 0;
            // "quality=70" splits at the sign into a field and a whole number. "=70" has no field
            // and "quality=" no number; both are refused.
            if (equals == std::string::npos || equals == 0 ||
                std::sscanf(v->c_str() + equals + 1, "%lld%c", &value, &extra) != 1)
                throw UsageError("--pc-advanced expects FIELD=VALUE, not \"" + *v + "\"");
            o.pcAdvanced = std::pair<std::string, std::int64_t>{v->substr(0, equals), value};
        }
        if (auto v = args.value("--pc-display")) {
            unsigned long id = 0;
            char extra = 0;
            // The value is read wider than it is kept: where unsigned long has 64 bits, 4294967296
            // is refused here instead of being cut down to monitor 0.
            if (std::sscanf(v->c_str(), "%lu%c", &id, &extra) != 1 || id > 0xFFFFFFFFul)
                throw UsageError("--pc-display expects a monitor id, not \"" + *v + "\"");
            o.pcDisplay = std::uint32_t(id);
        }
        if (auto v = args.value("--desktop-scale")) {
            if (*v != "recommended" && *v != "compact" && *v != "large" && *v != "original")
                throw UsageError("--desktop-scale expects recommended, compact, large or original, not \"" + *v + "\"");
            o.desktopScale = *v;
        }
        // Three outcomes: on, off, and not given. The last leaves the PC's own state as it is.
        auto onOff = [&](const char* name) -> std::optional<bool> {
            auto v = args.value(name);
            if (!v) return std::nullopt;
            if (*v != "on" && *v != "off") throw UsageError(std::string(name) + " expects on or off, not \"" + *v + "\"");
            return *v == "on";
        };
        o.curtain = onOff("--curtain");
        o.pcScreen = onOff("--pc-screen");
        if (auto v = args.value("--pc-sound")) {
            // Only off can be asked for; leaving the option out asks nothing.
            if (*v != "off") throw UsageError("--pc-sound expects off, not \"" + *v + "\"");
            o.pcSoundOff = true;
        }
        o.mute = args.has("--mute");
        o.clipboardToPC = args.has("--clipboard-to-pc");
        o.clipboardFromPC = args.has("--clipboard-from-pc");
        // One clipboard request per run serves both directions, as sideFeatures shows: with a text
        // it sends, without one it fetches.
        if (o.clipboardToPC && o.clipboardFromPC) throw UsageError("--clipboard-to-pc and --clipboard-from-pc go one at a time");
        o.windowsExtras = WindowsViewerExtrasOptions::parse(args);
        // A code leads to a host that has none of these features. --account passes here, because
        // whether its computer is a PC is known only once the account has been read.
        if (o.code && (o.windowsExtras.gamepad || o.windowsExtras.pcMode || o.windowsExtras.chroma444 || o.windowsExtras.type ||
                       o.windowsExtras.thumbnail))
            throw UsageError("--gamepad, --pc-mode, --chroma, --type and --thumbnail go with a Windows PC (--windows-link, --windows-room or --account)");
        o.relativeMouse = args.has("--relative-mouse");
        o.appWindow = args.has("--app-window");
        if (auto stream = args.value("--stream")) {
            auto profile = streamProfile(*stream);
            if (!profile) throw UsageError("--stream expects webrtc, channels, udp or tcp, not \"" + *stream + "\"");
            o.quality = *profile;
        }
        o.check = args.has("--session-check");
        o.expectTone = args.number("--expect-tone", 100, 8000);
        if (o.expectTone && !o.check) throw UsageError("--expect-tone goes with --session-check");
        o.stampLog = args.value("--stamp-log");
        if (o.stampLog && !o.check) throw UsageError("--stamp-log goes with --session-check");
        if (o.appWindow && o.headless) throw UsageError("--app-window goes without --headless");
        o.seconds = args.seconds("--seconds", 1, 24 * 3600);
        o.endFile = args.value("--end-file");
        // The file only shortens a timed session; --seconds remains the upper bound.
        if (o.endFile && !o.seconds) throw UsageError("--end-file goes with --seconds");
        o.screenshot = args.value("--screenshot");
        o.media.browse = args.values("--browse");
        o.media.fetch = args.value("--fetch");
        if (auto out = args.value("--out")) o.media.out = *out;
        // Comparing the two as bools catches either one standing alone.
        if (bool(o.media.fetch) != bool(o.media.out)) throw UsageError("--fetch and --out go together");
        o.media.play = args.value("--play");
        o.media.headless = o.headless;
        for (const auto& path : args.values("--send")) o.files.send.emplace_back(path);
        o.files.get = args.values("--get");
        // Names are tested before anything connects, so a bad one costs no session.
        for (const auto& name : o.files.get)
            if (!SafeFileStore::isValidName(name)) throw UsageError("--get expects a file name of the host's folder, not \"" + name + "\"");
        o.files.listFiles = args.has("--list-files");
        o.files.cancelRestored = args.has("--cancel-transfer");
        if (auto dir = args.value("--files-dir")) {
            // Has to come after the other file options have been read, since any() looks at them.
            if (!o.files.any()) throw UsageError("--files-dir goes with --send, --get, --list-files or --cancel-transfer");
            // Made absolute now, so the folder no longer depends on the working directory.
            o.files.filesFolder = fs::absolute(*dir);
        }
        // The separate --send and --get lists lose the order between them; inOrder keeps it, and a
        // PC's transfers run in that order.
        o.windowsFiles = ViewerWindowsFiles::jobs(args.inOrder({"--send", "--get"}), o.files.listFiles, o.files.cancelRestored);
        if (auto file = args.value("--s1-entries")) {
            try {
                o.reports = ViewerReports::read(*file);
            } catch (const std::runtime_error& e) {
                // A bad entries file becomes a usage error, so it is reported before the viewer
                // connects and not in the middle of a session.
                throw UsageError(std::string("--s1-entries: ") + e.what());
            }
        }
        if (auto state = args.value("--state")) {
            o.state = *state;
            o.customState = true;
        }
        o.name = args.value("--name").value_or(Platform::prettyHostName("Linux"));
        // The Windows routes need no services: the link and the room name their own peers.
        if (!o.direct && !o.windowsLink && !o.windowsRoom) o.services = ServiceEndpoints::resolve(args.value("--services"));
    } catch (const UsageError& e) {
        return usageFailure(viewerRole, e.what());
    }
    // The pairing link and the room record are secrets: read from their files, never printed.
    std::string windowsRoute;
    if (o.windowsLink || o.windowsRoom) {
        std::optional<Bytes> text;
        try {
            // Standard input is read in pieces of 4096 bytes until it ends or passes 65536. Too
            // long an input leaves text empty and is reported below as unreadable instead of being
            // cut short.
            if (o.windowsLink && *o.windowsLink == "-") {
                std::string in;
                char buffer[4096];
                for (std::size_t n; in.size() <= 65536 && (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) in.append(buffer, n);
                if (in.size() <= 65536) text = Bytes(in.begin(), in.end());
            } else if (o.windowsLink) {
                text = Platform::Files::readFile(*o.windowsLink, 65536);
            } else {
                // The room's record holds a token, so it goes through the reader for private
                // files, where the link's file is read by the ordinary one.
                text = Platform::Files::readPrivateFile(*o.windowsRoom, 65536);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zorvik viewer: %s cannot be read: %s\n", o.windowsLink ? "the link file" : "the room file", e.what());
            return 1;
        }
        // A reader can fail by throwing or by returning nothing. Both end the command with status
        // 1, and neither message shows any of the content.
        if (!text) {
            std::fprintf(stderr, "zorvik viewer: %s cannot be read\n", o.windowsLink ? "the link file" : "the room file");
            return 1;
        }
        windowsRoute.assign(text->begin(), text->end());
        // The buffer is overwritten as soon as its content is in windowsRoute, which is itself
        // overwritten after the connection call.
        std::fill(text->begin(), text->end(), 0);
    }
    if (o.direct) {
        // The local-network route needs the host's local listener, which the host command does not open yet.
        std::fprintf(stderr, "zorvik viewer: direct connections on the local network are not supported here yet; "
                             "use --code with the host's code\n");
        return 1;
    }
    if (o.files.any()) {
        // --files-dir wins; otherwise received files go to a Zorvik folder below the download
        // folder. With neither, the command stops before it connects.
        if (o.files.filesFolder.empty()) {
            const auto downloads = userDownloadsFolder();
            if (!downloads) {
                std::fprintf(stderr, "zorvik viewer: no download folder for received files; name one with --files-dir\n");
                return 1;
            }
            o.files.filesFolder = *downloads / "Zorvik";
        }
        o.files.journalRoot = ViewerFileTransfers::defaultJournalRoot();
        // Progress is drawn by rewriting one line with control characters, which suits a terminal
        // but would litter a log file.
        o.files.terminal = ::isatty(STDOUT_FILENO) == 1;
    }
    // The Windows client's account route and relay rooms trust what this program trusts.
    {
        // These services are shared by the whole process, so they are filled in before any session
        // can be made.
        auto& windows = WindowsRemoteClient::ClientServices::shared();
        if (auto api = Platform::Web::URL::parse(o.services.api); api && api->host) windows.accountServiceHost = *api->host;
        windows.accountTrust = serviceTrust();
        windows.roomTrust = serviceTrust();
    }
    o.services.applyToPeers();
    setOwnStreamSessions(true);
    // Overwrites the environment, so that code which looks up DISPLAY by itself uses the same
    // display as --display. Done before the window's application starts.
    if (o.display) ::setenv("DISPLAY", o.display->c_str(), 1);
    // The main actor presents every picture, fed by a decode and a transport that run user-interactive: at the
    // default share a busy machine starves it behind them (display ticks 40-95 ms apart). The threads it starts
    // keep the default.
    Platform::runAloneAsUserInteractive();
    // A headless run starts no application and needs no display at all.
    if (!o.headless) {
        // The window's loop serves the main actor: it starts before anything posts to it.
        if (!o.display) {
            std::fprintf(stderr, "zorvik viewer: no X display for the window; set DISPLAY, name one with --display, "
                                 "or use --headless\n");
            return 1;
        }
        try {
            Platform::UI::Application::start({*o.display, "Zorvik", true});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zorvik viewer: the window cannot open on %s: %s\n", o.display->c_str(), e.what());
            return 1;
        }
    }
    // A signal that arrives during the setup below is kept in the flag and seen on the first pass
    // of the loop.
    std::signal(SIGINT, requestViewerStop);
    std::signal(SIGTERM, requestViewerStop);
    Platform::WebRTC::prepareCertificate();

    // Both stay null unless --state names a folder. Raw pointers to them are handed to the viewer,
    // the account and shared services, so they are declared first and outlive the viewer.
    std::unique_ptr<Platform::Keychain::Store> ownKeychain;
    std::unique_ptr<Platform::UserDefaults> ownDefaults;
    if (o.customState) {
        // The folder is made private before the keychain and the settings are placed in it.
        Platform::Files::ensurePrivateDirectory(o.state);
        ownKeychain = std::make_unique<Platform::Keychain::Store>(o.state / "keychain");
        ownDefaults = std::make_unique<Platform::UserDefaults>(o.state / "defaults.json");
    }
    // The failure log lives beside this viewer's other settings, as do a Windows PC's video preferences.
    OperationalDiagnostics::useDefaults(ownDefaults.get());
    WindowsRemoteClient::ClientServices::shared().defaults = ownDefaults.get();
    WindowsRemoteClient::useDefaultsForVideoDecoder(ownDefaults.get());
    // The log that exists at the start counts as seen, so one left by an earlier run is not
    // announced. Other changes fire this observer too, hence the comparison.
    auto failureLogWatch = OperationalDiagnostics::shared().changes.observe([seen = OperationalDiagnostics::shared().lastFailureLog.get()]() mutable {
        const auto& log = OperationalDiagnostics::shared().lastFailureLog.get();
        if (log == seen) return;
        seen = log;
        if (log) say("failure log stored");
    });
    // The transport callbacks below and the account refer to this object, so it has to stay alive
    // until both have been released.
    KeychainSessionStore store(ownKeychain ? *ownKeychain : Platform::Keychain::Store::standard());
    const DeviceIdentity identity = DeviceIdentity::load(store);
    // Prints the first 16 hex digits of the public key's digest. The whole digest is what the
    // account route compares with the account's device ids to find this computer.
    say("device " + hexDigest(Platform::Crypto::sha256(identity.publicKey())).substr(0, 16));

    MacAssistanceViewer::Services services;
    auto client = std::make_shared<Platform::Web::HTTPSClient>(serviceTrust());
    services.transport.readStore = [&store](const std::string& a) { return store.read(a); };
    services.transport.writeStore = [&store](const Bytes& d, const std::string& a) { store.write(d, a); };
    services.transport.removeStore = [&store](const std::string& a) { store.remove(a); };
    // Gives out a copy of the identity loaded above, so every connection of this run appears as
    // the same device.
    services.transport.makeIdentity = [identity] { return identity; };
    services.transport.client = client;
    // The code route goes through the same HTTPS client and trust as the rest of the viewer.
    services.transport.makeCodeAccess = [client](bool isHost, auto read, auto write, auto id, auto network) {
        return std::shared_ptr<CodeAccessInterface>(
            CodeAccess::make(isHost, read, write, id, network, CodeAccessTransport{client, serviceTrust()}));
    };
    services.defaults = ownDefaults.get();
    services.quickUnlockFileKeychain = ownKeychain.get();
    if (o.customState) services.cacheHome = o.state / "cache";
    services.localName = [name = o.name] { return name; };
    auto viewer = MacAssistanceViewer::make(services);
    // The command line's choice wins over the stored preferences.
    viewer->pinnedQuality = o.quality;
    if (o.relativeMouse) viewer->relativeMouseChoice = true;
    viewer->quality = o.quality;
    viewer->stutterTest = QualityProfiles::stutterTest(o.quality);
    // The file options switch the lab's file transfer on for this run only.
    if (o.files.any()) viewer->filePasteOverride = true;
    std::shared_ptr<ViewerFileTransfers> files;
    std::unique_ptr<ViewerWindowsFiles> windowsFiles;
    // True while an unfinished progress line stands on the terminal. Both line printers below
    // share it, because they write to the same screen: after a progress text, "done" goes out as a
    // line break, "done" and another line break, so the two do not run together.
    bool rewriting = false;
    if (o.files.any())
        files = ViewerFileTransfers::make(viewer, o.files, [&rewriting](const std::string& line, bool rewrite) {
            // A progress line on a terminal is rewritten in place; any other line ends it.
            if (rewrite) {
                // The carriage return goes back to the start of the line, and the escape sequence
                // erases what a longer earlier text left behind.
                std::printf("\r%s\033[K", line.c_str());
                rewriting = true;
            } else {
                std::printf("%s%s\n", rewriting ? "\n" : "", line.c_str());
                rewriting = false;
            }
            std::fflush(stdout);
        });
    // The carrier for a PC is made alongside the one for a Mac host, because the account route
    // learns the kind of host only later. The loop decides which of the two is ticked.
    if (o.files.any())
        windowsFiles = std::make_unique<ViewerWindowsFiles>(ViewerWindowsFiles::Options{o.windowsFiles, o.files.filesFolder},
                                                            [&rewriting](const std::string& line) {
                                                                std::printf("%s%s\n", rewriting ? "\n" : "", line.c_str());
                                                                rewriting = false;
                                                                std::fflush(stdout);
                                                            });

    // A window saves its own screenshot: the frames' pixels are kept only for a headless one.
    auto frames = std::make_shared<ViewerFrames>(o.screenshot.has_value() && o.headless && !o.appWindow);
    SessionCheck::Options checkOptions;
    checkOptions.runChecks = o.check;
    checkOptions.stats = o.stats;
    checkOptions.seconds = o.seconds;
    checkOptions.endFile = o.endFile;
    checkOptions.stampLog = o.stampLog;
    checkOptions.screenshot = o.screenshot;
    checkOptions.clipboardDisplay = o.display;
    checkOptions.codeService = o.services.rendezvous;
    checkOptions.requireClipboard = o.account;
    if (o.expectTone) checkOptions.expectTone = int(*o.expectTone);
    // These callbacks refer to the local files pointer, so the check must have finished before
    // that pointer is reset at the end.
    if (files) {
        checkOptions.filesDone = [&files] { return files->done(); };
        checkOptions.fileRows = [&files] {
            std::vector<std::pair<std::string, std::string>> rows;
            using K = ViewerFileTransfers::Outcome::Kind;
            // One summary row per transfer: 12 bytes received as a.txt read "a.txt 12 bytes,
            // verified". A cancelled transfer gets no row, and any other outcome is a failure with
            // its text, or "not moved" when it has none.
            for (const auto& out : files->outcomes()) {
                const std::string label = out.toHost ? "file to the host" : "file from the host";
                if (out.kind == K::sent || out.kind == K::received)
                    rows.emplace_back(label, fmt::format("{} {} bytes, verified", out.name, out.bytes));
                else if (out.kind != K::cancelled)
                    rows.emplace_back(label, "FAILED: " + out.name + (out.text.empty() ? std::string(" not moved") : ": " + out.text));
            }
            if (!files->done()) rows.emplace_back("files", "FAILED: the transfers did not end within 60 s");
            return rows;
        };
    }
    // What became of the display fit, for the summary's row.
    struct FitTrace {
        // Written by the two callbacks below as things happen and read once for the summary. Each
        // closure shares ownership, so the order in which they are released does not matter.
        std::optional<DisplayFitSelection> asked;
        std::optional<DisplayFitResult> answer;
        std::optional<std::string> notice;
        bool offered = false; // the host said it fits displays
    };
    auto fitTrace = std::make_shared<FitTrace>();
    viewer->onDisplayFitResult = [fitTrace](DisplayFitResult r) {
        fitTrace->answer = r;
        say("display fit: " + Wire::rawValueText(r) + ": " + notice(r));
    };
    // Takes a plain pointer: an owning one inside the viewer's own observer would keep the viewer
    // alive past its reset at the end.
    std::shared_ptr<void> fitWatch = viewer->changes.observe([v = viewer.get(), fitTrace] {
        // The values are only ever set, never cleared, so the summary still knows them after the
        // session has gone and the viewer's state has been emptied.
        if (v->supportsDisplayFit.get()) fitTrace->offered = true;
        if (v->fittingDisplay.get() && v->lastFit && v->lastFit->enabled) fitTrace->asked = v->lastFit;
        if (const auto& n = v->displayFitNotice.get()) fitTrace->notice = *n;
    });
    checkOptions.displayFitRow = [fitTrace] {
        const auto& t = *fitTrace;
        const std::string size = t.asked ? fmt::format("{}x{}", t.asked->width, t.asked->height) : std::string();
        // The furthest stage reached decides the text: an answer, then a request without one ("the
        // host gave no answer to 1280x720"), then a host that offers no fit, and last an offer for
        // which no picture area was given.
        if (t.answer)
            return Wire::rawValueText(*t.answer) + ": " + notice(*t.answer) + (t.asked ? " (asked " + size + ")" : std::string());
        if (t.asked) return "the host gave no answer to " + size + (t.notice ? " (" + *t.notice + ")" : std::string());
        if (!t.offered) return std::string("not asked: the host offers no display fit");
        return std::string("not asked: no picture area was offered");
    };
    // The picture area's size is offered once the session shows: a window's
    // own report can come before the session exists (the account route reads
    // the account first) and is then dropped.
    std::shared_ptr<void> offeredWorkspace;
    // The application's window is left out, because it is given the same size when it opens.
    if (!o.appWindow)
        offeredWorkspace = viewer->changes.observe([v = viewer.get(), w = o.windowWidth, h = o.windowHeight] {
            if (v->presented.get()) v->updateWorkspace(v->generation, w, h);
        });
    std::unique_ptr<ViewerWindow> window;
    std::unique_ptr<Platform::XInput::XTestInjector> localUser;
    // Set and cleared by the windows' callbacks and only read by the loops. Closing a window thus
    // asks for the end of the session but does not tear anything down inside the callback.
    bool windowClosed = false;
    // --app-window: the application's window, opened while a session is presented and closed with it.
    std::shared_ptr<Kaldrevian::Interface::MacAssistanceWindowView> appView;
    std::shared_ptr<void> appWatch;
    if (!o.headless && o.appWindow) {
        if (!viewer->displayWindows.service) viewer->displayWindows.service = Kaldrevian::Interface::makeViewerWindowService(viewer);
        // Runs on every change of the viewer, so it does nothing while no session is presented or
        // a window is already open.
        auto openWhilePresented = [&] {
            if (!viewer->presented.get() || appView) return;
            appView = Kaldrevian::Interface::MacAssistanceWindowView::open(viewer, [&] {
                // The window is released on a later turn of the loop, not inside its own callback,
                // which would destroy it while it is still running. By then a new session may be
                // showing, so presented is tested again.
                Platform::MainActor::post([&] {
                    if (appView && !viewer->presented.get()) appView.reset();
                });
            }, o.windowWidth, o.windowHeight);
            if (appView) appView->onUserClose = [&windowClosed] { windowClosed = true; };
        };
        appWatch = viewer->changes.observe(openWhilePresented);
        viewer->reopenPrimaryMonitor = [&] {
            // Reopening takes back an earlier close, otherwise the loop would still end the
            // session.
            windowClosed = false;
            if (appView) appView->raise();
        };
        // Fails when no window is open at that moment.
        checkOptions.saveScreenshot = [&appView](const std::string& file) { return appView && appView->saveScreenshot(file); };
        // Called once directly as well, for a state that no later change would announce.
        openWhilePresented();
    }
    if (!o.headless && !o.appWindow) {
        window = std::make_unique<ViewerWindow>(viewer, o.windowWidth, o.windowHeight);
        window->onClosed = [&windowClosed] { windowClosed = true; };
        window->onReopened = [&windowClosed] { windowClosed = false; };
        auto* w = window.get();
        // These hold a plain pointer to the window, so the check has to finish before the window
        // is reset.
        checkOptions.saveScreenshot = [w](const std::string& file) { return w->saveScreenshot(file); };
        checkOptions.showStatistics = [w](const std::string& text) { w->showStatistics(text); };
        if (o.check) {
            // The checks act as a user at this computer: XTEST on the window's display.
            localUser = Platform::XInput::XTestInjector::open(*o.display);
            // Without a way to act as the local user the checks could not pass, so the command
            // stops before it connects.
            if (!localUser) {
                std::fprintf(stderr, "zorvik viewer: no XTEST on %s for the checks' input\n", o.display->c_str());
                return 1;
            }
            checkOptions.localInput = windowInput(*w, *localUser, *viewer);
        }
    }
    // A PC's session runs the Windows form of the checks; the common part
    // keeps the session's time, pictures and ending.
    std::unique_ptr<WindowsSessionCheck> windowsCheck;
    // Moves the checks to the form for a PC. Switching runChecks off works only while the
    // SessionCheck has not been built, so the link and room routes call this first; the account
    // route calls it later and has to use leaveChecks as well.
    auto windowsChecks = [&] {
        windowsCheck = std::make_unique<WindowsSessionCheck>(viewer, checkOptions.localInput);
        checkOptions.runChecks = false;
    };
    if (o.check && (o.windowsLink || o.windowsRoom)) windowsChecks();
    auto check = std::make_shared<SessionCheck>(viewer, frames, checkOptions);
    // The order is begin before connecting, asked once the request is out, tick on each pass of
    // the loop, and finish after it.
    check->begin();

    // Made on every route and not just for --account, because the failure records below are sent
    // to its owner.
    std::shared_ptr<CloudAccount> account;
    {
        CloudAccount::Services cs;
        cs.keychain = &store;
        cs.defaults = ownDefaults.get();
        cs.http = client;
        cs.loadIdentity = [identity] { return identity; };
        cs.clearAccountData = [] { OperationalDiagnostics::shared().clearAccountData(); };
        account = std::make_shared<CloudAccount>(false, cs);
        // Must come before isSignedIn and refreshOwner, which depend on the credential read back
        // here.
        account->restoreCredential();
    }
    // The failure records of every session go to the signed-in owner, whatever the route.
    auto& diagnostics = OperationalDiagnostics::shared();
    diagnostics.account = account;
    diagnostics.refreshOwner();
    diagnostics.startUploadWorker();
    if (o.account) {
        if (!account->isSignedIn()) {
            std::fprintf(stderr, "zorvik viewer: this device is not signed in to an account; run zorvik account login "
                                 "(with the same --state folder's keychain) first\n");
            return 1;
        }
        try {
            // The list is needed to choose a computer, so the command waits for it here, for 60
            // seconds at most.
            Platform::runBlocking(account->refreshSnapshot(), Platform::seconds(60));
        } catch (const std::exception& e) {
            // A refused sign-in is shown in its own words; any other error gets the general text.
            if (const auto refused = refusedSignInText(e)) std::fprintf(stderr, "zorvik viewer: %s\n", refused->c_str());
            else std::fprintf(stderr, "zorvik viewer: the account's devices could not be read: %s\n", e.what());
            return 1;
        }
        // Device ids are the hex digest of the public key, so this one marks the entry that must
        // not be offered as a target.
        const std::string self = hexDigest(Platform::Crypto::sha256(identity.publicKey()));
        std::vector<CloudDevice> candidates;
        for (const auto& d : account->devices.get()) {
            if (d.id == self) continue;
            // Without --host every other computer is a candidate. With it the name has to match
            // exactly, or the id has to begin with the given text. At least 6 characters are
            // needed for an id, so "abc" can only be a name.
            if (!o.host || d.name == *o.host || (o.host->size() >= 6 && d.id.starts_with(*o.host))) candidates.push_back(d);
        }
        // Anything but one match stops here and lists the choices. The 12 id digits shown are
        // enough to be given back to --host. The status is 1 for no match and 2 for several.
        if (candidates.size() != 1) {
            std::fprintf(stderr, "zorvik viewer: %s; the account's other computers:\n",
                         candidates.empty() ? "no computer of the account matches" : "more than one computer matches: name one with --host");
            for (const auto& d : account->devices.get())
                if (d.id != self)
                    std::fprintf(stderr, "  %s  %s  %s\n", d.name.c_str(), d.id.substr(0, 12).c_str(),
                                 d.connectionStatus.value_or("").c_str());
            return candidates.empty() ? 1 : 2;
        }
        // This build's hosts are the computers the viewer's Mac route reaches
        // (Windows PCs keep their own route).
        candidates[0] = asAccountComputer(candidates[0]);
        // The SessionCheck exists already with its checks switched on, so they are handed over now
        // that the computer is known to be a PC.
        if (o.check && candidates[0].platform == "Windows") {
            windowsChecks();
            check->leaveChecks();
        }
        // Bound before connecting, so that the session finds the account from its start.
        viewer->bindAccount(account);
        say("connecting to \"" + candidates[0].name + "\" (" + candidates[0].id.substr(0, 12) + ") through the account");
        viewer->connect(candidates[0], account);
    } else if (o.windowsLink) {
        say("reaching the Windows PC of the pairing link on the local network");
        viewer->connectWindowsLink(windowsRoute);
    } else if (o.windowsRoom) {
        say("reaching the Windows PC through its relay room");
        viewer->connectWindowsRoom(windowsRoute);
    } else {
        say("asking the host with code " + *o.code + " through " + o.services.rendezvous);
        viewer->connectWithCode(*o.code);
    }
    check->asked();
    // The secret has been handed over, so this copy is overwritten while the session runs.
    std::fill(windowsRoute.begin(), windowsRoute.end(), '\0');
    // A Windows session's status as it changes, and at the end its failure or last status.
    std::shared_ptr<WindowsRemoteSession> windowsSession;
    std::optional<std::string> windowsStatus;
    std::optional<std::string> pcVideoNotice, pcFitNotice;
    // The asked flags make each option a single request. windowsTick runs on every change and on
    // every pass, and would otherwise send the same request over and over.
    bool pcVideoPending = false, pcVideoAsked = false, pcDisplayAsked = false, desktopScaleAsked = false;
    // The pinned, advanced and automatic settings: notices as they change, each option once.
    std::optional<std::string> pcFixedNotice, pcAdvancedNotice, pcAutomaticStatus;
    bool pcFixedAsked = false, pcRestoreAsked = false, pcAdvancedAsked = false, pcAutomaticBitrateAsked = false;
    // Uptime at which the PC confirmed the pin; the wait of --pc-restore-after counts from there
    // and not from the request.
    std::optional<double> pcPinnedAt;
    // The side features: each option asked once, their notices as they change.
    bool curtainAsked = false, curtainShown = false, screenAsked = false, soundAsked = false, soundShown = false;
    bool clipboardAsked = false, muteSet = false;
    std::optional<Kaldrevian::SessionCapabilities> grantsShown;
    std::optional<std::string> curtainNotice, clipboardNotice, clipboardText, soundNotice, playbackNotice;
    std::unique_ptr<Platform::X11::Clipboard> localClipboard;
    // Opened before the session is under way, so a display that cannot be used ends the command at
    // once and not halfway through a transfer.
    if ((o.clipboardToPC || o.clipboardFromPC) && (o.windowsLink || o.windowsRoom)) {
        localClipboard = Platform::X11::Clipboard::open(o.display, nullptr);
        if (!localClipboard) {
            std::fprintf(stderr, "zorvik viewer: the clipboard of display %s cannot be opened\n", o.display.value_or("").c_str());
            return 1;
        }
    }
    // Two parts: what the PC reports is printed at any time, and the requests follow only after
    // the session is connected and has shown a picture.
    auto sideFeatures = [&](WindowsRemoteClient::RemoteSession& pc, WindowsRemoteClient::WindowsViewer& v) {
        // Prints a notice only when it differs from the last one. A cleared notice is remembered
        // too, so the same text is printed again if it comes back.
        auto show = [](const std::optional<std::string>& now, std::optional<std::string>& shown) {
            if (now == shown) return;
            shown = now;
            if (now) say(*now);
        };
        // Does not wait for the first picture as the requests below do, because the sound should
        // be silent from its start.
        if (o.mute && !muteSet) {
            muteSet = true;
            pc.setMuted(true);
        }
        show(v.curtain.notice.get(), curtainNotice);
        show(pc.clipboardNotice(), clipboardNotice);
        show(v.audioOutput->notice, soundNotice);
        show(v.audioNotice.get(), playbackNotice);
        // What the user at the PC allows, once it changes within the session.
        if (const auto* r = v.readyRecord()) {
            const auto& c = r->capabilities;
            // The first record only sets the starting point; a line appears when a later one
            // differs.
            if (grantsShown && *grantsShown != c) {
                auto on = [](bool b) { return b ? "on" : "off"; };
                say(std::string("pc permissions: view=") + on(c.view) + " control=" + on(c.control) + " audio=" + on(c.audio) +
                    " clipboard=" + on(c.clipboard) + " fileRead=" + on(c.fileRead) + " fileWrite=" + on(c.fileWrite));
            }
            grantsShown = c;
        }
        // Confirms what the PC reports, not what was sent: the line waits until its curtain has
        // reached the wanted state.
        if (o.curtain && curtainAsked && !curtainShown && v.curtain.active.get() == *o.curtain) {
            curtainShown = true;
            say(*o.curtain ? "curtain on" : "curtain off");
        }
        if (o.pcSoundOff && soundAsked && !soundShown && v.audioOutput->active == true) {
            soundShown = true;
            say("pc sound off: the PC's speakers are silent");
        }
        // The session keeps returning the fetched text, so it is compared with the last one and
        // printed and stored once.
        if (auto text = pc.clipboardText(); o.clipboardFromPC && text && text != clipboardText) {
            clipboardText = text;
            say("clipboard from the pc: " + *text);
            if (localClipboard) localClipboard->setText(*text);
        }
        if (!v.connected.get() || !v.firstFrame.get()) return;
        // Raising and lowering are governed by different permissions, so the one for the wanted
        // direction is asked.
        if (o.curtain && !curtainAsked && (*o.curtain ? v.canControlCurtain() : v.canUseCurtain())) {
            curtainAsked = true;
            pc.requestCurtain(*o.curtain);
        }
        if (o.pcScreen && !screenAsked && v.sessionModes->negotiated) {
            screenAsked = true;
            pc.setScreenSharing(*o.pcScreen);
        }
        // Waits until the PC offers the switch and its sound is playing here, so its speakers are
        // not silenced while nothing is heard on this side.
        if (o.pcSoundOff && !soundAsked && v.audioOutput->supported && v.audioOutput->available && v.playsRemoteAudio()) {
            soundAsked = true;
            pc.setPCSoundOff(true);
        }
        if ((o.clipboardToPC || o.clipboardFromPC) && !clipboardAsked && v.canUseClipboard()) {
            // Set before the clipboard is read, so an empty clipboard is reported once and not
            // tried again. Reading waits 2 seconds at most.
            clipboardAsked = true;
            std::optional<std::string> text;
            if (o.clipboardToPC) {
                text = localClipboard ? localClipboard->readText(std::chrono::seconds(2)) : std::nullopt;
                if (!text) return say("clipboard: this computer's clipboard holds no text");
            }
            // With a text this sends it to the PC; without one it fetches the PC's.
            pc.beginClipboard(text);
        }
    };
    WindowsViewerExtras windowsExtras(o.windowsExtras, say, [&checkOptions](const std::string& text) {
        // Empty without the bare picture window, hence the test.
        if (checkOptions.showStatistics) checkOptions.showStatistics(text);
    });
    // Follows a PC's session. It is called from the viewer's changes and from every pass of the
    // loop, so each part of it must bear repetition: notices are compared with the last one shown,
    // and requests are guarded by their flags.
    auto windowsTick = [&] {
        // Another session object, as after a reconnect, has its own display, so the picture hook
        // is set on it again.
        if (viewer->windowsController && viewer->windowsController->remoteSession() != windowsSession) {
            windowsSession = viewer->windowsController->remoteSession();
            // The checks count the pictures the session's own-stream display shows, as for a Mac host's.
            if (auto* pc = WindowsRemoteClient::RemoteSession::of(*windowsSession)) {
                auto& display = *pc->windowsViewer().zorvikStreamDisplay;
                display.layer->onPicture = [frames](const Platform::Video::PixelBufferRef& picture) {
                    // An empty picture is skipped, so the frame count holds only real ones.
                    if (picture) frames->deliver(*picture);
                };
                // No window hosts the layer: the own stream is decoded and measured without one.
                display.offscreen = o.headless;
            }
        }
        if (!windowsSession) return;
        auto text = windowsSession->statusText();
        if (text != windowsStatus) say(*(windowsStatus = std::move(text)));
        auto* pc = WindowsRemoteClient::RemoteSession::of(*windowsSession);
        // The rest needs a session of this concrete kind; others only have their status printed.
        if (!pc) return;
        auto& pcViewer = pc->windowsViewer();
        sideFeatures(*pc, pcViewer);
        windowsExtras.tick(*pc);
        // The PC's video and fit notices as they change, and what it applied.
        if (auto n = pcViewer.videoSettingsNotice.get(); n != pcVideoNotice) {
            pcVideoNotice = n;
            if (n) say(*n);
        }
        if (auto n = pcViewer.displayFitNotice.get(); n != pcFitNotice) {
            pcFitNotice = n;
            if (n) say(*n);
        }
        const bool pending = pcViewer.pendingVideoConfiguration.has_value();
        // A request that was open on the last pass and is now gone without a failure has been
        // applied. The line shows the settings in force then, for example "pc video
        // 1920x60x8000000".
        if (pcVideoPending && !pending && !pcViewer.videoSettingsFailed.get()) {
            const auto& s = pcViewer.videoSettings.get();
            say("pc video " + std::to_string(s.longEdge) + "x" + std::to_string(s.fps) + "x" + std::to_string(s.bitrate));
        }
        // Updated only after the comparison above, which needs the state of the previous pass.
        pcVideoPending = pending;
        auto sayChange = [&](std::optional<std::string>& shown, const std::optional<std::string>& now, const std::string& prefix) {
            if (now == shown) return;
            shown = now;
            if (now) say(prefix + *now);
        };
        sayChange(pcFixedNotice, pcViewer.fixedVideoNotice.get(), "");
        sayChange(pcAdvancedNotice, pcViewer.advancedVideoNotice.get(), "");
        sayChange(pcAutomaticStatus, pcViewer.automaticVideoStatus.get(), "pc automatic ");
        // The pin is confirmed when its answer leaves the baseline and no failure.
        if (pcFixedAsked && !pcPinnedAt && !pending && !pcViewer.desiredVideoSettings && pcViewer.fixedVideoRequested.get() &&
            pcViewer.fixedVideoBaseline && !pcViewer.videoSettingsFailed.get())
            pcPinnedAt = Platform::uptimeSeconds();
        // The options act once the PC can take them.
        if (!pcViewer.canChangeVideoSettings() || !pcViewer.firstFrame.get()) return;
        // Pinned, advanced and automatic settings are held back while a video change, a display
        // fit or an advanced setting is still waiting for its answer, so a new request does not
        // cut across an open one.
        const bool videoIdle = !pending && !pcViewer.desiredVideoSettings && !pcViewer.pendingDisplayFit &&
                               !pcViewer.pendingAdvancedVideo;
        if (o.pcAutomaticBitrate && !pcAutomaticBitrateAsked && videoIdle) {
            pcAutomaticBitrateAsked = true;
            // An option the PC does not offer is reported once and then counts as dealt with.
            if (!pc->supportsAutomaticBitrateOnly()) say("pc automatic bitrate: this PC does not offer it");
            else pc->setAutomaticBitrate(*o.pcAutomaticBitrate);
        }
        if (o.pcFixed && !pcFixedAsked && videoIdle) {
            pcFixedAsked = true;
            // Keeps the monitor that is being shown; only the long edge, the frame rate and the
            // bitrate are pinned.
            pc->applyFixedVideo(o.pcFixed->longEdge, o.pcFixed->fps, o.pcFixed->bitrate, pcViewer.videoSettings.get().displayID);
        }
        // With a pin confirmed at uptime 100 and a wait of 30, the first pass at 130 or later
        // restores the earlier settings.
        if (o.pcRestoreAfter && pcPinnedAt && !pcRestoreAsked && Platform::uptimeSeconds() - *pcPinnedAt >= *o.pcRestoreAfter) {
            pcRestoreAsked = true;
            pc->restoreOriginalVideo();
        }
        if (o.pcAdvanced && !pcAdvancedAsked && videoIdle) {
            pcAdvancedAsked = true;
            pc->sendAdvancedVideoSetting(o.pcAdvanced->first, o.pcAdvanced->second);
            // Neither an open request nor a notice after the call means that nothing was sent, so
            // the refusal is said here.
            if (!pcViewer.pendingAdvancedVideo && !pcViewer.advancedVideoNotice.get())
                say("pc advanced " + o.pcAdvanced->first + ": this PC does not take this value");
        }
        if (o.pcVideo && !pcVideoAsked) {
            pcVideoAsked = true;
            // Goes through the viewer's own custom settings, as a choice made in its window would,
            // and then sends them in one request.
            viewer->customLongEdge = o.pcVideo->longEdge;
            viewer->customFPS = o.pcVideo->fps;
            viewer->customBitrate = o.pcVideo->bitrate;
            viewer->sendWindowsVideoSettings();
        }
        // The viewer shows another monitor only while the PC takes input.
        if (o.pcDisplay && !pcDisplayAsked && pc->inputAllowed()) {
            pcDisplayAsked = true;
            viewer->selectWindowsDisplay(*o.pcDisplay);
        }
        if (o.desktopScale && !desktopScaleAsked) {
            desktopScaleAsked = true;
            // As the display settings sheet asks: a preset becomes the viewer's own scale, which the fit carries.
            if (*o.desktopScale == "original") {
                viewer->windowsOriginalDesktopSize = true;
                viewer->selectWindowsDesktopScale(std::nullopt);
            } else {
                // Finds the scale by its wire name, so the words accepted by the option need no
                // second table here.
                for (const auto& [scale, name] : wireRawValues(Kaldrevian::DesktopUIScale{}))
                    if (name == *o.desktopScale) viewer->selectDesktopScale(scale);
            }
        }
    };
    // Called once by hand, because the connection call above may already have made the session
    // before the observer is in place.
    windowsTick();
    auto windowsWatch = viewer->changes.observe(windowsTick);
    // Browsing and fetching end the session when done, unless it has a time or checks of its own.
    auto media = ViewerMedia::make(viewer, o.media);
    auto reports = o.reports ? ViewerReports::make(viewer, *o.reports) : nullptr;
    // Work that has an end of its own may end the session. A given time or the checks take
    // precedence, and then the session goes on after the work is done.
    const bool workEnds = (o.media.any() || o.files.any() || reports) && !o.seconds && !o.check;
    // Tells a session that was lost from one that has not come up yet: both have no peer.
    bool filesSessionSeen = false;
    // Uptime at which the finished transfers were first found with unsent data.
    std::optional<double> filesFlushSince;
    auto& loop = Platform::MainActor::loop();
    // Closing the primary window ends the session only when no window of another display is open.
    auto lastWindowClosed = [&] { return windowClosed && !viewer->displayWindows.hasOtherOpenWindow(std::nullopt); };
    // --unlock: one send once the session may carry it; its outcome as the viewer words it.
    bool unlockSent = false;
    std::optional<std::string> unlockShown;
    bool unlockWasPending = false;
    // Sends the saved password at most once and then only reports. It goes out when the session
    // can carry it and no other unlock is open.
    auto unlockTick = [&] {
        if (!o.unlock) return;
        if (!unlockSent && viewer->unlockSessionReady() && !viewer->unlockPending.get()) {
            unlockSent = true;
            viewer->sendUnlock();
            // The call may decline to send, so the line is printed only when an unlock is really
            // waiting for its answer.
            if (viewer->unlockPending.get()) say("unlock: the saved password went to the host");
        }
        if (viewer->unlockNotice.get() != unlockShown) {
            unlockShown = viewer->unlockNotice.get();
            if (unlockShown) say("unlock: " + *unlockShown);
        }
        // An answer has come when the pending state ends; only if the screen is no longer locked
        // as well did the password work.
        if (unlockWasPending && !viewer->unlockPending.get() && !viewer->screenLocked.get()) say("unlock: the host is unlocked");
        unlockWasPending = viewer->unlockPending.get();
    };
    // Every tick runs before the end is decided, so no helper misses a pass because another is
    // done. The wish to end is passed to check->tick, whose answer ends the loop. The limit of ten
    // years stands for none.
    loop.runUntil([&] {
        windowsTick();
        unlockTick();
        const bool mediaDone = media->tick();
        const bool reportsDone = !reports || reports->tick();
        bool filesDone = true;
        // The second half of the test keeps a PC's transfers in this branch after their session is
        // gone; they must not fall through to the other carrier.
        if (windowsFiles && (windowsSession || windowsFiles->active())) {
            // A Windows PC's session: its own file transfer carries the files.
            auto* pc = windowsSession ? WindowsRemoteClient::RemoteSession::of(*windowsSession) : nullptr;
            filesDone = windowsFiles->tick(windowsSession, pc && pc->windowsViewer().firstFrame.get());
        } else if (files) {
            auto peer = viewer->currentPeer();
            auto channel = peer ? peer->channel("file-transfer") : nullptr;
            // Files can move only when the session's control is ready and their own channel is
            // open.
            const bool ready = peer && peer->isControlReady() && channel &&
                               channel->state() == Platform::WebRTC::DataChannelState::open;
            // Until this is set, a missing peer is just a connection still being made and must not
            // be reported as a lost session.
            if (ready) filesSessionSeen = true;
            // The session went away under the transfers.
            if (filesSessionSeen && !peer) files->sessionEnded();
            filesDone = files->tick(ready);
            // The last message must reach the host before the peer closes.
            if (filesDone && channel && channel->state() == Platform::WebRTC::DataChannelState::open &&
                channel->bufferedAmount() > 0) {
                // Finished transfers hold the session open until the channel's buffer is empty or
                // 3 seconds have passed. With data first found waiting at uptime 100, the session
                // may end after 103 even if some is still unsent.
                if (!filesFlushSince) filesFlushSince = Platform::uptimeSeconds();
                filesDone = Platform::uptimeSeconds() - *filesFlushSince > 3.0;
            }
        }
        // The PC's sound can start after its input checks are done on a loaded machine.
        const bool windowsDone = windowsCheck && windowsCheck->tick() && !check->soundPending();
        // Four reasons to end: a signal, the last window closed, a PC's checks completed, or all
        // requested work done. Work that was not asked for counts as done.
        return check->tick(stopRequested != 0 || lastWindowClosed() || windowsDone ||
                           (workEnds && (!o.media.any() || mediaDone) && (!o.files.any() || filesDone) && reportsDone));
    }, std::chrono::hours(24 * 365 * 10));
    // Transfers cut off by the end are told so before check->finish, whose summary reads their
    // outcomes. Only the carrier that did the work is told.
    const bool windowsFilesRan = windowsFiles && windowsFiles->active();
    if (windowsFilesRan && !windowsFiles->done()) windowsFiles->sessionEnded();
    if (!windowsFilesRan && files && !files->done()) files->sessionEnded();
    // Gives the first status; the tests after it can only turn it into 1, never back to 0.
    int status = check->finish();
    if (windowsCheck && windowsCheck->finish() != 0) status = 1;
    // Comes before the viewer is released, while the session is still there to be asked for its
    // last details.
    windowsExtras.finish(windowsSession ? WindowsRemoteClient::RemoteSession::of(*windowsSession) : nullptr);
    // The observer goes first, and one last call then prints whatever changed since the final
    // pass.
    windowsWatch.reset();
    windowsTick();
    if (o.media.any() && !media->succeeded()) status = 1;
    // Only the carrier that was used is judged. If no PC session ever took the files, the other
    // one answers for them, so a connection that never came up counts as a failure.
    if (windowsFilesRan ? !windowsFiles->succeeded() : files && !files->succeeded()) status = 1;
    if (reports && !reports->succeeded()) status = 1;
    // A failure stays in the window until the user closes it; the host's end and a
    // scripted run show the notice for a moment, then the window closes and the command returns.
    if (window && !windowClosed && !stopRequested) {
        // A run with an end of its own shows the last notice for up to 3 seconds; otherwise it
        // stays until the window is closed or a signal comes.
        const bool brief = o.check || o.seconds || workEnds || check->hostEnded();
        loop.runUntil([&] { return windowClosed || stopRequested != 0; },
                      brief ? Platform::seconds(3) : Platform::Duration(std::chrono::hours(24 * 365 * 10)));
    }
    // A failure record queued for the owner leaves before the viewer does (its worker waits 5 s first).
    if (account->isSignedIn()) {
        // Looks only for records with a cause; other pending records do not hold the command back.
        auto hasFailure = [&diagnostics] {
            return std::any_of(diagnostics.pending.begin(), diagnostics.pending.end(),
                               [](const auto& r) { return r.isObject() && r.find("cause") != nullptr; });
        };
        if (hasFailure()) {
            diagnostics.startUploadWorker();
            // Waits up to 20 seconds, and less when the records are gone, the worker has stopped
            // or a signal comes.
            loop.runUntil([&] { return !hasFailure() || !diagnostics.worker || stopRequested != 0; }, Platform::seconds(20));
        }
    }
    // Whatever uses the viewer is released before the viewer itself, and the account after it. The
    // settings and the keychain go last, when the function returns.
    window.reset();
    appWatch.reset();
    // This callback refers to locals of this function, so it is removed before they go.
    viewer->reopenPrimaryMonitor = nullptr;
    appView.reset();
    media.reset();
    files.reset();
    windowsFiles.reset();
    reports.reset();
    viewer.reset();
    account.reset();
    // The condition is never true, so the loop runs the full 200 ms and gives callbacks posted
    // during the teardown their turn while the locals they refer to still exist.
    loop.runUntil([] { return false; }, Platform::milliseconds(200));
    return status;
}

} // namespace Zorvik
