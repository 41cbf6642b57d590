/*
 * Turns local key, text, pointer and scroll events into requests for a remote viewer, and keeps
 * this computer's focus, keyboard grab and pointer capture in step with them. A key press is tried
 * as a local shortcut, then as an application switch, and then takes either the text route through
 * composition_ or the key route through ownership_. Both routes, the pointer code and the modifier
 * handling share the held-key and button sets, which releaseAllInput() clears together. The viewer
 * is held weakly and locked where needed, so it may be gone at any step. Focus and surface work is
 * posted to the main actor and checks its objects again when it runs.
 */
#include "Kaldrevian/ViewerInput/MacAssistanceInputView.h"
#include "Platform/XInput/PictureFit.h"
#include "Platform/Core/RunLoop.h"
#include <algorithm>

namespace Kaldrevian {

using namespace Platform::XInput;

namespace {
constexpr std::uint64_t kMacAssistanceInputViewCommand = ViewModifier::command, kOption = ViewModifier::option,
                        kMacAssistanceInputViewControl = ViewModifier::control, kShift = ViewModifier::shift,
                        kFunction = ViewModifier::function;
// The modifiers that shortcuts and remaps are compared by. Function is left out, so ⌃⌥ with
// Function held still matches a ⌃⌥ chord; withFunction() keeps that bit for the checks and sends
// that need it.
constexpr std::uint64_t kPlain = kMacAssistanceInputViewCommand | kOption | kMacAssistanceInputViewControl | kShift;
constexpr std::uint16_t kTab = 48, kSpace = 49, kCapsLock = 57, kU = 32;

std::uint64_t plain(std::uint64_t m) { return m & kPlain; }
std::uint64_t withFunction(std::uint64_t m) { return m & (kPlain | kFunction); }
} // namespace

// ---- scroll anchor ----

std::optional<NormalizedPoint> MacScrollAnchor::update(std::optional<ZorvikStreamScrollPhase> phase,
                                                       std::optional<NormalizedPoint> point) {
    // An event without a phase belongs to no gesture, so it drops the anchor and reports its own
    // point.
    if (!phase) {
        anchor.reset();
        return point;
    }
    if (*phase == ZorvikStreamScrollPhase::began) {
        anchor = point;
        return point;
    }
    // A gesture whose start was not seen, or began off the picture, anchors at the first point it
    // gets; until then nothing is reported.
    if (!anchor) anchor = point;
    auto reported = anchor;
    // The anchor outlives `ended`, so momentum goes on at the place where the gesture began.
    // `reported` was copied before the reset, so the last momentum event still has its point.
    if (*phase == ZorvikStreamScrollPhase::momentumEnded) anchor.reset();
    return reported;
}

// ---- life ----

std::shared_ptr<MacAssistanceInputView> MacAssistanceInputView::make(std::weak_ptr<RemoteInputTarget> viewer,
                                                                     std::shared_ptr<MacAssistanceWindowControls> controls,
                                                                     std::optional<std::uint32_t> monitorID) {
    // The view has to be owned by a shared_ptr from the start, because windowChanged() calls
    // shared_from_this().
    return std::shared_ptr<MacAssistanceInputView>(new MacAssistanceInputView(std::move(viewer), std::move(controls), monitorID));
}

// A caller without shared window controls may pass null, and the view then makes its own set.
MacAssistanceInputView::MacAssistanceInputView(std::weak_ptr<RemoteInputTarget> viewer,
                                               std::shared_ptr<MacAssistanceWindowControls> controls,
                                               std::optional<std::uint32_t> monitorID)
    : viewer_(std::move(viewer)), controls_(controls ? std::move(controls) : MacAssistanceWindowControls::make()),
      monitorID_(monitorID) {}

// The callbacks posted by windowChanged() and scheduleInitialKeyboardFocus() hold the view weakly,
// so any still queued at this point find nothing and return.
MacAssistanceInputView::~MacAssistanceInputView() {
    // The local pointer and keyboard are never left held by a view that is gone.
    if (window_) {
        if (relativeCaptured_) window_->endRelativePointer();
        window_->setKeyboardGrab(false);
        controls_->detach(window_);
    }
}

void MacAssistanceInputView::setWindow(Window* window) {
    if (window_ == window) return;
    if (window_) {
        if (relativeCaptured_) window_->endRelativePointer();
        // Cleared before window_ is swapped; otherwise a later endRelativeCapture() would end a
        // capture on the new window that was begun on the old one.
        relativeCaptured_ = false;
        window_->setKeyboardGrab(false);
        controls_->detach(window_);
    }
    window_ = window;
    windowChanged(window_ && window_->hasWindow());
}

bool MacAssistanceInputView::desktopInput(const RemoteInputTarget& viewer) const { return viewer.desktopInputSupported(); }

void MacAssistanceInputView::setAspect(double aspect) {
    if (aspect == aspect_) return;
    aspect_ = aspect;
    layout();
}

void MacAssistanceInputView::setDisplayMode(InputViewDisplayMode mode) {
    if (mode == displayMode_) return;
    displayMode_ = mode;
    layout();
}

void MacAssistanceInputView::layout() {
    if (!window_) return;
    const ViewRect r = controls_->remoteContentRect(*window_);
    // Safe fill leaves 24 on each side: a width of 1000 gives W = 952 and moves x by 24. Under 48
    // the width stops at 0 instead of going negative.
    const double W = std::max(displayMode_ == InputViewDisplayMode::safeFill ? r.width - 48 : r.width, 0.0);
    // The surface under the item draws the picture by the same rule into this rectangle.
    videoRect_ = Platform::XInput::fittedPicture(ViewRect{r.x + (r.width - W) / 2, r.y, W, r.height}, std::max(aspect_, 0.1));
    window_->setVideoRect(videoRect_);
    // A view bound to a monitor stops here; the workspace size is reported just by the view
    // without a monitor id.
    if (monitorID_) return;
    auto viewer = viewer_.lock();
    if (!viewer || !window_->hasWindow()) return;
    if (auto usable = window_->screenUsableSize()) {
        std::weak_ptr<RemoteInputTarget> weak = viewer_;
        // The generation is read now, not in the callback, so the size arrives with the generation
        // it was measured under even if the viewer has moved on since.
        const UUID generation = viewer->generation();
        Platform::MainActor::post([weak, generation, size = *usable] {
            if (auto v = weak.lock()) v->updateWorkspaceSize(generation, size.first, size.second);
        });
    }
}

void MacAssistanceInputView::windowChanged(bool hasWindow) {
    // A change of window forgets the earlier grant, so the view may ask for focus again.
    initialKeyboardFocusGranted_ = false;
    if (!hasWindow) {
        releaseAllInput();
        controls_->detach(window_);
        return;
    }
    auto viewer = viewer_.lock();
    if (viewer && !monitorID_) viewer->clearPrimaryMonitorClosed();
    // The controls need the attached view before layout() asks them for the content rectangle of
    // this window.
    controls_->attach(window_, shared_from_this());
    layout();
    std::weak_ptr<MacAssistanceInputView> weak = weak_from_this();
    Platform::MainActor::post([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto v = self->viewer_.lock()) v->refreshVideoSurface();
    });
    scheduleInitialKeyboardFocus();
}

