/*
 * Carries out the viewer command's media library requests over a running session: folder listings,
 * one download and one playback. tick() is polled by the viewer's loop and holds back until the
 * controls are ready, the status carries no refusal and the channel is open; then start() builds
 * the client and spawns run(). run() works through the requests in sequence and leaves the outcome
 * in failed_ and done_, which tick() and succeeded() read. The coroutines hold a shared_ptr to the
 * object, so it outlives its last request.
 */
#include "Zorvik/ViewerMedia.h"
#include "Kaldrevian/Files/MediaLibraryHost.h"
#include "Kaldrevian/Viewer/RemoteMediaPlayback.h"
#include "Platform/Core/Clock.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace Zorvik {

using namespace Kaldrevian;

namespace {

constexpr double statusWait = 20;  // s after the session's controls are ready
constexpr double settleWait = 5;   // s a refusing status may still change (the channel opens late)

// Flushed line by line because stdout is block buffered when it goes to a pipe, and a reading
// program would get the text late.
void say(const std::string& text) {
    std::printf("viewer: %s\n", text.c_str());
    std::fflush(stdout);
}
void line(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}
std::string textOf(const std::exception& e) {
    if (auto p = dynamic_cast<const Platform::Error*>(&e)) return p->localizedDescription();
    return e.what();
}

} // namespace

// The constructor is private, so make_shared cannot be used here; the object must belong to a
// shared_ptr because start() calls shared_from_this().
std::shared_ptr<ViewerMedia> ViewerMedia::make(std::shared_ptr<MacAssistanceViewer> viewer, Options options) {
    return std::shared_ptr<ViewerMedia>(new ViewerMedia(std::move(viewer), std::move(options)));
}

// With no request set, done_ stays false, so the result means something only when options_.any()
// holds.
bool ViewerMedia::tick() {
    if (done_ || !options_.any()) return done_;
    if (started_) return false;
    const double now = Platform::uptimeSeconds();
    auto peer = viewer_->currentPeer();
    if (!peer || !peer->isControlReady()) {
        // readySince_ also remembers that the controls were ready once. Before that a missing peer
        // just means still connecting; afterwards it ends the wait as a failure.
        if (readySince_) {
            // The session went away before the host said anything.
            say("media library: not served by the host (the session ended)");
            failed_ = done_ = true;
        }
        return done_;
    }
    if (!readySince_) readySince_ = now;
    const auto& status = viewer_->fileSessionStatus;
    // A changed status starts the settle time anew: refused at 10 s and changed at 14 s to another
    // refusal, it fails only after 19 s.
    if (status != seen_) {
        seen_ = status;
        refusedSince_.reset();
    }
    if (!status) {
        if (now - *readySince_ > statusWait) {
            say("media library: not served by the host (no file-session status)");
            failed_ = done_ = true;
        }
        return done_;
    }
    if (auto refusal = mediaLibraryRefusal(*status)) {
        if (!refusedSince_) refusedSince_ = now;
        if (now - *refusedSince_ > settleWait) {
            say("media library: not served by the host (" + *refusal + ")");
            failed_ = done_ = true;
        }
        return done_;
    }
    // An accepting status does not mean the channel is open yet, so later ticks look again.
    if (!peer->isMediaLibraryChannelOpen()) return false;
    start();
    return false;
}

void ViewerMedia::start() {
    started_ = true;
    // Both directions use weak pointers, so neither closure keeps the object it calls alive. With
    // the viewer gone, a send reports false.
    std::weak_ptr<MacAssistanceViewer> weakViewer = viewer_;
    client_ = MediaLibraryClient::make([weakViewer](ByteView message) {
        auto v = weakViewer.lock();
        return v && v->sendMediaMessage(message);
    });
    std::weak_ptr<MediaLibraryClient> weakClient = client_;
    // Bound before run() is spawned, so the first request's answer already has a receiver.
    viewer_->bindMediaClient(
        [weakClient](const Bytes& message) {
            if (auto c = weakClient.lock()) c->receive(message);
        },
        [weakClient] {
            if (auto c = weakClient.lock()) c->disconnect();
        });
    Platform::spawn(run(shared_from_this()));
}

