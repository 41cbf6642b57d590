/*
 * Confines file access to a single folder, reached through one directory descriptor held for the
 * life of the store. An incoming file is written under a partial name derived from its manifest's
 * id, reopened by that name after an interruption, and published once its size and SHA-256 match
 * the manifest. Publication links the final name and then unlinks the partial one, so a stop
 * between the two steps leaves a file with two links, which finishPublish resolves. Opening by
 * name goes through openFile, which checks the name first and the opened file second; list applies
 * the same two checks but skips what fails instead of throwing.
 */
#include "Kaldrevian/Files/SafeFileStore.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Files/FileMessage.h"
#include "Platform/Core/Sha256.h"
#include "Platform/Core/SecureFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Kaldrevian {

namespace {
constexpr std::string_view partialPrefix = ".quorrelix-";
constexpr std::string_view partialSuffix = ".partial";

bool isRegularSingleLink(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// One well-formed UTF-8 scalar at s[i]; false at a malformed sequence.
bool nextScalar(std::string_view s, size_t& i, char32_t& out) {
    // The cast matters where char is signed: a byte such as 0xE2 would otherwise become negative
    // and spoil the masks and shifts.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t len;
    char32_t cp, min;
    if (c < 0x80) {
        out = c;
        ++i;
        return true;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return false;
    }
    // Checked before any continuation byte is read, so a sequence cut off by the end of the string
    // is malformed and not an out-of-range read.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits. For E2 82 AC, cp starts at 2, becomes 0x82 and
        // ends as 0x20AC.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // `min` refuses overlong forms: C0 AF decodes to 0x2F, a "/" written in two bytes, which is
    // below 0x80. Surrogates and values past U+10FFFF are no scalars either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out = cp;
    i += len;
    return true;
}

// Reads the descriptor to its end in blocks, hashing each; stops with
// `tooLarge` when the total passes `limit` (before hashing that block).
SafeFileStore::Digest hashDescriptor(int fd, std::int64_t limit, FileSafetyError overLimit) {
    Platform::Crypto::Sha256 hash;
    std::vector<std::uint8_t> block(SafeFileStore::blockSize);
    std::int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Platform::Files::FileError(std::string("read failed: ") + std::strerror(errno));
        }
        if (n == 0) break;
        total += n;
        // A file of exactly `limit` bytes passes. The caller picks the error: digest reports
        // tooLarge, while publish reports integrity because the limit there is the manifest's own
        // size.
        if (total > limit) throw overLimit;
        hash.update(ByteView(block.data(), size_t(n)));
    }
    const auto d = hash.finish();
    return {Platform::hexString(d), total};
}
} // namespace

const char* FileSafetyError::kindName(Kind kind) {
    switch (kind) {
    case Kind::invalidName: return "invalidName";
    case Kind::unsafeFile: return "unsafeFile";
    case Kind::io: return "io";
    case Kind::integrity: return "integrity";
    case Kind::conflict: return "conflict";
    case Kind::tooLarge: return "tooLarge";
    }
    return "unknown";
}

bool FileHandle::reset() {
    if (fd_ < 0) return true;
    // The handle gives up the number before close runs, so a failed close is not repeated by the
    // destructor, when the number might already belong to another file.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0;
}

std::shared_ptr<SafeFileStore> SafeFileStore::init(const std::filesystem::path& folder, std::int64_t sizeLimit) {
    // O_NOFOLLOW governs the last path component only; links earlier in the path are followed. The
    // store takes over the descriptor and closes it in its destructor.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw FileSafetyError::unsafeFile();
    return std::make_shared<SafeFileStore>(folder, fd, sizeLimit);
}

SafeFileStore::~SafeFileStore() {
    if (root >= 0) ::close(root);
}

bool SafeFileStore::isValidName(std::string_view name) {
    // Refusing a leading dot rules out "." and "..", and also keeps partial names out of list and
    // digest, since they begin with a dot.
    if (name.empty() || name.size() > 240 || name.front() == '.') return false;
    // The header has no increment because nextScalar moves i past the bytes it consumed.
    for (size_t i = 0; i < name.size();) {
        char32_t c;
        if (!nextScalar(name, i, c)) return false;
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
        if (c >= 0x80 && c <= 0x9F) return false;
        if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return false;
    }
    return true;
}

std::string SafeFileStore::partialName(const Platform::UUID& id) {
    return std::string(partialPrefix) + id.uuidString() + std::string(partialSuffix);
}

