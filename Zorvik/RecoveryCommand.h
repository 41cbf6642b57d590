#pragma once

namespace Zorvik {
// zorvik recovery status | enable | disable | prepare-router | set-endpoint:
// reboot recovery on this computer, on the user's own defaults.
int runRecoveryCommand(int argc, char** argv);
} // namespace Zorvik
