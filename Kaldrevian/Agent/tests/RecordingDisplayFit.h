#pragma once
// A display fit that records each restore and answers as told: the displays
// subsystem is not built here, and a test needs a restore that fails.
#include "Kaldrevian/Displays/DesktopDisplayFit.h"

#include <string>
#include <utility>
#include <vector>

namespace Kaldrevian::Testing {

struct RecordingDisplayFit : DesktopDisplayFit {
    std::vector<std::pair<UUID, std::string>> restores;
    DisplayFitResult answer = DisplayFitResult::restored;
    Platform::Task<DisplayFitResult> restore(UUID sessionID, std::string reason) override {
        restores.emplace_back(sessionID, reason);
        co_return answer;
    }
};

} // namespace Kaldrevian::Testing
