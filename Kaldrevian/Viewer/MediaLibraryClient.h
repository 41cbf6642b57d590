#pragma once
// The requesting side of a host's media library on the main actor: folder
// listings with every page joined and byte ranges of files, at most the
// host's request limit in flight, each with a 15 s wait for its last reply.
#include "Kaldrevian/Files/MediaLibraryProtocol.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Task.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Kaldrevian {

// A refusal of the host: its reply's `error` text.
class MediaReplyError : public Platform::Error {
public:
    explicit MediaReplyError(std::string text) : Error(text), text_(std::move(text)) {}
    std::string localizedDescription() const override { return text_; }

private:
    std::string text_;
};

class MediaLibraryClient : public std::enable_shared_from_this<MediaLibraryClient> {
public:
    using Send = std::function<bool(ByteView)>;
    static constexpr Platform::Duration replyTimeout = Platform::seconds(15);
    static constexpr int initialRequestLimit = 4;

    static std::shared_ptr<MediaLibraryClient> make(Send send);
    // Whatever is still in flight fails with `disconnected`: its waiter
    // resumes instead of waiting for a reply nothing can deliver.
    ~MediaLibraryClient();

    // Every entry of a folder, all pages joined.
    Platform::Task<std::vector<MediaEntry>> list(std::string path);
    // The bytes of one range (at most 262144).
    Platform::Task<Bytes> read(std::string path, std::string revision, std::int64_t offset, std::int64_t count);

    // One message of the host's "media-library" channel.
    void receive(ByteView message);
    // The session ended: everything in flight fails with `disconnected`.
    void disconnect();

    int requestLimit() const { return requestLimit_; }
    std::size_t inFlight() const { return sent_; }
    // The most requests in flight at once so far.
    std::size_t mostInFlight() const { return mostInFlight_; }

private:
    struct Pending {
        MediaRequest request;
        std::vector<MediaReply> replies;
        std::shared_ptr<Platform::Completion<std::vector<MediaReply>>> done;
        Platform::TimerHandle timer;
        bool sent = false;
    };
    explicit MediaLibraryClient(Send send) : send_(std::move(send)) {}
    Platform::Task<std::vector<MediaReply>> exchange(MediaRequest request);
    void sendWaiting();
    void finish(const UUID& id, std::exception_ptr error);

    Send send_;
    int requestLimit_ = initialRequestLimit;
    bool disconnected_ = false;
    std::map<UUID, Pending> pending_;
    std::deque<UUID> waiting_;
    std::size_t sent_ = 0, mostInFlight_ = 0;
};

} // namespace Kaldrevian
