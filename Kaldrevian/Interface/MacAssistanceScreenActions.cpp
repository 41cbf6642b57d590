#include "Kaldrevian/Interface/MacAssistanceScreenActions.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Localization.h"
#include <algorithm>

namespace Kaldrevian {

InputViewDisplayMode inputViewMode(DesktopDisplayMode mode) {
    switch (mode) {
    case DesktopDisplayMode::normal: return InputViewDisplayMode::normal;
    case DesktopDisplayMode::safeFill: return InputViewDisplayMode::safeFill;
    case DesktopDisplayMode::edgeFill: return InputViewDisplayMode::edgeFill;
    }
    return InputViewDisplayMode::normal;
}

DesktopSurfaceSync::Fit DesktopSurfaceSync::fit(const MacAssistanceViewer& viewer, std::optional<std::uint32_t> monitorID) {
    if (monitorID) {
        const auto& list = viewer.displays.get();
        auto it = std::find_if(list.begin(), list.end(), [&](const RemoteDisplay& d) { return d.id == *monitorID; });
        // A display listed without a width would give no picture at all: it shows like the main one.
        if (it != list.end() && it->width > 0)
            return Fit{double(it->width) / double(std::max<std::int64_t>(it->height, 1)), InputViewDisplayMode::normal};
        // A display gone from the list shows like the main picture, but never in the main window's mode.
        return Fit{viewer.videoAspectRatio(), InputViewDisplayMode::normal};
    }
    return Fit{viewer.videoAspectRatio(), inputViewMode(viewer.displayMode.get())};
}

void DesktopSurfaceSync::apply(const MacAssistanceViewer& viewer, std::optional<std::uint32_t> monitorID,
                               MacAssistanceInputView& view) {
    const Fit f = fit(viewer, monitorID);
    view.setAspect(f.aspect);
    view.setDisplayMode(f.mode);
    const auto& picture = viewer.cursor.get().picture;
    if (!cursorSet_ || picture != shown_) {
        cursorSet_ = true;
        shown_ = picture;
        if (cursor_) cursor_(shown_.get());
    }
    view.syncInputState();
}

MacAssistanceScreenActions::MacAssistanceScreenActions(std::shared_ptr<MacAssistanceViewer> viewer,
                                                       std::shared_ptr<MacAssistanceWindowControls> controls)
    : viewer_(viewer), controls_(controls ? std::move(controls) : MacAssistanceWindowControls::make()) {}

void MacAssistanceScreenActions::releaseHeldInput() {
    if (auto focus = controls_->focusView.lock()) focus->releaseAllInput();
}

void MacAssistanceScreenActions::toggleSource() {
    releaseHeldInput();
    if (auto v = viewer_.lock()) v->requestInputSource(true);
}

void MacAssistanceScreenActions::returnLocal() {
    if (auto focus = controls_->focusView.lock()) controls_->returnToLocalComputer(*focus);
}

void MacAssistanceScreenActions::toggleFullScreen() {
    releaseHeldInput();
    if (auto focus = controls_->focusView.lock()) controls_->toggleFullScreen(*focus);
    else controls_->notice = std::string(MacAssistanceWindowControls::noWindowText);
}

void MacAssistanceScreenActions::resume() { controls_->resumeRemote(); }

void MacAssistanceScreenActions::end() {
    if (auto v = viewer_.lock()) v->disconnect();
}

void MacAssistanceScreenActions::showInputSettings() {
    releaseHeldInput();
    showingInputSettings = true;
}

void MacAssistanceScreenActions::showDisplaySettings() {
    releaseHeldInput();
    showingDisplaySettings = true;
}

void MacAssistanceScreenActions::showWindowsFiles() {
    releaseHeldInput();
    showingWindowsFiles = true;
}

void MacAssistanceScreenActions::switchRemoteApplication() {
    releaseHeldInput();
    if (auto v = viewer_.lock()) v->switchRemoteApplication();
}

void MacAssistanceScreenActions::showMonitors() {
    releaseHeldInput();
    showingMonitors = true;
}

// The unlock items leave held input alone.
void MacAssistanceScreenActions::unlock() {
    if (auto v = viewer_.lock()) v->sendUnlock();
}

void MacAssistanceScreenActions::showUnlockSettings() { showingUnlockSettings = true; }

void MacAssistanceScreenActions::retryVideo() {
    if (auto v = viewer_.lock()) v->retryVideo();
}

void MacAssistanceScreenActions::cancelConnection() {
    auto v = viewer_.lock();
    if (!v) return;
    if (auto peer = v->currentPeer()) peer->announceSessionEnd();
    v->finishSession(Platform::localized(cancelledText));
}

} // namespace Kaldrevian
