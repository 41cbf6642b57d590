#pragma once

namespace Kaldrevian {

class MacClosedDisplayController;

// Where the system's approval settings would open, for the settings block:
// there are none here, so this logs once that it is unsupported and hands
// the controller's onApprovalSettings the administrator's command.
void openClosedDisplayApprovalSettings(MacClosedDisplayController& controller);

} // namespace Kaldrevian
