/*
 * Runs one screen stream and, on demand, a separate system-audio capture. start picks a display,
 * builds a filter and a configuration and makes the new stream current; frames and failures then
 * come back through didOutputSampleBuffer and didStopWithError, which ignore streams that are no
 * longer current. What those callbacks share with the other methods is kept under streamLock_,
 * while sizes, mode and stream_ belong to the coroutines. A coroutine can be overtaken while it
 * waits, so several compare stream_ or the generation afterwards before they touch shared state.
 */
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Capture/ServiceCall.h"
#include "Platform/Core/Clock.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace Kaldrevian {

namespace SC = Platform::ScreenCapture;
using Platform::Task;

// The object must be owned by a shared_ptr from the start, because its coroutines call
// shared_from_this and its streams get weak references to it.
std::shared_ptr<CaptureManager> CaptureManager::create(std::shared_ptr<Platform::DispatchQueue> queue) {
    return std::shared_ptr<CaptureManager>(new CaptureManager(std::move(queue)));
}

// Held by the manager and by the audio callbacks together, so a callback that arrives after the
// manager is gone still finds a valid lock and empty functions.
struct CaptureManager::AudioHandlers {
    std::mutex lock;
    std::function<void(std::shared_ptr<const Platform::Audio::SampleBuffer>)> onAudio;
    std::function<void(std::exception_ptr, Platform::UUID)> onAudioStopped;
};

CaptureManager::CaptureManager(std::shared_ptr<Platform::DispatchQueue> queue)
    : queue_(std::move(queue)), audioHandlers_(std::make_shared<AudioHandlers>()) {}

CaptureManager::~CaptureManager() {
    // A switch still in flight keeps the audio stream's object; nothing of ours is called after this.
    std::lock_guard lock(audioHandlers_->lock);
    audioHandlers_->onAudio = nullptr;
    audioHandlers_->onAudioStopped = nullptr;
}

Task<void> CaptureManager::setAudioCapture(bool on) {
    auto self = shared_from_this();
    if (!systemAudio_) {
        // The manager owns the audio capture, so a strong reference in this callback would make a
        // cycle and neither would be freed.
        std::weak_ptr<CaptureManager> weak = self;
        // Asked on the main actor during a switch-on, while this object is held.
        systemAudio_ = SystemAudioCapture::create(audioServer, [weak] {
            auto manager = weak.lock();
            if (!manager) return false;
            std::lock_guard lock(manager->streamLock_);
            return !manager->outputStream_.expired();
        });
        auto handlers = audioHandlers_;
        systemAudio_->onAudio = [handlers](std::shared_ptr<const Platform::Audio::SampleBuffer> buffer) {
            // Copied under the lock and called outside it, so the receiver may switch audio or
            // release the manager without a deadlock.
            std::function<void(std::shared_ptr<const Platform::Audio::SampleBuffer>)> deliver;
            {
                std::lock_guard lock(handlers->lock);
                deliver = handlers->onAudio;
            }
            if (deliver) deliver(std::move(buffer));
        };
        systemAudio_->onAudioStopped = [handlers](const std::string& reason, const Platform::UUID& generation) {
            std::function<void(std::exception_ptr, Platform::UUID)> report;
            {
                std::lock_guard lock(handlers->lock);
                report = handlers->onAudioStopped;
            }
            if (report) report(std::make_exception_ptr(Platform::Audio::AudioError(reason)), generation);
        };
    }
    // The public callbacks are copied at switch-on; assigning a new one later has no effect until
    // the next switch-on. Switching off leaves the copies in place.
    if (on) {
        std::lock_guard lock(audioHandlers_->lock);
        audioHandlers_->onAudio = onAudio;
        audioHandlers_->onAudioStopped = onAudioStopped;
    }
    auto audio = systemAudio_;
    auto switched = audio->setAudioCapture(on);
    co_await std::move(switched);
}

// A default UUID until the first setAudioCapture, which creates the capture.
Platform::UUID CaptureManager::audioGeneration() const {
    return systemAudio_ ? systemAudio_->audioGeneration() : Platform::UUID();
}

