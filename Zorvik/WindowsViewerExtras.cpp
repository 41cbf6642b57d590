/*
 * Reads the viewer's extra options and carries them out during a Windows PC's session. The caller
 * ticks it repeatedly; most requests wait there until the session is up, and flags in the shared
 * State keep each one from being made twice. Game pad readings arrive through a handler, wait in a
 * single slot and leave with a tick. finish reports the requests that never got their chance,
 * writes the thumbnail and closes the pad, and must run before destruction for its last log line
 * to reach the user.
 */
#include "Zorvik/WindowsViewerExtras.h"
#include "Zorvik/ViewerFrames.h"

#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

#include "Kaldrevian/Protocol/RemoteGamepad.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "Platform/XInput/GamepadReader.h"

#include <cstdio>
#include <sstream>

namespace Zorvik {

using WindowsRemoteClient::RemoteSession;
using WindowsRemoteClient::WindowsScreenMode;

// An option that was not given leaves its optional empty, which tick and finish take as not asked
// for. Bad values throw here, before any session is touched.
WindowsViewerExtrasOptions WindowsViewerExtrasOptions::parse(const CommandArguments& args) {
    WindowsViewerExtrasOptions o;
    o.stats = args.has("--stats");
    o.gamepad = args.value("--gamepad");
    if (o.gamepad && o.gamepad->empty()) throw UsageError("--gamepad expects a device node such as /dev/input/event5, or auto");
    o.gamepadKeys = args.has("--gamepad-keys");
    if (o.gamepadKeys && !o.gamepad) throw UsageError("--gamepad-keys goes with --gamepad");
    if (auto mode = args.value("--pc-mode")) {
        // "compatible" is left out: the routes turn that mode into another one at connect.
        if (*mode == "general") o.pcMode = WindowsScreenMode::general;
        else if (*mode == "standardHEVC") o.pcMode = WindowsScreenMode::standardHEVC;
        else if (*mode == "realtime") o.pcMode = WindowsScreenMode::realtime;
        else throw UsageError("--pc-mode expects general, standardHEVC or realtime, not \"" + *mode + "\"");
    }
    if (auto text = args.value("--type")) {
        // The PC takes at most 8 KB at once and no NUL.
        if (text->empty() || text->size() > 8192 || text->find('\0') != std::string::npos)
            throw UsageError("--type expects 1 to 8192 bytes of text");
        o.type = *text;
    }
    if (auto file = args.value("--thumbnail")) {
        if (file->empty()) throw UsageError("--thumbnail expects a file name");
        o.thumbnail = *file;
    }
    if (auto chroma = args.value("--chroma")) {
        if (*chroma != "444" && *chroma != "420") throw UsageError("--chroma expects 444 or 420, not \"" + *chroma + "\"");
        // Three states: empty leaves the chroma alone, false asks for 4:2:0, true for 4:4:4. Test
        // the optional for presence and its content for the choice.
        o.chroma444 = *chroma == "444";
    }
    return o;
}

// Lives on the heap behind one pointer, so its address stays fixed for the reader's handler that
// holds it.
struct WindowsViewerExtras::State {
    WindowsViewerExtrasOptions options;
    Say say, show;
    std::unique_ptr<Platform::XInput::GamepadReader> reader;
    // Set when the attempt is made, not when it succeeds: a pad that fails to open is not tried
    // again.
    bool readerTried = false, modeAsked = false, chromaAsked = false, typed = false;
    // One slot, not a queue: a newer reading replaces one the session has refused.
    std::optional<Platform::XInput::GamepadReading> unsent;
    // Set when the session refused the unsent reading.
    double retryAt = 0;
    double lastStats = 0;
    // The texts last seen, so that tick says each one when it changes and not on every turn.
    std::optional<std::string> diagnosis, notice, padMessage;
    int logObserver = -1;
    // The newest thumbnail of the session; it is gone once the session stops.
    Platform::Video::PixelBufferRef thumbnail;
    // Below zero so that the first tick already takes a thumbnail: any uptime minus -1 is at least
    // 1.
    double thumbnailAt = -1;
};

WindowsViewerExtras::WindowsViewerExtras(WindowsViewerExtrasOptions options, Say say, Say show) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->say = std::move(say);
    state_->show = std::move(show);
    if (state_->options.gamepad) {
        // The viewer writes its delivery summary to its log: the user sees it too.
        Say out = state_->say;
        state_->logObserver = Platform::Log::addObserver([out](const Platform::Log::Record& r) {
            if (r.event == "gamepad_delivery") out(r.line);
        });
    }
}

// The reader goes first because its handlers use this object and its State.
WindowsViewerExtras::~WindowsViewerExtras() {
    state_->reader.reset();
    if (state_->logObserver >= 0) Platform::Log::removeObserver(state_->logObserver);
}

void WindowsViewerExtras::forward(RemoteSession& session) {
    auto& s = *state_;
    if (!s.unsent) return;
    const double now = Platform::uptimeSeconds();
    // A reading the session could not take yet (its clock, its gate) goes
    // again ten times a second at most; a new reading goes at once, or a
    // press shorter than the wait would never reach the PC.
    if (now < s.retryAt) return;
    Kaldrevian::RemoteGamepadPacket packet;
    // Filled by position: buttons, left stick, right stick, then the two triggers.
    packet.state = {s.unsent->buttons, s.unsent->lx, s.unsent->ly, s.unsent->rx, s.unsent->ry, s.unsent->lt, s.unsent->rt};
    packet.output = s.options.gamepadKeys ? Kaldrevian::PadOutput::keyboard : Kaldrevian::PadOutput::native;
    // Accepted, the slot is emptied and nothing repeats. Refused at 10.0 s, the reading stays and
    // ticks before 10.1 s leave it alone.
    if (session.sendGamepadPacket(packet.encode())) s.unsent.reset();
    else s.retryAt = now + 0.1;
}

