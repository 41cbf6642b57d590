#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform::Process {

// Starting this program again so that a permission grant takes effect: the
// running executable is started directly (no shell, no command text) with
// this process's arguments and a wait flag naming it, in a session of its
// own with its standard streams on /dev/null. The new instance waits until
// the old one is gone before it carries on.
namespace Relauncher {

// "--relaunch-after=PID:STARTTIME"
inline constexpr const char* waitFlag = "--relaunch-after=";

// Starts the executable behind `selfLink` (a /proc/PID/exe link) with
// argv[0] = the executable's path, then arguments[1...] and the wait flag.
// Refused (false, with the reason) when the executable is no regular
// executable file or has been replaced since this process started.
bool relaunch(const std::filesystem::path& selfLink, const std::vector<std::string>& arguments, std::string* why = nullptr);
// This process: /proc/self/exe and the arguments of /proc/self/cmdline.
bool relaunch(std::string* why = nullptr);
// Starts another executable the same way (an update's new one at the path of
// this one): argv[0] = executable, then arguments[1...] and the wait flag.
// Refused when it is no regular executable file.
bool relaunchInto(const std::filesystem::path& executable, const std::vector<std::string>& arguments, std::string* why = nullptr);
// The arguments of /proc/self/cmdline.
std::vector<std::string> ownArguments();

// In the new instance: when the arguments carry the wait flag, waits up to
// attempts × interval until that process is gone (a reused pid with another
// start time counts as gone), and returns the arguments without the flag.
std::vector<std::string> awaitPreviousInstance(const std::vector<std::string>& arguments, int attempts = 150,
                                               std::chrono::milliseconds interval = std::chrono::milliseconds(200));

// The start time of a live process (field 22 of /proc/PID/stat); none when
// it is gone or a zombie.
std::optional<unsigned long long> processStartTime(pid_t pid);

} // namespace Relauncher
} // namespace Platform::Process
