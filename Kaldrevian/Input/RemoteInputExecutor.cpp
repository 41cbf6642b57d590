/*
 * Turns remote input events into synthetic desktop events and posts them through replaceable
 * services. An event passes the session's gate in `handle`, then `dispatch` checks access and
 * geometry and picks a route for pointer, clicks, scrolling, keys, text, input source or game pad.
 * The routes share the lists of held keys and buttons, the last pointer position and the pen
 * state, which lets `releaseAll` undo whatever is still down. Keys for a guest process take their
 * own path with their own record of modifiers. A session must be begun first; its watchdog
 * releases held input when the remote side goes quiet.
 */
#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Platform/Core/Clock.h"
#include <algorithm>
#include <cmath>

namespace Kaldrevian {

using Event = RemoteInputExecutor::Event;

namespace {
// Clicks waiting behind the one in progress, so nine can be under way in all. Later ones are
// dropped and counted.
constexpr int kMaxQueuedClicks = 8;
// Seconds between the press and the release of a click, and below it the pause before the next
// press. A double click thus presses at 0, releases at 0.05, presses at 0.085 and releases at
// 0.135.
constexpr double kClickHold = 0.05;
constexpr double kClickGap = 0.035;
constexpr std::uint64_t kArrowFlagsMask = 0xa00000;
// `releaseAll` lets these go last. Key 57 is not among them, so it is released with the ordinary
// keys.
const std::set<std::uint16_t> kModifierKeys = {55, 54, 56, 60, 58, 61, 59, 62, 63};
constexpr const char* kNoCurrentSourceNotice = "이 컴퓨터의 현재 입력 소스를 확인하지 못했어요.";
constexpr const char* kQueryFailedNotice = "현재 입력 소스를 확인하지 못했어요.";
constexpr const char* kSwitchFailedNotice = "이 컴퓨터의 입력 소스를 전환하지 못했어요. 데스크톱의 입력 메뉴에서 상태를 확인해 주세요.";

bool isArrow(std::uint16_t key) { return key >= 123 && key <= 126; }

double roundHalfAway(double v) { return std::round(v); }

std::optional<GlobalPoint> mapPoint(const DisplayGeometry& g, const NormalizedPoint& p) { return g.globalPoint(p.x, p.y); }

// Grapheme clusters, approximated: a base character with the combining marks,
// joiners, variation selectors and regional-indicator pairs that follow it.
std::vector<std::u16string> characters(const std::string& utf8) {
    // First pass: the lead byte gives the length, and each following byte adds six bits. ED 95 9C
    // gives 0xD, then 0x355, then U+D55C. The inner loop also stops at the end of the string, so a
    // sequence that is cut short reads nothing beyond it.
    std::u32string cps;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = utf8[i];
        char32_t cp;
        int len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1f; len = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0f; len = 3; }
        else { cp = c & 0x07; len = 4; }
        for (int k = 1; k < len && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3f);
        cps.push_back(cp);
        i += len;
    }
    // Code points that attach to the one before: combining marks, the zero-width joiner, variation
    // selectors, skin tones, tag characters, and the vowels and finals of conjoining Hangul.
    auto extends = [](char32_t cp) {
        return (cp >= 0x300 && cp <= 0x36f) || cp == 0x200d || (cp >= 0xfe00 && cp <= 0xfe0f) ||
               (cp >= 0x1f3fb && cp <= 0x1f3ff) || (cp >= 0xe0020 && cp <= 0xe007f) || (cp >= 0x1160 && cp <= 0x11ff);
    };
    // Code points from 0x10000 up become a surrogate pair. U+1F600 leaves 0xF600, whose upper bits
    // give D83D and whose lower ten give DE00.
    auto toU16 = [](char32_t cp, std::u16string& out) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xd800 + (cp >> 10)));
            out.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(char16_t(cp));
        }
    };
    std::vector<std::u16string> out;
    std::vector<std::u32string> clusters;
    for (size_t i = 0; i < cps.size(); ++i) {
        char32_t cp = cps[i];
        // Whatever follows a zero-width joiner joins too, which keeps an emoji sequence in one
        // piece.
        bool join = !clusters.empty() && (extends(cp) || (clusters.back().size() && clusters.back().back() == 0x200d));
        // Only a cluster of exactly one indicator takes a second, so four in a row make two flags
        // and not one long cluster.
        bool regionalPair = !clusters.empty() && cp >= 0x1f1e6 && cp <= 0x1f1ff && clusters.back().size() == 1 &&
                            clusters.back()[0] >= 0x1f1e6 && clusters.back()[0] <= 0x1f1ff;
        // CR LF stays together so that `textRoute` types one Return for it, not two.
        bool crlf = !clusters.empty() && cp == '\n' && clusters.back() == U"\r";
        if (join || regionalPair || crlf) clusters.back().push_back(cp);
        else clusters.push_back(std::u32string(1, cp));
    }
    for (auto& c : clusters) {
        std::u16string u;
        for (char32_t cp : c) toU16(cp, u);
        out.push_back(std::move(u));
    }
    return out;
}

std::u16string toUTF16(const std::string& utf8) {
    std::u16string out;
    for (auto& c : characters(utf8)) out += c;
    return out;
}
} // namespace

std::shared_ptr<RemoteInputExecutor> RemoteInputExecutor::make(std::shared_ptr<RemoteGamepadExecutor> gamepad, Services services) {
    return std::shared_ptr<RemoteInputExecutor>(new RemoteInputExecutor(std::move(gamepad), std::move(services)));
}

// Hands the pad the same access checks and delivery function and adapts the cursor position to a
// plain pair. The functions are copied as they are at the call, so later changes to `s` don't
// reach the pad.
RemoteGamepadExecutor::Services RemoteInputExecutor::gamepadServices(const Services& s) {
    RemoteGamepadExecutor::Services g;
    g.trusted = s.inputAccess;
    g.sessionCanPost = s.sessionCanPost;
    g.deliver = s.deliver;
    if (s.cursorPosition)
        g.cursorPosition = [position = s.cursorPosition]() -> std::optional<std::pair<double, double>> {
            auto p = position();
            if (!p) return std::nullopt;
            return std::pair<double, double>{p->x, p->y};
        };
    return g;
}

