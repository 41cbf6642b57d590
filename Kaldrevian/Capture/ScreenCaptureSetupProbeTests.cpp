#include "Kaldrevian/Capture/CaptureError.h"
#include "Kaldrevian/Capture/ScreenCaptureSetupProbe.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Log.h"
#include "testing/Xvfb.h"

#include <gtest/gtest.h>

using namespace Kaldrevian;
namespace SC = Platform::ScreenCapture;
using Platform::runBlocking;

namespace {
// Runs the receipt's wait as a task and records how it ended.
struct WaitRun {
    bool done = false;
    std::exception_ptr error;
    Platform::TaskHandle handle;
    static Platform::Task<void> body(std::shared_ptr<SetupCaptureFrameReceipt> r, WaitRun* run) {
        try {
            co_await r->waitForCompleteFrame();
        } catch (...) {
            run->error = std::current_exception();
        }
        run->done = true;
    }
    void start(std::shared_ptr<SetupCaptureFrameReceipt> r) { handle = Platform::spawn(body(std::move(r), this)); }
};

template <class E> bool holds(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}
} // namespace

TEST(SetupCaptureFrameReceipt, FrameBeforeTheWaiterIsNotLost) {
    auto r = SetupCaptureFrameReceipt::create();
    r->finish(nullptr);
    r->finish(std::make_exception_ptr(SetupCaptureError::noFrame())); // later outcomes are ignored
    EXPECT_NO_THROW(runBlocking(r->waitForCompleteFrame()));
}

