#pragma once
// The received-files folder as the host keeps it: a small bookmark record of
// its absolute path with the folder's device and inode numbers, stored as data
// in the user defaults.
#include "Kaldrevian/Protocol/WireCoding.h"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace Kaldrevian {

struct SharedFolderBookmark {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    static auto wireFields() {
        using B = SharedFolderBookmark;
        return std::tuple{Wire::field("path", &B::path), Wire::field("device", &B::device),
                          Wire::field("inode", &B::inode)};
    }
    ZORVIK_WIRE_RECORD(SharedFolderBookmark)

    // The bookmark of an existing directory (no symbolic link); none otherwise.
    static std::optional<SharedFolderBookmark> make(const std::filesystem::path& folder);

    enum class Resolution { resolved, failed, stale };
    // A missing path, a relative one or one that is not a directory (a
    // symbolic link included) fails; the path now naming another directory is
    // stale. A folder moved elsewhere cannot be followed here: it fails.
    Resolution resolve() const;
};

// The user's Downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs in the
// configuration home, else ~/Downloads; created (0700) when missing. None
// when it cannot be made or is not a directory (a symbolic link included).
std::optional<std::filesystem::path> userDownloadsFolder();
std::optional<std::filesystem::path> userDownloadsFolder(const std::filesystem::path& home,
                                                         const std::filesystem::path& configHome);
// XDG_DOWNLOAD_DIR of a user-dirs.dirs text, "$HOME" expanded; none without one.
std::optional<std::filesystem::path> downloadDirFromUserDirs(const std::string& text, const std::filesystem::path& home);

// Opens a folder as the file store's root: a directory, no symbolic link,
// close on exec. The descriptor, or -1.
int openSharedFolder(const std::filesystem::path& folder);

} // namespace Kaldrevian