RemoteInputExecutor::RemoteInputExecutor(std::shared_ptr<RemoteGamepadExecutor> g, Services s)
    : gamepad(std::move(g)), services(std::move(s)) {
    // Hooks left empty get a default here, so the code below can call them without a test.
    // `deliver` gets none and is tested where it is used. The order matters further down: the two
    // system checks copy `inputAccess` and `sessionCanPost`, and a pad built here needs the
    // finished set.
    if (!services.scheduleClick)
        services.scheduleClick = [](double delay, std::function<void()> work) { Platform::MainActor::after(Platform::seconds(delay), std::move(work)); };
    // Without a route to single processes the process number is ignored and the event takes the
    // general way. `deliver` is looked up at each call.
    if (!services.deliverToProcess) services.deliverToProcess = [this](const Event& e, std::int32_t) { if (services.deliver) services.deliver(e); };
    if (!services.frontmostGuestProcess) services.frontmostGuestProcess = [] { return std::optional<std::int32_t>(); };
    if (!services.hardwareKeyDown) services.hardwareKeyDown = [](std::uint16_t) { return false; };
    if (!services.sessionCanPost) services.sessionCanPost = [] { return true; };
    if (!services.inputAccess) services.inputAccess = [] { return true; };
    if (!services.cursorPosition) services.cursorPosition = [] { return std::optional<GlobalPoint>(); };
    // The returned string is a failure notice, and an empty optional means the switch worked. With
    // no hook a toggle therefore reports failure.
    if (!services.toggleInputSource) services.toggleInputSource = [] { return std::optional<std::string>(kNoCurrentSourceNotice); };
    if (!services.inputSourceSnapshot) services.inputSourceSnapshot = [] { return std::optional<Services::InputSource>(); };
    if (!services.declareUserActivity) services.declareUserActivity = [](std::uint32_t& id) { if (!id) id = 1; };
    if (!services.releaseUserActivity) services.releaseUserActivity = [](std::uint32_t) {};
    if (!services.systemAccessibility) services.systemAccessibility = services.inputAccess;
    if (!services.systemPostAccess) services.systemPostAccess = services.sessionCanPost;
    if (!gamepad) gamepad = std::make_shared<RemoteGamepadExecutor>(gamepadServices(services));
    lastActivity = now();
}

double RemoteInputExecutor::now() const { return Platform::uptimeSeconds(); }

// ---- counters and posting ----

void RemoteInputExecutor::recordDiagnostic(const std::string& key) {
    // Counts pile up and are written at most once in two seconds, then start again from zero.
    // There is no timer behind this: what is counted after a write waits for the first call that
    // comes at least two seconds later.
    diagnostics[key] += 1;
    double t = now();
    if (t - lastDiagnosticAt < 2.0) return;
    lastDiagnosticAt = t;
    // "Input counters k=n k=n", sorted by key (the map's order).
    std::vector<Platform::Log::Field> fields;
    for (const auto& [k, n] : diagnostics) fields.push_back(Platform::Log::pub(k, n));
    logger.write(Platform::Log::Level::notice, "Input counters", fields);
    diagnostics.clear();
}

// Takes the optional straight from `makeEvent`, so callers may pass on a failure and have it
// counted here. "posted" counts only what `deliver` reports as delivered.
void RemoteInputExecutor::postTagged(std::optional<Event> event) {
    if (!event) {
        recordDiagnostic("event-creation-failed");
        return;
    }
    event->userData = injectedEventTag;
    if (services.deliver && services.deliver(*event)) recordDiagnostic("posted");
}

std::optional<Event> RemoteInputExecutor::makeEvent(int type, GlobalPoint location) const {
    // Without an event source no event can be made. Callers have to cope with the empty result,
    // and most hand it to `postTagged`.
    if (!source) return std::nullopt;
    Event e;
    e.type = type;
    e.x = location.x;
    e.y = location.y;
    return e;
}

std::uint64_t RemoteInputExecutor::eventFlags(const InputEvent& event) {
    // One bit per modifier: a raw value of 9 is 1 + 8 and gives command and shift.
    auto m = event.modifiers.rawValue;
    std::uint64_t flags = 0;
    if (m & 1) flags |= Event::flagCommand;
    if (m & 2) flags |= Event::flagAlternate;
    if (m & 4) flags |= Event::flagControl;
    if (m & 8) flags |= Event::flagShift;
    if (m & 16) flags |= Event::flagSecondaryFn;
    return flags;
}

std::optional<DisplayGeometry> RemoteInputExecutor::eventGeometry(const InputEvent& event) const {
    // An event that names a display is never mapped with the session's own geometry. If the
    // display can't be resolved the result is empty, and `dispatch` then releases everything
    // rather than act at a wrong place.
    if (event.targetDisplayID) {
        if (!displayWindowGeometry) return std::nullopt;
        return displayWindowGeometry(*event.targetDisplayID);
    }
    return geometry;
}

GlobalPoint RemoteInputExecutor::targetPoint(const InputEvent& event, const std::optional<DisplayGeometry>& g) const {
    // Relative motion uses the real cursor, absolute motion the mapped point. When either is
    // unavailable the last posted position is used, so there is always a target.
    if (event.relativeMouse.value_or(false)) return services.cursorPosition().value_or(lastPoint);
    if (event.point) {
        if (g)
            if (auto p = mapPoint(*g, *event.point)) return *p;
        return lastPoint;
    }
    return lastPoint;
}

// Where the pointer was last put: what was posted, not a round trip to the
// server for every move.
GlobalPoint RemoteInputExecutor::previousLocation() const { return lastPoint; }

// ---- life cycle ----

void RemoteInputExecutor::beginSession(const UUID& sessionID, const DisplayGeometry& g, bool allowControl) {
    // Lets go of everything the previous session held before the new geometry and gate take over.
    // It also clears the flags, so they are set only after it.
    endSession();
    geometry = g;
    pendingPointer.reset();
    confirmedPointerSequence = 0;
    gate = InputGate(sessionID, g.epoch);
    sessionAllowsControl = allowControl;
    enabled = allowControl && services.inputAccess() && services.sessionCanPost();
    auto flag = [](bool b) { return b ? "true" : "false"; };
    logger.notice("Input readiness", {Platform::Log::pub("allow", flag(allowControl)),
                                      Platform::Log::pub("accessibility", flag(services.systemAccessibility())),
                                      Platform::Log::pub("postAccess", flag(services.systemPostAccess())),
                                      Platform::Log::pub("enabled", flag(enabled))});
    lastActivity = now();
    // The timer holds a weak pointer, so it neither keeps the executor alive nor touches it once
    // it is gone.
    std::weak_ptr<RemoteInputExecutor> weak = weak_from_this();
    watchdog = Platform::MainActor::every(Platform::seconds(0.5), [weak] {
        if (auto self = weak.lock()) self->watchdogTick();
    });
}

