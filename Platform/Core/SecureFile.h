#pragma once
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Error.h"
#include <filesystem>
#include <optional>

namespace Platform::Files {

class FileError : public Error {
public:
    using Error::Error;
};

// $XDG_DATA_HOME, $XDG_CONFIG_HOME, $XDG_STATE_HOME with their usual
// fallbacks under $HOME.
std::filesystem::path dataHome();
std::filesystem::path configHome();
std::filesystem::path stateHome();
// $XDG_CACHE_HOME, else ~/.cache.
std::filesystem::path cacheHome();

// Creates the directory (0700) when missing, then refuses it unless it is a
// real directory owned by this user with no group or world access.
void ensurePrivateDirectory(const std::filesystem::path& dir);

// Reads a regular file (not a symlink) owned by this user, with no group or
// world access, of at most maxSize bytes. Absent when it does not exist;
// FileError for any refusal.
std::optional<Bytes> readPrivateFile(const std::filesystem::path& file, size_t maxSize);
// Same checks without the ownership and mode rules (public files).
std::optional<Bytes> readFile(const std::filesystem::path& file, size_t maxSize);

// Writes a temporary file beside the target (O_EXCL, O_NOFOLLOW, the mode
// given), fsyncs it, renames it over the target and fsyncs the directory.
void writeFileAtomically(const std::filesystem::path& file, ByteView data, unsigned mode = 0600);

// An exclusive flock on a lock file, held while alive.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& lockFile, bool wait = true);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool isLocked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace Platform::Files
