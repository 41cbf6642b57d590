#pragma once
#include "Platform/Core/Clock.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Error.h"
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The screen-capture service over X11: shareable displays and windows, display
// streams with a configuration that can be updated in place, and frames as
// BGRA or NV12 pixel buffers with timing. One capture thread per stream.
namespace Platform::ScreenCapture {

// The X server the service talks to; none means $DISPLAY.
void setServerName(std::optional<std::string> name);
std::optional<std::string> serverName();

// Error domain and codes of the service's own errors.
inline constexpr const char* streamErrorDomain = "Platform.ScreenCapture.Stream";
enum class StreamErrorCode : std::int32_t {
    userDeclined = -3801,
    failedToStart = -3802,
    missingEntitlements = -3803,
    connectionInterrupted = -3805,
    internalError = -3811,
    noDisplayList = -3814,
    noCaptureSource = -3815,
    userStopped = -3817,
};

// An error with a domain and a numeric code.
class ServiceError : public Error {
public:
    ServiceError(std::string domain, std::int32_t code, const std::string& message)
        : Error(message), domain_(std::move(domain)), code_(code) {}
    const std::string& domain() const { return domain_; }
    std::int32_t code() const { return code_; }

private:
    std::string domain_;
    std::int32_t code_;
};
ServiceError streamError(StreamErrorCode code, const std::string& message);

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct Display {
    std::uint32_t displayID = 0;
    int width = 0;  // points
    int height = 0; // points
    Rect frame;     // in screen coordinates
    bool operator==(const Display&) const = default;
};

struct Window {
    std::uint32_t windowID = 0;
    std::optional<std::int32_t> owningProcessID; // none when the window names no process
    Rect frame;
    bool onScreen = false;
    bool operator==(const Window&) const = default;
};

struct ShareableContent {
    std::vector<Display> displays;
    std::vector<Window> windows;
};

// Blocking; throws ServiceError (noDisplayList) when the server cannot be reached.
ShareableContent getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly);
// The primary display's number; 0 when unknown.
std::uint32_t mainDisplayID();

struct ContentFilter {
    Display display;
    std::vector<std::uint32_t> excludedWindows;
    // The display's area in points and the point-to-pixel scale (1 on X11).
    Rect contentRect() const { return Rect{0, 0, double(display.width), double(display.height)}; }
    double pointPixelScale() const { return 1.0; }
};

enum class PixelFormat : std::uint32_t {
    bgra = 1111970369,           // 'BGRA'
    yuv420FullRange = 875704422, // '420f', NV12 full range
    yuv420VideoRange = 875704438, // '420v', NV12 video range
    // '444f', bi-planar 4:4:4 full range: only the reference scaler makes it, never the capture.
    yuv444FullRange = 875836518
};

struct StreamConfiguration {
    int width = 1920;
    int height = 1080;
    Duration minimumFrameInterval = seconds(1.0 / 60);
    int queueDepth = 3;
    PixelFormat pixelFormat = PixelFormat::bgra;
    std::string colorSpace = "sRGB";
    bool showsCursor = true;
    bool capturesAudio = false;
    int sampleRate = 48000;
    int channelCount = 2;
    bool excludesCurrentProcessAudio = false;
};

// Pixel storage shared between the service's pool and whoever holds a frame.
// BGRA frames carry no alpha: X gives opaque pixels and the fourth byte is
// left as the server wrote it.
struct PixelBuffer {
    struct Plane {
        std::uint8_t* data = nullptr;
        int stride = 0;
        int width = 0;  // in samples of the plane (NV12 chroma: pairs)
        int height = 0;
    };
    PixelFormat format = PixelFormat::bgra;
    int width = 0;
    int height = 0;
    std::vector<Plane> planes;
    std::shared_ptr<void> storage; // owns the planes' memory (heap or shared memory)
    // The same memory as bytes when it is on the heap; none for shared memory.
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;

    static std::shared_ptr<PixelBuffer> make(PixelFormat format, int width, int height);
};

// Converts a BGRA buffer to NV12 (sizes must match; BT.601).
void convertBGRAToNV12(const PixelBuffer& bgra, PixelBuffer& nv12);

// Scales a BGRA buffer to width x height and converts it to full-range
// bi-planar YUV (BT.601): '420f', or '444f' with fullChroma. None for a source
// that is not BGRA or a size outside 1...16384.
std::shared_ptr<PixelBuffer> scaleToFullRangeYUV(const PixelBuffer& bgra, int width, int height, bool fullChroma);

// Full-range bi-planar 4:4:4 to full-range NV12 of the same size, each chroma
// sample the mean of its 2x2 block. None for any other source.
std::shared_ptr<PixelBuffer> fullRange444To420(const PixelBuffer& yuv444);

enum class FrameStatus : std::int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

// Per-sample attachments; status may be absent or not an integer.
struct FrameInfo {
    std::optional<std::int64_t> status;
    Rect contentRect;
    double scaleFactor = 1.0;
};

struct SampleBuffer {
    bool valid = true;
    std::optional<std::vector<FrameInfo>> attachments;
    std::shared_ptr<const PixelBuffer> imageBuffer; // none for idle samples
    double presentationTime = 0;                     // seconds of system uptime; NaN when unknown
};

enum class OutputType { screen, audio, microphone };

class Stream;

class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void didOutputSampleBuffer(Stream& stream, const SampleBuffer& sample, OutputType type) = 0;
};

class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void didStopWithError(Stream& stream, std::exception_ptr error) = 0;
};

using CompletionHandler = std::function<void(std::exception_ptr)>;

// One display stream with its own capture thread. Samples go to the outputs'
// queues; completion handlers and stop reports come from the capture thread.
class Stream : public std::enable_shared_from_this<Stream> {
public:
    static std::shared_ptr<Stream> create(ContentFilter filter, StreamConfiguration configuration,
                                          std::weak_ptr<StreamDelegate> delegate);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Throws ServiceError when an output of that type is already added.
    void addStreamOutput(std::weak_ptr<StreamOutput> output, OutputType type, std::shared_ptr<DispatchQueue> queue);
    void removeStreamOutput(OutputType type);

    void startCapture(CompletionHandler done);
    void stopCapture(CompletionHandler done);
    void updateConfiguration(StreamConfiguration configuration, CompletionHandler done);
    void updateContentFilter(ContentFilter filter, CompletionHandler done);

    StreamConfiguration configuration() const;
    ContentFilter filter() const;
    // Frames made so far and the capture thread's CPU time (its thread clock).
    struct Statistics {
        std::uint64_t frames = 0;
        double threadCPUSeconds = 0;
    };
    Statistics statistics() const;

    struct Impl;

private:
    explicit Stream(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_; // shared with the capture thread
};

// A bare grab of a screen area into BGRA through shared memory, for
// measuring the service against the plain X call.
class RawGrabber {
public:
    RawGrabber(int x, int y, int width, int height); // throws ServiceError
    ~RawGrabber();
    RawGrabber(const RawGrabber&) = delete;
    RawGrabber& operator=(const RawGrabber&) = delete;
    // Returns the row-major BGRA pixels (stride = width * 4), valid until the next grab.
    const std::uint8_t* grab();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::ScreenCapture
