#pragma once
// The remote-display sheet's rules, Qt-free: the screen-mode titles and which
// sections the form holds for the connected computer.
#include "Kaldrevian/Protocol/QualityProfile.h"

#include <string>
#include <vector>

namespace Kaldrevian::Interface {

// The menu's title of every profile; the menu offers only s2 and pacedBacklog.
std::string screenModeTitle(QualityProfile profile);

enum class DisplaySettingsSection { screenMode, quality, labs, controls, gameHelp, workScreen };

struct DisplaySettingsLayout {
    std::vector<DisplaySettingsSection> sections;
    // A Mac host's form; a Windows PC's form is empty until its own layout exists.
    static DisplaySettingsLayout make(bool windowsPC);
};

} // namespace Kaldrevian::Interface