Platform::Task<void> ViewerMedia::run(std::shared_ptr<ViewerMedia> self) {
    bool ok = true;
    // The co_await stands left of && so that an earlier failure does not skip the request: if the
    // first of two listings fails, the second still runs and ok stays false. A fetch needs
    // options_.out set, as it is dereferenced unchecked.
    for (const auto& path : self->options_.browse) ok = co_await browse(self, path) && ok;
    if (self->options_.fetch) ok = co_await fetch(self, *self->options_.fetch, *self->options_.out) && ok;
    if (self->options_.play) ok = co_await play(self, *self->options_.play) && ok;
    self->failed_ = !ok;
    self->done_ = true;
}

Platform::Task<bool> ViewerMedia::browse(std::shared_ptr<ViewerMedia> self, std::string path) {
    try {
        // The listing is complete before the first line is printed, so a refused one prints no
        // entries.
        auto entries = co_await self->client_->list(path);
        for (const auto& e : entries) {
            if (!e.directory) line(fmt::format("f {} {}", e.path, e.size));
            else if (e.revision == mediaLocationRevision) line(fmt::format("d {} {}", e.path, e.name));
            else line("d " + e.path);
        }
        co_return true;
    } catch (const std::exception& e) {
        say("browse \"" + path + "\" refused: " + textOf(e));
    }
    co_return false;
}

Platform::Task<bool> ViewerMedia::fetch(std::shared_ptr<ViewerMedia> self, std::string path, std::filesystem::path out) {
    const double started = Platform::uptimeSeconds();
    int fd = -1;
    // Written beside the target and renamed over it only once whole: a failed
    // fetch leaves an existing file as it was.
    std::string temporary;
    try {
        // The folder's listing supplies the size and revision the reads need: "a/b/c.mov" is
        // looked up in "a/b".
        const auto slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        auto entries = co_await self->client_->list(folder);
        std::optional<MediaEntry> entry;
        for (const auto& e : entries)
            if (e.path == path && !e.directory) entry = e;
        if (!entry) throw Platform::Error("\"" + path + "\" is no file of its folder's listing");
        // The temporary file sits in the target's own folder because rename() cannot cross file
        // systems. mkostemp puts the real name into the string.
        const auto target = std::filesystem::absolute(out);
        temporary = (target.parent_path() / ("." + target.filename().string() + ".zorvik-XXXXXX")).string();
        fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) {
            // No file was created, so the cleanup below must not unlink this name.
            temporary.clear();
            throw Platform::Error("cannot write " + out.string());
        }
        // umask can only be read by setting it, hence the second call. mkostemp creates the file
        // as 0600; with a mask of 022 it becomes 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        (void)::fchmod(fd, 0666 & ~mask);
        // Up to the host's request limit of ranges at once, each written where it belongs.
        struct Shared {
            std::int64_t next = 0, size = 0;
            int running = 0;
            std::optional<std::string> error;
        };
        auto shared = std::make_shared<Shared>();
        shared->size = entry->size;
        // Everything comes in as a parameter, since a coroutine's frame keeps its parameters but
        // not a lambda's captures.
        auto worker = [](std::shared_ptr<ViewerMedia> self, std::shared_ptr<Shared> s, MediaEntry e, int fd) -> Platform::Task<void> {
            try {
                while (!s->error && s->next < s->size) {
                    const std::int64_t offset = s->next;
                    const std::int64_t count = std::min<std::int64_t>(MediaLimits::readCount, s->size - offset);
                    // Claimed before the co_await, so a lane that runs meanwhile takes the
                    // following range. With a size of two and a half readCount, the third range
                    // gets the remaining half.
                    s->next += count;
                    auto bytes = co_await self->client_->read(e.path, e.revision, offset, count);
                    // A short answer would leave a hole in the file, so it counts as a changed
                    // source.
                    if (std::int64_t(bytes.size()) != count) throw MediaLibraryError::changed();
                    if (::pwrite(fd, bytes.data(), bytes.size(), offset) != ssize_t(bytes.size()))
                        throw Platform::Error("the output file cannot be written");
                }
            } catch (const std::exception& err) {
                // The first error is kept; the other lanes see it before their next range and
                // stop.
                if (!s->error) s->error = textOf(err);
            }
            // Reached after success and error alike; the wait below ends only when each lane has
            // counted itself out.
            --s->running;
        };
        // At least one lane: with none, the wait would end at once and an empty file would replace
        // the target.
        const int lanes = std::max(1, self->client_->requestLimit());
        for (int i = 0; i < lanes; ++i) {
            ++shared->running;
            Platform::spawn(worker(self, shared, *entry, fd));
        }
        while (shared->running > 0) co_await Platform::sleep(Platform::milliseconds(10));
        // Closed only after the lanes have ended, as they write through this descriptor. Syncing
        // before the rename keeps the target's name from pointing at data not yet on disk.
        const bool synced = ::fsync(fd) == 0;
        const bool closed = ::close(fd) == 0;
        fd = -1;
        if (shared->error) throw Platform::Error(*shared->error);
        if (!synced || !closed) throw Platform::Error("the output file cannot be written");
        if (::rename(temporary.c_str(), target.c_str()) != 0) throw Platform::Error("cannot write " + out.string());
        temporary.clear();
        const double seconds = std::max(1e-6, Platform::uptimeSeconds() - started);
        say(fmt::format("fetched {} ({} bytes, {:.1f} MiB/s)", path, entry->size, double(entry->size) / 1048576.0 / seconds));
        co_return true;
    } catch (const std::exception& e) {
        say("fetch \"" + path + "\" failed: " + textOf(e));
    }
    // Reached only after a failure; fd and temporary still name just what is left to close or
    // remove.
    if (fd >= 0) ::close(fd);
    if (!temporary.empty()) ::unlink(temporary.c_str());
    co_return false;
}

