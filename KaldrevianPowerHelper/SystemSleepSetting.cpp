/*
 * Runs the sleep tool and keeps a restore marker for the power helper. The constructor checks once
 * that the state folder is a real directory which root alone can use, and keeps it open. The
 * marker methods name the marker relative to that descriptor, so a later swap of the path does not
 * lead them elsewhere. Running the tool needs no folder; each failed run becomes an exception.
 */
#include "KaldrevianPowerHelper/SystemSleepSetting.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Helpers/ToolRun.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KaldrevianPowerHelper {

namespace {
[[noreturn]] void storage(const std::string& what) {
    // The text comes from errno, so a caller with no failed system call behind it sets errno
    // first.
    throw SystemSleepSetting::Error(SystemSleepSetting::Failure::storage, what + ": " + std::strerror(errno));
}
} // namespace

SystemSleepSetting::SystemSleepSetting(std::filesystem::path tool, const std::filesystem::path& folder)
    : tool_(std::move(tool)) {
    if (::geteuid() != 0) {
        errno = EPERM;
        storage("not running as root");
    }
    // The folders above belong to the system (or to the unit's StateDirectory).
    std::error_code ignored;
    // A parent that could not be made shows up as the failure of mkdir below.
    std::filesystem::create_directories(folder.parent_path(), ignored);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) storage(folder.string());
    directory_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory_ < 0) storage(folder.string());
    struct stat st{};
    if (::fstat(directory_, &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0) {
        ::close(directory_);
        // A constructor that throws gets no destructor call, so the descriptor is closed here.
        directory_ = -1;
        errno = EPERM;
        storage(folder.string() + " is not root's alone");
    }
}

SystemSleepSetting::~SystemSleepSetting() {
    if (directory_ >= 0) ::close(directory_);
}

void SystemSleepSetting::writeMarker() {
    const int fd = ::openat(directory_, markerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) storage(markerName);
    const ssize_t n = ::write(fd, markerContent.data(), markerContent.size());
    // The marker's bytes and then its name in the folder are flushed, so it outlives a crash once
    // this returns.
    if (n != ssize_t(markerContent.size()) || ::fsync(fd) != 0 || ::fsync(directory_) != 0) {
        if (n >= 0 && n != ssize_t(markerContent.size())) errno = EIO;
        // close may change errno, which storage still has to report.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        storage(markerName);
    }
    ::close(fd);
}

bool SystemSleepSetting::markerExists() {
    struct stat st{};
    if (::fstatat(directory_, markerName, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    return errno != ENOENT; // an unreadable marker still asks for a restore
}

bool SystemSleepSetting::removeMarker() {
    // False can also mean that the marker is gone but the folder could not be flushed.
    return ::unlinkat(directory_, markerName, 0) == 0 && ::fsync(directory_) == 0;
}

std::string SystemSleepSetting::runTool(const std::vector<std::string>& arguments) {
    auto run = Platform::Helpers::runTool(tool_, arguments, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"},
                                          toolLimit, toolGrace);
    if (!run.started) throw Platform::Error(run.launchError);
    if (run.timedOut) throw Error(Failure::command, "the sleep tool ran too long");
    if (!run.exited || run.status != 0) throw Error(Failure::command, "the sleep tool failed: " + std::to_string(run.status));
    if (!Platform::UnicodeText::isValidUTF8(run.output)) throw Error(Failure::format, "the sleep tool's output is not UTF-8");
    return run.output;
}

} // namespace KaldrevianPowerHelper
