/*
 * Turns the player's byte-range pulls into loads of whole blocks and cuts the answers back to
 * size. needData() notes the one outstanding pull in wanted_; serve() asks the loader for missing
 * blocks and answers once all of the pull's blocks are held. A finished BlockRequest hands its
 * bytes to arrived(), which stores them and calls serve() again. A seek drops the pull and the
 * far-off requests, and the first end of stream, player error or failed block closes playback
 * through end().
 */
#include "Kaldrevian/Viewer/RemoteMediaPlayback.h"
#include "Platform/Core/Error.h"

#include <algorithm>

namespace Kaldrevian {

// The loading request of one block.
class RemoteMediaPlayback::BlockRequest : public LoadingRequest {
public:
    // The owner is held weakly, so a request the loader still keeps does not keep the playback
    // alive; with the owner gone, finish() does nothing.
    BlockRequest(std::weak_ptr<RemoteMediaPlayback> owner, std::int64_t block, std::int64_t offset, std::int64_t length)
        : owner_(std::move(owner)), block_(block), offset_(offset), length_(length), current_(offset) {}
    bool wantsContentInformation() const override { return false; }
    void setContentInformation(const ContentInformation&) override {}
    bool wantsData() const override { return true; }
    std::int64_t requestedOffset() const override { return offset_; }
    std::int64_t requestedLength() const override { return length_; }
    bool requestsAllDataToEnd() const override { return false; }
    std::int64_t currentOffset() const override { return current_; }
    // Bytes may come in several pieces; they are appended in call order and handed over only at
    // finish().
    void respond(const Bytes& bytes) override {
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        current_ += std::int64_t(bytes.size());
    }
    void finish() override {
        if (auto o = owner_.lock()) o->arrived(block_, std::move(data_));
    }
    void finish(std::exception_ptr error) override {
        if (auto o = owner_.lock()) o->failed(block_, error);
    }
    bool cancelled() const override { return cancelled_; }
    bool cancelled_ = false;

private:
    std::weak_ptr<RemoteMediaPlayback> owner_;
    std::int64_t block_, offset_, length_, current_;
    Bytes data_;
};

std::shared_ptr<RemoteMediaPlayback> RemoteMediaPlayback::make(MediaEntry entry, RemoteMediaLoader::Reader read, bool headless) {
    std::shared_ptr<RemoteMediaPlayback> self(new RemoteMediaPlayback());
    self->entry_ = entry;
    self->loader_ = RemoteMediaLoader::make(entry, std::move(read));
    Platform::Media::RandomAccessPlayer::Options options;
    options.size = entry.size;
    // No caps from the MIME type: GStreamer names containers otherwise (an MP4 is
    // "video/quicktime" to it), and a caps name no demuxer takes stops playback;
    // its type finding reads the first bytes instead.
    options.headless = headless;
    self->player_ = Platform::Media::RandomAccessPlayer::make(options);
    std::weak_ptr<RemoteMediaPlayback> weak = self;
    // The callbacks hold weak pointers: self owns the player and the player owns these, so strong
    // ones would form a cycle and the destructor would not run.
    self->player_->onNeedData = [weak](std::int64_t offset, std::uint32_t length, std::uint64_t pull) {
        if (auto s = weak.lock()) s->needData(offset, length, pull);
    };
    self->player_->onSeek = [weak](std::int64_t offset, std::uint64_t) {
        if (auto s = weak.lock()) s->seeked(offset);
    };
    self->player_->onEndOfStream = [weak] {
        if (auto s = weak.lock()) s->end(std::nullopt);
    };
    self->player_->onError = [weak](const std::string& text) {
        if (auto s = weak.lock()) s->end(text);
    };
    return self;
}

RemoteMediaPlayback::~RemoteMediaPlayback() { stop(); }

bool RemoteMediaPlayback::start() { return player_->start(); }

void RemoteMediaPlayback::stop() {
    if (loader_) loader_->stop();
    if (player_) player_->stop();
}

void RemoteMediaPlayback::end(std::optional<std::string> failure) {
    // The first ending wins: an error after the end of the stream leaves failure_ empty. done_ is
    // set before stop(), so a callback raised while stopping finds playback already ended.
    if (done_) return;
    done_ = true;
    failure_ = std::move(failure);
    stop();
}

void RemoteMediaPlayback::needData(std::int64_t offset, std::uint32_t length, std::uint64_t pull) {
    if (done_ || !player_->wants(pull)) return;
    // A pulling source takes exactly one buffer of the length it asked for at its offset.
    wanted_ = Pull{offset, std::max<std::int64_t>(length, 1), pull};
    serve();
}

void RemoteMediaPlayback::seeked(std::int64_t offset) {
    // Blocks no longer near the source's position are given up.
    const std::int64_t block = offset / blockSize;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->first < block || it->first > block + blocksAhead) {
            // The flag is set first, so cancelled() already reads true when the loader is told.
            it->second->cancelled_ = true;
            loader_->didCancelLoading(it->second);
            ++cancelled_;
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    // A block arriving later must not answer the pull from before the seek; the next needData()
    // sets a new one.
    wanted_.reset();
}

void RemoteMediaPlayback::serve() {
    if (!wanted_ || done_) return;
    const Pull pull = *wanted_;
    // The pull may have gone stale while its blocks were loading.
    if (!player_->wants(pull.id)) {
        wanted_.reset();
        return;
    }
    if (pull.offset >= entry_.size) {
        wanted_.reset();
        player_->endOfStream(pull.id);
        return;
    }
    // Offset 262000 with length 1000 ends at 263000 and spans blocks 0 and 1: 144 bytes come from
    // the first and 856 from the second. Blocks 2 and 3 are asked for as well, but the answer does
    // not wait for them.
    const std::int64_t end = std::min(entry_.size, pull.offset + pull.length);
    const std::int64_t first = pull.offset / blockSize, last = (end - 1) / blockSize;
    bool whole = true;
    for (std::int64_t b = first; b <= last + blocksAhead && b * blockSize < entry_.size; ++b) {
        const bool held = blocks_.count(b) > 0;
        if (!held && !pending_.count(b)) request(b);
        if (b <= last && !held) whole = false;
    }
    if (!whole) return; // served when the blocks arrive
    std::vector<std::uint8_t> bytes;
    bytes.reserve(std::size_t(end - pull.offset));
    for (std::int64_t b = first; b <= last; ++b) {
        const Bytes& data = blocks_[b];
        const std::int64_t from = std::max(pull.offset, b * blockSize) - b * blockSize;
        const std::int64_t to = std::min(end, b * blockSize + std::int64_t(data.size())) - b * blockSize;
        if (to > from) bytes.insert(bytes.end(), data.begin() + std::ptrdiff_t(from), data.begin() + std::ptrdiff_t(to));
    }
    // Cleared before the push, so that a new pull set off by the push is not wiped afterwards.
    wanted_.reset();
    player_->push(pull.id, bytes);
}

void RemoteMediaPlayback::request(std::int64_t block) {
    const std::int64_t offset = block * blockSize;
    // The last block is cut to the file: with a size of 600000, block 2 starts at 524288 and asks
    // for 75712 bytes.
    auto r = std::make_shared<BlockRequest>(weak_from_this(), block, offset, std::min(blockSize, entry_.size - offset));
    // Entered before the loader is called, since arrived() and failed() ignore a block that has no
    // entry here.
    pending_[block] = r;
    loader_->shouldWaitForLoading(r);
}

void RemoteMediaPlayback::arrived(std::int64_t block, Bytes bytes) {
    if (!pending_.erase(block)) return;
    blocks_[block] = std::move(bytes);
    // A block read again is kept as the newest, not dropped with its older copy.
    recent_.erase(std::remove(recent_.begin(), recent_.end(), block), recent_.end());
    recent_.push_back(block);
    // Eviction goes by arrival, not by last use; serve() asks again for an evicted block when a
    // pull needs it.
    while (recent_.size() > keptBlocks) {
        blocks_.erase(recent_.front());
        recent_.pop_front();
    }
    serve();
}

void RemoteMediaPlayback::failed(std::int64_t block, std::exception_ptr error) {
    // A failed read-ahead block ends playback too, but an error for a block given up by a seek
    // finds no entry and is ignored.
    if (!pending_.erase(block)) return;
    std::string text = "the file could not be read";
    try {
        std::rethrow_exception(error);
    } catch (const Platform::Error& e) {
        text = e.localizedDescription();
    } catch (const std::exception& e) {
        text = e.what();
    }
    end(text);
}

} // namespace Kaldrevian