void RemoteInputExecutor::endSession() {
    if (userActivityID != 0) {
        services.releaseUserActivity(userActivityID);
        userActivityID = 0;
    }
    // Minus infinity makes the five-second limit in `dispatch` pass at once, so the next session's
    // first input declares activity again.
    lastUserActivity = -std::numeric_limits<double>::infinity();
    releaseAll(true);
    sessionAllowsControl = false;
    enabled = false;
    gate.reset();
    watchdog.cancel();
    watchdog = {};
}

void RemoteInputExecutor::watchdogTick() {
    watchdogCheck(now());
    // Gives the scroll state a chance to finish a gesture whose end never came. What it yields
    // goes to the place of the last phased scroll, without modifiers.
    auto outputs = zorvikStreamScroll.idle(now());
    postScrollOutputs(outputs, zorvikStreamScrollPoint, 0);
}

// Lost access ends the pad session as well, while mere silence only releases what is held.
// Heartbeats count as activity, so a key may stay down as long as they arrive. With a check every
// half second, a silent peer's input is normally let go between 2 and 2.5 s after its last sign.
// The callback runs only when `enabled` really changes.
void RemoteInputExecutor::watchdogCheck(double nowUptime) {
    if (!gate) return;
    bool canPost = services.inputAccess() && services.sessionCanPost();
    if (!canPost) releaseAll(true);
    else if (nowUptime - lastActivity > 2.0) releaseAll(false);
    bool newEnabled = canPost && sessionAllowsControl;
    if (newEnabled != enabled) {
        enabled = newEnabled;
        if (onControlAvailabilityChanged) onControlAvailabilityChanged();
    }
}

// ---- handling ----

void RemoteInputExecutor::handle(const InputEvent& event, bool pointerChannel) {
    // Physical keys in the Windows form are turned away before the gate is asked about them.
    if (event.windowsScanCode || event.windowsExtended) {
        recordDiagnostic("wrong-platform-physical-key");
        return;
    }
    if (!gate) {
        recordDiagnostic("no-session");
        return;
    }
    // The gate gets wall time in milliseconds, whereas the timers of this class run on uptime in
    // seconds.
    double nowMS = Platform::wallSecondsSince1970() * 1000.0;
    auto verdict = gate->verdict(event, pointerChannel, nowMS);
    if (verdict == InputGate::Verdict::accepted) {
        dispatch(event, pointerChannel);
        return;
    }
    recordDiagnostic("rejected-" + std::string(verdictName(verdict)));
    if (verdict == InputGate::Verdict::stale) recordDiagnostic("stale-kind-" + Wire::rawValueText(event.kind));
}

void RemoteInputExecutor::dispatch(const InputEvent& event, bool pointerChannel) {
    if (!gate || !gate->admit(event, pointerChannel)) {
        recordDiagnostic("rejected-at-dispatch");
        return;
    }
    recordDiagnostic(event.kind == InputKind::heartbeat ? "heartbeat" : "accepted");
    // This and the heartbeat come before the check of `enabled`, so held input can be released and
    // the connection kept alive while control is off.
    if (event.kind == InputKind::releaseAll) {
        releaseAll(false);
        return;
    }
    if (event.kind == InputKind::heartbeat) {
        lastActivity = now();
        if (event.remoteAudioPlaybackReady && onAudioPlaybackReady)
            onAudioPlaybackReady(*event.remoteAudioPlaybackReady, event.remoteAudioPlaybackRequested.value_or(true));
        if (enabled && event.acceptsTextFocusRegions.value_or(false) && onTextFocusRefresh) onTextFocusRefresh();
        return;
    }
    // Input that can't be carried out also releases what is held. The pad session ends only if
    // input access itself is gone.
    auto disable = [&] {
        releaseAll(!services.inputAccess());
        recordDiagnostic("disabled");
    };
    if (!enabled || !services.inputAccess()) return disable();
    auto g = eventGeometry(event);
    if (!g) return disable();
    // A release for a key that isn't held is dropped before it counts as activity. This happens
    // when `releaseAll` has already let the key go and the real release arrives late.
    if (event.kind == InputKind::keyUp && (!event.keyCode || !keys.count(*event.keyCode))) return;
    lastActivity = now();
    // Tells the system that the user is active, at most once in five seconds. A pad at rest keeps
    // sending neutral states, which don't count here, though they do renew `lastActivity` above.
    if (reportsUserActivity && event.kind != InputKind::inputSourceQuery) {
        bool counts = true;
        if (event.kind == InputKind::gamepad) counts = event.gamepad && !event.gamepad->state.isNeutral();
        if (counts) {
            double t = now();
            if (t - lastUserActivity >= 5.0) {
                lastUserActivity = t;
                services.declareUserActivity(userActivityID);
            }
        }
    }
    if (event.kind == InputKind::gamepad) {
        bool native = event.gamepad && event.gamepad->output == PadOutput::native;
        recordDiagnostic(native ? "gamepad-native" : "gamepad-keyboard");
        gamepad->handle(event);
        return;
    }
    auto target = targetPoint(event, g);
    auto flags = eventFlags(event);
    // Set by the routes after which the text focus may have changed. A key taken by a guest leaves
    // the switch before this is set and asks for no refresh.
    bool focusTail = false;
    switch (event.kind) {
    case InputKind::mouseDown: case InputKind::mouseUp: case InputKind::rightMouseDown: case InputKind::rightMouseUp:
    case InputKind::middleMouseDown: case InputKind::middleMouseUp: case InputKind::auxiliaryMouseDown:
    case InputKind::auxiliaryMouseUp:
        buttonRoute(event, target, flags);
        break;
    case InputKind::leftClick: case InputKind::rightClick: case InputKind::doubleClick:
        clickRoute(event);
        break;
    case InputKind::mouseMove: case InputKind::mouseDelta:
        motionRoute(event, target, flags, *g);
        break;
    case InputKind::scroll:
        scrollRoute(event, target, flags);
        focusTail = true;
        break;
    case InputKind::keyDown:
        if (event.keyCode && routeGuestKey(*event.keyCode, true, flags, event.text)) break;
        keyDownRoute(event, flags);
        focusTail = true;
        break;
    case InputKind::keyUp:
        if (event.keyCode && routeGuestKey(*event.keyCode, false, flags, std::nullopt)) break;
        keyUpRoute(event, flags);
        focusTail = true;
        break;
    case InputKind::textInput:
        textRoute(event);
        focusTail = true;
        break;
    case InputKind::inputSourceToggle: case InputKind::inputSourceQuery:
        inputSourceRoute(event);
        break;
    default:
        break;
    }
    if (focusTail && event.acceptsTextFocusRegions.value_or(false) && onTextFocusRefresh) onTextFocusRefresh();
}

// ---- pointer ----

