/*
 * Unpacks an update archive into a staging folder beside the installed one and swaps the two trees
 * with a single rename. The order is makeStaging, writeArchive, extract, then exchange;
 * exchangeBack undoes the swap and discard removes the staging folder. extract reads the archive
 * twice, first to refuse unsuitable entries before the tree is made, then to write and flush the
 * files. Two marker files in the staging folder, one with the installing process's pid and one set
 * after the swap, tell removeReplacedTrees which leftovers it may delete. Failures are thrown as
 * UpdateError, except in cleanup and after the swap, where they are logged.
 */
#include "Kaldrevian/Diagnostics/UpdateInstaller.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include "Platform/Core/UUID.h"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Kaldrevian::UpdateInstaller {

namespace fs = std::filesystem;

namespace {

const Platform::Log& updateInstallerLog() {
    static const Platform::Log l("com.telvorani.kaldrevian", "Updater");
    return l;
}

// Joins the install folder's name and a random UUID, as in "app.update-<UUID>" for a folder "app".
// removeReplacedTrees finds leftovers by this prefix, so both must use the same text.
constexpr const char* stagingInfix = ".update-";
// Created once the exchange is done: the staging folder then holds the old tree and may be removed
// even while its owner still runs.
constexpr const char* replacedMarker = "replaced";
// The pid of the process whose installation staged the folder: one whose
// process is gone was left by an installation that never finished.
constexpr const char* ownerMarker = "owner";
// No tree of this application comes near this; a signed archive that
// unpacks beyond it, or beyond the free space, is refused.
constexpr std::uint64_t treeCeiling = std::uint64_t(2) << 30;

UpdateError installError(const std::string& why) {
    return UpdateError(UpdateError::frameworkDomain, UpdateError::installFailed, "the update could not be installed: " + why);
}
UpdateError archiveError(const std::string& why) {
    return UpdateError(UpdateError::frameworkDomain, UpdateError::archiveInvalid, "the update archive is refused: " + why);
}

// Owns one descriptor and closes it on destruction; -1 means none. Moving leaves -1 behind, so a
// descriptor is closed once, and lets a vector hold these.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

using Archive = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// libarchive may have no text for an error.
std::string errorText(struct archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "no reason given";
}

// libarchive reads straight from the given memory, so the bytes must outlive the returned reader.
Archive openZip(Platform::ByteView bytes) {
    Archive a(archive_read_new(), archive_read_free);
    if (!a) throw archiveError("out of memory");
    archive_read_support_format_zip(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        throw archiveError(std::string("not a ZIP archive: ") + errorText(a.get()));
    return a;
}

// The entry's path as components; none when it must be refused.
std::optional<std::vector<std::string>> components(const char* path) {
    // "a//./b/" gives a and b, while "a/../b" is refused even though it would stay inside the
    // tree. "./" gives an empty list, which is not a refusal: it names the root of the tree.
    if (!path || !*path) return std::nullopt;
    const std::string text(path);
    if (text.front() == '/') return std::nullopt;
    std::vector<std::string> out;
    size_t start = 0;
    // start may equal the length after a trailing slash; the piece is then empty, is dropped, and
    // the loop ends.
    while (start <= text.size()) {
        const size_t slash = text.find('/', start);
        const std::string piece = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece == "..") return std::nullopt;
        if (!piece.empty() && piece != ".") out.push_back(piece);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

// Opens (making it when missing) the folder `name` inside `parent`, never through a link.
Fd openFolder(int parent, const std::string& name) {
    // An existing name is accepted because an earlier entry may have made the folder. Whether it
    // really is a folder, and not a file or a link, is decided by the open that follows.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) throw installError("cannot make " + name + ": " + std::strerror(errno));
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) throw archiveError(name + " is not a folder");
    return fd;
}

// write may take only part of the data, so the loop goes on from where it stopped. An interrupted
// call is repeated; a result of zero counts as a failure, so the loop cannot spin.
void updateInstallerWriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw installError(std::string("write failed: ") + std::strerror(errno));
        p += n;
        size -= size_t(n);
    }
}