void MacAssistanceInputView::windowBecameKey() {
    // Becoming key can satisfy the isKey() test in both of these calls, which may have failed
    // before.
    scheduleInitialKeyboardFocus();
    updateKeyboardGrab();
}

void MacAssistanceInputView::windowRedrawNeeded() {
    if (auto v = viewer_.lock()) v->refreshVideoSurface();
}

void MacAssistanceInputView::windowChangedState(WindowChange change) {
    releaseAllInput();
    // releaseAllInput() does not touch the scroll anchor, so it is dropped separately here and in
    // focusLost().
    scrollAnchor_.anchor.reset();
    if (change == WindowChange::closing)
        if (auto v = viewer_.lock()) v->monitorWindowClosed(monitorID_);
}

void MacAssistanceInputView::focusLost() {
    // Goes first because it ends in updateKeyboardGrab(), which may keep the grab or take it again
    // while the view is still named as focus owner; the next step then drops it.
    releaseAllInput();
    // The toolkit may still name the view as its focus item while it says focus left.
    if (window_ && window_->keyboardGrabbed()) window_->setKeyboardGrab(false);
    scrollAnchor_.anchor.reset();
    initialKeyboardFocusGranted_ = false;
}

// ---- focus ----

void MacAssistanceInputView::scheduleInitialKeyboardFocus() {
    // The scheduled flag folds repeated requests into one posted callback. Without control nothing
    // is queued, and a later syncInputState() or windowBecameKey() asks again.
    if (controls_->usingLocalComputer || initialKeyboardFocusGranted_ || initialKeyboardFocusScheduled_) return;
    auto viewer = viewer_.lock();
    if (!viewer || !viewer->canControl()) return;
    initialKeyboardFocusScheduled_ = true;
    std::weak_ptr<MacAssistanceInputView> weak = weak_from_this();
    Platform::MainActor::post([weak] {
        if (auto self = weak.lock()) self->takeInitialKeyboardFocus();
    });
}

void MacAssistanceInputView::takeInitialKeyboardFocus() {
    // Cleared before the checks, so an early return below does not block later requests.
    initialKeyboardFocusScheduled_ = false;
    if (controls_->usingLocalComputer || initialKeyboardFocusGranted_) return;
    auto viewer = viewer_.lock();
    // Control, window and focus may all have changed between the post and this call, so they are
    // tested here and not just when scheduling.
    if (!viewer || !viewer->canControl() || !window_ || !window_->hasWindow() || !window_->isKey() ||
        window_->hasModalChild())
        return;
    switch (window_->focusOwner()) {
    case Window::Focus::view: initialKeyboardFocusGranted_ = true; break;
    case Window::Focus::other: return; // focus is never taken from another control
    // A failed takeFocus() leaves the grant false, and the next request tries again.
    case Window::Focus::window: initialKeyboardFocusGranted_ = window_->takeFocus(); break;
    }
    updateKeyboardGrab();
}

void MacAssistanceInputView::updateKeyboardGrab() {
    if (!window_) return;
    // Held exactly while the view has the active window's focus, the keyboard is not given back and
    // system keys go to the remote; every path that changes one of these calls this.
    const bool want = !controls_->usingLocalComputer && window_->hasWindow() && window_->isKey() &&
                      window_->focusOwner() == Window::Focus::view && systemKeysGoRemote();
    // Acts just on a difference, so the many callers can call this freely without asking the
    // window for the same state twice.
    if (want != window_->keyboardGrabbed()) window_->setKeyboardGrab(want);
}

// ---- synchronisation and release ----

void MacAssistanceInputView::syncInputState() {
    // The text client follows the profile's text input.
    if (window_) window_->inputMethodChanged();
    auto viewer = viewer_.lock();
    // A viewer that is gone gives empty values. These differ from a stored revision, so losing the
    // viewer counts as a change and releases everything.
    const std::optional<UUID> revision = viewer ? std::optional<UUID>(viewer->inputRevision()) : std::nullopt;
    const std::optional<UUID> epoch = viewer ? viewer->inputEpoch() : std::nullopt;
    const bool changed = revision != inputRevision_ || epoch != inputEpoch_;
    if (!changed) {
        updateKeyboardGrab(); // the profile's system-keys mode may have changed
        if (viewer && viewer->canControl()) return scheduleInitialKeyboardFocus();
        // Reached when nothing changed but control is missing. If a key, button, capture or
        // application switch is still recorded, the code falls through and releases it.
        const bool idle = heldKeys_.empty() && ownership_.sources.empty() && pointerButtons_.empty() && !captured_ &&
                          !switchingRemoteApplication_;
        if (idle) return scheduleInitialKeyboardFocus();
    }
    releaseAllInput();
    // Remembered so that the next event under the same revision and epoch does not release the
    // keys being held.
    inputRevision_ = revision;
    inputEpoch_ = epoch;
    scheduleInitialKeyboardFocus();
}

