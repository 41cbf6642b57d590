#pragma once
// A media player over a source the caller feeds: GStreamer's playbin with an
// appsrc in random-access mode. The source's pulls and seeks and the bus's
// end of stream and errors reach the callbacks on the main actor.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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
    // The source wants `length` bytes from `offset` on, pushed as one buffer.
    std::function<void(std::int64_t offset, std::uint32_t length, std::uint64_t generation)> onNeedData;
    std::function<void()> onEndOfStream;
    std::function<void(const std::string& text)> onError;

    static std::shared_ptr<RandomAccessPlayer> make(Options options);
    ~RandomAccessPlayer();
    RandomAccessPlayer(const RandomAccessPlayer&) = delete;
    RandomAccessPlayer& operator=(const RandomAccessPlayer&) = delete;

    // Builds the pipeline and starts playing; false (with onError) when it cannot.
    bool start();
    // Bytes at the source's position; dropped (false) when a seek since `generation` made them stale.
    bool push(std::uint64_t generation, const std::vector<std::uint8_t>& bytes);
    void endOfStream(std::uint64_t generation);
    // Seeks the playback to a time (the source then seeks its bytes).
    bool seekTo(double seconds);
    void stop();

    std::uint64_t frames() const { return frames_.load(); }
    // Where the next pushed byte goes: the last seek's offset plus what was pushed since.
    std::int64_t position() const { return position_.load(); }
    std::uint64_t generation() const { return generation_.load(); }

private:
    explicit RandomAccessPlayer(Options options);
    struct Gst;
    Options options_;
    std::unique_ptr<Gst> gst_;
    std::atomic<std::uint64_t> frames_{0}, generation_{0};
    std::atomic<std::int64_t> position_{0};
    std::atomic<bool> stopping_{false};
};

} // namespace Platform::Media