// Zero when the space cannot be read, which makes the limit zero and so refuses an archive with
// any file data.
std::uint64_t freeBytes(const fs::path& folder) {
    std::error_code ec;
    const auto space = fs::space(folder, ec);
    return ec ? 0 : std::uint64_t(space.available);
}

std::string treeTooLarge(std::uint64_t limit) {
    return "the tree would exceed " + std::to_string(limit) + " bytes";
}

// Walks the whole archive without writing, so a bad last entry is found before the first file is
// made. extract relies on the path check here and does not repeat it.
void checkEntries(Platform::ByteView bytes, std::uint64_t limit) {
    auto a = openZip(bytes);
    archive_entry* entry = nullptr;
    int count = 0;
    std::uint64_t declared = 0;
    for (;;) {
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) throw archiveError(std::string("unreadable entry: ") + errorText(a.get()));
        const char* name = archive_entry_pathname(entry);
        const std::string shown = name ? name : "";
        const auto parts = components(name);
        if (!parts) throw archiveError("a path outside the tree: " + shown);
        if (archive_entry_hardlink(entry)) throw archiveError("a hard link: " + shown);
        if (archive_entry_symlink(entry)) throw archiveError("a symbolic link: " + shown);
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR) throw archiveError("neither a file nor a folder: " + shown);
        // A path such as "./" has no components and is accepted only as a folder; extract then
        // skips it.
        if (parts->empty() && type != AE_IFDIR) throw archiveError("an entry without a name");
        // An entry need not state its size here, so this sum is only an early refusal. The count
        // of bytes written in extract enforces the limit.
        if (type == AE_IFREG && archive_entry_size_is_set(entry)) {
            declared += std::uint64_t(std::max<la_int64_t>(archive_entry_size(entry), 0));
            if (declared > limit) throw archiveError(treeTooLarge(limit));
        }
        ++count;
        archive_read_data_skip(a.get());
    }
    if (count == 0) throw archiveError("no entries");
}

} // namespace

bool canReplace(const fs::path& installFolder) {
    // The rename changes entries in the parent, and moving a folder to another parent also needs
    // write permission on the folder itself. access tests the real user id, not the effective one.
    return ::access(installFolder.parent_path().c_str(), W_OK) == 0 && ::access(installFolder.c_str(), W_OK) == 0;
}

