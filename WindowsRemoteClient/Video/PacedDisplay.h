#pragma once
// The paced presentation of the PC's stream: compressed samples decoded on
// the process-wide paced decode queue into a small pacing buffer, and on each
// display-link tick at most one picture handed back to the stream display,
// stamped with the refresh it is for. One lock guards the state; it is never
// held while a hook runs or a picture decodes. Media time is the installed
// clock's uptime. It logs itself every 5 s of ticks.
#include "Kaldrevian/Transport/S1FrameTiming.h"
#include "Kaldrevian/Viewer/ZorvikStreamPacedCommon.h"
#include "Kaldrevian/Viewer/ZorvikStreamSamples.h"
#include "Platform/Core/UUID.h"
#include "Platform/UI/DisplayLink.h"
#include "WindowsRemoteClient/Video/FrameProbe.h"
#include "WindowsRemoteClient/Video/PacingBuffer.h"
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Platform {
class DispatchQueue;
namespace Video {
class HEVCDecoderSession;
}
} // namespace Platform

namespace WindowsRemoteClient {

using Kaldrevian::HEVCFormat;
using Kaldrevian::S1FrameTiming;
using Kaldrevian::SampleRef;
using Platform::UUID;

// The decode and refresh figures sent to the PC for its automatic quality.
struct ZorvikStreamFeedback {
    int decodeMicroseconds = 0;
    int periodMicroseconds = 0;
    bool operator==(const ZorvikStreamFeedback&) const = default;
};

// Its hooks, limits and texts and its statistics (the bases) are the Mac
// viewer's; the statistics are guarded by the lock.
class ZorvikStreamPacedDisplay : public std::enable_shared_from_this<ZorvikStreamPacedDisplay>,
                                 public Kaldrevian::ZorvikStreamPacedTerms,
                                 public Kaldrevian::ZorvikStreamPacingStatistics {
public:
    using Failure = std::function<void(const std::string& text)>;
    // The Mac viewer's links.
    static LinkMaker surfaceLinks();

    struct Compressed {
        SampleRef sample;
        HEVCFormat format;
        UUID generation;
        std::int64_t bytes = 0;
        std::optional<double> receivedAt;
        std::shared_ptr<const S1FrameTiming> frameTiming;
        double enqueuedAt = 0;
    };
    struct DecodeStamp {
        UUID generation;
        std::optional<double> receivedAt;
        std::shared_ptr<const S1FrameTiming> frame;
    };
    struct Picture {
        Platform::Video::PixelBufferRef image;
        HEVCFormat format;
        std::optional<double> receivedAt;
        std::shared_ptr<const S1FrameTiming> frameTiming;
        double decodedAt = 0;
    };

    static std::shared_ptr<ZorvikStreamPacedDisplay> make(const Platform::UI::VideoSurface* surface, int fps, Output output,
                                                          Ready ready, Keyframe keyframe, Failure failure,
                                                          LinkMaker makeLink = surfaceLinks());
    ~ZorvikStreamPacedDisplay();
    ZorvikStreamPacedDisplay(const ZorvikStreamPacedDisplay&) = delete;
    ZorvikStreamPacedDisplay& operator=(const ZorvikStreamPacedDisplay&) = delete;

    // Called with the stream display's lock held: only queues work.
    void submit(SampleRef sample, const HEVCFormat& format, bool keyframe, std::optional<double> receivedAt,
                std::shared_ptr<const S1FrameTiming> frameTiming);
    void setSuspended(bool flag);
    void close();
    std::map<std::string, double> statisticsRows(double now);
    std::optional<ZorvikStreamFeedback> feedbackRead();
    void setMaximumPictures(int n);
    // Main actor: one display refresh.
    void handleTick(const Platform::UI::DisplayLink::Tick& tick);

    // The process-wide decode queue ("Zorvik.zorvikStream.paced-decode"), shared with the Mac viewer's.
    static Platform::DispatchQueue& decodeQueue();
    static double mediaTime();

    // Guards every field below but the decode queue's own.
    mutable std::mutex lock;
    Output output;
    Ready ready;
    Keyframe keyframe;
    Failure failure;
    std::shared_ptr<Platform::UI::DisplayLink> link;
    UUID generation = UUID::random();
    bool closed = false;
    bool running = false;
    bool awaitingKeyframe = true;
    bool suspended = false;
    std::deque<Compressed> compressed;
    std::int64_t compressedBytes = 0;
    HEVCFormat incomingFormat;
    ZorvikStreamPacingBuffer<Picture> pictures;
    std::uint64_t decodeSerial = 0;
    std::map<std::uint64_t, DecodeStamp> decodeStamps;
    S1FrameProbe probe;
    double feedbackDecodeUS = 0;
    int feedbackDecodeCount = 0;
    std::optional<int> feedbackPeriodUS;
    double feedbackTickAt = 0;
    // Decode queue only.
    std::unique_ptr<Platform::Video::HEVCDecoderSession> decoder;
    std::optional<UUID> decoderGeneration;
    UUID decodingGeneration = UUID::random();

    // Tests: runs on the decode queue right after a decode returns, before its picture is pushed.
    std::function<void()> afterDecodeForTesting;

private:
    explicit ZorvikStreamPacedDisplay(int fps);
    void flushLocked(); // lock held
    void scheduleLoop(); // lock held: claims the loop
    void decodeLoop();
    void fail(const std::string& text, std::optional<UUID> forGeneration);
    void takePicture(Platform::Video::PixelBufferRef image, const HEVCFormat& format, std::optional<DecodeStamp> stamp);
    void requestKeyframe();
};

} // namespace WindowsRemoteClient