void MacAssistanceInputView::endRelativeCapture() {
    if (!relativeCaptured_) return;
    if (window_) window_->endRelativePointer();
    relativeCaptured_ = false;
}

// Clears the local records without sending a key-up or button-up for each; the viewer gets a
// single releaseRemoteInput() at the end. Calling it with nothing held is allowed, and many paths
// do so.
void MacAssistanceInputView::releaseAllInput() {
    switchingRemoteApplication_ = false;
    heldKeys_.clear();
    ownership_ = {};
    pointerButtons_.clear();
    endRelativeCapture();
    captured_ = false;
    sourceToggleHeld_ = false;
    // The shortcut handlers add their key to this set after calling releaseAllInput(). Added
    // earlier, it would be lost here, and finishKeyUp() would treat the key's release as a remote
    // one.
    localKeys_.clear();
    modifierUsed_.clear();
    commandKeys_.clear();
    rightButtonSources_.clear();
    discardComposition();
    // A release that leaves focus on the view keeps the keyboard (Alt+Tab and Super stay remote);
    // one that comes with focus loss or the keyboard given back lets it go.
    updateKeyboardGrab();
    if (auto v = viewer_.lock()) v->releaseRemoteInput();
}

void MacAssistanceInputView::discardComposition() {
    // Read before the reset, which wipes the marked range that the window still has to be told
    // about.
    const bool marked = composition_.hasMarkedText();
    composition_ = {};
    if (marked && window_) window_->discardMarkedText();
}

// ---- text input client ----

namespace {
constexpr std::uint16_t kReturn = 36, kEnter = 76, kDelete = 51, kLeftArrow = 123;
constexpr double candidateHeight = 24;

DesktopTextComposition::Range toRange(ViewTextRange r) { return {r.location, r.length}; }
ViewTextRange toView(DesktopTextComposition::Range r) { return {r.location, r.length}; }

bool isNewline(const std::string& t) { return t == "\n" || t == "\r" || t == "\u2028"; }
// Exactly one byte from 0x20 to 0x7E. A letter such as é takes two bytes in UTF-8 and fails the
// size test.
bool isPrintableASCII(const std::string& t) {
    return t.size() == 1 && static_cast<unsigned char>(t[0]) >= 0x20 && static_cast<unsigned char>(t[0]) <= 0x7E;
}
// Text a key types, as opposed to the control characters of Return, Tab, Backspace or Escape.
bool typesText(const std::string& t) {
    if (t.empty()) return false;
    // The cast matters where char is signed: the first byte of 한 is 0xED and would compare as
    // negative, so the text would be taken for a control character.
    const auto c = static_cast<unsigned char>(t[0]);
    return c >= 0x20 && c != 0x7F;
}
} // namespace

// Looks at the profile alone, so the input method may be on while textInputAllowed() still refuses
// text for lack of control.
bool MacAssistanceInputView::acceptsInputMethod() const {
    auto viewer = viewer_.lock();
    return viewer && viewer->profile().textInput == DesktopInputProfile::TextInput::local;
}

bool MacAssistanceInputView::textInputAllowed() const {
    if (controls_->usingLocalComputer) return false;
    auto viewer = viewer_.lock();
    return viewer && viewer->canControl() && viewer->profile().textInput == DesktopInputProfile::TextInput::local;
}

std::string MacAssistanceInputView::keyCommand(std::uint16_t keyCode) {
    switch (keyCode) {
    case 51: return "deleteBackward:";
    case 117: return "deleteForward:";
    case 123: return "moveLeft:";
    case 124: return "moveRight:";
    case 125: return "moveDown:";
    case 126: return "moveUp:";
    case 115: return "scrollToBeginningOfDocument:";
    case 119: return "scrollToEndOfDocument:";
    case 116: return "scrollPageUp:";
    case 121: return "scrollPageDown:";
    case 36:
    case 76: return "insertNewline:";
    case 48: return "insertTab:";
    case 53: return "cancelOperation:";
    // doCommandBySelector() ignores this name, so a key with neither text nor a command in this
    // table sends nothing on the text route.
    default: return "noop:";
    }
}

void MacAssistanceInputView::interpretKeyEvent(const ViewKeyEvent& e) {
    // Runs inside keyDown() while commandEvent_ is set, which lets both branches send the original
    // key instead of plain text.
    if (typesText(e.text)) insertText(e.text, ViewTextRange{});
    else doCommandBySelector(keyCommand(e.keyCode));
}

void MacAssistanceInputView::insertText(const std::string& text, ViewTextRange replacement) {
    // 1.
    if (!textInputAllowed()) return;
    // 2. Shift+Return reaches the remote as the key, not as a newline text.
    if (isNewline(text) && commandEvent_ && (commandEvent_->keyCode == kReturn || commandEvent_->keyCode == kEnter) &&
        (commandEvent_->modifiers & kShift)) {
        const ViewKeyEvent event = *commandEvent_;
        // Pending text has to reach the remote before the key, or the line break would land in
        // front of it.
        commitAndDiscardComposition();
        sendKeyDown(event, std::nullopt);
        return;
    }
    // 3.
    const bool keyCandidate = !interpretingComposition_ && !composition_.hasMarkedText() && isPrintableASCII(text);
    // 4.
    const auto edit = composition_.edit(text, toRange(replacement));
    if (!edit) return;
    // 5. A plain character goes as the key that typed it, carrying its text.
    if (keyCandidate && edit->leftBefore == 0 && edit->backspaces == 0 && edit->leftAfter == 0 && edit->text == text &&
        commandEvent_) {
        // Typing a with nothing marked gives an edit of 0, 0, "a", 0 and goes out as a key press,
        // which is then held and released like any other. Text that replaces something or ends a
        // composition becomes a text edit below.
        sendKeyDown(*commandEvent_, text);
        return;
    }
    // 6.
    applyTextEdit(*edit);
}

