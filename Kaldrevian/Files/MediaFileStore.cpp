#include "Kaldrevian/Files/MediaFileStore.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/UnicodeText.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace Kaldrevian {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

[[noreturn]] void failOpen(int error) {
    if (error == EACCES || error == EPERM) throw MediaLibraryError::permissionDenied();
    throw MediaLibraryError::unsafePath();
}

bool isServedFile(const struct stat& s, bool wholeMac) { return S_ISREG(s.st_mode) && (wholeMac || s.st_nlink == 1); }

std::string revisionLike(std::string_view requested, const struct stat& s) {
    return requested.starts_with("cloud:") ? mediaCloudRevision(s) : mediaRevision(s);
}

std::string joinPath(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    std::string out(folder);
    out += '/';
    out += name;
    return out;
}

} // namespace

MediaDeniedSet MediaDeniedSet::standard(const std::optional<std::filesystem::path>& stateFolder) {
    MediaDeniedSet set;
    set.folders = {"/proc", "/sys", "/dev", "/run"};
    set.folders.push_back(Platform::Files::dataHome() / "zorvik");
    set.folders.push_back(Platform::Files::configHome() / "zorvik");
    set.folders.push_back(Platform::Files::cacheHome() / "zorvik");
    if (stateFolder) set.folders.push_back(*stateFolder);
    // Removable disks are mounted below the runtime folder.
    set.exceptions = {"/run/media"};
    if (const char* home = std::getenv("HOME"); home && *home) set.home = home;
    return set;
}

MediaFileStore::MediaFileStore(const std::filesystem::path& root, bool wholeMac, const MediaDeniedSet& denied)
    : wholeMac(wholeMac) {
    if (wholeMac && root.lexically_normal() != "/") throw MediaLibraryError::unsafePath();
    root_ = ::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
    if (root_ < 0) throw MediaLibraryError::unavailable();
    auto identity = [](const std::filesystem::path& p) -> std::optional<Identity> {
        struct stat s{};
        if (::stat(p.c_str(), &s) != 0) return std::nullopt;
        return Identity{std::uint64_t(s.st_dev), std::uint64_t(s.st_ino)};
    };
    for (const auto& f : denied.folders)
        if (auto id = identity(f)) denied_.push_back(*id);
    for (const auto& f : denied.exceptions)
        if (auto id = identity(f)) exceptions_.push_back(*id);
    if (denied.home) home_ = identity(*denied.home);
}

MediaFileStore::~MediaFileStore() {
    if (root_ >= 0) ::close(root_);
}

bool MediaFileStore::isDeniedFolder(const Identity& id) const {
    return std::find(denied_.begin(), denied_.end(), id) != denied_.end();
}

bool MediaFileStore::deniedAfter(bool denied, const Identity& parent, const Identity& item, std::string_view name) const {
    if (std::find(exceptions_.begin(), exceptions_.end(), item) != exceptions_.end()) return false;
    if (isDeniedFolder(item)) return true;
    if (home_ && parent == *home_ && name.starts_with(".")) return true;
    return denied;
}

int MediaFileStore::open(std::string_view path, bool directory, bool probe, struct stat* statusOut) const {
    return walk(path, directory, probe, statusOut, nullptr, nullptr);
}

