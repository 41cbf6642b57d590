#pragma once
#include "Kaldrevian/Capture/CaptureError.h"
#include "Kaldrevian/Capture/SystemAudioCapture.h"
#include "Kaldrevian/Capture/ZorvikStreamCaptureTimingWindow.h"
#include "Kaldrevian/Encoding/ZorvikStreamAdaptiveQuality.h"
#include "Kaldrevian/Protocol/QualityDecision.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include "Platform/X11/ScreenCapture.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace Kaldrevian {

// The host's capture of one display: a display stream with the configuration
// of the current mode, generations that tell the current stream from earlier
// ones, and every complete frame of the current stream handed to onFrame.
class CaptureManager : public std::enable_shared_from_this<CaptureManager>,
                       public Platform::ScreenCapture::StreamOutput,
                       public Platform::ScreenCapture::StreamDelegate {
public:
    using SampleBuffer = Platform::ScreenCapture::SampleBuffer;
    using Display = Platform::ScreenCapture::Display;
    using Stream = Platform::ScreenCapture::Stream;

    // `queue` is the video output's sample queue.
    static std::shared_ptr<CaptureManager> create(std::shared_ptr<Platform::DispatchQueue> queue);
    ~CaptureManager() override;

    Platform::Task<void> start(std::uint32_t displayID, int maxWidth, int maxHeight, int fps,
                               std::optional<std::vector<Display>> displays, std::function<bool()> commitCheck);
    Platform::Task<void> stop();
    Platform::Task<void> waitForFirstFrame(Platform::UUID generation);
    Platform::Task<void> updateExcludedWindows(std::set<std::uint32_t> windowIDs);
    Platform::Task<void> setCursorVisible(bool visible);
    static Platform::Task<std::vector<Display>> fetchDisplays();

    // Quality: the running stream follows a decision and the own stream's
    // encoder policy in place; no stream is started or stopped.
    Platform::Task<void> applyQuality(QualityDecision decision, bool software, ZorvikStreamAdaptiveQuality::Output output);
    Platform::Task<void> applyDecision(QualityDecision decision);
    // Whether the decision wants another reference-pixel mode (a restart, not an update in place).
    bool needsReferenceModeChange(const QualityDecision& decision) const;

    // Capture size for a display area (points) and scale within the bounds.
    struct Size {
        int width = 0, height = 0;
        bool operator==(const Size&) const = default;
    };
    static Size captureSize(Platform::ScreenCapture::Rect contentRect, double pointPixelScale, int maxWidth, int maxHeight);
    Platform::ScreenCapture::StreamConfiguration makeConfiguration(int fps) const;

    // Set by the owner before the first start; onFrame runs on `queue`.
    std::function<void(const SampleBuffer&)> onFrame;
    std::function<void(std::exception_ptr, Platform::UUID)> onError;
    // System audio (the default sink's monitor), called on the audio queue;
    // read at each switch-on, so set them before.
    std::function<void(std::shared_ptr<const Platform::Audio::SampleBuffer>)> onAudio;
    // The audio stream stopped by itself: an AudioError and the stream's audio generation.
    std::function<void(std::exception_ptr, Platform::UUID)> onAudioStopped;
    // The sound server of system audio; libpulse's own choice when empty. Read at the first switch.
    Platform::Audio::Server audioServer;

    // Starts or stops the audio-only stream beside the video stream. Audio
    // starts only while a video output stream is set; an overtaken or refused
    // switch-on throws CancellationError, the sound server's failure AudioError.
    Platform::Task<void> setAudioCapture(bool on);
    // The generation of the newest audio switch and whether its stream runs.
    Platform::UUID audioGeneration() const;
    bool hasAudioStream() const;

    // Asked before each in-place update of a quality change; an error it
    // returns refuses the update. A seam for tests: the X11 service keeps
    // grabbing the area of a monitor that went away, where the display system
    // refuses the update of a stream whose display is gone.
    std::function<std::exception_ptr(const Display&)> inPlaceUpdateCheck;
    // Called once a start has its stream running, before start() returns. A
    // seam for tests of what may come between a start and its use: a stream
    // error that only the display system raises, a session ending meanwhile.
    std::function<void()> onStreamStarted;
    // Called with each new stream before it is started. A seam for tests: the
    // X11 service always sends a first frame, where a display the display
    // system has just made may start and send none; a test takes the
    // stream's output away here.
    std::function<void(Stream&)> onStreamCreated;

    // Read by the owner between operations.
    std::set<std::uint32_t> excludedWindowIDs;
    bool cursorVisible = false;
    int frameRate = 60;
    Platform::UUID generation = Platform::UUID::random();
    int width = 0, height = 0;
    int sourceWidth = 0, sourceHeight = 0;
    std::optional<Display> activeDisplay;
    bool zorvikStreamMode = false;
    bool zorvikStreamSoftware = false;
    ZorvikStreamAdaptiveQuality::Output zorvikStreamOutput{15'000'000, 120, 1.0};
    ZorvikStreamTransport zorvikStreamTransport = ZorvikStreamTransport::tcp;
    bool hevcReferencePixels = false;

    // The frame-recovery checkpoint, read together under the lock.
    struct Checkpoint {
        Platform::UUID outputGeneration;
        std::uint64_t completeFrameCount = 0;
    };
    Checkpoint checkpoint() const;
    bool receivedOutputFrame() const;
    std::shared_ptr<Stream> stream() const { return stream_; }
    const std::shared_ptr<Platform::DispatchQueue>& queue() const { return queue_; }

    // Service entry points.
    void didOutputSampleBuffer(Stream& stream, const SampleBuffer& sample,
                               Platform::ScreenCapture::OutputType type) override;
    void didStopWithError(Stream& stream, std::exception_ptr error) override;

private:
    explicit CaptureManager(std::shared_ptr<Platform::DispatchQueue> queue);
    Platform::Task<Platform::ScreenCapture::ContentFilter> makeFilter(Display display, std::set<std::uint32_t> windowIDs);
    void setOutputStream(const std::shared_ptr<Stream>& stream);
    // The running stream's configuration for the current fields, changed in place.
    static Platform::Task<void> updateInPlace(std::shared_ptr<Stream> running, Platform::ScreenCapture::StreamConfiguration configuration);

    std::shared_ptr<Stream> stream_;
    std::shared_ptr<Platform::DispatchQueue> queue_;

    mutable std::mutex streamLock_;
    std::weak_ptr<Stream> outputStream_;
    Platform::UUID outputGeneration_ = Platform::UUID::random();
    std::uint64_t completeFrameCount_ = 0;
    std::exception_ptr outputError_;
    bool receivedOutputFrame_ = false;
    ZorvikStreamCaptureTimingWindow captureTiming_;
    // The audio stream's handlers, copied at each switch-on: the audio queue
    // reads them while the owner may replace the fields.
    struct AudioHandlers;
    std::shared_ptr<AudioHandlers> audioHandlers_;
    std::shared_ptr<SystemAudioCapture> systemAudio_;

    Platform::Log timingLogger_{"com.telvorani.kaldrevian.agent", "CaptureTiming"};
};

} // namespace Kaldrevian
