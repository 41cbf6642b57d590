#include "Kaldrevian/Peer/ScreenAudioDevice.h"
#include "Platform/Core/ThreadPriority.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/TimerQueue.h"
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

namespace Kaldrevian {

// A handler run at absolute uptime deadlines, once or repeating, on the
// platform's timer queue (which cannot outlive its owner, even when the
// handler drops the last reference to the device).
class DeadlineTimer {
public:
    DeadlineTimer(std::function<void()> handler, std::optional<std::uint64_t> repeatNs = std::nullopt)
        : handler_(std::move(handler)), repeat_(repeatNs), queue_("Quorrelix.audio.clock") {
        // The 10 ms clock: a late tick is a gap in the sound.
        queue_.async([] { Platform::runAsUserInteractive(); });
    }
    void schedule(std::uint64_t deadlineNs) {
        const std::uint64_t t = now();
        const std::chrono::nanoseconds delay(deadlineNs > t ? deadlineNs - t : 0);
        std::lock_guard<std::mutex> l(m_);
        if (id_) queue_.cancel(*id_);
        id_ = repeat_ ? queue_.every(delay, std::chrono::nanoseconds(*repeat_), handler_) : queue_.after(delay, handler_);
    }
    void cancel() {
        std::lock_guard<std::mutex> l(m_);
        if (id_) queue_.cancel(*id_);
        id_.reset();
    }

private:
    static std::uint64_t now() { return std::uint64_t(Platform::Clock::current().uptime().count()); }
    std::function<void()> handler_;
    std::optional<std::uint64_t> repeat_;
    std::mutex m_;
    std::optional<std::uint64_t> id_;
    Platform::TimerQueue queue_; // last: stopped before the rest goes
};

namespace {
std::uint64_t uptimeNs() { return std::uint64_t(Platform::Clock::current().uptime().count()); }
double hostSeconds() { return Platform::uptimeSeconds(); }
} // namespace

std::shared_ptr<ScreenAudioDevice> ScreenAudioDevice::create() { return std::shared_ptr<ScreenAudioDevice>(new ScreenAudioDevice()); }

std::shared_ptr<ScreenAudioDevice> ScreenAudioDevice::shared() {
    static std::shared_ptr<ScreenAudioDevice> device = create();
    return device;
}

ScreenAudioDevice::ScreenAudioDevice() : conversion_(std::make_unique<Platform::DispatchQueue>("Quorrelix.audio")) {
    conversion_->async([] { Platform::runAsUserInteractive(); });
}

ScreenAudioDevice::~ScreenAudioDevice() {
    std::unique_ptr<DeadlineTimer> r, p;
    {
        std::lock_guard<std::mutex> l(lock_);
        r = std::move(recording_);
        p = std::move(playout_);
    }
}

double ScreenAudioDevice::inputLatency() const {
    std::lock_guard<std::mutex> l(lock_);
    return inputLatency_;
}
void ScreenAudioDevice::setInputLatency(double v) {
    std::lock_guard<std::mutex> l(lock_);
    inputLatency_ = v;
}
bool ScreenAudioDevice::isRecording() const {
    std::lock_guard<std::mutex> l(lock_);
    return isRecording_;
}

bool ScreenAudioDevice::initializeWithDelegate(std::shared_ptr<AudioDeviceDelegate> delegate) {
    {
        std::lock_guard<std::mutex> l(lock_);
        delegate_ = std::move(delegate);
    }
    isInitialized_ = true;
    return true;
}

bool ScreenAudioDevice::terminateDevice() {
    stopRecording();
    stopPlayout();
    std::shared_ptr<AudioDeviceDelegate> released;
    {
        std::lock_guard<std::mutex> l(lock_);
        released = std::move(delegate_);
        delegate_.reset();
    }
    // Let go outside the lock: the last release may join the thread whose
    // tick is waiting for it.
    released.reset();
    isInitialized_ = false;
    isRecordingInitialized_ = false;
    return true;
}

bool ScreenAudioDevice::initializeRecording() {
    isRecordingInitialized_ = true;
    return true;
}

bool ScreenAudioDevice::startRecording() {
    std::uint64_t generation;
    std::shared_ptr<AudioDeviceDelegate> delegate;
    std::weak_ptr<ScreenAudioDevice> weak = weak_from_this();
    {
        std::lock_guard<std::mutex> l(lock_);
        if (isRecording_) return true;
        recordBuffer_.assign(size_t(blockFrames) * 2, 0);
        hasRecordBuffer_ = true;
        recordSampleTime_ = 0;
        inputLatency_ = 0.1;
        reportedCaptureEpoch_ = 0;
        generation = ++generation_;
        fifo_.reset();
        queuedConversions_ = queuedConversionFrames_ = 0;
        isRecording_ = true;
        recording_ = std::make_unique<DeadlineTimer>([weak, generation] {
            if (auto self = weak.lock()) self->recordTick(generation);
        });
        recordClock_.nextSampleTime = uptimeNs();
        convertedFrames_ = rejectedFrames_ = overflowFrames_ = underruns_ = 0;
        diagnosticAt_ = Platform::uptimeSeconds();
        delegate = delegate_;
    }
    if (delegate) {
        delegate->dispatchSync([&] {
            delegate->notifyAudioInputInterrupted();
            delegate->notifyAudioInputParametersChange();
        });
    }
    std::lock_guard<std::mutex> l(lock_);
    if (recording_ && generation_ == generation) recording_->schedule(uptimeNs());
    return true;
}

bool ScreenAudioDevice::stopRecording() {
    std::unique_ptr<DeadlineTimer> timer;
    {
        std::lock_guard<std::mutex> l(lock_);
        if (recording_) recording_->cancel();
        timer = std::move(recording_);
        isRecording_ = false;
        ++generation_;
        fifo_.reset();
        queuedConversions_ = queuedConversionFrames_ = 0;
        hasRecordBuffer_ = false;
    }
    timer.reset(); // joins the clock thread outside the lock
    std::weak_ptr<ScreenAudioDevice> weak = weak_from_this();
    conversion_->async([weak] {
        if (auto self = weak.lock()) {
            self->converter_.reset();
            self->conversionOutput_ = {};
        }
    });
    return true;
}

void ScreenAudioDevice::appendCapturedAudio(std::shared_ptr<const Platform::Audio::SampleBuffer> buffer) {
    if (!buffer) return;
    int n = buffer->frames;
    if (n <= 0 || n > maximumBufferFrames) return;
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> l(lock_);
        if (!isRecording_ || !delegate_) return;
        if (queuedConversions_ > 3 || queuedConversionFrames_ + n > maximumBufferFrames) {
            rejectedFrames_ += n;
            return;
        }
        ++queuedConversions_;
        queuedConversionFrames_ += n;
        generation = generation_;
    }
    std::weak_ptr<ScreenAudioDevice> weak = weak_from_this();
    conversion_->async([weak, generation, n, buffer] {
        if (auto self = weak.lock()) self->convert(generation, n, buffer);
    });
}

