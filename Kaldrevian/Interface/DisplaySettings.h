#pragma once
// The remote-display sheet's rules, Qt-free: the screen-mode titles, which
// sections the form holds for the connected computer, and what each control
// reads of the viewer.
#include "Kaldrevian/Protocol/QualityProfile.h"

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

enum class DisplaySettingsSection { screenMode, quality, labs, controls, gameHelp, workScreen };

struct DisplaySettingsLayout {
    std::vector<DisplaySettingsSection> sections;
    // A Mac host's form; a Windows PC's form is empty until its own layout exists.
    static DisplaySettingsLayout make(bool windowsPC);
};

// What the Mac form offers. The viewer's setters keep their own lists, so a
// value they refuse leaves the control on the viewer's value.
inline constexpr std::array<QualityProfile, 2> macScreenModes{QualityProfile::s2, QualityProfile::pacedBacklog};
inline constexpr std::array<int, 5> macResolutions{1280, 1920, 2560, 3200, 4096};
inline constexpr std::array<int, 5> macFrameRates{15, 30, 60, 90, 120};
inline constexpr int macRecommendedLongEdge = 1920;

// The form's values as read from the viewer now; the sheet keeps no copy.
struct DisplaySettingsForm {
    DisplaySettingsLayout layout;
    bool showsQualitySummary = false;
    bool canOpenOverlay = false;
    bool scaleAvailable = false;
    bool scaleFitEnabled = false;
    bool filePaste = false;
    // The host's texts, looked up as keys: shown as they come, never as patterns.
    std::optional<std::string> fitNotice;
    std::optional<std::string> qualityNotice;

    static DisplaySettingsForm make(const MacAssistanceViewer& viewer);
};

} // namespace Kaldrevian::Interface