void RemoteInputExecutor::fillPen(Event& e, const PencilSample& pen, const std::optional<NormalizedPoint>& point) const {
    // Scales the position to 0 to 65535 with y turned upside down: a y of 0.25 becomes 0.75 x
    // 65535, rounded to 49151. The tablet button follows the held left button, so callers update
    // `buttons` before they post.
    e.setField(Event::mouseSubtype, 1);
    e.setField(Event::tabletDeviceID, double(penID));
    if (point) {
        e.setField(Event::tabletPointX, std::round(point->x * 65535));
        e.setField(Event::tabletPointY, std::round((1 - point->y) * 65535));
    }
    e.setField(Event::tabletButtons, std::count(buttons.begin(), buttons.end(), 0) ? 1 : 0);
    e.setField(Event::tabletPressure, pen.pressure);
    e.setField(Event::mousePressure, pen.pressure);
    e.setField(Event::tabletTiltX, pen.tiltX);
    e.setField(Event::tabletTiltY, pen.tiltY);
}

void RemoteInputExecutor::postMouseEvent(int type, std::uint64_t flags, std::int64_t clickState, const std::optional<PencilSample>& pen,
                                         const std::optional<NormalizedPoint>& point, std::optional<int> button,
                                         std::optional<std::pair<double, double>> delta, GlobalPoint location) {
    // A pen that leaves posts only its departure. The pointer position stays as it was and no
    // mouse event follows.
    if (pen && pen->leaving) {
        if (penInRange) postProximityLeave(location);
        return;
    }
    // Proximity has to change before the mouse event: a pen enters before it touches, and a plain
    // mouse event first sends a pen that is still in range away. The previous location is read
    // before `lastPoint` is overwritten, since the delta below needs both.
    setPenProximity(pen.has_value(), location);
    GlobalPoint previous = previousLocation();
    lastPoint = location;
    int number = button ? *button : (type == 3 || type == 4 || type == 7) ? 1 : (type == 25 || type == 26 || type == 27) ? 2 : 0;
    auto e = makeEvent(type, location);
    if (e) {
        e->mouseButton = number;
        if (pen) fillPen(*e, *pen, point);
        // A guest process also gets a pressure with the right button, 1 on the press and 0 on the
        // release.
        if ((type == 3 || type == 4) && services.frontmostGuestProcess()) e->setField(Event::mousePressure, type == 3 ? 1.0 : 0.0);
        e->flags = flags;
        e->setField(Event::mouseClickState, double(clickState));
        // Moves and drags carry a rounded distance, taken from the last posted position unless the
        // caller gives one. Their click state is set back to 0 whatever was passed in.
        if (type == 5 || type == 6 || type == 7 || type == 27) {
            double dx = delta ? delta->first : location.x - previous.x;
            double dy = delta ? delta->second : location.y - previous.y;
            e->setField(Event::mouseDeltaX, roundHalfAway(dx));
            e->setField(Event::mouseDeltaY, roundHalfAway(dy));
            e->setField(Event::mouseClickState, 0);
        }
    }
    postTagged(e);
    if (pen && type == 2) setPenProximity(false, location);
}

void RemoteInputExecutor::setPenProximity(bool inRange, GlobalPoint location) {
    // Only a change posts an event. If none can be made `penInRange` keeps its old value, so the
    // next call tries again.
    if (inRange == penInRange) return;
    auto e = makeEvent(Event::null, location);
    if (!e) return;
    penInRange = inRange;
    e->type = Event::tabletProximity;
    e->setField(Event::proximityDeviceID, double(penID));
    e->setField(Event::proximitySystemTabletID, double(penID));
    e->setField(Event::tabletPointerID, 1);
    e->setField(Event::proximityPointerType, 1);
    e->setField(Event::proximityCapabilityMask, 0x5c7);
    e->setField(Event::proximityEnter, inRange ? 1 : 0);
    postTagged(e);
}

void RemoteInputExecutor::postProximityLeave(GlobalPoint location) { setPenProximity(false, location); }

void RemoteInputExecutor::buttonRoute(const InputEvent& event, GlobalPoint target, std::uint64_t flags) {
    // Ends a synthetic click first. Otherwise its button would still be listed as held, and a real
    // press of the same button would be taken for a duplicate and dropped.
    cancelPulse();
    int number = 0, type = 0;
    bool down = false;
    switch (event.kind) {
    case InputKind::mouseDown: number = 0; type = 1; down = true; break;
    case InputKind::mouseUp: number = 0; type = 2; break;
    case InputKind::rightMouseDown: number = 1; type = 3; down = true; break;
    case InputKind::rightMouseUp: number = 1; type = 4; break;
    case InputKind::middleMouseDown: number = 2; type = 25; down = true; break;
    case InputKind::middleMouseUp: number = 2; type = 26; break;
    case InputKind::auxiliaryMouseDown: number = int(event.mouseButton.value_or(3)); type = 25; down = true; break;
    case InputKind::auxiliaryMouseUp: number = int(event.mouseButton.value_or(3)); type = 26; break;
    default: return;
    }
    // A second press of a held button and a release without a press are both ignored, which keeps
    // each button in the list at most once on this path.
    bool held = std::find(buttons.begin(), buttons.end(), number) != buttons.end();
    if (down) {
        if (held) return;
        buttons.push_back(number);
    } else {
        if (!held) return;
        std::erase(buttons, number);
    }
    pendingPointer = PendingPointer{event.sequence, target};
    postMouseEvent(type, flags, event.clickCount.value_or(1), event.pencil, event.point, number, std::nullopt, target);
    if (type == 2 && onRemoteClick)
        onRemoteClick(target, event.acceptsTextFocusHints.value_or(false), event.acceptsTextFocusRegions.value_or(false));
}

void RemoteInputExecutor::clickRoute(const InputEvent& event) {
    // A button held without a running click is a real one, perhaps a drag, and a click would break
    // it. While a click runs, the held button is its own, so new clicks go to the queue.
    if (!buttons.empty() && !pulseEvent) {
        recordDiagnostic("held-mouse");
        return;
    }
    if (int(pulseQueue.size()) >= kMaxQueuedClicks) {
        recordDiagnostic("click-queue-full");
        return;
    }
    if (!pulseEvent) startPulse(event, false);
    else pulseQueue.push_back(event);
}

