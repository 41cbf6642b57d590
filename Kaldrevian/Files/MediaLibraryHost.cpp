/*
 * Answers a peer's media requests by mapping named locations onto whole-disk paths and sending
 * listings and byte ranges back as reply frames. A message passes the checks in receive and takes
 * a slot under its id; the least busy worker then runs serve, which turns the store's result or
 * error into frames. These are posted to the main actor, where deliver hands them to the pump.
 * Workers touch only the store and their copy of the request, never the host's bookkeeping. A
 * generation value ties each result to the session that asked for it, so stop makes late results
 * void.
 */
#include "Kaldrevian/Files/MediaLibraryHost.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/SecureFile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <pwd.h>

#include <algorithm>
#include <fstream>

namespace Kaldrevian {

namespace {

// Gives the form store paths have: "/home/a/" becomes "home/a", and "/" becomes the empty path,
// the disk's root.
std::string trimSlashes(std::string s) {
    while (!s.empty() && s.front() == '/') s.erase(s.begin());
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// XDG_*_DIR="$HOME/..." lines of user-dirs.dirs; absolute paths or ones
// below $HOME.
std::optional<std::string> userDirectory(const std::filesystem::path& home, const std::string& key) {
    // If the file cannot be opened the loop ends at once, and the caller uses its fallback name.
    std::ifstream in(Platform::Files::configHome() / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        // The "=" keeps a key from matching a longer one that starts the same way.
        if (!line.starts_with(key + "=")) continue;
        std::string value = line.substr(key.size() + 1);
        // The length test comes first so that a single quote character does not count as both the
        // opening and the closing one. Such lines are skipped and the search goes on.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        // "$HOME/" is six characters, so "$HOME/Videos" gives Videos below the home folder.
        // Relative values fit neither form and are passed over.
        if (value.starts_with("$HOME/")) return (home / value.substr(6)).lexically_normal().string();
        if (value.starts_with("/")) return std::filesystem::path(value).lexically_normal().string();
    }
    return std::nullopt;
}

std::string userName() {
    if (passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
    if (const char* u = std::getenv("USER"); u && *u) return u;
    return "root";
}

} // namespace

// Returns the first reason that applies, so the order decides what is reported: a relayed session
// on a locked screen says "relayed path". No value means the request may be served.
std::optional<std::string> mediaLibraryRefusal(const FileSessionStatus& status) {
    if (!status.readAllowed) return "whole-disk read off";
    if (!status.direct) return "relayed path";
    if (status.locked) return "locked screen";
    if (!status.channelReady) return "no channel";
    return std::nullopt;
}

std::vector<MacMediaFileStore::Location> MacMediaFileStore::locationsFor(const std::filesystem::path& home) {
    const std::string homePath = trimSlashes(home.lexically_normal().string());
    auto folder = [&](const std::string& key, const char* fallback) {
        auto dir = userDirectory(home, key);
        return trimSlashes(dir ? *dir : (home / fallback).lexically_normal().string());
    };
    const std::string user = userName();
    std::error_code ec;
    // With the error code overload a failed check counts as "not a folder" and selects media/
    // instead of throwing.
    const std::string volumes =
        std::filesystem::is_directory("/run/media/" + user, ec) ? "run/media/" + user : "media/" + user;
    // The ids are the first component of every client path, and resolve looks them up here. The
    // paths carry no leading slash; the empty one of "mac" stands for the whole disk.
    return {
        {"home", Platform::localized("사용자 폴더"), homePath},
        {"desktop", Platform::localized("바탕화면"), folder("XDG_DESKTOP_DIR", "Desktop")},
        {"documents", Platform::localized("문서"), folder("XDG_DOCUMENTS_DIR", "Documents")},
        {"downloads", Platform::localized("다운로드"), folder("XDG_DOWNLOAD_DIR", "Downloads")},
        {"movies", Platform::localized("동영상"), folder("XDG_VIDEOS_DIR", "Videos")},
        {"volumes", Platform::localized("외장 디스크"), volumes},
        {"mac", Platform::localized("Mac 전체"), ""},
    };
}

MacMediaFileStore::MacMediaFileStore(const std::filesystem::path& home, const MediaDeniedSet& denied, bool asRoot)
    : disk_(std::make_unique<MediaFileStore>("/", true, denied)), locations_(locationsFor(home)), asRoot_(asRoot) {}

bool MacMediaFileStore::runningAsRoot() { return ::geteuid() == 0; }

// Swaps the location id for its folder: with "movies" at home/u/Videos, "movies/a/b.mp4" becomes
// "home/u/Videos/a/b.mp4".
std::pair<MacMediaFileStore::Location, std::string> MacMediaFileStore::resolve(std::string_view path) const {
    auto components = mediaPathComponents(path, true);
    if (components.empty()) throw MediaLibraryError::unsafePath();
    auto it = std::find_if(locations_.begin(), locations_.end(), [&](const Location& l) { return l.id == components[0]; });
    if (it == locations_.end()) throw MediaLibraryError::unsafePath();
    // As root, a location that covers the whole disk is refused, while those with a folder of
    // their own still work.
    if (asRoot_ && it->path.empty()) throw MediaLibraryError::permissionDenied();
    std::string disk = it->path;
    for (std::size_t i = 1; i < components.size(); ++i) {
        // An empty base gets no slash, so "mac/srv" becomes "srv" and not "/srv".
        if (!disk.empty()) disk += '/';
        disk += components[i];
    }
    return {*it, disk};
}

MediaLibraryStore::Page MacMediaFileStore::list(std::string_view path, std::int64_t page) const {
    Page out;
    if (path.empty()) {
        // The locations fit on one page, so any other page number is an error.
        if (page != 0) throw MediaLibraryError::invalidRange();
        for (const auto& l : locations_) {
            MediaEntry e;
            e.path = l.id;
            e.name = l.name;
            e.directory = true;
            e.size = 0;
            e.revision = std::string(mediaLocationRevision);
            try {
                struct stat s{};
                int fd = disk_->open(l.path, true, false, &s);
                ::close(fd);
                e.modifiedAt = MediaDate{double(s.st_mtim.tv_sec) + double(s.st_mtim.tv_nsec) / 1e9};
            } catch (const MediaLibraryError&) {
                // A missing or refused folder is still a location; it lists without a date.
            }
            out.entries.push_back(std::move(e));
        }
        return out;
    }
    auto [location, disk] = resolve(path);
    out = disk_->list(disk, page);
    // The disk store answers with disk paths. They are put back under the path the client asked
    // for, because resolve accepts only paths that begin with a location id.
    for (auto& e : out.entries) e.path = std::string(path) + "/" + e.name;
    return out;
}

Bytes MacMediaFileStore::read(std::string_view path, std::string_view revision, std::int64_t offset, std::int64_t count) const {
    return disk_->read(resolve(path).second, revision, offset, count);
}

// ---- host ----

std::shared_ptr<MediaLibraryHost> MediaLibraryHost::make(std::shared_ptr<const MediaLibraryStore> store,
                                                         std::shared_ptr<MediaPeerLink> peer, std::function<bool()> authorized) {
    // The host must be owned by a shared_ptr, since receive and deliver call weak_from_this.
    return std::shared_ptr<MediaLibraryHost>(new MediaLibraryHost(std::move(store), std::move(peer), std::move(authorized)));
}

MediaLibraryHost::MediaLibraryHost(std::shared_ptr<const MediaLibraryStore> store, std::shared_ptr<MediaPeerLink> peer,
                                   std::function<bool()> authorized)
    : requestLimit(peer ? std::max(1, peer->requestCapacity()) : 1), authorized(std::move(authorized)),
      store_(std::move(store)) {
    // The parameter of the same name has been moved from by now, so the member must be named
    // through this.
    pump = MediaChannelPump::make(std::move(peer), this->authorized);
    // One queue for each request allowed at a time, so a slow read need not hold up the others.
    // The limit is at least 1, even for a peer that reports no capacity.
    for (int i = 0; i < requestLimit; ++i) workers_.push_back(std::make_unique<Platform::DispatchQueue>(queueLabel));
    busy_.assign(std::size_t(requestLimit), 0);
}

MediaLibraryHost::~MediaLibraryHost() {
    // Workers finish the read they hold; their results find no host.
    workers_.clear();
}

void MediaLibraryHost::receive(ByteView message) {
    if (!authorized || !authorized()) return;
    if (message.size() > MediaLimits::requestBytes) return;
    // An id is held until the pump reports its frames done, so replies still being sent count
    // towards the limit too. The request is dropped without an answer.
    if (requests.size() >= std::size_t(requestLimit)) return;
    MediaRequest request;
    try {
        request = MediaRequest::decode(message);
    } catch (const Wire::DecodingError&) {
        return; // not a request: no reply
    }
    if (requests.count(request.id)) return;
    requests.insert(request.id);
    const UUID served = generation;
    // Takes the first of the least loaded workers: with loads 1, 0, 0 it is the second.
    const std::size_t worker = std::size_t(std::min_element(busy_.begin(), busy_.end()) - busy_.begin());
    ++busy_[worker];
    std::weak_ptr<MediaLibraryHost> weak = weak_from_this();
    // The task owns the store but holds the host only weakly, so a long read does not keep the
    // host alive.
    workers_[worker]->async([weak, store = store_, request, limit = requestLimit, served, worker] {
        auto frames = serve(*store, request, limit);
        Platform::MainActor::post([weak, id = request.id, served, worker, frames = std::move(frames)]() mutable {
            auto host = weak.lock();
            if (!host) return;
            // Counted down before the generation is looked at, because stop leaves these counts
            // alone and the work is over either way.
            --host->busy_[worker];
            host->deliver(id, served, std::move(frames));
        });
    });
}

// Runs on a worker without access to the host. Errors become a failure reply, so the client learns
// the outcome instead of waiting.
std::vector<Bytes> MediaLibraryHost::serve(const MediaLibraryStore& store, const MediaRequest& request, int requestLimit) {
    const bool binary = request.acceptsBinary();
    std::vector<MediaReply> replies;
    try {
        // A request without an offset is a listing; with one it is a read.
        if (!request.offset) {
            auto page = store.list(request.path, request.page);
            replies = MediaReplies::cutListing(request.id, page.entries, page.nextPage);
        } else {
            // A read must name the revision it expects; without one it gets the same answer as for
            // a file that has changed.
            if (!request.revision) throw MediaLibraryError::changed();
            auto bytes = store.read(request.path, *request.revision, *request.offset, request.count);
            replies = MediaReplies::cutRead(request.id, *request.offset, bytes, binary);
        }
    } catch (const MediaLibraryError& e) {
        if (e.kind() == MediaLibraryError::Kind::preparingCloud && request.acceptsPreparation == true) {
            MediaReply r;
            r.id = request.id;
            r.finished = true;
            r.preparingCloud = true;
            replies = {r};
        } else {
            replies = {MediaReplies::failure(request.id, e.localizedDescription())};
        }
    } catch (const Platform::Error& e) {
        replies = {MediaReplies::failure(request.id, e.localizedDescription())};
    } catch (const std::exception& e) {
        replies = {MediaReplies::failure(request.id, e.what())};
    }
    std::vector<Bytes> frames;
    frames.reserve(replies.size());
    for (auto& reply : replies) {
        try {
            if (MediaReplies::fitsBinary(reply, binary)) {
                frames.push_back(MediaReplies::encodeBinary(reply));
            } else {
                // Only replies that do not go out in binary form carry the capabilities, among
                // them the number of requests allowed at a time.
                reply.capabilities = MediaTransferCapabilities{1, requestLimit, {}, {}};
                frames.push_back(reply.encode());
            }
        } catch (const Wire::EncodingError&) {
            // Left out; the request's other replies still go.
        }
    }
    return frames;
}

void MediaLibraryHost::deliver(const UUID& id, const UUID& servedGeneration, std::vector<Bytes> frames) {
    if (generation != servedGeneration) return;
    std::weak_ptr<MediaLibraryHost> weak = weak_from_this();
    // The pump is not called once authorization is gone. The callback compares the generation
    // again, since stop may run while the frames are being sent and the id may be in use anew.
    const bool queued = authorized && authorized() && pump->enqueue(std::move(frames), [weak, id, servedGeneration] {
        auto host = weak.lock();
        if (host && host->generation == servedGeneration) host->requests.erase(id);
    });
    // Nothing was queued, so the slot is freed here instead of in the callback.
    if (!queued) requests.erase(id);
}

void MediaLibraryHost::stop() {
    // Changed first, so that a callback running during or after the reset no longer matches and
    // leaves the new session's ids alone. Reads already on a worker run to their end and deliver
    // drops their frames.
    generation = UUID::random();
    requests.clear();
    pump->reset();
}

} // namespace Kaldrevian
