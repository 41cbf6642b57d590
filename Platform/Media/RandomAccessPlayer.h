#pragma once
// A media player over a source the caller feeds: GStreamer's playbin with an
// appsrc in random-access mode. The source's pulls and seeks and the bus's
// end of stream and errors reach the callbacks on the main actor.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Media {

class RandomAccessPlayer : public std::enable_shared_from_this<RandomAccessPlayer> {
public:
    struct Options {
        std::int64_t size = 0;
        std::optional<std::string> caps; // a concrete MIME type, when known
        bool headless = true;            // fakesinks (counting frames) instead of the desktop's sinks
    };
    // The source's position moved (a seek); `generation` counts the seeks.
    std::function<void(std::int64_t offset, std::uint64_t generation)> onSeek;
    // The source wants `length` bytes from `offset` on, pushed as one buffer with the pull's number.
    std::function<void(std::int64_t offset, std::uint32_t length, std::uint64_t pull)> onNeedData;
    std::function<void()> onEndOfStream;
    std::function<void(const std::string& text)> onError;

    static std::shared_ptr<RandomAccessPlayer> make(Options options);
    ~RandomAccessPlayer();
    RandomAccessPlayer(const RandomAccessPlayer&) = delete;
    RandomAccessPlayer& operator=(const RandomAccessPlayer&) = delete;

    // Builds the pipeline and starts playing; false (with onError) when it cannot.
    bool start();
    // The answer to a pull; dropped (false) when the source no longer waits for it (a seek or a
    // flush came since, or it was answered).
    bool push(std::uint64_t pull, const std::vector<std::uint8_t>& bytes);
    void endOfStream(std::uint64_t pull);
    // Whether the source still waits for this pull.
    bool wants(std::uint64_t pull) const;
    // Seeks the playback to a time (the source then seeks its bytes).
    bool seekTo(double seconds);
    void stop();

    std::uint64_t frames() const { return frames_.load(); }
    // Frames shown since the last seek took effect (all of them before a seek).
    std::uint64_t framesSinceSeek() const { return frames_.load() - framesAtSeek_.load(); }
    // Where the next pushed byte goes: the last seek's offset plus what was pushed since.
    std::int64_t position() const;
    std::uint64_t generation() const { return generation_.load(); }

private:
    explicit RandomAccessPlayer(Options options);
    struct Gst;
    void flushing();
    Options options_;
    std::unique_ptr<Gst> gst_;
    std::atomic<std::uint64_t> frames_{0}, framesAtSeek_{0}, generation_{0};
    std::atomic<bool> stopping_{false};
    // The source's pull and position, shared by its streaming threads and the main actor.
    mutable std::mutex mutex_;
    std::uint64_t pulls_ = 0, waitingPull_ = 0; // 0: no pull waits
    std::int64_t position_ = 0;
};

} // namespace Platform::Media
