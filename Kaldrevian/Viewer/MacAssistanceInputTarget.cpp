#include "Kaldrevian/Viewer/MacAssistanceInputTarget.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"

#include <algorithm>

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
    using K = DesktopInputProfile::SystemKeys;
    p.systemKeys = d.systemKeys == K::focused ? InputViewProfile::SystemKeys::focused
                   : d.systemKeys == K::local ? InputViewProfile::SystemKeys::local
                                              : InputViewProfile::SystemKeys::fullscreen;
    p.release = {d.release.key, d.release.modifiers};
    p.fullscreen = {d.fullscreen.key, d.fullscreen.modifiers};
    p.relativeMouse = d.relativeMouse;
    return p;
}

std::pair<std::uint16_t, std::uint64_t> MacAssistanceInputTarget::outputChord(std::uint16_t key, std::uint64_t modifiers,
                                                                              bool windowsPC) const {
    auto v = viewer_.lock();
    if (!v) return {key, modifiers};
    return v->inputProfile.get().outputChord(key, modifiers, windowsPC);
}

bool MacAssistanceInputTarget::matchesInputSourceChord(std::uint16_t key, std::uint64_t modifiers) const {
    auto v = viewer_.lock();
    return v && v->inputProfile.get().matchesInputSourceChord(key, modifiers);
}

bool MacAssistanceInputTarget::hasRemapFrom(std::uint16_t key, std::uint64_t modifiers) const {
    auto v = viewer_.lock();
    if (!v) return false;
    const auto& remaps = v->inputProfile.get().remaps;
    return std::any_of(remaps.begin(), remaps.end(),
                       [&](const DesktopKeyRemap& r) { return r.source == DesktopKeyChord{key, modifiers}; });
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
    // The viewer decides whose input source switches: this computer's when text is composed here.
    if (auto v = viewer_.lock()) v->requestInputSource(toggle);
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