namespace {
// most is the highest value running has reached: two overlapping reads make it 2, two in a row
// leave it at 1.
struct ReadCount {
    int running = 0, most = 0, reads = 0;
};
Platform::Task<Bytes> countedRead(std::shared_ptr<MediaLibraryClient> client, std::shared_ptr<ReadCount> count, std::string path,
                                  std::string revision, std::int64_t offset, std::int64_t length) {
    ++count->reads;
    count->most = std::max(count->most, ++count->running);
    try {
        auto bytes = co_await client->read(path, revision, offset, length);
        --count->running;
        co_return bytes;
    } catch (...) {
        // Also counted down on failure, or later reads would seem to overlap with one that has
        // ended.
        --count->running;
        throw;
    }
}
} // namespace

Platform::Task<bool> ViewerMedia::play(std::shared_ptr<ViewerMedia> self, std::string path) {
    const double started = Platform::uptimeSeconds();
    std::shared_ptr<RemoteMediaPlayback> playback;
    try {
        const auto slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        auto entries = co_await self->client_->list(folder);
        std::optional<MediaEntry> entry;
        for (const auto& e : entries)
            if (e.path == path && !e.directory) entry = e;
        if (!entry) throw Platform::Error("\"" + path + "\" is no file of its folder's listing");
        auto count = std::make_shared<ReadCount>();
        auto client = self->client_;
        // The reader carries the listing's revision into each read, so the whole playback asks for
        // the same one.
        RemoteMediaLoader::Reader reader = [client, count, path = entry->path, revision = entry->revision](std::int64_t o,
                                                                                                          std::int64_t n) {
            return countedRead(client, count, path, revision, o, n);
        };
        playback = RemoteMediaPlayback::make(*entry, reader, self->options_.headless);
        say(fmt::format("playing {} ({}, {} bytes)", path, RemoteMediaLoader::contentType(entry->name), entry->size));
        if (!playback->start()) throw Platform::Error(playback->failure().value_or("the player could not start"));
        while (!playback->done()) co_await Platform::sleep(Platform::milliseconds(20));
        // done() only ends the wait; whether the playback worked is decided by failure().
        if (playback->failure()) throw Platform::Error(*playback->failure());
        say(fmt::format("played {}: {} frames in {:.1f} s, {} reads of at most {} bytes, at most {} at once", path,
                        playback->frames(), Platform::uptimeSeconds() - started, count->reads, RemoteMediaLoader::readLimit,
                        count->most));
        co_return true;
    } catch (const std::exception& e) {
        say("play \"" + path + "\" failed: " + textOf(e));
    }
    // playback is still null when the listing or the lookup failed.
    if (playback) playback->stop();
    co_return false;
}

} // namespace Zorvik
