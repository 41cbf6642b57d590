#pragma once
// The remote-display sheet's rules, Qt-free: the screen-mode titles, which
// sections the form holds for the connected computer, and what each control
// reads of the viewer.
#include "Kaldrevian/Interface/DesktopScaleSelector.h"
#include "Kaldrevian/Interface/WindowsCurtainSection.h"
#include "Kaldrevian/Protocol/QualityProfile.h"
#include "Kaldrevian/Protocol/QualitySettings.h"
#include "Kaldrevian/Viewer/WindowsClientInterface.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {
class MacAssistanceViewer;
}

namespace Kaldrevian::Interface {

// The menu's title of every profile; the menu offers only s2 and pacedBacklog.
std::string screenModeTitle(QualityProfile profile);

enum class DisplaySettingsSection { screenMode, quality, labs, controls, gameHelp, workScreen, windowsScreenMode, curtain };

struct DisplaySettingsLayout {
    std::vector<DisplaySettingsSection> sections;
    // A Windows PC's form starts with its screen-mode controls and the
    // curtain, and has neither the Mac's screen mode nor its game help.
    static DisplaySettingsLayout make(bool windowsPC);
};

// What the Mac form offers. The viewer's setters keep their own lists, so a
// value they refuse leaves the control on the viewer's value.
inline constexpr std::array<QualityProfile, 2> macScreenModes{QualityProfile::s2, QualityProfile::pacedBacklog};
inline constexpr std::array<int, 5> macResolutions{1280, 1920, 2560, 3200, 4096};
inline constexpr std::array<int, 5> macFrameRates{15, 30, 60, 90, 120};
inline constexpr int macRecommendedLongEdge = 1920;
// The picker's entries: the two it offers, and after them the effective mode
// when it is another one (a pinned command-line stream, WebRTC video), so the
// picker never shows a blank choice.
std::vector<QualityProfile> screenModeChoices(QualityProfile effective);
// The chroma stored under "viewer.chroma": only "444" is 4:4:4.
VideoChroma storedChroma(const std::optional<std::string>& stored);

// The form's values as read from the viewer now; the sheet keeps no copy.
struct DisplaySettingsForm {
    DisplaySettingsLayout layout;
    std::vector<QualityProfile> screenModes; // a Mac's picker
    bool showsQualitySummary = false;
    bool canOpenOverlay = false;
    bool scaleAvailable = false;
    bool scaleFitEnabled = false;
    bool filePaste = false;
    // The host's texts, looked up as keys: shown as they come, never as patterns.
    std::optional<std::string> fitNotice;
    std::optional<std::string> qualityNotice;

    // The quality group: the lists offered, its help, and whether the host takes a change now.
    std::vector<std::int64_t> resolutions, frameRates;
    std::string adaptationHelp;
    bool qualityEnabled = true;
    // The scale selector as configured for the host.
    ScaleSelectorState scale;
    // A Windows PC's own parts.
    std::optional<WindowsScreenModeControlsState> screenModeControls;
    std::optional<WindowsCurtainSectionState> curtain;
    std::optional<VideoChroma> chroma; // absent: no chroma choice
    bool displayFitUnsupported = false;

    static DisplaySettingsForm make(const MacAssistanceViewer& viewer);
};

} // namespace Kaldrevian::Interface
