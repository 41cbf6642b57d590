// The Windows halves of the video settings and the display fit: the PC's
// session applies them itself.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"

#include "Kaldrevian/Protocol/RemoteVideoTuning.h"
#include "Platform/Core/Settings.h"

#include <algorithm>
#include <cmath>

namespace Kaldrevian {

void MacAssistanceViewer::saveWindowsDisplayMode() {
    if (!connectedMac) return;
    defaults().set("viewer.windows.macDisplayMode." + connectedMac->id,
                   Platform::Json::Value(std::string(rawValue(displayMode.get()))));
}

std::vector<std::int64_t> MacAssistanceViewer::windowsLongEdgeChoices() const {
    auto pc = windowsSession();
    if (pc && pc->supportsAutomaticVideo()) return pc->automaticResolutionChoices();
    return {RemoteVideoTuning::longEdgeOptions.begin(), RemoteVideoTuning::longEdgeOptions.end()};
}

std::vector<std::int64_t> MacAssistanceViewer::windowsBitrateChoices() const {
    std::vector<std::int64_t> out;
    if (auto pc = windowsSession())
        for (auto b : pc->offeredBitrates())
            if (b >= 3'000'000 && b <= 20'000'000) out.push_back(b);
    return out;
}

std::optional<std::string> MacAssistanceViewer::windowsVideoSettingsNotice() const {
    auto pc = windowsSession();
    return pc ? pc->videoSettingsNotice() : std::nullopt;
}

void MacAssistanceViewer::sendWindowsVideoSettings() {
    auto pc = windowsSession();
    if (!pc) return;
    if (pc->supportsAutomaticVideo()) return pc->applyAutomaticVideoLimits(customLongEdge, customFPS, customBitrate);
    pc->applyVideoSettings(customLongEdge, customFPS, customBitrate, pc->videoSettings().displayID);
}

void MacAssistanceViewer::requestWindowsDisplayFit(bool force) {
    // 1.
    auto pc = windowsSession();
    if (!pc || !pc->supportsDisplayFit() || !(windowsWorkspace.width > 0) || !(windowsWorkspace.height > 0)) return;
    // 2.
    const bool landscape = windowsWorkspace.width > windowsWorkspace.height;
    bool enabled = false;
    std::optional<DesktopUIScale> scale;
    auto scaleOnly = [&] {
        enabled = false;
        if (pc->supportsScaleWithoutFit() && !windowsOriginalDesktopSize) scale = desktopScale.get();
    };
    if (displayMode != DesktopDisplayMode::normal) {
        if (pc->supportsDesktopScale()) {
            if (landscape) enabled = true, scale = desktopScale.get();
            else scaleOnly();
        } else {
            enabled = landscape;
        }
    } else if (pc->supportsDesktopScale()) {
        scaleOnly();
    }
    // 3–4.
    const double w = std::max(32.0, windowsWorkspace.width - (displayMode == DesktopDisplayMode::safeFill ? 48 : 0));
    const auto width = std::int64_t(std::round(w));
    const auto height = std::int64_t(std::round(windowsWorkspace.height));
    const auto g = pc->geometry();
    const std::optional<UUID> epoch = g ? std::optional<UUID>(g->epoch) : std::nullopt;
    if (width < 32 || width > 8192 || height < 32 || height > 8192 || (enabled && width <= height)) return;
    // 5–6.
    DisplayFitSelection fit{width, height, enabled, scale};
    if (!force && windowsFit == fit && windowsFitEpoch == epoch) return;
    windowsFit = fit;
    windowsFitEpoch = epoch;
    pc->requestDisplayFit(enabled, scale ? std::optional<std::string>(Wire::rawValueText(*scale)) : std::nullopt,
                          force, double(width), double(height));
}

void MacAssistanceViewer::selectWindowsDesktopScale(std::optional<std::string> preset) {
    const WindowsDesktopScaleChoice choice{std::move(preset)};
    windowsRequestedScale = choice;
    if (auto pc = windowsSession(); pc && pc->confirmedDesktopScale() == choice && connectedMac)
        WindowsDesktopScaleChoice::save(choice, defaults(), "viewer.windows.macScale." + connectedMac->id,
                                        "viewer.windows.macOriginalSize." + connectedMac->id, choice);
    requestWindowsDisplayFit(true);
}

void MacAssistanceViewer::selectWindowsDisplay(std::uint32_t id) {
    auto pc = windowsSession();
    if (!pc || !pc->inputAllowed()) return;
    const auto list = pc->displays();
    if (std::none_of(list.begin(), list.end(), [&](const auto& d) { return d.id == id; })) return;
    const auto settings = pc->videoSettings();
    pc->applyVideoSettings(settings.longEdge, settings.fps, settings.bitrate, id);
}

double MacAssistanceViewer::windowsAspectRatio() const {
    auto pc = windowsSession();
    if (!pc) return 16.0 / 9.0;
    const auto [w, h] = pc->pixelSize();
    return h > 0 ? double(w) / double(h) : 16.0 / 9.0;
}

std::optional<UUID> MacAssistanceViewer::windowsGeometryEpoch() const {
    auto pc = windowsSession();
    if (!pc) return std::nullopt;
    const auto g = pc->geometry();
    return g ? std::optional<UUID>(g->epoch) : std::nullopt;
}

} // namespace Kaldrevian
