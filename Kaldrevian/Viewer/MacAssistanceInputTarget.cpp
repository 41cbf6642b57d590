/*
 * Forwards the input view's questions and commands to the viewer through a weak pointer. A call
 * that needs the viewer locks it for its own duration, so the viewer cannot be destroyed midway.
 * Once the viewer is gone, questions answer false, nullopt or a default value and commands do
 * nothing, so the view needs no lifetime check of its own. Surface refresh is the exception: it
 * goes to a callback and does not touch the viewer.
 */
#include "Kaldrevian/Viewer/MacAssistanceInputTarget.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"

namespace Kaldrevian {

std::shared_ptr<MacAssistanceInputTarget> MacAssistanceInputTarget::of(const std::shared_ptr<MacAssistanceViewer>& viewer) {
    // The shared_ptr converts to the constructor's weak_ptr, so the target does not extend the
    // viewer's life. Each call makes a separate target with its own, still empty,
    // onRefreshVideoSurface.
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

DesktopInputProfile MacAssistanceInputTarget::profile() const {
    auto v = viewer_.lock();
    return v ? v->inputProfile.get() : DesktopInputProfile{};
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
    // Until the callback is set this does nothing; calling an empty std::function would throw
    // std::bad_function_call.
    if (onRefreshVideoSurface) onRefreshVideoSurface();
}
void MacAssistanceInputTarget::updateWorkspaceSize(const UUID& generation, double width, double height) {
    // The caller's generation is passed on as given; it is not compared with the viewer's current
    // one here.
    if (auto v = viewer_.lock()) v->updateWorkspace(generation, width, height);
}
void MacAssistanceInputTarget::clearPrimaryMonitorClosed() {
    if (auto v = viewer_.lock()) v->primaryMonitorClosed = false;
}

} // namespace Kaldrevian
