#include "Kaldrevian/Capture/ScreenCaptureSetupProbe.h"
#include "Kaldrevian/Capture/CaptureError.h"
#include "Kaldrevian/Capture/ServiceCall.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"

#include <algorithm>
#include <set>
#include <mutex>
#include <array>
#include <cmath>

namespace Kaldrevian {

namespace SC = Platform::ScreenCapture;
using Platform::Task;

std::string SetupCaptureError::localizedDescription() const {
    return Platform::localized("화면 프레임을 받지 못했어요. 화면 상태와 시스템 허용창을 확인하고 다시 시도하세요.");
}

// ---------------------------------------------------------------- receipt

void SetupCaptureFrameReceipt::finish(std::exception_ptr failure) {
    Waiter waiter;
    {
        std::lock_guard lock(lock_);
        if (result_) return; // the first outcome wins
        result_ = failure;
        waiter = std::move(continuation_);
        continuation_ = nullptr;
    }
    if (waiter) waiter(failure);
}

void SetupCaptureFrameReceipt::install(Waiter waiter) {
    std::exception_ptr outcome;
    {
        std::lock_guard lock(lock_);
        if (!result_) {
            continuation_ = std::move(waiter);
            return;
        }
        outcome = *result_;
    }
    waiter(outcome);
}

bool SetupCaptureFrameReceipt::hasResult() const {
    std::lock_guard lock(lock_);
    return result_.has_value();
}

namespace {
struct ReceiptAwaiter {
    struct State {
        std::exception_ptr outcome;
    };
    std::shared_ptr<SetupCaptureFrameReceipt> receipt;
    std::shared_ptr<State> state = std::make_shared<State>();
    std::shared_ptr<Platform::CancelState> cancel;

