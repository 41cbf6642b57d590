#pragma once
// The media library's reach into the file system: folder pages and byte
// ranges below one root descriptor, every path walked component by
// component. Whole-disk mode serves "/" with links followed, hidden names and
// multi-link files, minus the folders a viewer must never reach.
#include "Kaldrevian/Files/MediaLibraryProtocol.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kaldrevian {

// Folders that no path of the store may resolve into (compared by device
// and inode, taken when the store is made), and the home folder whose
// hidden entries are refused.
struct MediaDeniedSet {
    std::vector<std::filesystem::path> folders;
    // Folders inside a denied one that stay reachable ("/run/media").
    std::vector<std::filesystem::path> exceptions;
    std::optional<std::filesystem::path> home;
    // The system's pseudo file systems and runtime folder, the
    // application's data (keychain, journals), configuration and cache
    // folders, the given state folder, and hidden entries of $HOME.
    static MediaDeniedSet standard(const std::optional<std::filesystem::path>& stateFolder);
};

// What the media library host serves.
class MediaLibraryStore {
public:
    struct Page {
        std::vector<MediaEntry> entries;
        std::optional<std::int64_t> nextPage;
    };
    virtual ~MediaLibraryStore() = default;
    // Both throw MediaLibraryError or pass a system error on.
    virtual Page list(std::string_view path, std::int64_t page) const = 0;
    virtual Bytes read(std::string_view path, std::string_view revision, std::int64_t offset, std::int64_t count) const = 0;
};

class MediaFileStore : public MediaLibraryStore {
public:
    // Throws MediaLibraryError: unsafePath when whole-disk mode is asked
    // for any root but "/", unavailable when the root cannot be opened.
    MediaFileStore(const std::filesystem::path& root, bool wholeMac, const MediaDeniedSet& denied = {});
    ~MediaFileStore() override;
    MediaFileStore(const MediaFileStore&) = delete;
    MediaFileStore& operator=(const MediaFileStore&) = delete;

    const bool wholeMac;
    int root() const { return root_; }

    // The safe open; the caller closes the descriptor. `status` receives
    // the descriptor's status when given.
    int open(std::string_view path, bool directory, bool probe, struct stat* status = nullptr) const;

    Page list(std::string_view path, std::int64_t page) const override;
    Bytes read(std::string_view path, std::string_view revision, std::int64_t offset, std::int64_t count) const override;

    // Runs between the positioned read and the last status check, so a
    // test can change the file during a read. Set before serving.
    std::function<void()> afterReadForTesting;

private:
    struct Identity {
        std::uint64_t dev = 0, ino = 0;
        bool operator==(const Identity&) const = default;
    };
    // Steps the denial state over one opened component.
    bool deniedAfter(bool denied, const Identity& parent, const Identity& item, std::string_view name) const;
    bool isDeniedFolder(const Identity& id) const;
    // The safe open; with folderOut and nameOut also the open folder of the
    // last component and its name (the caller closes both).
    int walk(std::string_view path, bool directory, bool probe, struct stat* status, int* folderOut, std::string* nameOut) const;

    // Whole-disk mode keeps the data descriptors of the last few files read
    // (a player reads one file range after range). A descriptor is used again
    // only while the path still resolves to its file; idle ones are closed at
    // the next read. A kept path was checked by the walk that opened it.
    struct OpenFile;
    // The kept file of the path while the path still resolves to it; `now`
    // receives the path's status.
    std::shared_ptr<OpenFile> reuse(std::string_view path, struct stat& now) const;
    void keep(std::string path, std::shared_ptr<OpenFile> file) const;
    mutable std::mutex openMutex_;
    mutable std::vector<std::pair<std::string, std::shared_ptr<OpenFile>>> open_;

    int root_ = -1;
    std::vector<Identity> denied_;
    std::vector<Identity> exceptions_;
    std::optional<Identity> home_;
};

} // namespace Kaldrevian