void MacAssistanceInputView::setMarkedText(const std::string& text, ViewTextRange selected, ViewTextRange replacement) {
    if (!textInputAllowed()) return;
    // Marked text stays on this computer; the remote sees it once insertText(), deleteBackward: or
    // a commit turns it into an edit.
    composition_.setMarkedText(text, toRange(selected), toRange(replacement));
}

void MacAssistanceInputView::doCommandBySelector(const std::string& selector) {
    // 1, 2.
    if (!commandEvent_ || selector == "noop:") return;
    // 3. A deleteBackward: of another key edits the composition.
    if (selector == "deleteBackward:" && commandEvent_->keyCode != kDelete) {
        // Deleting through the composition sends just the resulting edit, without the key that
        // caused it.
        if (auto edit = composition_.deleteBackward()) applyTextEdit(*edit);
        return;
    }
    // 4. Every other command goes as the key that produced it; the remote's own editing applies.
    const ViewKeyEvent event = *commandEvent_;
    commitAndDiscardComposition();
    sendKeyDown(event, std::nullopt);
}

void MacAssistanceInputView::commitComposition() {
    if (!composition_.hasMarkedText()) return;
    // Putting the marked text back over its own range turns it into an ordinary edit. If the range
    // cannot be read, the text is empty.
    const std::string text = composition_.substring(composition_.markedRange).value_or(std::string());
    if (auto edit = composition_.edit(text, composition_.markedRange)) applyTextEdit(*edit);
}

void MacAssistanceInputView::commitAndDiscardComposition() {
    commitComposition();
    // Without the text client this computer's input method gets no keys, so it holds nothing to
    // drop; asking it anyway costs a bus message per key with some input methods.
    if (window_ && (composition_.hasMarkedText() || acceptsInputMethod())) window_->discardMarkedText();
    // Starts the local document over, so that later edits are not measured against text which the
    // key or click that follows may change on the remote.
    discardComposition();
}

void MacAssistanceInputView::applyTextEdit(const DesktopTextComposition::Edit& edit) {
    // The order is what makes the edit land correctly. With abcd, the caret at the end and an edit
    // of 1, 2, "X", 1: left gives abc|d, two deletes give a|d, the text gives aX|d, and the last
    // left gives a|Xd.
    tapKey(kLeftArrow, int(edit.leftBefore));
    tapKey(kDelete, int(edit.backspaces));
    if (!edit.text.empty()) {
        // A PC's session applies its own input permission; a Mac host takes text only while control is granted.
        auto viewer = viewer_.lock();
        if (viewer && (viewer->windowsAttached() || viewer->canControl()))
            send(InputKind::textInput, std::nullopt, KeyModifiers{}, std::nullopt, edit.text);
    }
    tapKey(kLeftArrow, int(edit.leftAfter));
}

ViewTextState MacAssistanceInputView::textState() const {
    return ViewTextState{composition_.document, toView(composition_.selection), toView(composition_.markedRange)};
}

ViewRect MacAssistanceInputView::candidateRect() const {
    if (!window_ || !window_->hasWindow()) return {};
    const ViewRect& r = videoRect_;
    // Puts the candidate window at the bottom middle of the picture, since the remote caret's
    // place is not used: a picture of 800 by 600 at 0, 0 gives x = 400 and y = 576.
    return ViewRect{r.x + r.width / 2, r.y + r.height - candidateHeight, 1, candidateHeight};
}

void MacAssistanceInputView::send(InputKind kind, std::optional<NormalizedPoint> point, KeyModifiers modifiers,
                                  std::optional<std::uint16_t> key, std::optional<std::string> text, double dx, double dy,
                                  std::optional<std::int64_t> clickCount, std::optional<std::int64_t> button,
                                  bool relative, std::optional<ZorvikStreamScrollPhase> phase) {
    auto viewer = viewer_.lock();
    if (!viewer) return;
    RemoteInputRequest r;
    r.kind = kind;
    r.targetDisplayID = monitorID_;
    r.point = point;
    r.keyCode = key;
    r.modifiers = modifiers;
    r.text = std::move(text);
    // Deltas are cut after any scaling by the caller, so a scroll step of 100 times 12 goes out as
    // 1000, not 1200.
    r.deltaX = std::clamp(dx, -1000.0, 1000.0);
    r.deltaY = std::clamp(dy, -1000.0, 1000.0);
    r.clickCount = clickCount;
    r.mouseButton = button;
    r.relative = relative;
    r.scrollPhase = phase;
    viewer->sendInput(r);
}

// ---- keyboard ----

bool MacAssistanceInputView::isModifierKeyCode(std::uint16_t k) {
    // Key 57, Caps Lock, is not in the list, so holding it does not mark it in modifierUsed_.
    return k == 54 || k == 55 || k == 56 || k == 58 || k == 59 || k == 60 || k == 61 || k == 62 || k == 63;
}

bool MacAssistanceInputView::systemKeysGoRemote() const {
    auto viewer = viewer_.lock();
    if (!viewer) return false;
    switch (viewer->profile().systemKeys) {
    case DesktopInputProfile::SystemKeys::focused: return true;
    case DesktopInputProfile::SystemKeys::local: return false;
    // The answer follows the window here, which is why a change of full screen needs another
    // updateKeyboardGrab().
    case DesktopInputProfile::SystemKeys::fullscreen: return window_ && window_->isFullScreen();
    }
    return false;
}