int MediaFileStore::walk(std::string_view path, bool directory, bool probe, struct stat* statusOut, int* folderOut,
                         std::string* nameOut) const {
    auto components = mediaPathComponents(path, wholeMac);
    if (wholeMac) {
        std::string absolute = "/" + std::string(path);
        char resolved[PATH_MAX];
        if (!::realpath(absolute.c_str(), resolved)) failOpen(errno);
        std::string_view r(resolved);
        if (!Platform::UnicodeText::isValidUTF8(r)) throw MediaLibraryError::unsafePath();
        components = mediaPathComponents(r.substr(1), true);
    }
    // The walk starts at the root descriptor itself; only what it opens is closed.
    struct stat status{};
    if (::fstat(root_, &status) != 0 || !S_ISDIR(status.st_mode)) throw MediaLibraryError::unavailable();
    Descriptor current;
    Descriptor folder;
    Identity parent{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
    bool denied = isDeniedFolder(parent);
    for (std::size_t i = 0; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        if (!last || directory) flags |= O_DIRECTORY;
        // Status only: no data access and none of a device's open effects.
        if (last && probe && !directory) flags = O_PATH | O_CLOEXEC | O_NOFOLLOW;
        const int next = ::openat(current.get() < 0 ? root_ : current.get(), components[i].c_str(), flags);
        if (next < 0) failOpen(errno);
        // The folder of the last component stays open when the caller asks for it.
        if (last && folderOut) folder.reset(current.release());
        current.reset(next);
        if (::fstat(current.get(), &status) != 0) throw MediaLibraryError::unsafePath();
        Identity item{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
        denied = deniedAfter(denied, parent, item, components[i]);
        parent = item;
    }
    if (current.get() < 0) {
        // The root itself.
        const int self = ::openat(root_, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
        if (self < 0) throw MediaLibraryError::unavailable();
        current.reset(self);
    }
    if (denied) throw MediaLibraryError::unsafePath();
    if (directory ? !S_ISDIR(status.st_mode) : !isServedFile(status, wholeMac)) throw MediaLibraryError::unsafePath();
    if (statusOut) *statusOut = status;
    if (folderOut && nameOut && !components.empty()) {
        *nameOut = components.back();
        *folderOut = folder.get() < 0 ? ::openat(root_, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW) : folder.release();
        if (*folderOut < 0) throw MediaLibraryError::unavailable();
    }
    return current.release();
}

MediaFileStore::Page MediaFileStore::list(std::string_view path, std::int64_t page) const {
    if (page < 0 || page > MediaLimits::lastPage) throw MediaLibraryError::invalidRange();
    struct stat folderStatus{};
    Descriptor folder(open(path, true, false, &folderStatus));
    const Identity folderID{std::uint64_t(folderStatus.st_dev), std::uint64_t(folderStatus.st_ino)};
    DIR* stream = ::fdopendir(folder.get());
    if (!stream) throw MediaLibraryError::unavailable();
    folder.release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);

    std::vector<std::string> names;
    while (dirent* item = ::readdir(stream)) {
        std::string_view name(item->d_name);
        if (name.find('/') != std::string_view::npos) continue;
        try {
            if (mediaPathComponents(name, wholeMac).size() != 1) continue;
        } catch (const MediaLibraryError&) {
            continue; // unsafe names are skipped, not counted
        }
        // Such a name could not travel in an entry.
        if (!Platform::UnicodeText::isValidUTF8(name)) continue;
        if (home_ && folderID == *home_ && name.starts_with(".")) continue;
        if (names.size() == MediaLimits::folderNames) throw MediaLibraryError::tooManyFiles();
        names.emplace_back(name);
    }
    // Names on Linux are their bytes: byte order of UTF-8 is scalar order.
    std::sort(names.begin(), names.end());

    Page out;
    const std::size_t first = std::size_t(page) * MediaLimits::pageSize;
    const std::size_t end = std::min(first + MediaLimits::pageSize, names.size());
    const int dir = ::dirfd(stream);
    for (std::size_t i = first; i < end; ++i) {
        const std::string& name = names[i];
        struct stat s{};
        if (::fstatat(dir, name.c_str(), &s, wholeMac ? 0 : AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(s.st_mode) && !isServedFile(s, wholeMac)) continue;
        if (deniedAfter(false, folderID, {std::uint64_t(s.st_dev), std::uint64_t(s.st_ino)}, name)) continue;
        MediaEntry entry;
        entry.path = joinPath(path, name);
        if (wholeMac) {
            // A link may lead through a denied folder to a file that is not
            // one itself: list it only when it can be opened.
            struct stat own{};
            if (::fstatat(dir, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode)) {
                try {
                    Descriptor target(open(entry.path, S_ISDIR(s.st_mode), true));
                } catch (const MediaLibraryError&) {
                    continue;
                }
            }
        }
        entry.name = name;
        entry.directory = S_ISDIR(s.st_mode);
        entry.size = entry.directory ? 0 : std::int64_t(s.st_size);
        entry.revision = mediaRevision(s);
        entry.modifiedAt = MediaDate{double(s.st_mtim.tv_sec) + double(s.st_mtim.tv_nsec) / 1e9};
        // A folder's entry count is read only where the file system keeps it
        // as one attribute; Linux file systems offer none, and counting by
        // enumeration would make a page cost as much as its folders.
        out.entries.push_back(std::move(entry));
    }
    if (first + MediaLimits::pageSize < names.size()) out.nextPage = page + 1;
    return out;
}

struct MediaFileStore::OpenFile {
    Descriptor fd;
    Identity id;
    // The path as the system resolves it, and the revision the first read
    // verified with the status it was verified against.
    std::string absolute;
    std::string revision;
    struct stat checked{};
    std::chrono::steady_clock::time_point used;
    explicit OpenFile(int f, const struct stat& s) : fd(f), id{std::uint64_t(s.st_dev), std::uint64_t(s.st_ino)} {}
};

namespace {
constexpr std::size_t keptFiles = 8;
constexpr auto keptIdle = std::chrono::seconds(2);

// Every field a revision is made of (either form) is the same, so is the revision.
bool sameRevisionFields(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
} // namespace

std::shared_ptr<MediaFileStore::OpenFile> MediaFileStore::reuse(std::string_view path, struct stat& now) const {
    std::shared_ptr<OpenFile> file;
    {
        const auto t = std::chrono::steady_clock::now();
        std::lock_guard guard(openMutex_);
        std::erase_if(open_, [&](const auto& e) { return t - e.second->used > keptIdle; });
        for (const auto& [key, kept] : open_)
            if (key == path) {
                file = kept;
                break;
            }
    }
    // The status as the resolution would reach it (links followed), taken
    // without holding the lock.
    if (!file || ::stat(file->absolute.c_str(), &now) != 0 || !isServedFile(now, true) ||
        file->id != Identity{std::uint64_t(now.st_dev), std::uint64_t(now.st_ino)})
        return nullptr;
    const auto t = std::chrono::steady_clock::now();
    std::lock_guard guard(openMutex_);
    file->used = t;
    return file;
}

void MediaFileStore::keep(std::string path, std::shared_ptr<OpenFile> file) const {
    file->absolute = "/" + path;
    file->used = std::chrono::steady_clock::now();
    std::lock_guard guard(openMutex_);
    std::erase_if(open_, [&](const auto& e) { return e.first == path; });
    if (open_.size() >= keptFiles) {
        auto oldest = std::min_element(open_.begin(), open_.end(),
                                       [](const auto& a, const auto& b) { return a.second->used < b.second->used; });
        open_.erase(oldest);
    }
    open_.emplace_back(std::move(path), std::move(file));
}

Bytes MediaFileStore::read(std::string_view path, std::string_view revision, std::int64_t offset, std::int64_t count) const {
    if (offset < 0 || count < 1 || count > MediaLimits::readCount) throw MediaLibraryError::invalidRange();
    struct stat seen{};
    std::shared_ptr<OpenFile> file;
    if (wholeMac) file = reuse(path, seen);
    const bool kept = file != nullptr;
    if (file) {
        if ((revision != file->revision || !sameRevisionFields(seen, file->checked)) && revisionLike(revision, seen) != revision)
            throw MediaLibraryError::changed();
    } else {
        int folderFD = -1;
        std::string name;
        Descriptor probe(walk(path, false, true, &seen, &folderFD, &name));
        Descriptor folder(folderFD);
        if (revisionLike(revision, seen) != revision) throw MediaLibraryError::changed();
        probe.reset();
        // Linux has no dataless files, so a placeholder is never met here. The
        // data open is the walk's last step again, from the folder the probe's
        // walk reached (links are not followed there either); a different file
        // under the name has another revision.
        const int fd = ::openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) failOpen(errno);
        struct stat opened{};
        if (::fstat(fd, &opened) != 0) {
            ::close(fd);
            throw MediaLibraryError::changed();
        }
        file = std::make_shared<OpenFile>(fd, opened);
        if (!isServedFile(opened, wholeMac)) throw MediaLibraryError::unsafePath();
        if (file->id != Identity{std::uint64_t(seen.st_dev), std::uint64_t(seen.st_ino)}) throw MediaLibraryError::changed();
        seen = opened;
        if (revisionLike(revision, seen) != revision) throw MediaLibraryError::changed();
        file->revision = revision;
        file->checked = seen;
    }
    // The same revision as checked before the read, without rebuilding its text.
    auto unchanged = [&](const struct stat& now) { return sameRevisionFields(now, seen) || revisionLike(revision, now) == revision; };
    if (offset > seen.st_size) throw MediaLibraryError::invalidRange();
    const auto n = std::size_t(std::min<std::int64_t>(seen.st_size - offset, count));
    Bytes data(n);
    if (n > 0) {
        ssize_t got = ::pread(file->fd.get(), data.data(), n, offset);
        if (got < 0) throw Platform::Error(std::string("media read failed: ") + std::strerror(errno));
        if (std::size_t(got) != n) throw MediaLibraryError::changed();
    }
    if (afterReadForTesting) afterReadForTesting();
    struct stat after{};
    if (::fstat(file->fd.get(), &after) != 0 || !unchanged(after)) throw MediaLibraryError::changed();
    if (wholeMac && !kept) keep(std::string(path), std::move(file));
    return data;
}

} // namespace Kaldrevian
