#pragma once

namespace Zorvik {

// zorvik host [options]: argv holds the options only.
int runHostCommand(int argc, char** argv);

} // namespace Zorvik
