#include "Kaldrevian/Viewer/MacAssistanceInputTarget.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"

namespace Kaldrevian {

std::shared_ptr<MacAssistanceInputTarget> MacAssistanceInputTarget::of(const std::shared_ptr<MacAssistanceViewer>& viewer) {
    return std::make_shared<MacAssistanceInputTarget>(viewer);
}

bool MacAssistanceInputTarget::canControl() const {
    auto v = viewer_.lock();
    return v && v->canControl.get();
}
bool MacAssistanceInputTarget::screenLocked() const {
    auto v = viewer_.lock();
    return v && v->screenLocked.get();
}
bool MacAssistanceInputTarget::hasVideo() const {
    auto v = viewer_.lock();
    return v && v->hasVideo.get();
}
UUID MacAssistanceInputTarget::inputRevision() const {
    auto v = viewer_.lock();
    return v ? v->inputRevision.get() : UUID{};
}
std::optional<UUID> MacAssistanceInputTarget::inputEpoch() const {
    auto v = viewer_.lock();
    return v ? v->geometryEpoch() : std::nullopt;
}
UUID MacAssistanceInputTarget::generation() const {
    auto v = viewer_.lock();
    return v ? v->generation : UUID{};
}
bool MacAssistanceInputTarget::windowsAttached() const {
    auto v = viewer_.lock();
    return v && v->windowsController;
}
bool MacAssistanceInputTarget::desktopInputSupported() const {
    auto v = viewer_.lock();
    return v && v->desktopInputAvailable();
}
bool MacAssistanceInputTarget::middleMouseSupported() const {
    auto v = viewer_.lock();
    return v && v->middleMouseAvailable();
}

InputViewProfile MacAssistanceInputTarget::profile() const {
    InputViewProfile p;
    auto v = viewer_.lock();
    if (!v) return p;
    const DesktopInputProfile& d = v->inputProfile.get();
    p.familiarShortcuts = d.shortcuts == DesktopInputProfile::Shortcuts::familiar;
    p.localTextInput = d.textInput == DesktopInputProfile::TextInput::local;
    p.systemKeys = d.systemKeys ? InputViewProfile::SystemKeys::focused : InputViewProfile::SystemKeys::fullscreen;
    p.release = {d.release.keyCode, d.release.modifiers};
    p.fullscreen = {d.fullscreen.keyCode, d.fullscreen.modifiers};
    p.relativeMouse = d.relativeMouse;
    return p;
}

std::pair<std::uint16_t, std::uint64_t> MacAssistanceInputTarget::outputChord(std::uint16_t key, std::uint64_t modifiers,
                                                                              bool) const {
    auto v = viewer_.lock();
    if (!v) return {key, modifiers};
    const auto& remaps = v->inputProfile.get().remaps;
    if (auto it = remaps.find(key); it != remaps.end()) return {it->second, modifiers};
    return {key, modifiers};
}

bool MacAssistanceInputTarget::matchesInputSourceChord(std::uint16_t key, std::uint64_t modifiers) const {
    auto v = viewer_.lock();
    if (!v) return false;
    const auto& d = v->inputProfile.get();
    if (key == d.inputSource.keyCode && modifiers == d.inputSource.modifiers) return true;
    // Caps Lock (and the Han/Eng key that comes as it) switches when the remote composes text.
    return d.textInput == DesktopInputProfile::TextInput::remote && d.inputSource == DesktopKeyChord{49, 6} &&
           d.automaticInputSource.value_or(true) && key == 57 && modifiers == 0 && !hasRemapFrom(57, 0);
}

bool MacAssistanceInputTarget::hasRemapFrom(std::uint16_t key, std::uint64_t) const {
    auto v = viewer_.lock();
    return v && v->inputProfile.get().remaps.count(key);
}

void MacAssistanceInputTarget::sendInput(const RemoteInputRequest& request) {
    if (auto v = viewer_.lock()) v->sendInput(request);
}
void MacAssistanceInputTarget::syncDesktopModifiers(KeyModifiers modifiers) {
    if (auto v = viewer_.lock()) v->syncDesktopModifiers(modifiers);
}
void MacAssistanceInputTarget::sendReleaseAll() {
    if (auto v = viewer_.lock()) v->sendReleaseAll();
}
void MacAssistanceInputTarget::releaseRemoteInput() {
    if (auto v = viewer_.lock()) v->releaseRemoteInput();
}

void MacAssistanceInputTarget::requestInputSource(bool toggle) {
    auto v = viewer_.lock();
    if (!v || !v->canControl.get() || v->screenLocked.get() || !v->hasVideo.get()) return;
    if (toggle && v->inputProfile.get().textInput == DesktopInputProfile::TextInput::local) {
        // Text is composed here: this computer's own input source switches.
        auto failure = v->localInputSourceSelector.toggle();
        if (failure) v->localInputSourceNotice = failure;
        else if (auto now = v->localInputSourceSelector.snapshot()) v->localInputSourceNotice = now->name;
        return;
    }
    RemoteInputRequest r;
    r.kind = toggle ? InputKind::inputSourceToggle : InputKind::inputSourceQuery;
    v->sendInput(r);
}

void MacAssistanceInputTarget::monitorWindowClosed(std::optional<std::uint32_t> monitorID) {
    if (auto v = viewer_.lock()) v->monitorWindowClosed(monitorID);
}
void MacAssistanceInputTarget::refreshVideoSurface() {
    if (onRefreshVideoSurface) onRefreshVideoSurface();
}
void MacAssistanceInputTarget::updateWorkspaceSize(const UUID& generation, double width, double height) {
    if (auto v = viewer_.lock()) v->updateWorkspace(generation, width, height);
}
void MacAssistanceInputTarget::clearPrimaryMonitorClosed() {
    if (auto v = viewer_.lock()) v->primaryMonitorClosed = false;
}

} // namespace Kaldrevian