bool CaptureManager::hasAudioStream() const { return systemAudio_ && systemAudio_->hasAudioStream(); }

// Both values are read under one lock, so they belong together. The frame count is not reset for a
// new stream: with an equal generation, 120 then 121 means one new complete frame.
CaptureManager::Checkpoint CaptureManager::checkpoint() const {
    std::lock_guard lock(streamLock_);
    return {outputGeneration_, completeFrameCount_};
}

bool CaptureManager::receivedOutputFrame() const {
    std::lock_guard lock(streamLock_);
    return receivedOutputFrame_;
}

Task<std::vector<CaptureManager::Display>> CaptureManager::fetchDisplays() {
    // Every awaited task is a named variable: g++ 12 destroys the temporary of
    // a co_await expression twice when an exception leaves it (heap corruption).
    auto fetch = detail::shareableContent(false, true);
    auto content = co_await std::move(fetch);
    co_return content.displays;
}

// Turns points into pixels and fits them into the limits without ever enlarging. A 1440x900 area
// at scale 2 is 2880x1800; with limits of 4096x1350 the factor is min(1.42, 0.75, 1) = 0.75, which
// gives 2160x1350. A scale below 1 or not finite counts as 1, one above 4 as 4.
CaptureManager::Size CaptureManager::captureSize(SC::Rect contentRect, double scale, int maxWidth, int maxHeight) {
    const double s = std::isfinite(scale) && scale >= 1 ? std::min(scale, 4.0) : 1.0;
    auto truncated = [](double v) { return std::isfinite(v) ? std::trunc(v) : 0.0; };
    const double pw = std::max(2.0, s * truncated(contentRect.width));
    const double ph = std::max(2.0, s * truncated(contentRect.height));
    const double u = std::min({double(maxWidth) / pw, double(maxHeight) / ph, 1.0});
    // Rounds down to an even number of at least 2: 1367 becomes 1366, and 0 or 1 becomes 2. The
    // 4:2:0 formats share one colour sample among 2x2 pixels.
    auto even = [](double v) {
        auto n = static_cast<long long>(std::isfinite(v) && v > 0 ? std::trunc(v) : 0);
        n -= n % 2;
        return int(std::max<long long>(2, n));
    };
    return {even(pw * u), even(ph * u)};
}

// Reads the members as they are now, so callers must store new values before calling. Reference
// pixels use the full source size in BGRA and leave any scaling to later stages; otherwise the
// stream itself delivers the reduced size.
SC::StreamConfiguration CaptureManager::makeConfiguration(int fps) const {
    SC::StreamConfiguration c;
    c.width = hevcReferencePixels ? sourceWidth : width;
    c.height = hevcReferencePixels ? sourceHeight : height;
    // Keeps the division below valid: 0 becomes 1 frame a second, 200 becomes 120.
    const int r = std::clamp(fps, 1, 120);
    c.minimumFrameInterval = Platform::seconds(1.0 / r);
    c.queueDepth = zorvikStreamMode ? 5 : 3;
    c.pixelFormat = hevcReferencePixels ? SC::PixelFormat::bgra
                    : zorvikStreamMode  ? SC::PixelFormat::yuv420FullRange
                                        : SC::PixelFormat::yuv420VideoRange;
    c.colorSpace = "sRGB";
    c.showsCursor = cursorVisible;
    // Sound comes from the separate audio capture, never from the screen stream.
    c.capturesAudio = false;
    c.sampleRate = 48000;
    c.channelCount = 2;
    c.excludesCurrentProcessAudio = true;
    return c;
}

// Fails unless every requested window exists and belongs to this process. With {11, 12} wanted and
// only 11 found, it throws rather than return a filter that lets window 12 into the picture. An
// empty set needs no query.
Task<SC::ContentFilter> CaptureManager::makeFilter(Display display, std::set<std::uint32_t> windowIDs) {
    SC::ContentFilter filter{display, {}};
    if (windowIDs.empty()) co_return filter;
    auto fetch = detail::shareableContent(false, false);
    auto content = co_await std::move(fetch);
    const auto self = std::int32_t(::getpid());
    std::set<std::uint32_t> kept;
    for (const auto& w : content.windows)
        if (windowIDs.count(w.windowID) && w.owningProcessID == self) kept.insert(w.windowID);
    if (kept != windowIDs) throw CaptureError::curtainUnavailable();
    filter.excludedWindows.assign(kept.begin(), kept.end());
    co_return filter;
}