void ScreenAudioDevice::convert(std::uint64_t generation, int n, const std::shared_ptr<const Platform::Audio::SampleBuffer>& buffer) {
    bool current;
    {
        std::lock_guard<std::mutex> l(lock_);
        current = isRecording_ && generation_ == generation;
    }
    // Failures drop the buffer quietly: the clock keeps delivering silence.
    [&] {
        if (!current) return;
        const auto& format = buffer->format;
        if (!PCMConverter::supports(format) || !buffer->isValid()) return;
        if (!converter_ || converterGeneration_ != generation || !(converter_->inputFormat() == format)) {
            converter_ = std::make_unique<PCMConverter>(format);
            conversionOutput_ = {};
            converterGeneration_ = generation;
        }
        int capacity = PCMConverter::outputCapacity(n, format.sampleRate);
        if (conversionOutput_.size() < size_t(capacity) * 2) conversionOutput_.resize(size_t(capacity) * 2);
        int frames = converter_->convert(buffer->data.data(), n, conversionOutput_.data(), capacity);
        if (frames <= 0) return;
        double now = hostSeconds();
        double t = buffer->presentationTime;
        bool untimed = !std::isfinite(t) || t <= 0 || std::fabs(t - now) >= 60;
        std::lock_guard<std::mutex> l(lock_);
        if (!isRecording_ || generation_ != generation) return;
        convertedFrames_ += frames;
        overflowFrames_ += fifo_.append(conversionOutput_.data(), frames, untimed ? 0 : t, untimed);
    }();
    std::lock_guard<std::mutex> l(lock_);
    if (generation_ == generation) {
        queuedConversions_ -= 1;
        queuedConversionFrames_ -= n;
    }
}

