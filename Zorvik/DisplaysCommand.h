#pragma once

namespace Zorvik {
// zorvik displays: this computer's displays, their modes, and what display
// fitting would choose for a viewer's desktop.
int runDisplaysCommand(int argc, char** argv);
} // namespace Zorvik
