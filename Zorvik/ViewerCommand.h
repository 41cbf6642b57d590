#pragma once

namespace Zorvik {

// zorvik viewer [options]: argv holds the options only.
int runViewerCommand(int argc, char** argv);

} // namespace Zorvik