void RemoteInputExecutor::startPulse(const InputEvent& click, bool isSecondClick) {
    // Looked up when the click starts, not when it was queued, since the display may have changed
    // meanwhile. If control is gone the rest of the queue is dropped too.
    auto g = eventGeometry(click);
    if (!enabled || !services.inputAccess() || !g) {
        cancelPulse();
        return;
    }
    pulseEvent = click;
    // Kept by the timers below. `cancelPulse` raises the number, so a timer that fires after a
    // cancel finds a different one and does nothing.
    auto generation = pulseGeneration;
    auto point = targetPoint(click, g);
    std::int64_t clickState = isSecondClick ? 2 : click.clickCount.value_or(1);
    bool right = click.kind == InputKind::rightClick;
    int button = right ? 1 : 0;
    auto flags = eventFlags(click);
    // A guest gets a move to the spot before the right press.
    if (right && services.frontmostGuestProcess()) postMouseEvent(5, flags, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, point);
    buttons.push_back(button);
    pendingPointer = PendingPointer{click.sequence, point};
    postMouseEvent(right ? 3 : 1, flags, clickState, std::nullopt, std::nullopt, button, std::nullopt, point);
    std::weak_ptr<RemoteInputExecutor> weak = weak_from_this();
    services.scheduleClick(kClickHold, [weak, generation, button, right, point, click, clickState, isSecondClick] {
        if (auto self = weak.lock()) self->finishPulse(generation, button, right, point, click, clickState, isSecondClick);
    });
}

void RemoteInputExecutor::finishPulse(std::uint64_t generation, int button, bool right, GlobalPoint location, InputEvent click,
                                      std::int64_t clickState, bool isSecondClick) {
    if (pulseGeneration != generation || !pulseEvent) return;
    std::erase(buttons, button);
    postMouseEvent(right ? 4 : 2, eventFlags(click), clickState, std::nullopt, std::nullopt, button, std::nullopt, location);
    if (!right && onRemoteClick)
        onRemoteClick(location, click.acceptsTextFocusHints.value_or(false), click.acceptsTextFocusRegions.value_or(false));
    std::weak_ptr<RemoteInputExecutor> weak = weak_from_this();
    // After the first half of a double click `pulseEvent` stays set through the pause, so new
    // clicks still queue and moves are still held back. The second half is sent with click state
    // 2.
    if (click.kind == InputKind::doubleClick && !isSecondClick) {
        services.scheduleClick(kClickGap, [weak, generation, click] {
            if (auto self = weak.lock()) self->resumePulse(generation, click, true);
        });
        return;
    }
    pulseEvent.reset();
    // The move held back during the click goes out once no click is waiting. It must carry a
    // higher sequence than the click, or the pointer would jump back to an older place; an older
    // one is dropped. While clicks are waiting, it is kept for the last of them.
    if (pulseQueue.empty() && pulseMove) {
        auto move = *pulseMove;
        pulseMove.reset();
        if (move.sequence > click.sequence && move.point) {
            if (auto g = eventGeometry(move))
                if (auto p = mapPoint(*g, *move.point)) {
                    pendingPointer = PendingPointer{move.sequence, *p};
                    postMouseEvent(5, eventFlags(move), 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, *p);
                }
        }
    } else if (!pulseQueue.empty()) {
        auto next = pulseQueue.front();
        pulseQueue.erase(pulseQueue.begin());
        // Set before the pause starts, so that an event arriving in between still sees a click in
        // progress.
        pulseEvent = next;
        services.scheduleClick(kClickGap, [weak, generation, next] {
            if (auto self = weak.lock()) self->resumePulse(generation, next, false);
        });
    }
}

void RemoteInputExecutor::resumePulse(std::uint64_t generation, InputEvent click, bool isSecondClick) {
    if (pulseGeneration == generation) startPulse(click, isSecondClick);
}

void RemoteInputExecutor::cancelPulse() {
    // Raised first, which disarms the timers already scheduled. The button is released only if it
    // is down; in the pause between two presses there is nothing to release.
    ++pulseGeneration;
    if (pulseEvent) {
        bool right = pulseEvent->kind == InputKind::rightClick;
        int button = right ? 1 : 0;
        if (std::find(buttons.begin(), buttons.end(), button) != buttons.end()) {
            std::erase(buttons, button);
            postMouseEvent(right ? 4 : 2, 0, 1, std::nullopt, std::nullopt, button, std::nullopt, lastPoint);
        }
    }
    pulseEvent.reset();
    pulseQueue.clear();
    pulseMove.reset();
}

void RemoteInputExecutor::motionRoute(const InputEvent& event, GlobalPoint target, std::uint64_t flags, const DisplayGeometry& g) {
    // Only the latest move is kept while a click runs, so the pointer doesn't wander between press
    // and release. Relative motion is not held back.
    if (event.kind == InputKind::mouseMove && pulseEvent) {
        pulseMove = event;
        return;
    }
    GlobalPoint location = target;
    if (event.kind == InputKind::mouseDelta) {
        // Relative motion starts from where the pointer really is.
        auto cur = services.cursorPosition().value_or(lastPoint);
        // Stays half a unit inside the far edges: with an origin of 0 and a width of 1280, x ends
        // at 1279.5.
        location.x = std::clamp(cur.x + event.deltaX, g.originX, g.originX + g.logicalWidth - 0.5);
        location.y = std::clamp(cur.y + event.deltaY, g.originY, g.originY + g.logicalHeight - 0.5);
    }
    int type = 5;
    // With several buttons down the one pressed last decides the kind of drag: 6 for left, 7 for
    // right and 27 for the others.
    if (!buttons.empty()) type = buttons.back() == 0 ? 6 : buttons.back() == 1 ? 7 : 27;
    pendingPointer = PendingPointer{event.sequence, location};
    if (event.pencil && event.pencil->leaving) {
        if (penInRange) postProximityLeave(location);
        return;
    }
    setPenProximity(event.pencil.has_value(), location);
    GlobalPoint previous = previousLocation();
    lastPoint = location;
    auto e = makeEvent(type, location);
    if (e) {
        e->mouseButton = buttons.empty() ? 0 : buttons.back();
        if (event.pencil) fillPen(*e, *event.pencil, event.point);
        e->flags = flags;
        e->setField(Event::mouseClickState, 1);
        bool isDelta = event.kind == InputKind::mouseDelta;
        // Relative motion reports the distance it was sent, even where the position was clamped.
        // Something that reads deltas thus still sees movement at the edge of the screen.
        e->setField(Event::mouseDeltaX, isDelta ? event.deltaX : roundHalfAway(location.x - previous.x));
        e->setField(Event::mouseDeltaY, isDelta ? event.deltaY : roundHalfAway(location.y - previous.y));
        e->setField(Event::mouseClickState, 0);
    }
    postTagged(e);
}

