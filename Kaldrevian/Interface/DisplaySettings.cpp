#include "Kaldrevian/Interface/DisplaySettings.h"

#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian::Interface {

std::string screenModeTitle(QualityProfile profile) {
    using P = QualityProfile;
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
    if (windowsPC) return {};
    return {{S::screenMode, S::quality, S::labs, S::controls, S::gameHelp, S::workScreen}};
}

DisplaySettingsForm DisplaySettingsForm::make(const MacAssistanceViewer& viewer) {
    DisplaySettingsForm f;
    const bool windowsPC = bool(viewer.windowsController);
    f.layout = DisplaySettingsLayout::make(windowsPC);
    f.filePaste = viewer.filePasteSetting();
    if (windowsPC) return f;
    f.showsQualitySummary = viewer.quality.get() == QualityProfile::s2;
    f.canOpenOverlay = viewer.canControl.get() && !viewer.screenLocked.get() && viewer.hasVideo.get();
    // Before any session the choice is stored for the next one.
    f.scaleAvailable = !viewer.presented.get() || viewer.supportsDesktopScale.get();
    f.scaleFitEnabled = viewer.displayMode.get() != DesktopDisplayMode::normal;
    if (const auto& notice = viewer.displayFitNotice.get()) f.fitNotice = Platform::localized(*notice);
    if (const auto notice = viewer.videoSettingsNotice()) f.qualityNotice = Platform::localized(*notice);
    return f;
}

} // namespace Kaldrevian::Interface