Staging makeStaging(const fs::path& installFolder) {
    // Beside the install folder because a rename cannot cross filesystems.
    Staging s{installFolder.parent_path() / (installFolder.filename().string() + stagingInfix + Platform::UUID::random().uuidString())};
    if (::mkdir(s.folder.c_str(), 0700) != 0) throw installError("cannot make " + s.folder.string() + ": " + std::strerror(errno));
    ::chmod(s.folder.c_str(), 0700); // whatever the umask left
    // Names this process as the owner, so that another process's cleanup leaves the folder alone
    // while this one lives.
    Fd owner(::open((s.folder / ownerMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (owner.fd < 0) throw installError(std::string("cannot mark the staging folder: ") + std::strerror(errno));
    const std::string pid = std::to_string(::getpid());
    updateInstallerWriteAll(owner.fd, pid.data(), pid.size());
    return s;
}

// Does not throw: a folder that cannot be removed is logged and left behind.
void discard(const Staging& staging) {
    std::error_code ec;
    fs::remove_all(staging.folder, ec);
    if (ec) updateInstallerLog().error("update_staging_left", {Platform::Log::pub("folder", staging.folder.string()), Platform::Log::pub("reason", ec.message())});
}

void writeArchive(const Staging& staging, Platform::ByteView bytes) {
    // O_EXCL makes a second write into the same staging folder fail instead of overwriting the
    // archive.
    Fd fd(::open(staging.archive().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) throw installError(std::string("cannot write the archive: ") + std::strerror(errno));
    updateInstallerWriteAll(fd.fd, bytes.data(), bytes.size());
}

namespace {
// Flushing a file does not secure its name; that takes a flush of the folder listing it.
void syncFolder(const fs::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0 || ::fsync(fd.fd) != 0) throw installError("cannot flush " + folder.string() + ": " + std::strerror(errno));
}
void syncFolders(const fs::path& tree) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tree, fs::directory_options::none, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) syncFolder(it->path());
    if (ec) throw installError("cannot walk the tree: " + ec.message());
    // The walk does not visit the tree's own root, and the root's name is kept by its parent, so
    // both are flushed separately.
    syncFolder(tree);
    syncFolder(tree.parent_path());
}
} // namespace

void extract(const Staging& staging, Platform::ByteView bytes, const std::string& version) {
    // The smaller of 2 GiB and the free space: with 500 MB free, the limit is 500 MB.
    extract(staging, bytes, version, std::min(treeCeiling, freeBytes(staging.folder)));
}

// Makes the tree and fills it from bytes, not from the archive file on disk. It throws on the
// first problem and leaves what it has written so far; removing that is left to discard. The tree
// must not exist yet, so a staging folder can be extracted into once.
void extract(const Staging& staging, Platform::ByteView bytes, const std::string& version, std::uint64_t limit) {
    checkEntries(bytes, limit);
    std::uint64_t written = 0;
    if (::mkdir(staging.tree().c_str(), 0755) != 0) throw installError(std::string("cannot make the tree: ") + std::strerror(errno));
    Fd root(::open(staging.tree().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0) throw installError("cannot open the tree");
    auto a = openZip(bytes);
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) throw archiveError(std::string("unreadable entry: ") + errorText(a.get()));
        // Can be dereferenced unchecked because checkEntries has read the same bytes and refused
        // entries without a usable path.
        const auto parts = *components(archive_entry_pathname(entry));
        if (parts.empty()) continue;
        // Keeps each folder open while the next is opened relative to it. For "lib/x/y.so", lib is
        // opened in the root, x in lib, and y.so is created in x, so no step resolves a longer
        // path that could pass through a link.
        std::vector<Fd> chain;
        int parent = root.fd;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            chain.push_back(openFolder(parent, parts[i]));
            parent = chain.back().fd;
        }
        const std::string& last = parts.back();
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            openFolder(parent, last);
            continue;
        }
        // Drops the set-id bits and write access for group and others, and makes sure the owner
        // can read and write: 04777 becomes 0755, 0444 becomes 0644. The fchmod after writing sets
        // it again, because the umask may trim what openat is given.
        const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
        // O_EXCL refuses an archive that names the same file twice.
        Fd out(::openat(parent, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.fd < 0) throw archiveError("cannot write " + last + ": " + std::strerror(errno));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int r = archive_read_data_block(a.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK) throw archiveError(std::string("unreadable data: ") + errorText(a.get()));
            // The sizes the entries declare may lie: what is written counts.
            written += size;
            if (written > limit) throw archiveError(treeTooLarge(limit));
            // Blocks come with their own offset and may leave gaps, so each is written at its
            // place and not simply after the last.
            if (::lseek(out.fd, offset, SEEK_SET) < 0) throw installError("seek failed");
            updateInstallerWriteAll(out.fd, block, size);
        }
        ::fchmod(out.fd, mode);
        if (::fsync(out.fd) != 0) throw installError("cannot flush " + last + ": " + std::strerror(errno));
    }
    // The exchange must not publish a tree whose folders a crash could still lose.
    syncFolders(staging.tree());
    // Checked on the tree as written, without following links. The execute bit comes from the
    // archive entry's mode, so an executable packed without it is refused here.
    struct stat st {};
    if (::fstatat(root.fd, "zorvik", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        throw archiveError("no executable zorvik in the tree");
    if (::fstatat(root.fd, "Info.json", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        throw archiveError("no Info.json in the tree");
    // Compared as text, so "1.0" and "1.0.0" differ. This refuses an intact archive that holds
    // another version than the feed announced.
    const auto built = Platform::InfoPlist::load(staging.tree() / "Info.json").string("CFBundleVersion");
    if (!built || *built != version)
        throw archiveError("Info.json names version " + built.value_or("none") + ", the feed " + version);
}

// RENAME_EXCHANGE swaps both names in one step, so the install path does not go missing in
// between. Both trees must exist; afterwards staging.tree() names the old one.
void exchange(const Staging& staging, const fs::path& installFolder) {
    if (::renameat2(AT_FDCWD, staging.tree().c_str(), AT_FDCWD, installFolder.c_str(), RENAME_EXCHANGE) != 0)
        throw installError(std::string("the exchange failed: ") + std::strerror(errno));
    try {
        syncFolder(installFolder.parent_path());
    } catch (const UpdateError& e) {
        // The exchange itself is done; a later flush of the folder keeps it.
        updateInstallerLog().error("update_exchange_unflushed", {Platform::Log::pub("reason", std::string(e.what()))});
    }
    Fd marker(::open((staging.folder / replacedMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only logged, since the update is already in place. Without the mark the folder can still be
    // removed once its owner process is gone.
    if (marker.fd < 0) updateInstallerLog().error("update_marker_failed", {Platform::Log::pub("reason", std::string(std::strerror(errno)))});
    updateInstallerLog().notice("update_exchanged", {Platform::Log::pub("folder", installFolder.string())});
}

// The same swap run a second time, so it is right only after a successful exchange. With the mark
// removed, the staging folder is again protected for as long as its owner runs.
void exchangeBack(const Staging& staging, const fs::path& installFolder) {
    if (::renameat2(AT_FDCWD, staging.tree().c_str(), AT_FDCWD, installFolder.c_str(), RENAME_EXCHANGE) != 0)
        throw installError(std::string("the exchange back failed: ") + std::strerror(errno));
    ::unlink((staging.folder / replacedMarker).c_str());
}

namespace {
// A staging folder whose installing process is gone (killed before the
// exchange, or after it before its mark). A folder without an owner is not
// known to be ours to remove.
bool abandoned(const fs::path& folder) {
    struct stat st {};
    const fs::path marker = folder / ownerMarker;
    // Tested before opening, so that something other than a regular file, such as a pipe that
    // could block the open, is not touched.
    if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    Fd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return false;
    char text[32];
    const ssize_t n = ::read(fd.fd, text, sizeof text);
    if (n < 0) return false;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(text, text + n, pid);
    // The whole content must be a positive number: "4321" is read as a pid, while an empty file or
    // "4321x" counts as abandoned. Zero and negative values must not reach kill, where they stand
    // for process groups.
    if (ec != std::errc() || end != text + n || pid <= 0) return true;
    if (pid == ::getpid()) return false;
    // Signal 0 only asks whether the process exists. A refusal for lack of permission means it
    // does, so only ESRCH counts as gone; a pid since reused by another process keeps the folder
    // for now.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}
} // namespace

// Removes sibling staging folders that carry the replaced mark or whose owner is gone, and returns
// how many went. It must not run while exchangeBack may still be needed, because a marked folder
// holds the old tree.
int removeReplacedTrees(const fs::path& installFolder) {
    const std::string prefix = installFolder.filename().string() + stagingInfix;
    std::error_code ec;
    std::vector<fs::path> marked;
    for (fs::directory_iterator it(installFolder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        struct stat st {};
        // lstat, so a link with a matching name is skipped and its target left alone.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const bool replaced = ::lstat((it->path() / replacedMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (!replaced && !abandoned(it->path())) continue;
        // Collected first and deleted after the walk, so the folder being listed does not change
        // under the iterator.
        marked.push_back(it->path());
    }
    int removed = 0;
    for (const auto& folder : marked) {
        std::error_code rc;
        fs::remove_all(folder, rc);
        if (rc) updateInstallerLog().error("update_old_tree_left", {Platform::Log::pub("folder", folder.string()), Platform::Log::pub("reason", rc.message())});
        else ++removed;
    }
    return removed;
}

} // namespace Kaldrevian::UpdateInstaller
