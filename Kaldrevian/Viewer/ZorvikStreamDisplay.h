#pragma once
// The own-stream display of one renderer, in the least form the renderer and
// the viewer's wiring call: its lock, track, callbacks and a layer bound to
// the renderer's surface with a control timebase. Decoding and showing
// own-stream frames come with the stream display's own work; until then
// frames are counted and dropped ("unsupported here", logged once).
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"
#include "Platform/Core/Clock.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Platform::UI {
class VideoSurface;
}

namespace Kaldrevian {

// A clock for presentation: a time and a rate over CLOCK_MONOTONIC (the host
// time clock), as a display layer's control timebase.
class HostClockTimebase {
public:
    // Media time now: the time set plus (uptime since then) x rate.
    Platform::Duration time() const;
    double rate() const { return rate_; }
    void setTime(Platform::Duration time);
    void setRate(double rate);
    static Platform::Duration hostTime() { return Platform::Clock::current().uptime(); }

private:
    Platform::Duration anchorMedia_{}, anchorHost_{};
    double rate_ = 0;
};

// Where the display's pictures go: bound to a surface, with an optional
// control timebase.
class SampleBufferLayer {
public:
    std::weak_ptr<Platform::UI::VideoSurface> surface;
    std::shared_ptr<HostClockTimebase> controlTimebase;
    bool attached() const { return !surface.expired(); }
    void removeFromSurface() { surface.reset(); }
};

class ZorvikStreamDisplay {
public:
    std::mutex lock;
    std::optional<std::string> track; // under lock
    std::shared_ptr<SampleBufferLayer> layer = std::make_shared<SampleBufferLayer>();

    std::function<void(const std::string& trackID, int width, int height)> onFrame;
    std::function<void(const std::string& message)> onFailure;
    std::function<void(const std::string& message)> onDecoderFailure;
    std::function<void()> onNeedsKeyframe;
    std::function<void(const std::string& text)> onPacingStatus;

    void reset();
    // Called with lock held.
    void startPacing(const std::shared_ptr<Platform::UI::VideoSurface>& surface, int fps, const std::string& trackID);
    // Any thread.
    void enqueue(const ZorvikStreamVideoFrame& frame, const std::string& trackID);
    // True when a recovery started.
    bool recoverDecoder(const std::string& trackID, const std::shared_ptr<Platform::UI::VideoSurface>& surface, int fps);

    bool pacing() const { return pacing_; }
    std::uint64_t droppedCount() const { return dropped_; }

private:
    bool pacing_ = false;
    std::uint64_t dropped_ = 0;
};

} // namespace Kaldrevian
