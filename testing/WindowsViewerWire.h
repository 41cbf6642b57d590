#pragma once
#include <optional>

namespace Testing {
// The viewer controller's commands of zorvik-windows-wire; none for another command.
std::optional<int> viewerWireCommand(int argc, char** argv);
}