// Switches stream, generation and per-stream results in one locked step, so the capture queue
// never sees a new stream with an old error or flag. The generation member must be set before the
// call, because it is copied here.
void CaptureManager::setOutputStream(const std::shared_ptr<Stream>& stream) {
    std::lock_guard lock(streamLock_);
    outputStream_ = stream;
    outputGeneration_ = generation;
    receivedOutputFrame_ = false;
    outputError_ = nullptr;
    captureTiming_ = ZorvikStreamCaptureTimingWindow();
}

Task<void> CaptureManager::start(std::uint32_t displayID, int maxWidth, int maxHeight, int fps,
                                 std::optional<std::vector<Display>> displays, std::function<bool()> commitCheck) {
    auto self = shared_from_this();
    std::vector<Display> list;
    if (displays) list = std::move(*displays);
    else {
        auto fetch = fetchDisplays();
        list = co_await std::move(fetch);
    }
    auto it = std::find_if(list.begin(), list.end(), [&](const Display& d) { return d.displayID == displayID; });
    // A display without an area is treated like a missing one.
    if (it == list.end() || it->width == 0 || it->height == 0) throw CaptureError::noDisplay();
    const Display display = *it;
    auto making = makeFilter(display, excludedWindowIDs);
    auto filter = co_await std::move(making);
    const auto size = captureSize(filter.contentRect(), filter.pointPixelScale(), maxWidth, maxHeight);

    // The check sees the new generation and sizes; a refused start puts the
    // old ones back, because the previous stream keeps running with them.
    const auto previous = std::make_tuple(generation, width, height, sourceWidth, sourceHeight, frameRate);
    generation = Platform::UUID::random();
    width = sourceWidth = size.width;
    height = sourceHeight = size.height;
    frameRate = std::clamp(fps, 1, 120);

    auto newStream = Stream::create(filter, makeConfiguration(frameRate), weak_from_this());
    newStream->addStreamOutput(weak_from_this(), SC::OutputType::screen, queue_);
    if (onStreamCreated) onStreamCreated(*newStream);

    // An empty check refuses as well. No co_await lies between saving the old values and this
    // restore, so it cannot overwrite those of another start; stream_ has not been touched yet.
    if (!commitCheck || !commitCheck()) {
        std::tie(generation, width, height, sourceWidth, sourceHeight, frameRate) = previous;
        throw Platform::CancellationError();
    }
    stream_ = newStream;
    // Must come before startCapture: a frame can arrive before the start is reported complete, and
    // it would be dropped if its stream were not current.
    setOutputStream(newStream);
    try {
        {
            auto call = detail::serviceCall([newStream](SC::CompletionHandler done) { newStream->startCapture(std::move(done)); });
            co_await std::move(call);
        }
    } catch (...) {
        // A stop or another start may have run during the wait; then the current stream is not
        // ours to clear. Unlike a refused start, a failed one keeps the new generation and sizes.
        if (stream_ == newStream) {
            stream_.reset();
            setOutputStream(nullptr);
        }
        throw;
    }
    activeDisplay = display;
    if (onStreamStarted) onStreamStarted();
}

Task<void> CaptureManager::stop() {
    auto self = shared_from_this();
    // All state is cleared before the wait and none is touched after it, so late frames are
    // ignored, a start made meanwhile is left alone, and a failing stopCapture still leaves the
    // manager stopped. The new generation also ends a waitForFirstFrame for the old one.
    auto old = std::move(stream_);
    generation = Platform::UUID::random();
    stream_.reset();
    setOutputStream(nullptr);
    activeDisplay.reset();
    if (old) {
        auto call = detail::serviceCall([old](SC::CompletionHandler done) { old->stopCapture(std::move(done)); });
        co_await std::move(call);
    }
}

