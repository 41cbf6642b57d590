/*
 * Starts the running executable again once the bundle folder is shown to hold that very file. The
 * self link gives the file's name, the name is looked up in the folder, and device and inode are
 * then compared with the running image. A failed check logs its reason and throws before anything
 * is launched; a failed start throws the general error with the launcher's reason.
 */
#include "Kaldrevian/Interface/MacAppRelauncher.h"

#include "Kaldrevian/Interface/BundleLocation.h"
#include "Platform/Core/Log.h"
#include "Platform/Process/Relauncher.h"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian::Interface::MacAppRelauncher {

namespace {

[[noreturn]] void invalid(const std::string& reason) {
    Platform::Log("com.telvorani.kaldrevian", "Relaunch").error("relaunch_invalid_application",
                                                               {Platform::Log::pub("reason", reason)});
    throw Error(Failure::invalidApplication);
}

// The kernel ends each argument with a NUL, so splitting there keeps spaces and empty arguments
// intact.
std::vector<std::string> ownArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(in, arg, '\0')) out.push_back(arg);
    return out;
}

} // namespace

void relaunch(const std::filesystem::path& bundlePath, const std::filesystem::path& selfLink,
              const std::optional<std::vector<std::string>>& arguments) {
    if (bundlePath.empty() || bundleNeedsMove(bundlePath.string())) invalid("the application must be moved first");
    std::error_code ec;
    // Linux adds " (deleted)" to this link once the file is unlinked; that name isn't found in the
    // folder, so the relaunch is refused.
    const auto running = std::filesystem::read_symlink(selfLink, ec);
    if (ec || running.filename().empty()) invalid("the running executable is unknown");
    const auto executable = bundlePath / running.filename();
    struct stat named {}, image {};
    if (::stat(executable.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) invalid("no executable in the folder");
    if (::access(executable.c_str(), X_OK) != 0) invalid("the executable may not be run");
    // The file at that place must be the running image: another one is a replacement.
    if (::stat(selfLink.c_str(), &image) != 0 || image.st_dev != named.st_dev || image.st_ino != named.st_ino)
        invalid("the executable was replaced");
    std::string why;
    if (!Platform::Process::Relauncher::relaunch(selfLink, arguments ? *arguments : ownArguments(), &why))
        throw Platform::Error("the application could not be started again: " + why);
}

} // namespace Kaldrevian::Interface::MacAppRelauncher
