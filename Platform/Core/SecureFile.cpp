/*
 * Resolves the user's base directories and does the file work that needs care: private
 * directories, checked reads, atomic replacement and advisory locks. Reads and directory checks
 * refuse what does not fit instead of repairing it. Failures surface as FileError, mostly with the
 * errno text, while a missing file is an empty optional for the readers. Descriptors in the read
 * and write paths sit in a small guard, so a throw closes them too.
 */
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/Bytes.h"
#include <vector>
#include "Platform/Core/Crypto.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Platform::Files {

namespace {
fs::path home() {
    const char* h = std::getenv("HOME");
    return h && *h ? fs::path(h) : fs::path("/tmp");
}
// Unset, empty and relative values all take the fallback: XDG_CONFIG_HOME=conf gives
// $HOME/.config, not a path that depends on the working directory.
fs::path xdg(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    if (v && *v && fs::path(v).is_absolute()) return v;
    return home() / fallback;
}
std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

struct Fd {
    int fd;
    ~Fd() { if (fd >= 0) ::close(fd); }
};

std::optional<Bytes> readChecked(const fs::path& file, size_t maxSize, bool privateFile) {
    // O_NOFOLLOW makes a symlink as the last component fail to open. O_NONBLOCK keeps a FIFO
    // without a writer from hanging the open; the regular-file check then refuses it.
    Fd f{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw FileError(sysError("cannot open " + file.string()));
    }
    struct stat st{};
    // Checks the open descriptor, not the path, so the file judged is the file read even if the
    // name is replaced meanwhile.
    if (fstat(f.fd, &st) != 0) throw FileError(sysError("cannot stat " + file.string()));
    if (!S_ISREG(st.st_mode)) throw FileError("not a regular file: " + file.string());
    // 077 covers all group and other bits: 0600 passes, 0640 leaves 040 and is refused.
    if (privateFile && (st.st_uid != geteuid() || (st.st_mode & 077)))
        throw FileError("file is not private to this user: " + file.string());
    if (size_t(st.st_size) > maxSize) throw FileError("file too large: " + file.string());
    Bytes out(size_t(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(sysError("cannot read " + file.string()));
        }
        // The file shrank after fstat; the resize below drops the unfilled tail. Bytes appended
        // after fstat are not read.
        if (n == 0) break;
        got += size_t(n);
    }
    out.resize(got);
    return out;
}
} // namespace

fs::path dataHome() { return xdg("XDG_DATA_HOME", ".local/share"); }
fs::path configHome() { return xdg("XDG_CONFIG_HOME", ".config"); }
fs::path stateHome() { return xdg("XDG_STATE_HOME", ".local/state"); }
fs::path cacheHome() { return xdg("XDG_CACHE_HOME", ".cache"); }

void ensurePrivateDirectory(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) {
        // Missing parents are made private too (as the base directory rules
        // ask), not with the umask's usual 0755.
        std::vector<fs::path> missing;
        // Collects from the deepest up: for /a/b/c/d with only /a present, /a/b/c and then /a/b,
        // so creation below walks the list backwards.
        for (fs::path p = dir.parent_path(); !p.empty() && p != p.root_path() && !fs::exists(fs::symlink_status(p, ec));
             p = p.parent_path())
            missing.push_back(p);
        // Results are not checked here: if a parent is still missing, the mkdir of `dir` fails and
        // reports it.
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
        // Another process may have created it since the check; EEXIST passes and the tests below
        // judge what is there.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw FileError(sysError("cannot create " + dir.string()));
    }
    struct stat st{};
    // lstat does not follow a symlink, so a link to a directory is refused as well.
    if (::lstat(dir.c_str(), &st) != 0) throw FileError(sysError("cannot stat " + dir.string()));
    if (!S_ISDIR(st.st_mode)) throw FileError("not a directory: " + dir.string());
    if (st.st_uid != geteuid()) throw FileError("directory not owned by this user: " + dir.string());
    if (st.st_mode & 077) throw FileError("directory is group or world accessible: " + dir.string());
}

std::optional<Bytes> readPrivateFile(const fs::path& file, size_t maxSize) { return readChecked(file, maxSize, true); }
std::optional<Bytes> readFile(const fs::path& file, size_t maxSize) { return readChecked(file, maxSize, false); }

void writeFileAtomically(const fs::path& file, ByteView data, unsigned mode) {
    fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    // In the target's own directory, because rename cannot cross file systems. The random part
    // keeps concurrent writers apart, and O_EXCL refuses a name already taken.
    fs::path tmp = dir / ("." + file.filename().string() + "." + hexString(Crypto::randomBytes(6)) + ".tmp");
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (f.fd < 0) throw FileError(sysError("cannot create " + tmp.string()));
    ::fchmod(f.fd, mode); // umask must not widen or narrow what the caller asked for
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // unlink may change errno, which sysError reads, so the write's own code is kept
            // across it.
            int e = errno;
            ::unlink(tmp.c_str());
            errno = e;
            throw FileError(sysError("cannot write " + tmp.string()));
        }
        done += size_t(n);
    }
    // The data is synced before the rename, so a crash should not leave the target's name on
    // unwritten contents. On failure of either step the old target stays.
    if (::fsync(f.fd) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        throw FileError(sysError("cannot replace " + file.string()));
    }
    // Syncing the directory makes the rename itself durable. It is best effort: the target is
    // already replaced by now.
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd >= 0) ::fsync(d.fd);
}

// The flock belongs to this open of the file, so a second FileLock on the same path conflicts even
// within one process. With `wait` false, a lock held elsewhere does not throw: the object is built
// unlocked, and callers have to ask isLocked().
FileLock::FileLock(const fs::path& lockFile, bool wait) {
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw FileError(sysError("cannot open lock " + lockFile.string()));
    int rc;
    do rc = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
        if (!wait && errno == EWOULDBLOCK) return;
        throw FileError(sysError("cannot lock " + lockFile.string()));
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

} // namespace Platform::Files
