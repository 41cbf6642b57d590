// Input to a Windows PC: the viewer's input requests become calls on the
// PC's session facade, with Windows modifier keys, virtual keys and, in one
// profile setting, scan codes.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"

#include "Kaldrevian/ViewerInput/WindowsKeyCodes.h"

namespace Kaldrevian {

namespace {
using Action = WindowsRemoteSession::PointerAction;

struct Button {
    int index;
    bool pressed;
};
// Auxiliary buttons carry their own number in the request, and a missing number becomes -1 rather
// than dropping the press. Clicks, moves, scrolls, keys and text return nullopt, which sends them
// on to the switch in sendWindowsInput.
std::optional<Button> buttonOf(const RemoteInputRequest& r) {
    switch (r.kind) {
    case InputKind::mouseDown: return Button{0, true};
    case InputKind::mouseUp: return Button{0, false};
    case InputKind::rightMouseDown: return Button{1, true};
    case InputKind::rightMouseUp: return Button{1, false};
    case InputKind::middleMouseDown: return Button{2, true};
    case InputKind::middleMouseUp: return Button{2, false};
    case InputKind::auxiliaryMouseDown: return Button{int(r.mouseButton.value_or(-1)), true};
    case InputKind::auxiliaryMouseUp: return Button{int(r.mouseButton.value_or(-1)), false};
    default: return std::nullopt;
    }
}
} // namespace

// Looked up again for each call instead of being kept, so a replaced or cleared controller takes
// effect at once. The result can be null and callers must test it.
std::shared_ptr<WindowsRemoteSession> MacAssistanceViewer::windowsSession() const {
    return windowsController ? windowsController->remoteSession() : nullptr;
}

void MacAssistanceViewer::sendWindowsInput(const RemoteInputRequest& r) {
    auto s = windowsSession();
    if (!s) return;
    // 1–2: a Function-modified request has no Windows form; it releases everything.
    if (r.kind == InputKind::releaseAll) return s->releaseAllInput();
    // No value and an empty list differ here: modifiers 0 give an empty list and the request goes
    // on, while a set containing bit 16 gives no value and ends in a full release.
    const auto mods = windowsModifierKeyCodes(r.modifiers);
    if (!mods) return s->releaseAllInput();
    // 3.
    if (auto button = buttonOf(r); button && r.point && s->supportsDesktopInput())
        return s->sendMouseButton(button->index, button->pressed, r.clickCount.value_or(1), *mods, r.relative, r.point->x,
                                  r.point->y);
    // 4.
    const std::optional<double> x = r.point ? std::optional<double>(r.point->x) : std::nullopt;
    // Both coordinates are present or both are absent, because they come from the same optional
    // point.
    const std::optional<double> y = r.point ? std::optional<double>(r.point->y) : std::nullopt;
    // Button kinds get here only without a point or without desktop input. Left presses and
    // releases then fall back to pointer actions; right, middle and auxiliary ones reach the
    // default and send nothing.
    switch (r.kind) {
    case InputKind::mouseDelta: return s->sendPointerMove(*mods, r.deltaX, r.deltaY);
    case InputKind::inputSourceQuery: return s->toggleInputSource(false);
    case InputKind::inputSourceToggle: return s->toggleInputSource(true);
    case InputKind::mouseMove: return s->sendPointerAction(Action::move, x, y, *mods);
    case InputKind::mouseDown: return s->sendPointerAction(Action::down, x, y, *mods);
    case InputKind::mouseUp: return s->sendPointerAction(Action::up, x, y, *mods);
    // The second press of a double click comes after its own down and up
    // (which clicked once already): one more click makes it a double click.
    case InputKind::leftClick: return s->sendPointerAction(Action::click, x, y, *mods);
    // This kind stands for the whole gesture in one request, so both clicks have to be sent here.
    case InputKind::doubleClick:
        s->sendPointerAction(Action::click, x, y, *mods);
        return s->sendPointerAction(Action::click, x, y, *mods);
    case InputKind::rightClick: return s->sendPointerAction(Action::rightClick, x, y, *mods);
    case InputKind::scroll: return s->sendScroll(*mods, r.deltaX, r.deltaY);
    case InputKind::keyDown:
    case InputKind::keyUp: {
        // Runs before the key code is checked, so a request without a code, or with a key that has
        // no virtual key, still brings the PC's held modifiers up to date.
        s->syncModifiers(*mods);
        if (!r.keyCode) return;
        const auto vk = windowsVirtualKeyCode(*r.keyCode, s->keyboardVersion());
        if (!vk) return;
        // Stays empty unless desktop input, original shortcuts and remote text input all hold.
        // Even then a key may have no scan code, and the virtual key goes out alone.
        std::optional<WindowsScanCode> scan;
        const auto& profile = inputProfile.get();
        if (s->supportsDesktopInput() && profile.shortcuts == DesktopInputProfile::Shortcuts::original &&
            profile.textInput == DesktopInputProfile::TextInput::remote)
            scan = windowsScanCode(*r.keyCode);
        // Both Enter keys share virtual key 13 on Windows, so the comparison with 76 is what marks
        // the keypad one.
        return s->sendKey(*vk, r.kind == InputKind::keyDown, *mods, *r.keyCode == 76,
                          scan ? std::optional<int>(scan->code) : std::nullopt,
                          scan ? std::optional<bool>(scan->extended) : std::nullopt);
    }
    case InputKind::textInput:
        if (r.text) s->sendText(*r.text);
        return;
    default: return;
    }
}

// Also false when there is no session, so callers need no separate check for one.
bool MacAssistanceViewer::windowsDesktopInput() const {
    auto s = windowsSession();
    return s && s->supportsDesktopInput();
}

void MacAssistanceViewer::releaseWindowsInput() {
    if (auto s = windowsSession()) s->releaseAllInput();
}

// Unlike sendWindowsInput, a modifier set without a Windows form is ignored here and releases
// nothing.
void MacAssistanceViewer::syncWindowsModifiers(KeyModifiers modifiers) {
    auto s = windowsSession();
    if (!s) return;
    if (auto mods = windowsModifierKeyCodes(modifiers)) s->syncModifiers(*mods);
}

void MacAssistanceViewer::switchWindowsApplication() {
    // Alt+Tab.
    if (auto s = windowsSession()) s->sendShortcut(9, {18}, false);
}

void MacAssistanceViewer::toggleWindowsInputSource(bool toggle) {
    if (auto s = windowsSession()) s->toggleInputSource(toggle);
}

// Each argument is overwritten only when the PC has a value for it. What the caller put in
// beforehand stays as the fallback, field by field.
void MacAssistanceViewer::windowsInputSourceStatus(std::optional<std::string>& name, std::optional<std::string>& language,
                                                   std::optional<std::string>& notice) const {
    auto s = windowsSession();
    if (!s) return;
    if (auto v = s->inputSourceName()) name = v;
    if (auto v = s->inputSourceLanguage()) language = v;
    if (auto v = s->inputSourceNotice()) notice = v;
}

} // namespace Kaldrevian
