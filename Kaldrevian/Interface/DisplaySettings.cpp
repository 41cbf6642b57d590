/*
 * Builds the values of the remote-display sheet from the viewer as it is at the moment of the
 * call. `make` first sets what both kinds of host share, then hands the form to the Windows or the
 * Mac filler, which completes it in place, including the nested scale selector. The form is a
 * snapshot, so a later change shows up only after another `make`. The help texts and notices set
 * here are localized on the way in, so the form holds display strings for them rather than keys.
 */
#include "Kaldrevian/Interface/DisplaySettings.h"
#include <algorithm>

#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"

namespace Kaldrevian::Interface {

std::string screenModeTitle(QualityProfile profile) {
    using P = QualityProfile;
    // The initial title also covers a value that matches no case.
    const char* title = "일반 모드";
    switch (profile) {
    case P::s2: title = "일반 모드"; break;
    case P::automatic:
    case P::text:
    case P::smooth: title = "대안 모드"; break;
    case P::economy: title = "데이터 절약"; break;
    case P::custom: title = "직접 설정"; break;
    case P::lowLatency: title = "저지연"; break;
    case P::experimentalLatency: title = "초저지연 · 실험"; break;
    case P::experimentalPerformance: title = "초저지연 · 성능"; break;
    case P::balancedLatency: title = "초저지연 · 균형"; break;
    case P::zorvikStream:
    case P::zorvikStreamTCP:
    case P::zorvikStreamWebRTC: title = "즉시 표시"; break;
    case P::displayPacing: title = "화면 간격 맞춤"; break;
    case P::pacedBacklog: title = "최고화질 모드"; break;
    case P::directUDP: title = "UDP 전송"; break;
    case P::realtimeHEVC: title = "저지연 목표"; break;
    }
    return Platform::localized(title);
}

DisplaySettingsLayout DisplaySettingsLayout::make(bool windowsPC) {
    using S = DisplaySettingsSection;
    if (windowsPC) return {{S::windowsScreenMode, S::curtain, S::quality, S::labs, S::controls, S::workScreen}};
    return {{S::screenMode, S::quality, S::labs, S::controls, S::gameHelp, S::workScreen}};
}

std::vector<QualityProfile> screenModeChoices(QualityProfile effective) {
    std::vector<QualityProfile> modes(macScreenModes.begin(), macScreenModes.end());
    // With `directUDP` in effect the list is s2, pacedBacklog, directUDP; with s2 it stays at two,
    // without a duplicate.
    if (std::find(modes.begin(), modes.end(), effective) == modes.end()) modes.push_back(effective);
    return modes;
}

VideoChroma storedChroma(const std::optional<std::string>& stored) {
    // An absent value compares unequal to the text, so it gives 4:2:0 as well.
    return stored == "444" ? VideoChroma::yuv444 : VideoChroma::yuv420;
}

namespace {

const std::vector<DesktopUIScale> offeredScales{DesktopUIScale::large, DesktopUIScale::recommended, DesktopUIScale::compact};

void makeMacForm(const MacAssistanceViewer& viewer, DisplaySettingsForm& f) {
    f.screenModes = screenModeChoices(viewer.quality.get());
    f.showsQualitySummary = viewer.quality.get() == QualityProfile::s2;
    f.canOpenOverlay = viewer.canControl.get() && !viewer.screenLocked.get() && viewer.hasVideo.get();
    // Before any session the choice is stored for the next one.
    f.scaleAvailable = !viewer.presented.get() || viewer.supportsDesktopScale.get();
    f.scaleFitEnabled = viewer.displayMode.get() != DesktopDisplayMode::normal;
    if (const auto notice = viewer.videoSettingsNotice()) f.qualityNotice = Platform::localized(*notice);
    f.resolutions.assign(macResolutions.begin(), macResolutions.end());
    f.frameRates.assign(macFrameRates.begin(), macFrameRates.end());
    f.adaptationHelp = Platform::localized(
        "연결이 밀리면 자동 조절하고, 안정되면 선택한 값으로 복구해요. 실제 프레임은 화면 주사율과 기기 성능에 따라 달라져요.");
    auto& s = f.scale;
    s.selection = viewer.desktopScale.get();
    s.available = f.scaleAvailable;
    s.fitEnabled = f.scaleFitEnabled;
    s.hostName = "Mac";
    s.unavailableFitMessage = Platform::localized("화면 꽉 채우기에서 사용 가능");
    s.showsPresetSelection = true;
    s.showsPercentages = true;
}

void makeWindowsForm(const MacAssistanceViewer& viewer, const WindowsRemoteSession& pc, DisplaySettingsForm& f) {
    f.screenModeControls = pc.screenModeControls();
    f.curtain = WindowsCurtainSectionState::make(pc);
    const bool automatic = pc.supportsAutomaticVideo();
    if (automatic) f.resolutions = pc.automaticResolutionChoices();
    else f.resolutions.assign(macResolutions.begin(), macResolutions.end());
    f.frameRates = pc.frameRateChoices();
    f.adaptationHelp =
        Platform::localized("이 PC가 지원하는 프레임 중에서 선택해요. 실제 화질과 프레임은 PC 성능과 연결 상태에 따라 달라져요.");
    // A PC without automatic video is judged by `canConfigureVideo` instead, just as it got the
    // fixed resolution list above.
    f.qualityEnabled = automatic ? pc.canConfigureAutomaticVideo() : pc.canConfigureVideo();
    // Comes from the stored setting, not from the session; when the PC cannot change chroma the
    // field stays empty.
    if (pc.canChangeChroma()) f.chroma = storedChroma(viewer.defaults().string("viewer.chroma"));
    f.displayFitUnsupported = !pc.supportsDisplayFit();

    // The PC's confirmed preset marks its tile; the original size, an
    // unknown name or nothing confirmed marks none, so that every tile is a
    // change the PC is asked for.
    auto& s = f.scale;
    const auto confirmed = pc.confirmedDesktopScale();
    std::optional<DesktopUIScale> preset;
    if (confirmed && confirmed->preset)
        for (const auto& [scale, name] : wireRawValues(DesktopUIScale{}))
            if (*confirmed->preset == name) preset = scale;
    // `large` is only a filler when no preset matched: `showsPresetSelection` is then false, and
    // `isSelected` rejects every tile.
    s.selection = preset.value_or(DesktopUIScale::large);
    s.showsPresetSelection = preset.has_value();
    s.available = pc.supportsDesktopScale();
    const auto& work = viewer.windowsWorkspace;
    const bool landscape = work.width > work.height;
    const bool normal = viewer.displayMode.get() == DesktopDisplayMode::normal;
    // A portrait workspace counts like normal mode: 1080 by 1920 in edgeFill enables the tiles
    // only if the PC scales without a fit. Equal sides are not landscape either.
    s.fitEnabled = pc.supportsScaleWithoutFit() || (!normal && landscape);
    s.hostName = "Windows";
    s.unavailableFitMessage = Platform::localized("모든 화면 모드에서 크기를 바꾸려면 PC 앱을 업데이트해 주세요.");
    // Assigning even false creates the row, unchecked; it is true only when the PC confirmed a
    // choice with no preset, not when nothing is confirmed yet.
    if (pc.supportsScaleWithoutFit() && (normal || !landscape))
        s.originalSize = confirmed == WindowsDesktopScaleChoice{std::nullopt};
    s.showsPercentages = false;
    s.unavailableMessage = Platform::localized("이 PC의 현재 화면에서는 크기 변경을 지원하지 않아요.");
    f.scaleAvailable = s.available;
    f.scaleFitEnabled = s.fitEnabled;
}

} // namespace

DisplaySettingsForm DisplaySettingsForm::make(const MacAssistanceViewer& viewer) {
    DisplaySettingsForm f;
    const auto& controller = viewer.windowsController;
    const auto pc = controller ? controller->remoteSession() : nullptr;
    // Depends on the controller, not on a running session, so the Windows sections stay while no
    // session exists.
    f.layout = DisplaySettingsLayout::make(bool(controller));
    f.filePaste = viewer.filePasteSetting();
    f.scale.choices = offeredScales;
    if (const auto& notice = viewer.displayFitNotice.get()) f.fitNotice = Platform::localized(*notice);
    // A controller without a session gets neither filler: beyond what is set above, the form keeps
    // its defaults and empty lists rather than showing the Mac's choices.
    if (pc) makeWindowsForm(viewer, *pc, f);
    else if (!controller) makeMacForm(viewer, f);
    return f;
}

} // namespace Kaldrevian::Interface
