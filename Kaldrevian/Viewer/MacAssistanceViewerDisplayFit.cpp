// Fitting the host's display to the viewer window: the wanted fit, its
// debounced request, the answer's time-out, and the small display choices.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"

#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Localization.h"
#include <cmath>

namespace Kaldrevian {

using Platform::localized;

namespace {
constexpr std::int64_t kSafeMargin = 48;
constexpr std::int64_t kMinSide = 32, kMaxSide = 8192;
bool inRange(std::int64_t v) { return v >= kMinSide && v <= kMaxSide; }
} // namespace

bool MacRemoteWorkspaceSize::record(double w, double h) {
    if (width != 0 || height != 0) return false;
    if (!std::isfinite(w) || !std::isfinite(h) || !(w > h) || h < 32) return false;
    const double f = std::min(8192.0 / w, 1.0);
    width = std::round(w * f);
    height = std::round(h * f);
    return true;
}

void MacAssistanceViewer::updateWorkspace(const UUID& viewGeneration, double width, double height) {
    if (windowsController) {
        if (!presented || viewGeneration != generation) return;
        if (windowsWorkspace.record(width, height)) requestWindowsDisplayFit(false);
        return;
    }
    if (receivePolicyWorkspace || !presented || viewGeneration != generation) return;
    if (workspaceSize.record(width, height)) requestDisplayFit();
}

std::optional<DisplayFitSelection> MacAssistanceViewer::desiredDisplayFit() const {
    if (receivePolicyWorkspace) {
        auto s = receivePolicyWorkspace->selection;
        if (s && s->enabled) s->uiScale = desktopScale.get();
        return s;
    }
    const DesktopDisplayMode mode = connectionDisplayMode.value_or(displayMode);
    if (mode == DesktopDisplayMode::normal) {
        if (!displayFitWasRequested) return std::nullopt;
        return DisplayFitSelection{32, 32, false, std::nullopt};
    }
    if (workspaceSize.width == 0 && workspaceSize.height == 0) return std::nullopt;
    std::int64_t w = std::int64_t(workspaceSize.width) - (mode == DesktopDisplayMode::safeFill ? kSafeMargin : 0);
    w = std::max<std::int64_t>(w, kMinSide);
    const std::int64_t h = std::max<std::int64_t>(std::int64_t(workspaceSize.height), kMinSide);
    if (!inRange(w) || !inRange(h) || !(h < w)) return std::nullopt;
    return DisplayFitSelection{w, h, true, desktopScale.get()};
}

void MacAssistanceViewer::requestDisplayFit() {
    // 1.
    if (windowsController) {
        windowsFit.reset();
        return requestWindowsDisplayFit(false);
    }
    // 2–3.
    const auto desired = desiredDisplayFit();
    if (fitTask.isValid() && !fitTask.isDone()) {
        if (queuedFit == desired) return;
        fitTask.cancel();
    }
    fitTask = {};
    // 4–6.
    if (!hasVideo || !canControl || screenLocked || fittingDisplay || !supportsDisplayFit) return;
    if (!desired || (lastFit && *lastFit == *desired)) return;
    auto peer = currentPeer();
    if (!geometry || !session || !peer) return;
    // 7.
    queuedFit = desired;
    fitTask = Platform::spawn(sendDisplayFit(weak_from_this(), peer, generation, *desired, *geometry));
}

Platform::Task<void> MacAssistanceViewer::sendDisplayFit(std::weak_ptr<MacAssistanceViewer> weak, std::weak_ptr<NativePeer> weakPeer,
                                                         UUID carried, DisplayFitSelection fit, DisplayGeometry captured) {
    try {
        co_await Platform::sleepOnContinuousClock(Platform::seconds(0.15));
    } catch (const Platform::CancellationError&) {
        co_return;
    }
    if (co_await Platform::isCancelled()) co_return;
    // 2.
    auto self = weak.lock();
    if (!self || self->generation != carried || self->queuedFit != std::optional<DisplayFitSelection>(fit)) co_return;
    self->fitTask = {};
    self->queuedFit.reset();
    // 3–4.
    auto peer = weakPeer.lock();
    if (!peer || peer != self->currentPeer() || !self->canControl) co_return;
    if (!self->geometry || self->geometry->epoch != captured.epoch) co_return;
    if (self->fittingDisplay) co_return;
    // 5–6.
    DisplayFitRequest request;
    if (self->hostEchoesFitID) request.requestID = UUID::random();
    request.epoch = captured.epoch;
    request.width = fit.width;
    request.height = fit.height;
    request.enabled = fit.enabled;
    if (self->supportsDesktopScale) request.uiScale = fit.uiScale;
    if (!peer->sendControl(ControlMessage{ControlMessage::DisplayFit{request}}, "control-reliable")) {
        self->displayFitNotice = localized("화면 설정을 보내지 못했어요.");
        co_return;
    }
    // 7.
    self->fitRequestID = request.requestID;
    if (fit.enabled) self->displayFitWasRequested = true;
    self->lastFit = fit;
    self->fittingDisplay = true;
    self->fitResultReceived = false;
    self->displayFitNotice = std::nullopt;
    self->fitTimeout = Platform::spawn(runFitTimeout(weak, carried, fit));
}

Platform::Task<void> MacAssistanceViewer::runFitTimeout(std::weak_ptr<MacAssistanceViewer> weak, UUID carried,
                                                        DisplayFitSelection fit) {
    try {
        co_await Platform::sleepOnContinuousClock(Platform::seconds(25));
    } catch (const Platform::CancellationError&) {
        co_return;
    }
    if (co_await Platform::isCancelled()) co_return;
    auto self = weak.lock();
    if (!self || self->generation != carried || !self->fittingDisplay) co_return;
    self->fittingDisplay = false;
    self->displayFitNotice = localized("화면 설정 응답이 늦어요. 설정을 다시 선택해 주세요.");
    // A fit that timed out waits for the user's next choice.
    if (self->desiredDisplayFit() != std::optional<DisplayFitSelection>(fit)) self->requestDisplayFit();
}

void MacAssistanceViewer::selectDisplayMode(DesktopDisplayMode mode) {
    if (mode == displayMode) return;
    displayMode = mode;
    connectionDisplayMode = mode;
    receivePolicyWorkspace.reset();
    saveVideoPreferences();
    requestDisplayFit();
}

void MacAssistanceViewer::selectDesktopScale(DesktopUIScale scale) {
    if (windowsController) {
        windowsOriginalDesktopSize = false;
        desktopScale = scale;
        return selectWindowsDesktopScale(Wire::rawValueText(scale));
    }
    desktopScale = scale;
    saveVideoPreferences();
    if (!fittingDisplay) lastFit.reset();
    requestDisplayFit();
}

void MacAssistanceViewer::selectDisplay(std::uint32_t id) {
    if (showMonitorWindow(id)) return;
    if (windowsController) return selectWindowsDisplay(id);
    if (screenLocked || !hasVideo || id == selectedDisplay) return;
    const auto& list = displays.get();
    if (std::none_of(list.begin(), list.end(), [id](const RemoteDisplay& d) { return d.id == id; })) return;
    releaseRemoteInput();
    if (auto peer = currentPeer()) peer->sendControl(ControlMessage{ControlMessage::SelectDisplay{id}}, "control-reliable");
}

std::string MacAssistanceViewer::displayStatusText() const {
    if (screenLocked) return localized("잠금 화면");
    if (hasVideo) return localized("연결됨");
    if (fittingDisplay) return localized("화면 조정 중");
    return localized("연결 중");
}

double MacAssistanceViewer::videoAspectRatio() const {
    if (windowsController) return windowsAspectRatio();
    if (geometry && geometry->pixelHeight > 0) return double(geometry->pixelWidth) / double(geometry->pixelHeight);
    return 16.0 / 9.0;
}

std::optional<UUID> MacAssistanceViewer::geometryEpoch() const {
    if (windowsController) return windowsGeometryEpoch();
    if (geometry) return geometry->epoch;
    return std::nullopt;
}

} // namespace Kaldrevian