void ScreenAudioDevice::recordTick(std::uint64_t generation) {
    std::shared_ptr<AudioDeviceDelegate> delegate;
    {
        std::lock_guard<std::mutex> l(lock_);
        if (!isRecording_ || generation_ != generation || !delegate_) return; // the clock stops here
        delegate = delegate_;
    }
    std::weak_ptr<ScreenAudioDevice> weak = weak_from_this();
    delegate->dispatchAsync([weak, generation] {
        if (auto self = weak.lock()) self->tickOnAudioThread(generation);
    });
}

void ScreenAudioDevice::tickOnAudioThread(std::uint64_t generation) {
    std::uint64_t start = uptimeNs();
    std::unique_lock<std::mutex> l(lock_);
    if (isRecording_ && generation_ == generation && hasRecordBuffer_ && delegate_) {
        auto delegate = delegate_;
        double now = hostSeconds();
        bool ok = fifo_.read(recordBuffer_.data(), blockFrames, now);
        if (!ok) ++underruns_;
        std::optional<double> captureAge;
        bool notify = false;
        if (fifo_.lastReadCaptureTime) {
            captureAge = std::clamp(now - *fifo_.lastReadCaptureTime, 0.0, 0.2);
            if (fifo_.captureEpoch != reportedCaptureEpoch_) {
                inputLatency_ = *captureAge;
                reportedCaptureEpoch_ = fifo_.captureEpoch;
                notify = true;
            }
        }
        AudioTimeStamp stamp;
        stamp.sampleTime = recordSampleTime_;
        stamp.flags = AudioTimeStamp::sampleTimeValid;
        if (auto c = fifo_.lastReadCaptureTime; c && *c > 0 && *c < 3.1536e9) {
            stamp.hostTime = std::uint64_t(std::llround(*c * 1e9));
            stamp.flags |= AudioTimeStamp::hostTimeValid;
        }
        recordSampleTime_ += blockFrames;
        double latency = inputLatency_;
        l.unlock();
        if (notify) delegate->notifyAudioInputParametersChange();

        std::weak_ptr<ScreenAudioDevice> weak = weak_from_this();
        AudioRenderBlock renderBlock = [weak](std::uint32_t&, const AudioTimeStamp&, int, std::uint32_t frames, AudioBufferList& list) {
            auto self = weak.lock();
            return self ? self->render(frames, list) : audioParameterError;
        };
        std::uint32_t flags = 0;
        delegate->deliverRecordedData(flags, stamp, 0, blockFrames, nullptr, nullptr, renderBlock);

        double nowUptime = Platform::uptimeSeconds();
        l.lock();
        if (nowUptime - diagnosticAt_ >= 5) {
            auto line = {Platform::Log::pub("converted_frames", convertedFrames_), Platform::Log::pub("rejected_frames", rejectedFrames_),
                         Platform::Log::pub("overflow_frames", overflowFrames_), Platform::Log::pub("silent_ticks", underruns_),
                         Platform::Log::pub("queued_frames", fifo_.frameCount),
                         Platform::Log::pub("pts_adjusted_batches_total", fifo_.adjustedTimestampBatches),
                         Platform::Log::pub("pts_discontinuities_total", fifo_.timestampDiscontinuities),
                         Platform::Log::pub("missing_frames_total", fifo_.missingFrames),
                         Platform::Log::pub("pts_correction_max_us", fmt::format("{:f}", fifo_.maximumTimestampCorrectionUS)),
                         Platform::Log::pub("capture_age_ms", fmt::format("{:f}", captureAge.value_or(latency) * 1000)),
                         Platform::Log::pub("rebuffer_total", fifo_.rebufferCount), Platform::Log::pub("expired_frames_total", fifo_.expiredFrames)};
            std::vector<Platform::Log::Field> fields(line);
            convertedFrames_ = rejectedFrames_ = overflowFrames_ = underruns_ = 0;
            diagnosticAt_ = nowUptime;
            l.unlock();
            logger_.write(Platform::Log::Level::notice, "capture_pcm", fields);
            l.lock();
        }
    }
    // The send clock schedules the next tick under the lock.
    if (generation_ == generation && recording_) recording_->schedule(recordClock_.advance(start));
}

