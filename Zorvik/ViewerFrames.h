#pragma once
// What the viewer command sees of the decoded video: frames counted, the
// newest one kept for a picture file, and the test desktop's frame stamps
// read back with the moment each frame was decoded (one wall clock).
#include "Platform/Video/PixelBuffer.h"
#include "Platform/WebRTC/PeerConnection.h"
#include "Zorvik/FrameStamp.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Zorvik {

// Freezes between new frames, counted as WebRTC's receive statistics count
// them: a gap of at least three times the average of the last 30 gaps, and at
// least that average plus 150 ms; the frozen time is those gaps' whole length.
// A gap the host's screen itself made (nothing changed there, so nothing was
// sent) is still time, not a freeze, and stays out of the average.
class FreezeCounter {
public:
    // The gap since the previous new frame (ms); still: the picture that ends it
    // is the very next one the host's screen showed.
    void add(std::uint64_t gapMS, bool still = false);
    std::uint64_t count() const { return count_; }
    std::uint64_t frozenMS() const { return frozenMS_; }
    // Gaps over the freeze bar that were the screen's own rest.
    std::uint64_t stillCount() const { return stillCount_; }
    std::uint64_t stillMS() const { return stillMS_; }

private:
    std::deque<std::uint64_t> recent_;
    std::uint64_t recentSum_ = 0, count_ = 0, frozenMS_ = 0, stillCount_ = 0, stillMS_ = 0;
};

class ViewerFrames {
public:
    struct Reading {
        FrameStamp::Stamp stamp;
        std::uint64_t decodedAtMS = 0; // wall clock
    };

    // keepPictures: the newest frame's pixels are copied for savePicture and
    // latestRGBA; without it only the stamps and counts are kept.
    explicit ViewerFrames(bool keepPictures = true) : keep_(keepPictures) {}

    // The track's frame thread.
    void deliver(const Platform::WebRTC::VideoFrameView& frame);
    // A picture the own stream's display shows (its decoder's queue).
    void deliver(const Platform::Video::PixelBuffer& picture);

    std::uint64_t frames() const;
    std::optional<std::uint64_t> firstFrameAtMS() const;
    // When the newest counted frame came (wall clock ms): a frozen picture does not move it.
    std::optional<std::uint64_t> lastFrameAtMS() const;
    // The longest time between two new frames, from a second after the first one (ms).
    std::optional<std::uint64_t> longestGapMS() const;
    // The freezes over the same span as the longest gap.
    FreezeCounter freezes() const;
    std::pair<int, int> size() const;
    // Stamped frames decoded since the given count (the first reading of each frame number).
    std::vector<Reading> readings() const;
    std::optional<Reading> latest() const;
    // The newest frame as PNG; false without a frame or when the file cannot be written.
    bool savePicture(const std::filesystem::path& file) const;
    // The newest frame as 8-bit RGBA rows.
    bool latestRGBA(std::vector<std::uint8_t>& rgba, int& width, int& height) const;

private:
    mutable std::mutex lock_;
    const bool keep_;
    std::uint64_t frames_ = 0;
    std::optional<std::uint64_t> longestGap_;
    FreezeCounter freezes_;
    std::optional<std::uint64_t> first_, last_;
    int width_ = 0, height_ = 0;
    Platform::WebRTC::FrameFormat format_ = Platform::WebRTC::FrameFormat::bgra;
    std::vector<std::uint8_t> luma_, chroma_; // or BGRA in luma_
    int stride_ = 0, chromaStride_ = 0;
    bool fullRange_ = false;
    std::vector<Reading> readings_;
    std::uint32_t lastFrameNumber_ = 0;
    std::shared_ptr<Platform::Video::PixelBuffer> converted_; // the decoder's queue only
};

} // namespace Zorvik