void RemoteInputExecutor::scrollRoute(const InputEvent& event, GlobalPoint target, std::uint64_t flags) {
    // Without a phase this is a plain wheel step. Fractions are cut towards zero, so 0.9 scrolls
    // nothing and -1.7 scrolls -1.
    if (!event.zorvikStreamScrollPhase) {
        auto e = makeEvent(Event::scrollWheel, event.point ? target : lastPoint);
        if (e) {
            e->wheel1 = std::int32_t(std::trunc(event.deltaY));
            e->wheel2 = std::int32_t(std::trunc(event.deltaX));
            e->flags = flags;
        }
        postTagged(e);
        return;
    }
    // Remembered because the watchdog and `releaseAll` may have to finish this gesture later, when
    // there is no event to take a place from.
    zorvikStreamScrollPoint = target;
    auto outputs = zorvikStreamScroll.apply(event.zorvikStreamScrollPhase, event.deltaX, event.deltaY, now());
    postScrollOutputs(outputs, target, flags);
}

void RemoteInputExecutor::postScrollOutputs(const std::vector<ZorvikStreamScrollState::Output>& outputs, GlobalPoint location, std::uint64_t flags) {
    for (const auto& o : outputs) {
        auto e = makeEvent(Event::scrollWheel, location);
        if (!e) continue;
        e->wheel1 = o.y;
        e->wheel2 = o.x;
        e->flags = flags;
        e->setField(Event::scrollIsContinuous, 1);
        e->setField(Event::scrollPointDeltaAxis1, o.y);
        e->setField(Event::scrollPointDeltaAxis2, o.x);
        e->setField(Event::scrollPhase, double(o.phase));
        e->setField(Event::scrollMomentumPhase, double(o.momentum));
        postTagged(e);
    }
}

// ---- keyboard ----

// ---- guest keyboards ----

const std::vector<GuestShortcutKeys::Modifier>& GuestShortcutKeys::modifiers() {
    // Each row has a modifier's flag, then its key codes with the extra bit for that side. The
    // order counts: the first key of a row is the one pressed when only the flag is known, and the
    // rows set the order in which `applyGuestKey` presses modifiers.
    static const std::vector<Modifier> table = {
        {0x40000, {{59, 0x1}, {62, 0x2000}}},
        {0x80000, {{58, 0x20}, {61, 0x40}}},
        {0x20000, {{56, 0x2}, {60, 0x4}}},
        {0x100000, {{55, 0x8}, {54, 0x10}}},
        {0x800000, {{63, 0x0}}},
    };
    return table;
}

const std::vector<std::uint16_t>& GuestShortcutKeys::modifierCodes() {
    static const std::vector<std::uint16_t> codes = [] {
        std::vector<std::uint16_t> out;
        for (const auto& m : modifiers())
            for (const auto& side : m.sides) out.push_back(side.first);
        return out;
    }();
    return codes;
}

bool GuestShortcutKeys::isModifier(std::uint16_t code) {
    const auto& codes = modifierCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::uint64_t GuestShortcutKeys::flags(const std::set<std::uint16_t>& codes) {
    // Held 59 and 56 give 0x40001 and 0x20002, together 0x60003. Codes that are not in the table
    // add nothing.
    std::uint64_t out = 0;
    for (const auto& m : modifiers())
        for (const auto& [code, bits] : m.sides)
            if (codes.count(code)) out |= m.flag | bits;
    return out;
}

// Returns true when the key was dealt with here and the host must not see it. The guest that got
// the press also gets the release, even if another process has come to the front by then.
bool RemoteInputExecutor::routeGuestKey(std::uint16_t keyCode, bool down, std::uint64_t flags, const std::optional<std::string>& text) {
    std::optional<std::int32_t> holder;
    for (const auto& [process, record] : guestKeyboards)
        if (record.pressed.count(keyCode)) {
            holder = process;
            break;
        }
    std::int32_t target = 0;
    if (!holder) {
        if (!down) return false;
        // A key the host already holds stays with the host until it is released, and a key that
        // brings its own text isn't handled here.
        if (keys.count(keyCode) || text) return false;
        auto frontmost = services.frontmostGuestProcess();
        if (!frontmost) return false;
        target = *frontmost;
    } else if (!down) {
        target = *holder;
    } else {
        auto frontmost = services.frontmostGuestProcess();
        if (frontmost != holder) return true; // a repeat for a guest that lost the focus
        target = *holder;
    }
    GuestShortcutKeys record;
    if (auto it = guestKeyboards.find(target); it != guestKeyboards.end()) record = it->second;
    // `keys` lists host and guest keys alike. Taking out what is pressed for the guests leaves the
    // keys that are down on the host.
    std::set<std::uint16_t> hostHeld = keys;
    for (const auto& [process, r] : guestKeyboards)
        for (const auto& [code, f] : r.pressed) hostHeld.erase(code);
    applyGuestKey(keyCode, down, flags, record, services.hardwareKeyDown, hostHeld, target);
    // Guest keys are listed in `keys` as well, otherwise `dispatch` would drop their release and
    // `releaseAll` would not find them.
    if (down) keys.insert(keyCode);
    else keys.erase(keyCode);
    // With no key pressed no modifier is wanted, so `applyGuestKey` has already let go of those it
    // owned and the record can go.
    if (record.pressed.empty()) guestKeyboards.erase(target);
    else guestKeyboards[target] = record;
    return true;
}

bool RemoteInputExecutor::isHostHeld(std::uint16_t keyCode, const std::set<std::uint16_t>& hostHeld) const {
    return services.hardwareKeyDown(keyCode) || hostHeld.count(keyCode);
}

// Works out which modifier keys the guest should see as down and posts only the difference.
// `pressed` holds the keys with the flags each one needs, `owned` the modifiers pressed here on
// their behalf. Key 8 with flag 0x100000 and nothing held posts 55 down, then 8 down, both with
// 0x100008. Its release posts 8 up with 0x100008, then 55 up with 0.
void RemoteInputExecutor::applyGuestKey(std::uint16_t keyCode, bool down, std::uint64_t flags, GuestShortcutKeys& record,
                                        const std::function<bool(std::uint16_t)>& hardwareKeyDown,
                                        const std::set<std::uint16_t>& hostHeld, std::int32_t process) {
    const auto& table = GuestShortcutKeys::modifiers();
    const bool modifier = GuestShortcutKeys::isModifier(keyCode);
    const bool repeat = record.pressed.count(keyCode) > 0;
    auto hostHolds = [&](std::uint16_t code) { return hardwareKeyDown(code) || hostHeld.count(code) > 0; };
    // Once a modifier key itself is pressed or released it decides alone. Its flag is taken from
    // the keys already down, which would otherwise keep the modifier pressed after its release.
    if (modifier)
        for (const auto& m : table)
            for (const auto& side : m.sides)
                if (side.first == keyCode)
                    for (auto& [code, f] : record.pressed) f &= ~m.flag;
    if (down) {
        std::uint64_t keyFlags = flags;
        // A flag explained by a modifier that is really pressed isn't stored with the key, so the
        // modifier can go up before the key does.
        for (const auto& m : table)
            for (const auto& side : m.sides)
                if (record.pressed.count(side.first)) keyFlags &= ~m.flag;
        record.pressed[keyCode] = modifier ? 0 : keyFlags;
    } else {
        // The key goes up before the modifiers change, with the flags the guest last saw.
        if (!modifier) postKeyToProcess(keyCode, false, record.active, false, process);
        record.pressed.erase(keyCode);
    }
    std::uint64_t wanted = 0;
    for (const auto& [code, f] : record.pressed) wanted |= f;
    std::set<std::uint16_t> held, target;
    for (const auto& m : table) {
        std::vector<std::uint16_t> pressedSides, heldSides;
        for (const auto& side : m.sides) {
            if (record.pressed.count(side.first)) pressedSides.push_back(side.first);
            if (hostHolds(side.first)) heldSides.push_back(side.first);
        }
        // A modifier that no key needs is skipped, even if the host holds it, and its flag doesn't
        // reach the guest.
        if (!(wanted & m.flag) && pressedSides.empty()) continue;
        held.insert(heldSides.begin(), heldSides.end());
        target.insert(pressedSides.begin(), pressedSides.end());
        // Only when neither side is down anywhere is a key made up for the flag, the first of the
        // row.
        if (pressedSides.empty() && heldSides.empty()) target.insert(m.sides.front().first);
    }
    // Keys held on the host aren't pressed a second time; their flags still count through
    // `withHeld`.
    for (auto code : held) target.erase(code);
    auto withHeld = [&] {
        std::set<std::uint16_t> all = record.owned;
        all.insert(held.begin(), held.end());
        return GuestShortcutKeys::flags(all);
    };
    const auto& codes = GuestShortcutKeys::modifierCodes();
    // Surplus modifiers go up in the reverse order of pressing. If the host has come to hold the
    // same key, ownership just ends and no release is posted.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
        if (!record.owned.count(*it) || target.count(*it)) continue;
        record.owned.erase(*it);
        if (!hostHolds(*it)) postKeyToProcess(*it, false, withHeld(), false, process);
    }
    for (auto code : codes) {
        if (!target.count(code) || record.owned.count(code)) continue;
        record.owned.insert(code);
        postKeyToProcess(code, true, withHeld(), false, process);
    }
    record.active = withHeld();
    // Posted last, when the modifiers are in place. A repeat goes through the same steps, normally
    // finds nothing to change and posts only the key.
    if (down && !modifier) postKeyToProcess(keyCode, true, record.active, repeat, process);
}