bool MacAssistanceInputView::keyEquivalent(const ViewKeyEvent& e) {
    if (controls_->usingLocalComputer) return false;
    if (!window_ || window_->focusOwner() != Window::Focus::view) return false;
    // A repeat of a key that a local shortcut took is swallowed, so holding the shortcut does not
    // type on the remote.
    if (e.isRepeat && localKeys_.count(e.keyCode)) return true;
    syncInputState();
    updateKeyboardGrab();
    auto viewer = viewer_.lock();
    if (!e.isRepeat && viewer) viewer->sendReleaseAll();
    if (handleLocalShortcut(e) || handleRemoteApplicationSwitch(e)) return true;
    const std::uint64_t m = withFunction(e.modifiers);
    // Shift is allowed, so the backward switch counts too; Option, Control or Function make it
    // another chord.
    const bool commandTab = e.keyCode == kTab && (m & kMacAssistanceInputViewCommand) && !(m & (kOption | kMacAssistanceInputViewControl | kFunction));
    if (!systemKeysGoRemote() && commandTab) {
        // The switch is left to this computer and the key-ups may go to another window, so what is
        // held is released first.
        releaseAllInput();
        return false;
    }
    viewer = viewer_.lock();
    // Chords without Command return false here and are left to keyDown().
    if (!viewer || !viewer->canControl() || !(m & kMacAssistanceInputViewCommand)) return false;
    if ((e.keyCode == kTab || e.keyCode == kSpace) && !systemKeysGoRemote()) {
        releaseAllInput();
        return false;
    }
    // A repeat whose press is no longer recorded, for example after a release in mid-hold, must
    // not start the key again.
    if (e.isRepeat && !heldKeys_.count(e.keyCode)) return true;
    commitAndDiscardComposition();
    sendKeyDown(e, std::nullopt);
    return true;
}

void MacAssistanceInputView::keyDown(const ViewKeyEvent& e) {
    if (controls_->usingLocalComputer) return;
    syncInputState();
    if (!e.isRepeat)
        if (auto v = viewer_.lock()) v->sendReleaseAll();
    if (handleLocalShortcut(e) || handleRemoteApplicationSwitch(e)) return;
    const std::uint64_t m = withFunction(e.modifiers);
    const bool commandTab = e.keyCode == kTab && (m & kMacAssistanceInputViewCommand) && !(m & (kOption | kMacAssistanceInputViewControl | kFunction));
    if (!systemKeysGoRemote() && commandTab) {
        releaseAllInput();
        return;
    }
    // Further Option+Tab presses were handled above, so any other key arriving during a switch
    // ends it before being sent.
    if (switchingRemoteApplication_) releaseAllInput();
    auto viewer = viewer_.lock();
    if (!viewer || !viewer->canControl()) return;
    if (e.isRepeat && !heldKeys_.count(e.keyCode)) return;
    updateKeyboardGrab();
    // 8. Text route: this computer's input method composes.
    const DesktopInputProfile profile = viewer->profile();
    const std::uint64_t plainModifiers = plain(e.modifiers);
    const bool shiftReturn = (e.keyCode == kReturn || e.keyCode == kEnter) && (m & kShift);
    // A remapped chord has to take the key route, because that is where outputChord() applies the
    // remap.
    const bool remapped = std::any_of(profile.remaps.begin(), profile.remaps.end(), [&](const DesktopKeyRemap& r) {
        return r.source == DesktopKeyChord{e.keyCode, plainModifiers};
    });
    if (!shiftReturn && profile.textInput == DesktopInputProfile::TextInput::local && !(m & (kMacAssistanceInputViewCommand | kMacAssistanceInputViewControl)) &&
        !remapped) {
        // Recorded here because a key that ends as a text edit does not reach sendKeyDown();
        // without the entry its repeats would be dropped by the check above.
        heldKeys_.insert(e.keyCode);
        for (auto held : heldKeys_)
            if (isModifierKeyCode(held)) modifierUsed_.insert(held);
        // Notes the state before this key. If the key ends the composition and then inserts a
        // character, insertText() still treats that as an edit, not as a fresh key press.
        interpretingComposition_ = composition_.hasMarkedText();
        commandEvent_ = e;
        interpretKeyEvent(e);
        // Valid for this one key only. Text the input method inserts later, outside a key event,
        // finds no event and goes out as text.
        commandEvent_.reset();
        interpretingComposition_ = false;
        return;
    }
    // 9. Key route.
    commitAndDiscardComposition();
    sendKeyDown(e, std::nullopt);
}

void MacAssistanceInputView::keyUp(const ViewKeyEvent& e) {
    if (controls_->usingLocalComputer) return;
    finishKeyUp(e);
}

bool MacAssistanceInputView::windowKeyUp(const ViewKeyEvent& e) {
    // Takes just the keys pressed with Command, whose key-up may come by way of the window; for
    // others it returns false.
    if (!window_ || window_->focusOwner() != Window::Focus::view || !commandKeys_.count(e.keyCode)) return false;
    finishKeyUp(e);
    return true;
}

void MacAssistanceInputView::finishKeyUp(const ViewKeyEvent& e) {
    // The remote was not sent this key's press, so its release stays local as well.
    if (localKeys_.erase(e.keyCode)) {
        sourceToggleHeld_ = false;
        return;
    }
    ownership_.followModifiers(withFunction(e.modifiers));
    sendKeyUp(e.keyCode);
}

bool MacAssistanceInputView::handleLocalShortcut(const ViewKeyEvent& e) {
    auto viewer = viewer_.lock();
    if (!viewer) return false;
    const std::uint16_t k = e.keyCode;
    const std::uint64_t m = plain(e.modifiers);
    const DesktopInputProfile profile = viewer->profile();
    // Checked before the other shortcuts and without asking for control, so a clash or a lost
    // permission does not block the way back to this computer.
    if ((k == profile.release.key && m == profile.release.modifiers) || (k == DesktopInputProfile::emergencyRelease.key && m == DesktopInputProfile::emergencyRelease.modifiers)) {
        controls_->returnToLocalComputer(*this);
        localKeys_.insert(k);
        return true;
    }
    if (k == kU && m == (kMacAssistanceInputViewControl | kOption) && controls_->openQuickUnlock) {
        // Repeats are consumed without acting, so holding the keys does not open it again.
        if (!e.isRepeat) {
            releaseAllInput();
            localKeys_.insert(k);
            controls_->openQuickUnlock();
        }
        return true;
    }
    if (k == profile.fullscreen.key && m == profile.fullscreen.modifiers) {
        if (!e.isRepeat) {
            releaseAllInput();
            localKeys_.insert(k);
            controls_->toggleFullScreen(*this);
            // The transition's own notice follows; a window that switches at once is right already.
            updateKeyboardGrab();
        }
        return true;
    }
    if (viewer->profile().matchesInputSourceChord(k, m)) {
        // The flag stays set until finishKeyUp() or a full release, so one press asks for one
        // change of input source.
        if (!e.isRepeat && !sourceToggleHeld_) {
            releaseAllInput();
            if (auto v = viewer_.lock()) v->requestInputSource(true);
            sourceToggleHeld_ = true;
        }
        modifierUsed_.insert(heldKeys_.begin(), heldKeys_.end());
        localKeys_.insert(k);
        return true;
    }
    return false;
}

bool MacAssistanceInputView::handleRemoteApplicationSwitch(const ViewKeyEvent& e) {
    const std::uint16_t k = e.keyCode;
    const std::uint64_t m = withFunction(e.modifiers);
    // handleLocalShortcut() returns early when there is no viewer; this branch still gives up the
    // grab and the focus then.
    if (k == DesktopInputProfile::emergencyRelease.key && m == DesktopInputProfile::emergencyRelease.modifiers) {
        releaseAllInput();
        if (window_) {
            window_->setKeyboardGrab(false);
            window_->dropFocus();
        }
        return true;
    }
    auto viewer = viewer_.lock();
    if (k == kTab && (m == kOption || m == (kOption | kShift)) && viewer && viewer->canControl() &&
        !viewer->screenLocked()) {
        // With no switch under way a repeat has no press behind it, so it is swallowed instead of
        // starting one.
        if (e.isRepeat && !switchingRemoteApplication_) return true;
        const bool windows = viewer->windowsAttached();
        const std::uint64_t s = windows ? kOption : kMacAssistanceInputViewCommand;
        if (!e.isRepeat && !switchingRemoteApplication_) {
            releaseAllInput();
            switchingRemoteApplication_ = true;
            // The modifier goes down once and stays down between Tabs. On a Mac host Option+Tab,
            // Tab sends 55 down, then a full Tab tap twice; flagsChanged() releases it all when
            // Option comes up.
            send(InputKind::keyDown, std::nullopt, KeyModifiers{s}, std::uint16_t(55));
        }
        // Shift is passed on for each Tab, so the direction can change in the middle of a switch.
        const std::uint64_t tabModifiers = s | (m & kShift);
        send(InputKind::keyDown, std::nullopt, KeyModifiers{tabModifiers}, kTab);
        send(InputKind::keyUp, std::nullopt, KeyModifiers{tabModifiers}, kTab);
        return true;
    }
    return false;
}

void MacAssistanceInputView::sendKeyDown(const ViewKeyEvent& e, std::optional<std::string> text) {
    auto viewer = viewer_.lock();
    if (!viewer || !viewer->canControl()) return;
    const std::uint16_t k = e.keyCode;
    const std::uint64_t m = plain(e.modifiers);
    const bool windows = viewer->windowsAttached();
    auto [k2, m2] = viewer->profile().outputChord(k, m, windows);
    const bool unchanged = k2 == k && m2 == m;
    // A chord sent unchanged to a Mac host follows the live modifiers, Function included; a
    // remapped chord or a Windows host gets the modifiers that outputChord() chose.
    const bool follows = unchanged && !windows;
    if (follows) m2 = withFunction(e.modifiers);
    ownership_.followModifiers(withFunction(e.modifiers));
    // Keyed by the physical chord, not the output, so that windowKeyUp() and the release of
    // Command can find the key.
    if (m & kMacAssistanceInputViewCommand) commandKeys_.insert(k);
    const auto outputs = ownership_.press(k, k2, m2, e.isRepeat, follows);
    heldKeys_.insert(k);
    for (auto held : heldKeys_)
        if (isModifierKeyCode(held)) modifierUsed_.insert(held);
    for (const auto& o : outputs) {
        // One press can yield several outputs, and the viewer may go away while they are sent, so
        // it is checked for each.
        auto v = viewer_.lock();
        if (!v) return;
        v->syncDesktopModifiers(KeyModifiers{o.chord.modifiers});
        // Text goes along just when the chord left unchanged. If ⌘K is remapped to ⌃K, the text of
        // the original key would be wrong for it.
        send(InputKind::keyDown, std::nullopt, KeyModifiers{o.chord.modifiers}, o.chord.key,
             o.chord.key == k && unchanged ? text : std::nullopt);
    }
}

void MacAssistanceInputView::sendKeyUp(std::uint16_t k) {
    commandKeys_.erase(k);
    heldKeys_.erase(k);
    // Releases what ownership_ recorded at the press instead of mapping the key again, since the
    // modifiers may differ by now.
    for (const auto& o : ownership_.release(k)) {
        if (viewer_.expired()) break;
        send(InputKind::keyUp, std::nullopt, KeyModifiers{o.chord.modifiers}, o.chord.key);
    }
    if (auto v = viewer_.lock()) v->syncDesktopModifiers(KeyModifiers{ownership_.heldModifiers()});
}

void MacAssistanceInputView::tapKey(std::uint16_t k, int count) {
    // A count of zero sends nothing. These taps carry no modifiers and bypass heldKeys_ and
    // ownership_, so they leave no state behind.
    for (int i = 0; i < count; ++i) {
        send(InputKind::keyDown, std::nullopt, KeyModifiers{}, k);
        send(InputKind::keyUp, std::nullopt, KeyModifiers{}, k);
    }
}

