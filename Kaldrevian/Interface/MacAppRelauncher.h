#pragma once
// Starting the application again after a permission change, Qt-free. The new
// instance is the running executable itself, started directly (no shell), with
// this process's arguments and the wait flag naming this process; it waits
// until this process has ended. The caller ends this process after a start.
#include "Platform/Core/Error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian::Interface::MacAppRelauncher {

enum class Failure { invalidApplication };

class Error : public Platform::Error {
public:
    explicit Error(Failure f) : Platform::Error("invalidApplication"), failure(f) {}
    Failure failure;
};

// Throws Error(invalidApplication), before any process exists, when the
// application must be moved first (`bundleNeedsMove`), when its folder holds
// no regular file of the running executable's name, when that file is not
// executable, or when it is not the running image (replaced since the start);
// a Platform::Error when the start itself fails. `selfLink` and `arguments`
// are this process's (/proc/self/exe, /proc/self/cmdline) unless given.
void relaunch(const std::filesystem::path& bundlePath, const std::filesystem::path& selfLink = "/proc/self/exe",
              const std::optional<std::vector<std::string>>& arguments = std::nullopt);

} // namespace Kaldrevian::Interface::MacAppRelauncher