void RemoteInputExecutor::postKeyToProcess(std::uint16_t keyCode, bool down, std::uint64_t flags, bool repeat, std::int32_t process) {
    auto e = makeEvent(down ? Event::keyDown : Event::keyUp, lastPoint);
    if (!e) {
        recordDiagnostic("event-creation-failed");
        return;
    }
    e->keyCode = keyCode;
    if (isArrow(keyCode)) flags |= (Event::flagNumericPad | Event::flagSecondaryFn) & kArrowFlagsMask;
    e->flags = flags;
    e->setField(Event::keyboardAutorepeat, repeat ? 1 : 0);
    // The guest sees the modifier keys of the release and press passes; X key
    // events carry no modifier flags of their own.
    e->exactModifiers = true;
    // These events don't pass through `postTagged`, so the tag is set here.
    e->userData = injectedEventTag;
    services.deliverToProcess(*e, process);
}

std::vector<RemoteInputExecutor::KeyStep> RemoteInputExecutor::guestInputSourceChord() const {
    // A 59 or 62 that is already down serves for the chord and stays down after it. Only with
    // neither down is 59 pressed and released around the space key.
    const bool left = keys.count(59) || services.hardwareKeyDown(59);
    const bool right = keys.count(62) || services.hardwareKeyDown(62);
    const std::uint64_t spaceFlags = left && right ? 0x42001 : right ? 0x42000 : 0x40001;
    std::vector<KeyStep> steps;
    if (!left && !right) steps.push_back({59, true, 0x40001});
    steps.push_back({49, true, spaceFlags});
    steps.push_back({49, false, spaceFlags});
    if (!left && !right) steps.push_back({59, false, 0});
    return steps;
}

bool RemoteInputExecutor::toggleGuestInputSource(std::int32_t process, bool controlSpace) {
    const std::vector<KeyStep> steps =
        controlSpace ? guestInputSourceChord() : std::vector<KeyStep>{{57, true, 0x10000}, {57, false, 0}};
    // All events are made before the first is sent. A failure thus sends nothing and can't leave
    // half a chord with a key stuck down.
    std::vector<Event> events;
    for (const auto& step : steps) {
        auto e = makeEvent(step.down ? Event::keyDown : Event::keyUp, lastPoint);
        if (!e) return false;
        e->keyCode = step.keyCode;
        // Caps Lock goes as a flags change: pressed and released on X, which
        // also flips the server's own Caps Lock lock.
        if (step.keyCode == 57) e->type = Event::flagsChanged;
        e->flags = step.flags;
        e->exactModifiers = true;
        e->userData = injectedEventTag;
        events.push_back(*e);
    }
    for (const auto& e : events) services.deliverToProcess(e, process);
    return true;
}

void RemoteInputExecutor::guestInputSourceRoute(const InputEvent& event, std::int32_t process) {
    RemoteInputSourceStatus status;
    status.sessionID = event.sessionID;
    status.epoch = event.epoch;
    status.sequence = event.sequence;
    if (event.kind == InputKind::inputSourceToggle) {
        // Success means only that the events were made and handed over; the guest's actual source
        // isn't read back. That is also why a query below reports failure.
        status.succeeded = toggleGuestInputSource(process, event.inputSourceControlSpace.value_or(false));
        if (!status.succeeded) status.notice = std::string(kSwitchFailedNotice);
    } else {
        status.succeeded = false;
        status.notice = std::string(kQueryFailedNotice);
    }
    if (onInputSourceStatus) onInputSourceStatus(status);
}

