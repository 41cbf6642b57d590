#pragma once
// Plays a file of the host's media library: the player's source pulls become
// loading requests of the remote media loader for whole 262144-byte blocks,
// the last eight blocks are kept for the player's small pulls, and up to two
// blocks ahead are asked for beside the one being read. Main actor.
#include "Kaldrevian/Files/RemoteMediaLoader.h"
#include "Platform/Media/RandomAccessPlayer.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {

class RemoteMediaPlayback : public std::enable_shared_from_this<RemoteMediaPlayback> {
public:
    static constexpr std::int64_t blockSize = 262144;
    static constexpr std::size_t keptBlocks = 8;
    static constexpr std::int64_t blocksAhead = 2;

    static std::shared_ptr<RemoteMediaPlayback> make(MediaEntry entry, RemoteMediaLoader::Reader read, bool headless);
    ~RemoteMediaPlayback();

    bool start();
    void stop();
    // Ended: at the end of the stream, or with the error's text.
    bool done() const { return done_; }
    const std::optional<std::string>& failure() const { return failure_; }
    std::uint64_t frames() const { return player_ ? player_->frames() : 0; }
    const std::shared_ptr<RemoteMediaLoader>& loader() const { return loader_; }
    const std::shared_ptr<Platform::Media::RandomAccessPlayer>& player() const { return player_; }
    // Blocks asked for and then given up by a seek.
    std::size_t cancelledBlocks() const { return cancelled_; }
    // Whether a block is asked for and has not come yet.
    bool awaits(std::int64_t block) const { return pending_.count(block) > 0; }

private:
    class BlockRequest;
    RemoteMediaPlayback() = default;
    void needData(std::int64_t offset, std::uint32_t length, std::uint64_t pull);
    void seeked(std::int64_t offset);
    void request(std::int64_t block);
    void arrived(std::int64_t block, Bytes bytes);
    void failed(std::int64_t block, std::exception_ptr error);
    void serve();
    void end(std::optional<std::string> failure);

    MediaEntry entry_;
    std::shared_ptr<RemoteMediaLoader> loader_;
    std::shared_ptr<Platform::Media::RandomAccessPlayer> player_;
    std::map<std::int64_t, Bytes> blocks_;
    std::deque<std::int64_t> recent_; // kept blocks, oldest first
    std::map<std::int64_t, std::shared_ptr<BlockRequest>> pending_;
    // The source's pull: its offset, length and number.
    struct Pull {
        std::int64_t offset = 0;
        std::int64_t length = 0;
        std::uint64_t id = 0;
    };
    std::optional<Pull> wanted_;
    std::size_t cancelled_ = 0;
    bool done_ = false;
    std::optional<std::string> failure_;
};

} // namespace Kaldrevian