// Polls every 50 ms for up to 3 seconds. A replaced or released stream ends the wait as a
// cancellation, and a stream error wins over a frame that has already come.
Task<void> CaptureManager::waitForFirstFrame(Platform::UUID wanted) {
    auto self = shared_from_this();
    const auto deadline = Platform::Clock::current().uptime() + Platform::seconds(3);
    while (true) {
        bool arrived = false;
        std::exception_ptr error;
        bool stale = false;
        {
            // The state is copied under the lock and acted on after it, so the lock is never held
            // across the sleep.
            std::lock_guard lock(streamLock_);
            if (outputGeneration_ != wanted || outputStream_.expired()) stale = true;
            else if (outputError_) error = outputError_;
            else arrived = receivedOutputFrame_;
        }
        if (stale) throw Platform::CancellationError();
        if (error) std::rethrow_exception(error);
        if (arrived) co_return;
        // Tested after the arrival, so a frame seen in the last round still counts.
        if (Platform::Clock::current().uptime() >= deadline) throw CaptureError::noFrames();
        co_await Platform::sleep(Platform::milliseconds(50));
    }
}

Task<void> CaptureManager::updateExcludedWindows(std::set<std::uint32_t> windowIDs) {
    auto self = shared_from_this();
    // Stored even when nothing runs, so that the next start builds its filter with these windows.
    excludedWindowIDs = windowIDs;
    auto running = stream_;
    if (!running || !activeDisplay) co_return;
    auto making = makeFilter(*activeDisplay, windowIDs);
    auto filter = co_await std::move(making);
    // A stream that replaced ours during the wait may have been built with another set, so success
    // must not be reported for it. The same holds after the update below.
    if (stream_ != running) throw CaptureError::curtainUnavailable();
    {
        auto call = detail::serviceCall(
            [running, filter](SC::CompletionHandler done) { running->updateContentFilter(filter, std::move(done)); });
        co_await std::move(call);
    }
    if (stream_ != running) throw CaptureError::curtainUnavailable();
}

Task<void> CaptureManager::setCursorVisible(bool visible) {
    auto self = shared_from_this();
    if (visible == cursorVisible) co_return;
    const bool before = cursorVisible;
    // Set before the configuration is built, since makeConfiguration reads it. Without a stream
    // the value simply waits for the next start; a failed update puts the old one back.
    cursorVisible = visible;
    auto running = stream_;
    if (!running) co_return;
    try {
        co_await updateInPlace(running, makeConfiguration(frameRate));
    } catch (...) {
        cursorVisible = before;
        throw;
    }
}

// Takes both arguments by value, because a coroutine can outlive its caller's references while it
// waits.
Task<void> CaptureManager::updateInPlace(std::shared_ptr<Stream> running, SC::StreamConfiguration configuration) {
    auto call = detail::serviceCall([running, configuration](SC::CompletionHandler done) {
        running->updateConfiguration(configuration, std::move(done));
    });
    co_await std::move(call);
}

// --- Quality ------------------------------------------------------------------------------

namespace {
// An unset transport equals neither value and gives false.
bool referenceTransport(const std::optional<ZorvikStreamTransport>& t) {
    return t == ZorvikStreamTransport::tcp || t == ZorvikStreamTransport::webRTC;
}
} // namespace

// Tells whether the decision would flip hevcReferencePixels. The conditions repeat those in
// applyDecision and must change together with them; the software flag used is the stored one.
bool CaptureManager::needsReferenceModeChange(const QualityDecision& d) const {
    bool wanted = false;
    if (d.fixedVideo) wanted = d.chroma == VideoChroma::yuv444 && !zorvikStreamSoftware;
    else if (d.zorvikStreamMode && d.userTuned && !zorvikStreamSoftware) wanted = referenceTransport(d.zorvikStreamTransport);
    return wanted != hevcReferencePixels;
}

Task<void> CaptureManager::applyQuality(QualityDecision decision, bool software, ZorvikStreamAdaptiveQuality::Output output) {
    auto self = shared_from_this();
    const auto previous = std::make_tuple(zorvikStreamSoftware, zorvikStreamOutput);
    const auto startedAs = generation;
    // Stored first because applyDecision reads both. If that fails they are put back, except when
    // the generation has changed: a start or stop has then intervened and the old values are no
    // longer the ones to return to.
    zorvikStreamSoftware = software;
    zorvikStreamOutput = output;
    try {
        co_await applyDecision(decision);
    } catch (...) {
        if (generation == startedAs) std::tie(zorvikStreamSoftware, zorvikStreamOutput) = previous;
        throw;
    }
}

Task<void> CaptureManager::applyDecision(QualityDecision d) {
    auto self = shared_from_this();
    auto running = stream_;
    if (!running) co_return;
    const auto transport = d.zorvikStreamTransport.value_or(ZorvikStreamTransport::tcp);
    std::int64_t w = 0, h = 0, r = 0;
    bool mode = false, reference = false;
    if (d.fixedVideo) {
        reference = d.chroma == VideoChroma::yuv444 && !zorvikStreamSoftware;
        const auto p = d.encoderParameters(sourceWidth, sourceHeight);
        w = p.width, h = p.height, r = p.fps;
        // An unset transport never matches here, so such a fixed decision is applied again each
        // time, with tcp stored in its place.
        if (w == width && h == height && r == frameRate && zorvikStreamMode && d.zorvikStreamTransport &&
            *d.zorvikStreamTransport == zorvikStreamTransport && reference == hevcReferencePixels)
            co_return;
        mode = true;
    } else if (!d.zorvikStreamMode) {
        const auto p = d.encoderParameters(sourceWidth, sourceHeight);
        w = p.width, h = p.height, r = p.fps;
    } else {
        const double s = zorvikStreamOutput.scale;
        std::int64_t sw = sourceWidth, sh = sourceHeight, edge = d.longEdge;
        // Tuned settings scale the captured size and the long edge: with s = 0.5, a 2880x1800
        // source and an edge of 1920 become 1440x900 and 960.
        if (d.userTuned) {
            sw = std::int64_t(std::trunc(s * sourceWidth));
            sh = std::int64_t(std::trunc(s * sourceHeight));
            edge = std::int64_t(std::trunc(s * double(d.longEdge)));
        } else if (activeDisplay) {
            // The factor 2 stands for the pixels of a 2x display; never more than the display has.
            const double pixelScale = SC::ContentFilter{*activeDisplay, {}}.pointPixelScale();
            // On a 1440x900 display of pixel scale 2 with s = 0.75, f is 2 and the size 2160x1350;
            // in software mode f is 1 and the size 1080x675.
            const double f = std::min(zorvikStreamSoftware ? 1.0 : 2.0, pixelScale);
            sw = std::int64_t(std::trunc(f * s * activeDisplay->width));
            sh = std::int64_t(std::trunc(f * s * activeDisplay->height));
        }
        QualityDecision derived;
        derived.longEdge = edge;
        // The adaptive rate can only lower the decision's: 60 and 45 give 45.
        derived.fps = std::min(d.fps, zorvikStreamOutput.fps);
        derived.bitrate = zorvikStreamOutput.bitrate;
        derived.zorvikStreamMode = true;
        derived.zorvikStreamTransport = d.zorvikStreamTransport;
        derived.userTuned = d.userTuned;
        // Truncation can bring a tiny side down to 0, so each is raised to at least 1.
        const auto p = derived.encoderParameters(std::max<std::int64_t>(sw, 1), std::max<std::int64_t>(sh, 1));
        w = p.width, h = p.height, r = p.fps;
        reference = d.userTuned && referenceTransport(d.zorvikStreamTransport) && !zorvikStreamSoftware;
        mode = true;
    }
    // Spares the running stream an update that would change nothing. A fixed decision has already
    // made its own comparison.
    if (!d.fixedVideo && w == width && h == height && r == frameRate && mode == zorvikStreamMode &&
        transport == zorvikStreamTransport && reference == hevcReferencePixels)
        co_return;
    const auto previous =
        std::make_tuple(width, height, frameRate, zorvikStreamMode, zorvikStreamTransport, hevcReferencePixels);
    // Stored ahead of the update because makeConfiguration builds from these members.
    width = int(w);
    height = int(h);
    frameRate = int(r);
    zorvikStreamMode = mode;
    zorvikStreamTransport = transport;
    hevcReferencePixels = reference;
    try {
        if (inPlaceUpdateCheck && activeDisplay)
            if (auto refused = inPlaceUpdateCheck(*activeDisplay)) std::rethrow_exception(refused);
        co_await updateInPlace(running, makeConfiguration(frameRate));
    } catch (...) {
        // Only while the same stream is current; a start during the wait has set sizes of its own,
        // which the old values must not replace.
        if (stream_ == running)
            std::tie(width, height, frameRate, zorvikStreamMode, zorvikStreamTransport, hevcReferencePixels) = previous;
        throw;
    }
}