void RemoteInputExecutor::postKeyEvent(std::uint16_t keyCode, bool down, std::uint64_t flags, const std::optional<std::u16string>& text,
                                       bool repeat, std::optional<std::int32_t> process) {
    auto e = makeEvent(down ? Event::keyDown : Event::keyUp, lastPoint);
    if (e) {
        e->keyCode = keyCode;
        if (isArrow(keyCode)) flags |= (Event::flagNumericPad | Event::flagSecondaryFn) & kArrowFlagsMask;
        e->flags = flags;
        e->setField(Event::keyboardAutorepeat, repeat ? 1 : 0);
        if (down && text) e->unicode = *text;
    }
    // Events without a process are tagged and counted by `postTagged`. With a process both are
    // done here, where a missing event must be caught before it is used.
    if (!process) {
        postTagged(e);
        return;
    }
    if (!e) {
        recordDiagnostic("event-creation-failed");
        return;
    }
    e->userData = injectedEventTag;
    services.deliverToProcess(*e, *process);
}

void RemoteInputExecutor::keyUpRoute(const InputEvent& event, std::uint64_t flags) {
    if (!event.keyCode) return;
    auto key = *event.keyCode;
    keys.erase(key);
    postKeyEvent(key, false, flags, std::nullopt, false, std::nullopt);
    recordDiagnostic("key-up");
}

void RemoteInputExecutor::keyDownRoute(const InputEvent& event, std::uint64_t flags) {
    if (!event.keyCode) return;
    auto key = *event.keyCode;
    // Must be read before the key is inserted, or each press would look like a repeat.
    bool repeat = keys.count(key) > 0;
    keys.insert(key);
    std::optional<std::u16string> text;
    if (event.text) text = toUTF16(*event.text);
    postKeyEvent(key, true, flags, text, repeat, std::nullopt);
    recordDiagnostic(repeat ? "key-repeat" : "key-down");
}

void RemoteInputExecutor::textRoute(const InputEvent& event) {
    recordDiagnostic("text-commit");
    // Each character goes out as its own press and release, with the text in the event and 49 only
    // as its carrier. Line breaks become key 36 instead. Nothing is entered in `keys`, since each
    // pair is complete in itself. A cluster of more than 128 UTF-16 units is skipped whole, not
    // cut.
    for (const auto& ch : characters(event.text.value_or(""))) {
        if (ch == u"\n" || ch == u"\r" || ch == u"\r\n") {
            postKeyEvent(36, true, 0, std::nullopt, false, std::nullopt);
            postKeyEvent(36, false, 0, std::nullopt, false, std::nullopt);
            continue;
        }
        if (ch.size() > 128) continue;
        for (bool down : {true, false}) {
            auto e = makeEvent(down ? Event::keyDown : Event::keyUp, lastPoint);
            if (e) {
                e->keyCode = 49;
                e->flags = 0;
                e->unicode = ch;
                e->typedText = true;
            }
            postTagged(e);
        }
    }
}

// ---- input sources ----

void RemoteInputExecutor::inputSourceRoute(const InputEvent& event) {
    if (auto process = services.frontmostGuestProcess()) {
        guestInputSourceRoute(event, *process);
        return;
    }
    const bool isToggle = event.kind == InputKind::inputSourceToggle;
    std::optional<std::string> notice;
    // The switch comes before the snapshot, so the status names the source after it. It also
    // happens when nobody listens for the status.
    if (isToggle) notice = services.toggleInputSource();
    auto snapshot = services.inputSourceSnapshot();
    if (!onInputSourceStatus) return;
    RemoteInputSourceStatus status;
    status.sessionID = event.sessionID;
    status.epoch = event.epoch;
    status.sequence = event.sequence;
    // A notice means failure. Without one a toggle has succeeded even if no snapshot could be
    // read, while a query needs the snapshot.
    status.succeeded = notice ? false : isToggle ? true : snapshot.has_value();
    if (notice) status.notice = notice;
    else if (!isToggle && !snapshot) status.notice = std::string(kQueryFailedNotice);
    if (snapshot) {
        status.inputSourceID = snapshot->id;
        status.inputSourceName = snapshot->name;
        status.inputSourceLanguage = snapshot->language;
    }
    onInputSourceStatus(status);
}

void RemoteInputExecutor::releaseAll(bool endingSession) {
    // Goes first, so a running click lets go of its own button and the loop below doesn't release
    // it again.
    cancelPulse();
    if (endingSession) gamepad->endSession();
    else gamepad->releaseAll();
    postScrollOutputs(zorvikStreamScroll.finish(), zorvikStreamScrollPoint, 0);
    zorvikStreamScroll = ZorvikStreamScrollState{};
    // A copy, because releasing a guest key erases it from `keys` during the loops.
    auto heldKeys = keys;
    auto release = [&](std::uint16_t key) {
        // Asks the guest path first, so a key pressed in a guest is released there and not on the
        // host.
        if (!routeGuestKey(key, false, 0, std::nullopt)) postKeyEvent(key, false, 0, std::nullopt, false, std::nullopt);
    };
    // Ordinary keys go up before modifiers, so a held shortcut isn't seen for a moment as its bare
    // key.
    for (auto key : heldKeys)
        if (!kModifierKeys.count(key)) release(key);
    for (auto key : heldKeys)
        if (kModifierKeys.count(key)) release(key);
    keys.clear();
    auto heldButtons = buttons;
    std::sort(heldButtons.begin(), heldButtons.end());
    heldButtons.erase(std::unique(heldButtons.begin(), heldButtons.end()), heldButtons.end());
    for (int b : heldButtons) {
        int type = b == 0 ? 2 : b == 1 ? 4 : 26;
        // The pen leaves before any button but the left is released. The left one is the pen's own
        // contact, so its release still carries the pen fields with zero pressure, and the pen
        // leaves after it.
        if (penInRange && b != 0) postProximityLeave(lastPoint);
        auto e = makeEvent(type, lastPoint);
        if (e) {
            e->mouseButton = b;
            if (b == 0 && penInRange) {
                e->setField(Event::mouseSubtype, 1);
                e->setField(Event::tabletDeviceID, double(penID));
                e->setField(Event::tabletButtons, 1);
                for (int f : {Event::tabletPressure, Event::mousePressure, Event::tabletTiltX, Event::tabletTiltY}) e->setField(f, 0.0);
            }
            if (b == 1 && services.frontmostGuestProcess()) e->setField(Event::mousePressure, 0.0);
            e->flags = 0;
            e->setField(Event::mouseClickState, 1);
        }
        postTagged(e);
        if (b == 0 && penInRange) postProximityLeave(lastPoint);
    }
    buttons.clear();
    // Covers a pen that was hovering with no button down; if it has already left, this posts
    // nothing.
    setPenProximity(false, lastPoint);
}

} // namespace Kaldrevian
