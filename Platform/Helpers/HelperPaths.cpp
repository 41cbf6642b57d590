/*
 * Builds helper paths, optionally under another root taken from the environment, and checks
 * ownership and modes. One check walks a path by name up to the root; the other opens a single
 * folder and judges the open descriptor.
 */
#include "Platform/Helpers/HelperPaths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Helpers {

std::filesystem::path helperRoot() {
    const char* root = std::getenv("ZORVIK_HELPER_ROOT");
    // A variable that is set but empty counts as unset.
    return root && *root ? std::filesystem::path(root) : std::filesystem::path();
}

std::filesystem::path rooted(const std::filesystem::path& fixed) {
    const auto root = helperRoot();
    if (root.empty()) return fixed;
    // Appending an absolute path would replace the root, so the leading slash goes first: /tmp/t
    // and /run/zorvik give /tmp/t/run/zorvik.
    return root / fixed.relative_path();
}

std::string unsafePathReason(const std::filesystem::path& path) {
    if (!path.is_absolute()) return "not absolute: " + path.string();
    std::filesystem::path at = path;
    // For /opt/a/b this checks /opt/a/b, /opt/a, /opt and /. Only the first may be something other
    // than a folder.
    for (bool first = true;; first = false) {
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0) return at.string() + ": " + std::strerror(errno);
        if (S_ISLNK(st.st_mode)) return at.string() + " is a symbolic link";
        if (!first && !S_ISDIR(st.st_mode)) return at.string() + " is not a folder";
        if (st.st_uid != 0) return at.string() + " is not owned by root";
        // The sticky bit makes no exception, so a path below a 1777 folder is refused.
        if (st.st_mode & (S_IWGRP | S_IWOTH)) return at.string() + " is writable by group or others";
        if (at == at.root_path()) return {};
        at = at.parent_path();
    }
}

int openCheckedFolder(const std::filesystem::path& folder, unsigned mode, bool create, std::string* why) {
    auto fail = [&](const std::string& reason) {
        if (why) *why = folder.string() + ": " + reason;
        return -1;
    };
    // A folder that already exists is no error here; it has to pass the same checks as a new one.
    if (create && ::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return fail(std::strerror(errno));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat st{};
    std::string problem;
    // Asks the descriptor, not the name, so the folder checked is the one the caller gets. The
    // mode comparison includes the setuid, setgid and sticky bits.
    if (::fstat(fd, &st) != 0) problem = std::strerror(errno);
    else if (st.st_uid != 0) problem = "not owned by root";
    else if ((st.st_mode & 07777) != mode) problem = "mode is not " + std::to_string(mode >> 6) +
                                                      std::to_string((mode >> 3) & 7) + std::to_string(mode & 7);
    if (!problem.empty()) {
        ::close(fd);
        return fail(problem);
    }
    return fd;
}

} // namespace Platform::Helpers