void MacAssistanceInputView::flagsChanged(const ViewFlagsEvent& e) {
    if (controls_->usingLocalComputer) return;
    const std::uint16_t k = e.keyCode;
    const std::uint64_t flags = withFunction(e.modifiers);
    auto viewer = viewer_.lock();
    if (k == kCapsLock && viewer) {
        if (viewer->profile().matchesInputSourceChord(kCapsLock, plain(flags))) {
            releaseAllInput();
            if (auto v = viewer_.lock()) v->requestInputSource(true);
            return;
        }
    }
    if (switchingRemoteApplication_) {
        // While Option is down, other modifier changes are swallowed, so pressing Shift between
        // Tabs does not end the switch.
        if (flags & kOption) return;
        releaseAllInput();
        return;
    }
    std::uint64_t bit = 0;
    switch (k) {
    case 56: case 60: bit = kShift; break;
    case 58: case 61: bit = kOption; break;
    case 59: case 62: bit = kMacAssistanceInputViewControl; break;
    case 54: case 55: bit = kMacAssistanceInputViewCommand; break;
    default: return;
    }
    if (!viewer || !viewer->canControl()) {
        releaseAllInput();
        return;
    }
    const bool windows = viewer->windowsAttached();
    if (!ownership_.sources.empty() && !windows) {
        ownership_.followModifiers(flags);
        viewer->syncDesktopModifiers(KeyModifiers{ownership_.heldModifiers()});
    }
    if (bit == kMacAssistanceInputViewCommand && !(flags & kMacAssistanceInputViewCommand)) {
        // Copied because sendKeyUp() erases from commandKeys_ during the loop. Keys pressed with
        // Command are let go along with it, so a key-up that does not arrive cannot leave them
        // down.
        const std::vector<std::uint16_t> keys(commandKeys_.begin(), commandKeys_.end()); // ascending
        for (auto key : keys) sendKeyUp(key);
    }
    // Not held yet means this is the press. It is just recorded; a modifier pressed alone reaches
    // the remote on release, once it is known that no key was used with it.
    if (!heldKeys_.erase(k)) {
        if (flags & bit) heldKeys_.insert(k);
        return;
    }
    viewer = viewer_.lock();
    if (!viewer) return;
    const bool skipTap =
        bit == kMacAssistanceInputViewCommand && windows && viewer->profile().shortcuts == DesktopInputProfile::Shortcuts::familiar;
    if (!skipTap && !modifierUsed_.count(k) && ownership_.sources.empty() && !sourceToggleHeld_ && localKeys_.empty()) {
        // The flags no longer hold the released key's bit, so it is added back. Option alone gives
        // flags 0, then a sync with Option and one with nothing, which together make a tap.
        viewer->syncDesktopModifiers(KeyModifiers{flags | bit});
        viewer->syncDesktopModifiers(KeyModifiers{});
    }
    modifierUsed_.erase(k);
    if (ownership_.sources.empty()) viewer->syncDesktopModifiers(KeyModifiers{});
}

// ---- pointer ----

std::optional<NormalizedPoint> MacAssistanceInputView::normalizedPoint(double x, double y, bool allowOutside) const {
    const ViewRect& r = videoRect_;
    // An empty picture has no positions, and the division below would be by zero.
    if (r.width <= 0 || r.height <= 0) return std::nullopt;
    if (!allowOutside && !r.contains(x, y)) return std::nullopt;
    NormalizedPoint p;
    // Points outside are pulled to the edge: with x = 100 and a width of 800, a pointer at 1000
    // gives 1.125 and becomes 1.
    p.x = std::clamp((x - r.x) / r.width, 0.0, 1.0);
    p.y = std::clamp((y - r.y) / r.height, 0.0, 1.0);
    return p;
}

KeyModifiers MacAssistanceInputView::remoteModifiers(std::uint64_t eventModifiers) const {
    std::uint64_t m = withFunction(eventModifiers);
    // Control turned the left button into a right click, so for as long as that click lasts
    // Control is not also sent as a modifier.
    if (rightButtonSources_.count(0)) m &= ~kMacAssistanceInputViewControl;
    if (auto viewer = viewer_.lock()) {
        if (viewer->windowsAttached() && viewer->profile().shortcuts == DesktopInputProfile::Shortcuts::familiar &&
            (m & kMacAssistanceInputViewCommand)) {
            // With familiar shortcuts on Windows, ⌘⇧ becomes ⌃⇧, while ⌘⌃ loses just Control and
            // so still allows a plain ⌘.
            if (m & kMacAssistanceInputViewControl) m &= ~kMacAssistanceInputViewControl;
            else m = (m & ~kMacAssistanceInputViewCommand) | kMacAssistanceInputViewControl;
        }
    }
    return KeyModifiers{m};
}

std::optional<ZorvikStreamScrollPhase> MacAssistanceInputView::scrollPhase(const ViewScrollEvent& e) {
    using G = ViewGesturePhase;
    using P = ZorvikStreamScrollPhase;
    // Momentum is looked at before the finger phase, so an event that carries both counts as
    // momentum. With neither, the result is empty and MacScrollAnchor uses the event's own point.
    if (e.momentumPhase == G::began) return P::momentumBegan;
    if (e.momentumPhase == G::ended || e.momentumPhase == G::cancelled) return P::momentumEnded;
    if (e.momentumPhase != G::none) return P::momentumChanged;
    if (e.phase == G::began || e.phase == G::mayBegin) return P::began;
    if (e.phase == G::ended || e.phase == G::cancelled) return P::ended;
    if (e.phase != G::none) return P::changed;
    return std::nullopt;
}

void MacAssistanceInputView::mouseButton(const ViewPointerEvent& e, bool pressed) {
    handleMouseButton(e.button, pressed, e);
}

void MacAssistanceInputView::handleMouseButton(int b, bool pressed, const ViewPointerEvent& e) {
    auto viewer = viewer_.lock();
    if (!viewer || !viewer->canControl() || b < 0 || b > 4) return;
    if (controls_->usingLocalComputer) {
        // The click just takes the remote session back and is not sent on.
        if (pressed) controls_->resumeRemote();
        return;
    }
    if (pressed) {
        // Focus comes before the grab, since updateKeyboardGrab() asks for the view to own it.
        if (window_ && window_->focusOwner() != Window::Focus::view) window_->takeFocus();
        updateKeyboardGrab();
        // Marked text is committed before the click lands.
        commitAndDiscardComposition();
    }
    const bool windows = viewer->windowsAttached();
    const DesktopInputProfile profile = viewer->profile();
    const bool desktop = desktopInput(*viewer);
    int r = b;
    KeyModifiers m = remoteModifiers(e.modifiers);
    // Control has to be the sole modifier here, so ⌃⇧ and a click stays a left click. On release
    // the branch below goes by rightButtonSources_, so letting go of Control first still ends the
    // right button.
    if (pressed && b == 0 && !windows && !profile.relativeMouse && plain(e.modifiers) == kMacAssistanceInputViewControl) {
        r = 1;
        m.rawValue &= ~kMacAssistanceInputViewControl;
    } else if (!pressed && b == 0 && rightButtonSources_.count(0)) {
        r = 1;
        m.rawValue &= ~kMacAssistanceInputViewControl;
    }
    for (auto held : heldKeys_)
        if (isModifierKeyCode(held)) modifierUsed_.insert(held);
    std::optional<NormalizedPoint> point;
    if (pressed) {
        point = normalizedPoint(e.x, e.y, false);
        if (!point) return;
    } else {
        // A button that is down may be released outside the picture, at the nearest edge. Without
        // that press there is no point to report, and everything is released instead.
        point = normalizedPoint(e.x, e.y, pointerButtons_.count(r) > 0);
        if (!point) {
            releaseAllInput();
            return;
        }
    }
    if (r == 1) {
        if (pressed) {
            // Buttons 0 and 1 can both act as the right button. The first press and the last
            // release go through, and those between are dropped, so the remote sees one down and
            // one up.
            const bool fresh = rightButtonSources_.insert(b).second;
            if (!fresh || rightButtonSources_.size() != 1) return;
        } else {
            const bool was = rightButtonSources_.erase(b) > 0;
            if (!was || !rightButtonSources_.empty()) return;
        }
    }
    InputKind kind;
    switch (r) {
    case 0:
        if (pressed && e.clickCount >= 2 && !desktop) {
            // Sent as a complete double click. Button 0 is not recorded as down, so its release
            // stops at the pointerButtons_ check below.
            send(InputKind::leftClick, point, m, std::nullopt, std::nullopt, 0, 0, 2);
            return;
        }
        kind = pressed ? InputKind::mouseDown : InputKind::mouseUp;
        break;
    case 1:
        if (!desktop) {
            // Without desktop input the press is the whole click, so the release sends nothing.
            if (pressed) send(InputKind::rightClick, point, m);
            return;
        }
        kind = pressed ? InputKind::rightMouseDown : InputKind::rightMouseUp;
        break;
    case 2:
        if (!viewer->middleMouseSupported()) return;
        kind = pressed ? InputKind::middleMouseDown : InputKind::middleMouseUp;
        break;
    default:
        if (!desktop) return;
        kind = pressed ? InputKind::auxiliaryMouseDown : InputKind::auxiliaryMouseUp;
        break;
    }
    if (pressed) {
        // A second press of a button already down, or a release with no recorded press, stops here
        // and keeps the remote's downs and ups paired.
        if (!pointerButtons_.insert(r).second) return;
        captured_ = true;
    } else if (!pointerButtons_.erase(r)) {
        return;
    }
    const std::optional<std::int64_t> count =
        desktop ? std::optional<std::int64_t>(std::clamp(e.clickCount, 1, 3)) : std::nullopt;
    const std::optional<std::int64_t> button = r >= 3 ? std::optional<std::int64_t>(r) : std::nullopt;
    send(kind, point, m, std::nullopt, std::nullopt, 0, 0, count, button, profile.relativeMouse && desktop);
    // Capture starts after the press is sent and lasts beyond the button's release, until
    // endRelativeCapture() or a change of window. If the window refuses, the next press tries
    // again.
    if (pressed && profile.relativeMouse && desktop && !relativeCaptured_ && window_)
        relativeCaptured_ = window_->beginRelativePointer();
}

void MacAssistanceInputView::mouseMotion(const ViewPointerEvent& e) {
    if (controls_->usingLocalComputer) return;
    auto viewer = viewer_.lock();
    if (viewer && relativeCaptured_ && viewer->profile().relativeMouse && desktopInput(*viewer)) {
        send(InputKind::mouseDelta, std::nullopt, remoteModifiers(e.modifiers), std::nullopt, std::nullopt, e.deltaX,
             e.deltaY);
        return;
    }
    // With a button down the point is clamped, so a drag that leaves the picture goes on along its
    // edge; without one, motion outside is ignored.
    auto point = normalizedPoint(e.x, e.y, !pointerButtons_.empty());
    if (!point) return;
    send(InputKind::mouseMove, point, remoteModifiers(e.modifiers));
}

void MacAssistanceInputView::relativeMotion(double dx, double dy, std::uint64_t modifiers) {
    // Needs a capture in progress, so motion that arrives after the capture has ended is dropped.
    if (controls_->usingLocalComputer || !relativeCaptured_) return;
    auto viewer = viewer_.lock();
    if (!viewer || !viewer->profile().relativeMouse || !desktopInput(*viewer)) return;
    send(InputKind::mouseDelta, std::nullopt, remoteModifiers(modifiers), std::nullopt, std::nullopt, dx, dy);
}

void MacAssistanceInputView::scroll(const ViewScrollEvent& e) {
    if (controls_->usingLocalComputer) return;
    const auto phase = scrollPhase(e);
    // Outside the picture the point is empty, but a gesture that began inside still reports its
    // anchor and keeps scrolling.
    const auto reported = scrollAnchor_.update(phase, normalizedPoint(e.x, e.y, false));
    if (!reported) return;
    if (viewer_.expired()) return;
    // Steps from a device without precise deltas are enlarged, so a delta of 3 becomes 36.
    const double scale = e.precise ? 1 : 12;
    send(InputKind::scroll, reported, remoteModifiers(e.modifiers), std::nullopt, std::nullopt, scale * e.deltaX,
         scale * e.deltaY, std::nullopt, std::nullopt, false, phase);
}

} // namespace Kaldrevian