int ScreenAudioDevice::render(std::uint32_t frames, AudioBufferList& list) {
    std::lock_guard<std::mutex> l(lock_);
    if (frames != std::uint32_t(blockFrames) || !hasRecordBuffer_ || recordBuffer_.size() != size_t(blockFrames) * 2) return audioParameterError;
    if (list.numberBuffers != 1 || list.buffers[0].numberChannels != 2 || list.buffers[0].dataByteSize < 1920 || !list.buffers[0].data)
        return audioParameterError;
    std::memcpy(list.buffers[0].data, recordBuffer_.data(), 1920);
    list.buffers[0].dataByteSize = 1920;
    return 0;
}

bool ScreenAudioDevice::initializePlayout() {
    isPlayoutInitialized_ = true;
    return true;
}

bool ScreenAudioDevice::startPlayout() {
    std::lock_guard<std::mutex> l(lock_);
    if (playout_) return true;
    playoutBuffer_.assign(size_t(blockFrames) * 2, 0);
    isPlaying_ = true;
    std::weak_ptr<ScreenAudioDevice> weak = weak_from_this();
    playout_ = std::make_unique<DeadlineTimer>([weak] {
        if (auto self = weak.lock()) self->playoutFire();
    }, std::uint64_t(10'000'000));
    playout_->schedule(uptimeNs());
    return true;
}

void ScreenAudioDevice::playoutFire() {
    std::shared_ptr<AudioDeviceDelegate> delegate;
    {
        std::lock_guard<std::mutex> l(lock_);
        if (playoutPending_ || !delegate_) return;
        playoutPending_ = true;
        delegate = delegate_;
    }
    std::weak_ptr<ScreenAudioDevice> weak = weak_from_this();
    delegate->dispatchAsync([weak, delegate] {
        auto self = weak.lock();
        if (!self) return;
        if (self->isPlaying_) {
            AudioTimeStamp stamp;
            AudioBufferList list;
            {
                std::lock_guard<std::mutex> l(self->lock_);
                stamp.sampleTime = self->sampleTime_;
                stamp.flags = AudioTimeStamp::sampleTimeValid;
                self->sampleTime_ += blockFrames;
                list.numberBuffers = 1;
                list.buffers[0] = {2, 1920, self->playoutBuffer_.data()};
            }
            std::uint32_t flags = 0;
            delegate->getPlayoutData(flags, stamp, 0, blockFrames, list); // the host plays nothing
        }
        std::lock_guard<std::mutex> l(self->lock_);
        self->playoutPending_ = false;
    });
}

bool ScreenAudioDevice::stopPlayout() {
    std::unique_ptr<DeadlineTimer> timer;
    {
        std::lock_guard<std::mutex> l(lock_);
        timer = std::move(playout_);
        isPlaying_ = false;
    }
    timer.reset();
    return true;
}

ScreenAudioDevice::Counters ScreenAudioDevice::counters() const {
    std::lock_guard<std::mutex> l(lock_);
    return {convertedFrames_, rejectedFrames_, overflowFrames_, underruns_, queuedConversions_, queuedConversionFrames_, fifo_.frameCount};
}

void ScreenAudioDevice::drainConversions() { conversion_->sync([] {}); }

std::function<void()> ScreenAudioDevice::pauseConversions() {
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    conversion_->async([opened] { opened.wait(); });
    return [gate] { gate->set_value(); };
}

} // namespace Kaldrevian
