#include "KaldrevianDisplayHelper/IdentityLock.h"
#include "Platform/Core/SecureFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KaldrevianDisplayHelper {

std::filesystem::path identityLockFolder() { return Platform::Files::cacheHome() / "zorvik" / "DisplayIdentity"; }

int takeIdentityLock(DisplayKind kind) {
    const auto folder = identityLockFolder();
    try {
        Platform::Files::ensurePrivateDirectory(folder);
    } catch (const std::exception&) {
        return -1; // the caller's error line is the whole report
    }
    const auto file = folder / (kind == DisplayKind::standby ? "standby.lock" : "workspace.lock");
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace KaldrevianDisplayHelper
