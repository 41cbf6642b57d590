#pragma once
#include "Platform/Core/Error.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Task.h"
#include "Platform/X11/ScreenCapture.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Kaldrevian {

class SetupCaptureError : public Platform::Error {
public:
    enum class Kind { noFrame };
    static SetupCaptureError noFrame() { return SetupCaptureError(Kind::noFrame); }
    explicit SetupCaptureError(Kind kind) : Error("SetupCaptureError.noFrame"), kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string localizedDescription() const override;
    bool operator==(const SetupCaptureError& o) const { return kind_ == o.kind_; }

private:
    Kind kind_;
};

// The one outcome of a setup capture: the first of a frame, a stop report,
// the time-out and a cancellation decides it; the waiter is resumed once.
class SetupCaptureFrameReceipt : public std::enable_shared_from_this<SetupCaptureFrameReceipt> {
public:
    // Null is success.
    using Waiter = std::function<void(std::exception_ptr)>;
    static std::shared_ptr<SetupCaptureFrameReceipt> create() { return std::make_shared<SetupCaptureFrameReceipt>(); }

    void finish(std::exception_ptr failure);
    void install(Waiter waiter);
    // Throws SetupCaptureError::noFrame after `timeout`.
    Platform::Task<void> waitForCompleteFrame(Platform::Duration timeout = Platform::seconds(5));
    bool hasResult() const;

private:
    mutable std::mutex lock_;
    std::optional<std::exception_ptr> result_;
    Waiter continuation_;
};

// A short, small test capture of the main display that must deliver one
// complete picture; made anew for every check.
class ScreenCaptureSetupProbe : public std::enable_shared_from_this<ScreenCaptureSetupProbe>,
                                public Platform::ScreenCapture::StreamOutput,
                                public Platform::ScreenCapture::StreamDelegate {
public:
    static std::shared_ptr<ScreenCaptureSetupProbe> create();
    Platform::Task<void> run();

    // The test stream's configuration for a display.
    static Platform::ScreenCapture::StreamConfiguration makeConfiguration(const Platform::ScreenCapture::Display& display);
    const std::shared_ptr<SetupCaptureFrameReceipt>& frames() const { return frames_; }

    void didOutputSampleBuffer(Platform::ScreenCapture::Stream& stream, const Platform::ScreenCapture::SampleBuffer& sample,
                               Platform::ScreenCapture::OutputType type) override;
    void didStopWithError(Platform::ScreenCapture::Stream& stream, std::exception_ptr error) override;

private:
    ScreenCaptureSetupProbe();
    std::shared_ptr<SetupCaptureFrameReceipt> frames_ = SetupCaptureFrameReceipt::create();
    std::shared_ptr<Platform::DispatchQueue> queue_;
};

// Takes a request to open a privacy settings pane ("Privacy_ScreenCapture",
// "Privacy_Accessibility", "Privacy_AllFiles"). This desktop has none: the
// request is logged once per pane as unsupported here; nothing is opened or
// started. Returns whether the anchor is one of the program's own.
bool openSecuritySettings(std::string_view anchor);

} // namespace Kaldrevian