void WindowsViewerExtras::padReading(const Platform::XInput::GamepadReading& reading) {
    state_->unsent = reading;
    // Lifts the wait a refused earlier reading may have set.
    state_->retryAt = 0;
}

void WindowsViewerExtras::tick(RemoteSession& session) {
    auto& s = *state_;
    auto& v = session.windowsViewer();
    // Up means connected, ready, with a first picture shown and no screen mode change under way.
    // The requests below rely on it, so a mode change holds them back as well.
    const bool up = *v.connected && v.readyRecord() && *v.firstFrame && !*session.modeTransition;

    // The game pad opens with the first picture; its readings go as native pads or keys.
    if (s.options.gamepad && up && !s.readerTried) {
        s.readerTried = true;
        std::string why;
        // The handlers keep raw pointers. That holds because this class can be neither copied nor
        // moved and the destructor drops the reader before State goes.
        State* st = &s;
        s.reader = Platform::XInput::GamepadReader::open(
            *s.options.gamepad, [this](const Platform::XInput::GamepadReading& r) { padReading(r); },
            [st](const std::string& reason) { st->say("game pad lost: " + reason); }, &why);
        if (s.reader) s.say("game pad " + s.reader->path() + (s.options.gamepadKeys ? " mapped to keys" : " as a native pad"));
        else s.say("game pad: " + why);
    }
    // Not tied to up: the session itself accepts or refuses the reading, and a refused one stays
    // in its slot.
    forward(session);
    if (const auto& status = *v.gamepadStatus; status && status->message != s.padMessage) {
        s.padMessage = status->message;
        s.say(status->message);
    }

    if (s.options.pcMode && up && !s.modeAsked) {
        // Marks that the mode was asked for, not that it changed; the session's answer comes
        // through the notice below.
        s.modeAsked = true;
        session.setScreenMode(*s.options.pcMode);
    }
    if (auto notice = session.screenModeNotice(); notice != s.notice) {
        // An empty notice is remembered too, so the same text coming back after a gap is said
        // again.
        s.notice = notice;
        if (notice) s.say(*notice);
    }
    // Checked on every tick until the session offers the choice; if it never does, finish says so.
    if (s.options.chroma444 && up && !s.chromaAsked && session.canChangeChroma()) {
        s.chromaAsked = true;
        session.setChroma(*s.options.chroma444);
        s.say(std::string("chroma ") + (*s.options.chroma444 ? "4:4:4" : "4:2:0"));
    }

    // Taken once a second: the thumbnail may decode the newest key frame.
    if (s.options.thumbnail && Platform::uptimeSeconds() - s.thumbnailAt >= 1) {
        s.thumbnailAt = Platform::uptimeSeconds();
        if (auto picture = session.thumbnailFrame()) s.thumbnail = std::move(picture);
    }
    // Typed text goes once the PC takes input, as its text input (not as keys).
    if (s.options.type && up && !s.typed && session.inputAllowed()) {
        s.typed = true;
        session.sendText(*s.options.type);
        // Said only if the session survived the send. The size is in bytes: "héllo, PC" has 9
        // characters but counts 10, as é takes two in UTF-8.
        if (!*v.ending && *v.connected) s.say("typed " + std::to_string(s.options.type->size()) + " bytes to the pc");
    }

    if (auto diagnosis = *v.connectionDiagnosis; diagnosis != s.diagnosis) {
        s.diagnosis = diagnosis;
        if (diagnosis) s.say(*diagnosis);
    }
    const double now = Platform::uptimeSeconds();
    if (s.options.stats && *v.connected && now - s.lastStats >= 1) {
        s.lastStats = now;
        std::string text = session.latencySnapshot().first;
        if (!v.metrics->empty()) text += "\n" + *v.metrics;
        if (v.requestedMode == "realtimeHEVC") text += "\n" + *v.realtimeStatus;
        if (s.show) s.show(text);
        // Split so that every line gets its own prefix: a text of three lines prints three
        // "stats:" lines.
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) std::printf("stats: %s\n", line.c_str());
        std::fflush(stdout);
    }
}

// The session may be null when none came up or it is already gone; the thumbnail then comes from
// the last one tick kept.
void WindowsViewerExtras::finish(RemoteSession* session) {
    auto& s = *state_;
    if (s.options.chroma444 && !s.chromaAsked) s.say("chroma unchanged: the PC offers no chroma choice in this session");
    if (s.options.pcMode && !s.modeAsked) s.say("screen mode unchanged: the session never came up");
    if (s.options.type && !s.typed) s.say("nothing typed: the PC never took input");
    if (s.options.thumbnail) {
        // A newer picture is preferred, but when none comes the kept one stays.
        if (session)
            if (auto picture = session->thumbnailFrame()) s.thumbnail = std::move(picture);
        ViewerFrames frames(true);
        if (s.thumbnail) frames.deliver(*s.thumbnail);
        const auto [w, h] = frames.size();
        if (!s.thumbnail) s.say("no thumbnail: the PC showed no picture");
        else if (frames.savePicture(*s.options.thumbnail))
            s.say("thumbnail " + std::to_string(w) + "x" + std::to_string(h) + " saved to " + *s.options.thumbnail);
        else s.say("thumbnail: " + *s.options.thumbnail + " cannot be written");
    }
    // The pad closes before the forced delivery line, so no reading arrives after the summary.
    // That line reaches the user through the log observer, which stays registered until the
    // destructor.
    s.reader.reset();
    if (session) session->windowsViewer().flushGamepadDeliveryLog(true);
}

} // namespace Zorvik