FileHandle SafeFileStore::openFile(std::string_view name, int flags, bool allowPartial) const {
    // A partial name fails isValidName by its leading dot, so it needs this separate way in. The
    // slash test still applies, because O_NOFOLLOW would not cover a directory part.
    const bool partial = allowPartial && name.starts_with(partialPrefix) && name.find('/') == std::string_view::npos;
    if (!partial && !isValidName(name)) throw FileSafetyError::invalidName();
    const std::string n(name);
    // O_NONBLOCK keeps a pipe without a writer from blocking a read-only open, so the check below
    // can refuse it. A symbolic link fails here already and is reported as io.
    FileHandle fd(::openat(root, n.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd) throw FileSafetyError::io();
    struct stat st {};
    // The check runs on the open descriptor, so it describes the very file the caller gets, even
    // if the name is changed meanwhile.
    if (::fstat(fd.fd(), &st) != 0 || !isRegularSingleLink(st)) throw FileSafetyError::unsafeFile();
    return fd;
}

std::vector<RemoteFile> SafeFileStore::list() const {
    // The held folder, not whatever sits at its path now.
    const int copy = ::dup(root);
    if (copy < 0) throw Platform::Files::FileError(std::string("cannot read the folder: ") + std::strerror(errno));
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int e = errno;
        ::close(copy);
        throw Platform::Files::FileError(std::string("cannot read the folder: ") + std::strerror(e));
    }
    // From here closedir closes the copy, and root stays open. A duplicated descriptor shares its
    // read position with root, so without the rewind a second listing would start where the first
    // one ended.
    std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, &::closedir);
    ::rewinddir(dir);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // must be cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) throw Platform::Files::FileError(std::string("cannot read the folder: ") + std::strerror(errno));
            break;
        }
        if (isValidName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    // std::string orders by unsigned bytes, which for UTF-8 is scalar order.
    std::sort(names.begin(), names.end());
    // The cut comes before the files are opened, so a folder or link with a valid name uses up a
    // place and the result can be shorter than the limit.
    if (names.size() > listLimit) names.resize(listLimit);
    std::vector<RemoteFile> out;
    for (const auto& name : names) {
        FileHandle fd(::openat(root, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) continue;
        struct stat st {};
        if (::fstat(fd.fd(), &st) != 0 || !isRegularSingleLink(st)) continue;
        out.push_back(RemoteFile{name, std::int64_t(st.st_size)});
    }
    return out;
}

SafeFileStore::Digest SafeFileStore::digest(std::string_view name) const {
    FileHandle fd = openFile(name, O_RDONLY, false);
    return hashDescriptor(fd.fd(), sizeLimit, FileSafetyError::tooLarge());
}

FileHandle SafeFileStore::createPartial(const FileManifest& manifest) const {
    if (!manifest.isValid()) throw FileSafetyError::invalidName();
    // O_EXCL makes an existing partial file an io error and leaves its bytes alone; reopenPartial
    // is the way to continue one.
    return openFile(partialName(manifest.id), O_RDWR | O_CREAT | O_EXCL, true);
}

std::pair<FileHandle, std::int64_t> SafeFileStore::reopenPartial(const FileManifest& manifest) const {
    if (!manifest.isValid()) throw FileSafetyError::invalidName();
    FileHandle fd = openFile(partialName(manifest.id), O_RDWR, true);
    struct stat st {};
    // The size returned is where writing resumes. A size equal to the manifest's is accepted:
    // nothing is left to receive and publish can follow.
    if (::fstat(fd.fd(), &st) != 0 || st.st_size < 0 || std::int64_t(st.st_size) > manifest.size)
        throw FileSafetyError::integrity();
    return {std::move(fd), std::int64_t(st.st_size)};
}

void SafeFileStore::publish(const FileManifest& manifest) const {
    const std::string partial = partialName(manifest.id);
    {
        FileHandle fd = openFile(partial, O_RDONLY, true);
        const auto d = hashDescriptor(fd.fd(), manifest.size, FileSafetyError::integrity());
        if (d.sha256 != manifest.sha256 || d.size != manifest.size) throw FileSafetyError::integrity();
    }
    // linkat fails when the target name exists, where a rename would replace it. Every failure
    // here, whatever its cause, is reported as conflict and leaves the partial file in place.
    if (::linkat(root, partial.c_str(), root, manifest.name.c_str(), 0) != 0) throw FileSafetyError::conflict();
    if (::unlinkat(root, partial.c_str(), 0) != 0) throw FileSafetyError::partialNameLeft();
}

bool SafeFileStore::finishPublish(const FileManifest& manifest) const {
    if (!isValidName(manifest.name)) return false;
    const std::string partial = partialName(manifest.id);
    struct stat p {}, f {};
    if (::fstatat(root, partial.c_str(), &p, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (::fstatat(root, manifest.name.c_str(), &f, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Equal device and inode numbers show that both names are one file, and a link count of 2 that
    // there is no third name. The content is not hashed here; restore takes the digest afterwards.
    if (!S_ISREG(p.st_mode) || p.st_dev != f.st_dev || p.st_ino != f.st_ino || p.st_nlink != 2) return false;
    return ::unlinkat(root, partial.c_str(), 0) == 0;
}

void SafeFileStore::removePartial(const Platform::UUID& id) const noexcept {
    // Whether it worked is not reported: a missing partial file is the usual case.
    (void)::unlinkat(root, partialName(id).c_str(), 0);
}

bool SafeFileStore::nameTaken(std::string_view name) const {
    struct stat st {};
    // Only ENOENT counts as free. Any other failure reports the name as taken, so an unanswered
    // question is not read as a vacancy.
    return ::fstatat(root, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

std::optional<std::int64_t> SafeFileStore::writableSpace() const {
    struct statvfs vfs {};
    if (::fstatvfs(root, &vfs) != 0 || vfs.f_frsize == 0) return std::nullopt;
    // Floating point keeps the product of block count and block size from wrapping as an integer
    // could. With 100 MiB available the result is 36 MiB, or 37748736 bytes.
    const auto unit = static_cast<long double>(vfs.f_frsize);
    const long double available = static_cast<long double>(vfs.f_bavail) * unit;
    const long double reserve = static_cast<long double>(spaceReserve);
    if (available <= reserve) return 0;
    // The cap lies below the largest int64_t, about 9.22e18, since converting a larger value would
    // be undefined.
    return static_cast<std::int64_t>(std::min<long double>(available - reserve, 9.0e18L));
}

void SafeFileStore::closeQuietly(FileHandle& handle) noexcept { (void)handle.reset(); }

} // namespace Kaldrevian