    bool await_ready() const noexcept { return false; }
    template <class P> void await_suspend(std::coroutine_handle<P> h) {
        cancel = Platform::detail::cancelOf(h);
        if (cancel) {
            std::weak_ptr<SetupCaptureFrameReceipt> weak = receipt;
            cancel->setHook([weak] {
                if (auto r = weak.lock()) r->finish(std::make_exception_ptr(Platform::CancellationError()));
            });
        }
        auto s = state;
        receipt->install([s, h](std::exception_ptr e) {
            s->outcome = e;
            Platform::MainActor::post([h] { h.resume(); });
        });
    }
    void await_resume() {
        if (cancel) cancel->clearHook();
        if (state->outcome) std::rethrow_exception(state->outcome);
    }
};

} // namespace

Task<void> SetupCaptureFrameReceipt::waitForCompleteFrame(Platform::Duration timeout) {
    auto self = shared_from_this();
    // A run-loop timer, not a task of its own: a cancelled task whose resumption
    // is never run would keep its frame; the timer goes with this frame.
    std::weak_ptr<SetupCaptureFrameReceipt> weak = self;
    Platform::ScopedTimer timer = Platform::MainActor::after(timeout, [weak] {
        if (auto r = weak.lock()) r->finish(std::make_exception_ptr(SetupCaptureError::noFrame()));
    });
    ReceiptAwaiter awaiter{self, std::make_shared<ReceiptAwaiter::State>(), nullptr};
    co_await awaiter;
}

// ---------------------------------------------------------------- probe

std::shared_ptr<ScreenCaptureSetupProbe> ScreenCaptureSetupProbe::create() {
    return std::shared_ptr<ScreenCaptureSetupProbe>(new ScreenCaptureSetupProbe());
}

ScreenCaptureSetupProbe::ScreenCaptureSetupProbe() : queue_(std::make_shared<Platform::DispatchQueue>("Zorvik.setup.capture")) {}

SC::StreamConfiguration ScreenCaptureSetupProbe::makeConfiguration(const SC::Display& display) {
    const double longest = std::max({double(display.width), double(display.height), 1.0});
    const double c = std::min(640.0 / longest, 1.0);
    auto even = [](double v) {
        auto n = static_cast<long long>(std::trunc(v));
        n -= n % 2;
        return int(std::max<long long>(2, n));
    };
    SC::StreamConfiguration cfg;
    cfg.width = even(c * display.width);
    cfg.height = even(c * display.height);
    cfg.minimumFrameInterval = Platform::seconds(1.0 / 5);
    cfg.queueDepth = 3;
    cfg.pixelFormat = SC::PixelFormat::yuv420VideoRange;
    cfg.showsCursor = false;
    cfg.capturesAudio = true;
    cfg.sampleRate = 48000;
    cfg.channelCount = 2;
    cfg.excludesCurrentProcessAudio = true;
    return cfg;
}

Task<void> ScreenCaptureSetupProbe::run() {
    auto self = shared_from_this();
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    static Platform::DispatchQueue contentQueue("Zorvik.setup.content");
    auto fetch = [] {
        auto c = SC::getShareableContent(false, true);
        return std::make_pair(c, SC::mainDisplayID());
    };
    auto fetching = contentQueue.run(std::move(fetch));
    auto fetched = co_await fetching;
    const auto& content = fetched.first;
    const auto mainID = fetched.second;
    if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    if (content.displays.empty()) throw CaptureError::noDisplay();
    auto it = std::find_if(content.displays.begin(), content.displays.end(),
                           [&](const SC::Display& d) { return d.displayID == mainID; });
    const SC::Display display = it != content.displays.end() ? *it : content.displays.front();

    auto stream = SC::Stream::create(SC::ContentFilter{display, {}}, makeConfiguration(display), weak_from_this());
    stream->addStreamOutput(weak_from_this(), SC::OutputType::screen, queue_);

    std::exception_ptr failure;
    try {
        stream->addStreamOutput(weak_from_this(), SC::OutputType::audio, queue_);
        if (co_await Platform::isCancelled()) throw Platform::CancellationError();
        {
            auto call = detail::serviceCall([stream](SC::CompletionHandler done) { stream->startCapture(std::move(done)); });
            co_await std::move(call);
        }
        if (co_await Platform::isCancelled()) throw Platform::CancellationError();
        auto waiting = frames_->waitForCompleteFrame(); // named: see CaptureManager
        co_await std::move(waiting);
        {
            auto call = detail::serviceCall([stream](SC::CompletionHandler done) { stream->stopCapture(std::move(done)); });
            co_await std::move(call);
        }
        if (co_await Platform::isCancelled()) throw Platform::CancellationError();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // No test stream may stay running; the clean-up's own failures are not news.
        try {
            {
                auto call = detail::serviceCall([stream](SC::CompletionHandler done) { stream->stopCapture(std::move(done)); });
                co_await std::move(call);
            }
        } catch (...) {
        }
    }
    for (auto type : {SC::OutputType::audio, SC::OutputType::screen}) {
        try {
            stream->removeStreamOutput(type);
        } catch (...) {
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void ScreenCaptureSetupProbe::didOutputSampleBuffer(SC::Stream&, const SC::SampleBuffer& sample, SC::OutputType type) {
    if (type != SC::OutputType::screen) return;
    if (!sample.valid || !sample.imageBuffer || !sample.attachments || sample.attachments->empty()) return;
    const auto& status = sample.attachments->front().status;
    if (status && *status == std::int64_t(SC::FrameStatus::complete)) frames_->finish(nullptr);
}

void ScreenCaptureSetupProbe::didStopWithError(SC::Stream&, std::exception_ptr error) { frames_->finish(error); }

// ---------------------------------------------------------------- settings

bool openSecuritySettings(std::string_view anchor) {
    static constexpr std::array<std::string_view, 3> anchors = {"Privacy_ScreenCapture", "Privacy_Accessibility",
                                                                "Privacy_AllFiles"};
    if (std::find(anchors.begin(), anchors.end(), anchor) == anchors.end()) return false;
    // This desktop has no privacy panes: the request is said once per pane, without the other system's address.
    static const Platform::Log log("com.telvorani.kaldrevian.agent", "Setup");
    static std::mutex lock;
    static std::set<std::string, std::less<>> said;
    std::lock_guard guard(lock);
    if (said.insert(std::string(anchor)).second)
        log.notice("open_security_settings", {Platform::Log::pub("pane", std::string(anchor)),
                                              Platform::Log::pub("state", std::string("unsupported here"))});
    return true;
}

} // namespace Kaldrevian
