#pragma once
// The only code that touches a transfer folder: one directory descriptor,
// every file opened relative to it by a bare name, never through a link,
// and only regular files with exactly one link.
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/UUID.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kaldrevian {

struct FileManifest;
struct RemoteFile;

class FileSafetyError : public Platform::Error {
public:
    enum class Kind { invalidName, unsafeFile, io, integrity, conflict, tooLarge };
    static FileSafetyError invalidName() { return FileSafetyError(Kind::invalidName); }
    static FileSafetyError unsafeFile() { return FileSafetyError(Kind::unsafeFile); }
    static FileSafetyError io() { return FileSafetyError(Kind::io); }
    static FileSafetyError integrity() { return FileSafetyError(Kind::integrity); }
    static FileSafetyError conflict() { return FileSafetyError(Kind::conflict); }
    static FileSafetyError tooLarge() { return FileSafetyError(Kind::tooLarge); }
    // Publication linked the file under its name but could not remove the
    // partial name: the file is whole and visible (an `io` failure).
    static FileSafetyError partialNameLeft() { return FileSafetyError(Kind::io, true); }
    explicit FileSafetyError(Kind kind, bool published = false)
        : Platform::Error(kindName(kind)), kind_(kind), published_(published) {}
    Kind kind() const { return kind_; }
    bool published() const { return published_; }
    static const char* kindName(Kind kind);

private:
    Kind kind_;
    bool published_;
};

// An open descriptor, closed when the handle goes.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now; false when close reported an error.
    bool reset();

private:
    int fd_ = -1;
};

class SafeFileStore {
public:
    static constexpr std::int64_t defaultSizeLimit = 10737418240;
    static constexpr std::size_t blockSize = 262144;
    static constexpr std::size_t listLimit = 500;

    // Read-only, a directory, not a symbolic link, close-on-exec; throws
    // FileSafetyError::unsafeFile otherwise.
    static std::shared_ptr<SafeFileStore> init(const std::filesystem::path& folder, std::int64_t sizeLimit = defaultSizeLimit);
    static std::shared_ptr<SafeFileStore> open(const std::filesystem::path& folder) { return init(folder); }
    SafeFileStore(std::filesystem::path url, int root, std::int64_t sizeLimit = defaultSizeLimit)
        : url(std::move(url)), root(root), sizeLimit(sizeLimit) {}
    ~SafeFileStore();
    SafeFileStore(const SafeFileStore&) = delete;
    SafeFileStore& operator=(const SafeFileStore&) = delete;

    const std::filesystem::path url;
    const int root;
    // Files that pass this many bytes have no digest.
    const std::int64_t sizeLimit;

    // Not empty, at most 240 UTF-8 bytes, no leading ".", no "/" or "\",
    // well-formed UTF-8, no scalar below U+0020, no U+007F, no C1 control and
    // no bidirectional control (a name must read as it is stored).
    static bool isValidName(std::string_view name);
    // ".quorrelix-" + the id in upper case + ".partial".
    static std::string partialName(const Platform::UUID& id);

    // The caller's flags plus O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode 0600
    // on create; invalidName, io or unsafeFile.
    FileHandle openFile(std::string_view name, int flags, bool allowPartial) const;
    // Valid names of the held folder in UTF-8 byte order, the first 500,
    // kept when they are regular files with one link. Throws
    // Platform::Files::FileError when the folder cannot be read.
    std::vector<RemoteFile> list() const;
    struct Digest {
        std::string sha256; // lower-case hexadecimal
        std::int64_t size = 0;
    };
    Digest digest(std::string_view name) const;
    FileHandle createPartial(const FileManifest& manifest) const;
    std::pair<FileHandle, std::int64_t> reopenPartial(const FileManifest& manifest) const;
    // Verifies the partial file against the manifest, links it under its
    // name (never over an existing file) and removes the partial name.
    void publish(const FileManifest& manifest) const;
    // A publication cut between linking and unlinking left one file under
    // both names; removes the partial name then. True when it did.
    bool finishPublish(const FileManifest& manifest) const;
    void removePartial(const Platform::UUID& id) const noexcept;
    // Whether anything (of any type, links included) holds that name.
    bool nameTaken(std::string_view name) const;
    // Bytes that may still be written into the folder: the file system's free
    // space less a fixed reserve of 64 MiB. A share of the disk's size would
    // refuse every file on a large disk that is merely well used.
    // None when the file system does not say.
    std::optional<std::int64_t> writableSpace() const;
    static constexpr std::int64_t spaceReserve = 64LL * 1024 * 1024;
    static void closeQuietly(FileHandle& handle) noexcept;
};

} // namespace Kaldrevian
