/*
 * Plays a fixed input script against a Windows PC's session as a state machine: each tick does at
 * most one piece of work and returns, so waiting never blocks the caller. step_ names the current
 * step and stepAt_ the time its wait counts from. The script moves the pointer, clicks, types,
 * presses Return and then tries the clipboard both ways where the PC offers one. Most failures do
 * not stop it; ticks record them in fields, and finish turns those into printed lines and an exit
 * status.
 */
#include "Zorvik/WindowsSessionCheck.h"

#include "WindowsRemoteClient/Viewer/WindowsConnectionController.h"
#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

#include "Platform/Core/Clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Zorvik {

namespace {

// Fractions of the PC's screen, not pixels: 0.2 across a 1920 pixel wide screen is pixel 384.
struct Target {
    double x, y;
};
constexpr Target kTargets[] = {{0.2, 0.2}, {0.8, 0.2}, {0.5, 0.5}, {0.2, 0.8}, {0.8, 0.8}, {0.35, 0.65}};
constexpr std::size_t kTargetCount = std::size(kTargets);
constexpr double kGateWait = 30;   // s for the first open gate
constexpr double kPointerWait = 3; // s for each target's report
constexpr double kKeysWait = 2;    // s for the typed keys to leave the window
constexpr double kClipboardWait = 7; // s for each clipboard answer (the exchange's own wait is 6 s)
// Compared as a whole with the session's notice, so it must match that wording exactly for the
// send to count.
constexpr const char* kClipboardSent = "PC에 클립보드를 보냈어요.";

// Flushed line by line, so a reader on a pipe gets each result at once.
void say(const std::string& line) {
    std::printf("viewer: %s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

WindowsSessionCheck::WindowsSessionCheck(std::shared_ptr<Kaldrevian::MacAssistanceViewer> viewer,
                                         std::optional<SessionCheck::Options::LocalInput> input)
    : viewer_(std::move(viewer)), input_(std::move(input)) {
    startedAt_ = Platform::uptimeSeconds();
}

bool WindowsSessionCheck::tick() {
    if (step_ == Step::done) return true;
    const double now = Platform::uptimeSeconds();
    auto session = viewer_->windowsController ? viewer_->windowsController->remoteSession() : nullptr;
    auto* pc = session ? WindowsRemoteClient::RemoteSession::of(*session) : nullptr;
    // The time counts from construction and never restarts. A session lost in mid-script within
    // the first 30 s may come back and the script goes on; lost later, it ends the script on the
    // next tick.
    if (!pc || !input_) {
        if (now - startedAt_ > kGateWait) step_ = Step::done;
        return step_ == Step::done;
    }
    auto& v = pc->windowsViewer();
    const bool open = v.inputAllowed();
    // Keeps the mask of the last closed gate, which finish prints.
    if (!open) lastMask_ = v.inputGateMask();
    switch (step_) {
    case Step::waiting:
        if (open) {
            step_ = Step::pointer;
            stepAt_ = now;
        } else if (now - startedAt_ > kGateWait) {
            gateBlocked_ = true;
            v.logInputGate(true, true);
            step_ = Step::done;
        }
        break;
    case Step::pointer: {
        const auto& t = kTargets[target_];
        // The move and the comparison fall on different ticks, as the PC's report needs time to
        // come back. A move that returns false is tried again, so the 3 s count from the accepted
        // one.
        if (!moved_) {
            moved_ = input_->move(t.x, t.y);
            stepAt_ = now;
            break;
        }
        const auto* r = v.readyRecord();
        const auto& at = v.hostPointer.point;
        const double w = r ? r->geometry.pixelWidth : 0, h = r ? r->geometry.pixelHeight : 0;
        // The difference is scaled to PC pixels: at a width of 1920, a report of 0.201 for 0.2 is
        // 1.92 pixels off and passes, 0.202 is 3.84 off and does not.
        const bool seen = at && std::fabs((at->x - t.x) * w) <= pointerTolerance && std::fabs((at->y - t.y) * h) <= pointerTolerance;
        // A target without a matching report is skipped after its wait; it just leaves seen_ below
        // the full count.
        if (seen || now - stepAt_ > kPointerWait) {
            seen_ += seen;
            moved_ = false;
            if (++target_ == kTargetCount) step_ = Step::click;
        }
        break;
    }
    case Step::click:
        clicked_ = input_->click(0.5, 0.5);
        step_ = Step::type;
        stepAt_ = now;
        break;
    case Step::type:
        if (now - stepAt_ < 0.3) break;
        typing_ = input_->type(typedText);
        // The starting point for counting typed keys. For the 21 characters of typedText a rise of
        // 42 gives 21, a rise of 40 gives 20 and fails the check, and a larger rise is capped at
        // 21.
        sequenceBefore_ = v.sequence;
        step_ = Step::pressReturn;
        stepAt_ = now;
        break;
    case Step::pressReturn:
        if (now - stepAt_ < kKeysWait) break;
        // Each character is a press and a release at least: count what went.
        if (typing_) typed_ = std::min<std::size_t>(std::string(typedText).size(), (v.sequence - sequenceBefore_) / 2);
        returnSent_ = input_->pressReturn();
        step_ = Step::settle;
        stepAt_ = now;
        break;
    case Step::settle:
        if (now - stepAt_ <= 1) break;
        clipboardOffered_ = v.canUseClipboard();
        step_ = clipboardOffered_ ? Step::clipboardSend : Step::done;
        stepAt_ = now;
        break;
    case Step::clipboardSend:
    case Step::clipboardFetch: {
        const bool fetch = step_ == Step::clipboardFetch;
        // The first tick of either clipboard step asks, later ones poll. The flag is cleared
        // between sending and fetching so that the fetch asks too.
        if (!clipboardAsked_) {
            clipboardAsked_ = true;
            stepAt_ = now;
            // An empty optional fetches the PC's clipboard, a text sends it. A refused request
            // ends the script and leaves its result empty, which finish counts as failed.
            if (!pc->beginClipboard(fetch ? std::nullopt : std::optional<std::string>(clipboardText))) step_ = Step::done;
            break;
        }
        const bool answered = !pc->clipboardBusy();
        if (!answered && now - stepAt_ <= kClipboardWait) break;
        if (fetch) {
            clipboardReceived_ = pc->clipboardText();
            step_ = Step::done;
        } else {
            clipboardSent_ = pc->clipboardNotice();
            clipboardAsked_ = false;
            step_ = Step::clipboardFetch;
        }
        break;
    }
    case Step::done: break;
    }
    return step_ == Step::done;
}

int WindowsSessionCheck::finish() {
    if (!input_) {
        say("no window to give the checks' input to");
        return 1;
    }
    // The second case covers a caller that ends the session while the script still waits at a
    // closed gate.
    if (gateBlocked_ || (step_ == Step::waiting && lastMask_ != 0)) {
        say("input stayed blocked, gate mask " + std::to_string(lastMask_));
        return 1;
    }
    say("pointer seen " + std::to_string(seen_) + " of " + std::to_string(kTargetCount));
    say("typed " + std::to_string(typed_) + " characters");
    if (returnSent_) say("return sent");
    // A PC that offers no clipboard does not fail the check.
    bool clipboardPassed = true;
    if (!clipboardOffered_) {
        say("clipboard: the PC offers none");
    } else {
        say(std::string("clipboard to the pc: ") + (clipboardSent_ == std::optional<std::string>(kClipboardSent) ? "sent" : "not sent"));
        if (clipboardReceived_) say("clipboard from the pc: " + *clipboardReceived_);
        else say("clipboard from the pc: nothing came");
        clipboardPassed = clipboardSent_ == std::optional<std::string>(kClipboardSent) && clipboardReceived_.has_value();
    }
    const bool passed =
        seen_ == kTargetCount && typed_ == std::string(typedText).size() && clicked_ && returnSent_ && clipboardPassed;
    return passed ? 0 : 1;
}

} // namespace Zorvik