void CaptureManager::didOutputSampleBuffer(Stream& stream, const SampleBuffer& sample, SC::OutputType type) {
    if (type != SC::OutputType::screen) return; // audio samples belong to the audio stream's handler
    // Taken before the lock, so that waiting for it does not count as frame delay.
    const double arrival = Platform::uptimeSeconds();
    {
        std::lock_guard lock(streamLock_);
        auto current = outputStream_.lock();
        if (!current || current.get() != &stream) return;
    }
    if (!sample.valid || !sample.attachments || sample.attachments->empty() || !sample.attachments->front().status)
        return;
    const std::int64_t status = *sample.attachments->front().status;
    const double pts = sample.presentationTime;
    const bool complete = status == std::int64_t(SC::FrameStatus::complete);

    std::optional<ZorvikStreamCaptureTimingWindow> due;
    Platform::UUID epoch;
    {
        // The lock was released in between, so the stream may have been replaced; without this
        // second check its frame would count for the new one.
        std::lock_guard lock(streamLock_);
        auto current = outputStream_.lock();
        if (!current || current.get() != &stream) return;
        // Only a complete frame with pixels ends waitForFirstFrame. Other statuses still go into
        // the timing window below.
        if (complete && sample.imageBuffer) {
            completeFrameCount_ += 1;
            receivedOutputFrame_ = true;
        }
        epoch = outputGeneration_;
        if (captureTiming_.record(status, arrival, pts)) {
            // The full window is copied and restarted under the lock, and the copy is logged after
            // it, so that logging holds nobody up.
            due = captureTiming_;
            captureTiming_.reset(arrival);
        }
    }
    if (due) {
        // The summary is already "key=value" pairs; log them as such.
        std::vector<Platform::Log::Field> fields{Platform::Log::pub("epoch", epoch.uuidString())};
        const std::string summary = due->summary();
        // Splits at spaces, then at the first equals sign: "a=1 b=2" gives a with 1 and b with 2.
        // A part without the sign gets an empty value.
        size_t begin = 0;
        while (begin < summary.size()) {
            size_t end = summary.find(' ', begin);
            if (end == std::string::npos) end = summary.size();
            const std::string part = summary.substr(begin, end - begin);
            const size_t eq = part.find('=');
            fields.push_back(Platform::Log::Field{part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1), true});
            begin = end + 1;
        }
        timingLogger_.write(Platform::Log::Level::notice, "capture_timing", fields);
    }
    // Called without the lock, so the receiver may ask for a checkpoint. It can get a complete
    // sample without pixels and has to check for that.
    if (complete && onFrame) onFrame(sample);
}

void CaptureManager::didStopWithError(Stream& stream, std::exception_ptr error) {
    Platform::UUID stopped;
    {
        std::lock_guard lock(streamLock_);
        auto current = outputStream_.lock();
        // An old stream that fails after a restart must not mark the new one as broken.
        if (!current || current.get() != &stream) return;
        stopped = outputGeneration_;
        outputError_ = error;
    }
    // The generation was read together with the error, so the receiver can tell which run ended.
    // stream_ is left as it is; a stop or the next start replaces it.
    if (onError) onError(error, stopped);
}

} // namespace Kaldrevian
