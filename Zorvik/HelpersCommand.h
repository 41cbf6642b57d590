#pragma once

namespace Zorvik {
// zorvik helpers install | uninstall | status: the privileged helpers' units,
// install record and lock-screen allowlist.
int runHelpersCommand(int argc, char** argv);
} // namespace Zorvik
