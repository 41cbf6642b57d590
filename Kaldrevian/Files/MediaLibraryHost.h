#pragma once
// The host's media library: seven named locations over a whole-disk store,
// and the host that admits a viewer's requests, serves them on worker
// threads and hands the encoded replies to the peer's media pump.
#include "Kaldrevian/Files/MediaChannelPump.h"
#include "Kaldrevian/Files/MediaFileStore.h"
#include "Kaldrevian/Protocol/SessionStatus.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Platform {
class DispatchQueue;
}

namespace Kaldrevian {

// Why a host's file-session status leaves the media library unserved
// ("whole-disk read off", "relayed path", "locked screen", "no channel");
// none when it is served.
std::optional<std::string> mediaLibraryRefusal(const FileSessionStatus& status);

class MacMediaFileStore : public MediaLibraryStore {
public:
    struct Location {
        std::string id, name, path; // path relative to "/"
        bool operator==(const Location&) const = default;
    };
    // The locations of this home folder: the XDG user folders where
    // user-dirs.dirs names them, removable disks under /run/media/<user>
    // (else /media/<user>), and the whole disk. Throws MediaLibraryError
    // when the disk's root cannot be opened.
    // Run as root, the whole disk would serve what only root may read: that
    // location is then refused (permissionDenied) and the others stay.
    MacMediaFileStore(const std::filesystem::path& home, const MediaDeniedSet& denied, bool asRoot = runningAsRoot());
    static bool runningAsRoot();
    static std::vector<Location> locationsFor(const std::filesystem::path& home);

    // The location and the disk path; unsafePath for no location.
    std::pair<Location, std::string> resolve(std::string_view path) const;
    Page list(std::string_view path, std::int64_t page) const override;
    Bytes read(std::string_view path, std::string_view revision, std::int64_t offset, std::int64_t count) const override;

    const MediaFileStore& disk() const { return *disk_; }
    const std::vector<Location>& locations() const { return locations_; }

private:
    std::unique_ptr<MediaFileStore> disk_;
    std::vector<Location> locations_;
    bool asRoot_ = false;
};

class MediaLibraryHost : public std::enable_shared_from_this<MediaLibraryHost> {
public:
    static constexpr bool supported = true;
    static constexpr const char* queueLabel = "Kaldrevian.media.read";

    static std::shared_ptr<MediaLibraryHost> make(std::shared_ptr<const MediaLibraryStore> store,
                                                  std::shared_ptr<MediaPeerLink> peer, std::function<bool()> authorized);
    ~MediaLibraryHost();

    // One message of the peer's "media-library" channel; main actor.
    void receive(ByteView message);
    // A new generation, no requests in flight, the pump emptied.
    void stop();

    const int requestLimit;
    std::set<UUID> requests;
    UUID generation = UUID::random();
    std::shared_ptr<MediaChannelPump> pump;
    // The owner's authorisation; the pump holds the same predicate.
    const std::function<bool()> authorized;

    // The replies' frames of one request (thread-safe).
    static std::vector<Bytes> serve(const MediaLibraryStore& store, const MediaRequest& request, int requestLimit);

private:
    MediaLibraryHost(std::shared_ptr<const MediaLibraryStore> store, std::shared_ptr<MediaPeerLink> peer,
                     std::function<bool()> authorized);
    void deliver(const UUID& id, const UUID& servedGeneration, std::vector<Bytes> frames);

    std::shared_ptr<const MediaLibraryStore> store_;
    // The concurrent read queue: one thread per request the host admits.
    std::vector<std::unique_ptr<Platform::DispatchQueue>> workers_;
    std::vector<int> busy_;
};

} // namespace Kaldrevian
