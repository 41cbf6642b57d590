#pragma once

namespace Zorvik {

// zorvik app [options] (and zorvik without a command): the desktop application. argv holds the options only.
int runAppCommand(int argc, char** argv);

} // namespace Zorvik