TEST(SetupCaptureFrameReceipt, FirstOutcomeWinsAndWaiterResumesOnce) {
    auto r = SetupCaptureFrameReceipt::create();
    int calls = 0;
    std::exception_ptr seen;
    r->install([&](std::exception_ptr e) { ++calls, seen = e; });
    r->finish(std::make_exception_ptr(SC::streamError(SC::StreamErrorCode::userDeclined, "refused")));
    r->finish(nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(holds<SC::ServiceError>(seen));
}

TEST(SetupCaptureFrameReceipt, TimesOutAfterFiveSecondsInVirtualTime) {
    Platform::ScopedVirtualClock clock;
    auto r = SetupCaptureFrameReceipt::create();
    WaitRun run;
    run.start(r);
    Platform::MainActor::loop().drain();
    Platform::MainActor::loop().advance(Platform::seconds(4.9));
    EXPECT_FALSE(run.done);
    Platform::MainActor::loop().advance(Platform::seconds(0.2));
    EXPECT_TRUE(run.done);
    EXPECT_TRUE(holds<SetupCaptureError>(run.error));
    r->finish(nullptr); // a late frame changes nothing
    EXPECT_TRUE(holds<SetupCaptureError>(run.error));
}

TEST(SetupCaptureFrameReceipt, CancellationEndsTheWaitAtOnce) {
    Platform::ScopedVirtualClock clock;
    auto r = SetupCaptureFrameReceipt::create();
    WaitRun run;
    run.start(r);
    Platform::MainActor::loop().drain();
    run.handle.cancel();
    Platform::MainActor::loop().drain();
    EXPECT_TRUE(run.done);
    EXPECT_TRUE(holds<Platform::CancellationError>(run.error));
    EXPECT_EQ(Platform::MainActor::loop().pendingTimerCount(), 0u) << "the time-out task is left over";
}

TEST(SetupCaptureFrameReceipt, FrameAfterTheWaiterResumesIt) {
    Platform::ScopedVirtualClock clock;
    auto r = SetupCaptureFrameReceipt::create();
    WaitRun run;
    run.start(r);
    Platform::MainActor::loop().drain();
    EXPECT_FALSE(run.done);
    std::thread([r] { r->finish(nullptr); }).join(); // frames arrive on another thread
    Platform::MainActor::loop().drain();
    EXPECT_TRUE(run.done);
    EXPECT_FALSE(run.error);
}

TEST(ScreenCaptureSetupProbe, ConfigurationSizes) {
    struct Row {
        int w, h, ew, eh;
    };
    for (auto r : {Row{3840, 2160, 640, 360}, Row{1512, 982, 640, 414}, Row{1, 1, 2, 2}, Row{480, 640, 480, 640}}) {
        SC::Display d;
        d.width = r.w, d.height = r.h;
        auto c = ScreenCaptureSetupProbe::makeConfiguration(d);
        EXPECT_EQ(c.width, r.ew) << r.w << "x" << r.h;
        EXPECT_EQ(c.height, r.eh) << r.w << "x" << r.h;
        EXPECT_EQ(c.minimumFrameInterval, Platform::seconds(0.2));
        EXPECT_EQ(c.pixelFormat, SC::PixelFormat::yuv420VideoRange);
        EXPECT_FALSE(c.showsCursor);
    }
}

TEST(ScreenCaptureSetupProbe, SamplesThatDoNotCount) {
    auto probe = ScreenCaptureSetupProbe::create();
    auto stream = SC::Stream::create({}, {}, {});
    SC::SampleBuffer complete;
    complete.attachments = std::vector<SC::FrameInfo>{SC::FrameInfo{0, {}, 1}};
    complete.imageBuffer = SC::PixelBuffer::make(SC::PixelFormat::bgra, 2, 2);
    auto noImage = complete;
    noImage.imageBuffer.reset();
    auto idle = complete;
    idle.attachments = std::vector<SC::FrameInfo>{SC::FrameInfo{1, {}, 1}};
    for (const auto& s : {noImage, idle}) probe->didOutputSampleBuffer(*stream, s, SC::OutputType::screen);
    probe->didOutputSampleBuffer(*stream, complete, SC::OutputType::audio);
    EXPECT_FALSE(probe->frames()->hasResult());
    probe->didOutputSampleBuffer(*stream, complete, SC::OutputType::screen);
    EXPECT_TRUE(probe->frames()->hasResult());
    probe->didStopWithError(*stream, std::make_exception_ptr(SC::streamError(SC::StreamErrorCode::userStopped, "x")));
    EXPECT_NO_THROW(runBlocking(probe->frames()->waitForCompleteFrame())); // success stays
}

TEST(ScreenCaptureSetupProbe, PassesOnARealDisplay) {
    std::string why;
    auto x = Testing::Xvfb::start(1280, 720, &why);
    if (!x) ZORVIK_SERVER_UNAVAILABLE("no X server: " << why);
    SC::setServerName(x->displayName());
    auto probe = ScreenCaptureSetupProbe::create();
    EXPECT_NO_THROW(runBlocking(probe->run(), Platform::seconds(10)));
    EXPECT_TRUE(probe->frames()->hasResult());
    SC::setServerName(std::nullopt);
}

TEST(ScreenCaptureSetupProbe, FailsCleanlyWithoutADisplay) {
    SC::setServerName(std::string("/nonexistent/zorvik-no-x-server:0"));
    auto probe = ScreenCaptureSetupProbe::create();
    try {
        runBlocking(probe->run());
        FAIL() << "the probe passed without a display";
    } catch (const SC::ServiceError& e) {
        EXPECT_EQ(e.code(), int(SC::StreamErrorCode::noDisplayList));
        EXPECT_TRUE(isRetryableCaptureError(std::current_exception()));
    }
    SC::setServerName(std::nullopt);
}

TEST(OpenSecuritySettings, OnlyTheProgramsAnchorsAreRequested) {
    Platform::LogCapture logs;
    EXPECT_TRUE(openSecuritySettings("Privacy_ScreenCapture"));
    EXPECT_TRUE(openSecuritySettings("Privacy_Accessibility"));
    EXPECT_TRUE(openSecuritySettings("Privacy_AllFiles"));
    // No privacy panes here: each pane is said once as unsupported, and no other system's address appears.
    EXPECT_TRUE(logs.contains("pane=Privacy_ScreenCapture"));
    EXPECT_TRUE(logs.contains("unsupported here"));
    EXPECT_FALSE(logs.contains("x-apple"));
    EXPECT_TRUE(openSecuritySettings("Privacy_ScreenCapture"));
    for (auto bad : {"", "Privacy_ScreenCapture extra", "Privacy_ScreenCapture&x=1", "../../etc", "a\nb"})
        EXPECT_FALSE(openSecuritySettings(bad)) << bad;
    EXPECT_EQ(logs.lines().size(), 3u);
}
