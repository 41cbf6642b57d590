#pragma once
// `zorvik update check|install` and the application's updater over the
// installed property list.
#include <functional>
#include <memory>
#include <string>

namespace Kaldrevian { class MacUpdater; class UpdateUserDriver; }

namespace Zorvik {

int runUpdateCommand(int argc, char** argv);

struct ApplicationUpdaterHooks {
    std::shared_ptr<Kaldrevian::UpdateUserDriver> userDriver; // the framework's dialogs; none: quiet checks only
    std::function<void(const std::string& message)> showAlert;
    std::function<void()> terminate; // ends this process after the relaunch started
};
// The updater of `zorvik app`: the feed and key of the installed Info.json,
// the service trust, wakes from logind, the install folder this executable
// runs from.
std::shared_ptr<Kaldrevian::MacUpdater> makeApplicationUpdater(ApplicationUpdaterHooks hooks);

// Removes the trees that earlier updates replaced beside the running
// executable's folder (each run of zorvik does this first).
void removeReplacedUpdateTrees();

} // namespace Zorvik
