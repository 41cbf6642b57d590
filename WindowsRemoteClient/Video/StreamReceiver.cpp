#include "WindowsRemoteClient/Video/StreamReceiver.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"

#include <cstdio>

#include <cctype>
#include <cmath>
#include <limits>

namespace WindowsRemoteClient {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
constexpr double kRealtimeReportGap = 0.25;
constexpr double kS2ReportGap = 0.1;
constexpr double kStallAfter = 5;
constexpr auto kTick = std::chrono::milliseconds(20);
constexpr std::size_t kPacedMinimum = 37, kPacedMaximum = 16'384;
constexpr std::size_t kRealtimeMinimum = 40;
constexpr std::size_t kS2Minimum = 68, kS2Maximum = 1'092;

const Platform::Log& receiverLog() {
    static const Platform::Log log("com.telvorani.kaldrevian.windows", "RealtimeAssembly");
    return log;
}

std::string measuringText() { return Platform::localized("수신 측정 중"); }

} // namespace

Bytes streamEpoch(const UUID& offerID) {
    std::string text = offerID.uuidString();
    for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return Bytes(text.begin(), text.end());
}

std::shared_ptr<WindowsZorvikStreamReceiver> WindowsZorvikStreamReceiver::make(Clocks clocks) {
    return std::make_shared<WindowsZorvikStreamReceiver>(Private{}, std::move(clocks));
}

WindowsZorvikStreamReceiver::WindowsZorvikStreamReceiver(Private, Clocks clocks)
    : clocks_(std::move(clocks)), lastReport_(kMinusInfinity), lastTrace_(kMinusInfinity), rateText_(measuringText()) {
    if (!clocks_.uptime) clocks_.uptime = [] { return Platform::uptimeSeconds(); };
    if (!clocks_.media) clocks_.media = [] { return Platform::uptimeSeconds(); };
}

WindowsZorvikStreamReceiver::~WindowsZorvikStreamReceiver() {
    std::unique_ptr<Platform::DispatchQueue> queue;
    {
        std::lock_guard l(lock_);
        if (timer_ && queue_) queue_->cancel(*timer_);
        timer_.reset();
        queue = std::move(queue_);
    }
    // The tick holds the receiver weakly, so a tick that runs now finds it gone.
    queue.reset();
}

void WindowsZorvikStreamReceiver::setOnVideo(VideoHandler h) {
    std::lock_guard l(lock_);
    onVideo_ = std::move(h);
}
void WindowsZorvikStreamReceiver::setOnFailure(std::function<void()> h) {
    std::lock_guard l(lock_);
    onFailure_ = std::move(h);
}
void WindowsZorvikStreamReceiver::setOnReferenceLoss(std::function<void()> h) {
    std::lock_guard l(lock_);
    onReferenceLoss_ = std::move(h);
}
void WindowsZorvikStreamReceiver::setOnS2Report(std::function<void(std::uint64_t, std::uint64_t, bool, bool)> h) {
    std::lock_guard l(lock_);
    onS2Report_ = std::move(h);
}
void WindowsZorvikStreamReceiver::setOnReport(std::function<void(const Bytes&)> h) {
    std::lock_guard l(lock_);
    onReport_ = std::move(h);
}
void WindowsZorvikStreamReceiver::setOnRealtimeStatus(std::function<void(std::uint64_t, std::uint64_t, const std::string&)> h) {
    std::lock_guard l(lock_);
    onRealtimeStatus_ = std::move(h);
}

void WindowsZorvikStreamReceiver::start(const UUID& offerID, bool realtime, bool hevcSettingsAccepted,
                                        bool keyframeDeadlineAccepted, bool s2) {
    std::lock_guard l(lock_);
    if (timer_ && queue_) queue_->cancel(*timer_);
    timer_.reset();
    frameClock_ = S1RemoteClock{};
    const double now = uptime();
    s2_ = s2;
    s2Reliable_ = false;
    s2Assembler_ = Kaldrevian::ZorvikStreamS2Reassembly{};
    s2Retired_ = s2Received_ = s2FallbackSequence_ = 0;
    s2Started_ = s2LastFrame_ = now;
    realtime_ = realtime;
    assembler_ = RealtimeVideoAssembler(!hevcSettingsAccepted, hevcSettingsAccepted && keyframeDeadlineAccepted);
    reportSerial_ = 0;
    reportPending_ = false;
    reportGeneration_ = UUID::random();
    lastReport_ = kMinusInfinity;
    rateDelivered_ = comparisonVideoFrames_ = 0;
    rateTime_ = 0;
    rateBytes_ = ratePackets_ = realtimeVideoBytes_ = realtimeVideoPackets_ = reliableVideoBytes_ = comparisonVideoBytes_ = 0;
    probeBytes_ = probePackets_ = 0;
    rateText_ = measuringText();
    observedLoss_ = 0;
    observedWaiting_ = true;
    lastTrace_ = kMinusInfinity;
    epoch_ = streamEpoch(offerID);
    if (realtime || s2) {
        if (!queue_) queue_ = std::make_unique<Platform::DispatchQueue>("windows.realtime.expiry");
        std::weak_ptr<WindowsZorvikStreamReceiver> weak = weak_from_this();
        timer_ = queue_->every(kTick, kTick, [weak] {
            if (auto self = weak.lock()) self->tick();
        });
    }
    framing_.clear();
    framing_.waitingForKeyframe = true;
}

void WindowsZorvikStreamReceiver::resetSession() {
    if (timer_ && queue_) queue_->cancel(*timer_);
    timer_.reset();
    frameClock_ = S1RemoteClock{};
    assembler_ = RealtimeVideoAssembler(true, false);
    epoch_.reset();
    framing_.clear();
}

void WindowsZorvikStreamReceiver::stop() {
    std::lock_guard l(lock_);
    resetSession();
    onReferenceLoss_ = nullptr;
}

void WindowsZorvikStreamReceiver::fail() {
    resetSession();
    if (onFailure_) onFailure_();
}

bool WindowsZorvikStreamReceiver::sameEpoch(ByteView m) const {
    return epoch_ && m.size() >= kEpochSize && std::equal(epoch_->begin(), epoch_->end(), m.begin());
}

bool WindowsZorvikStreamReceiver::ingest(ByteView bytes, std::size_t offset) {
    WindowsStreamFraming::Context c;
    c.realtime = realtime_;
    c.mediaNow = clocks_.media();
    c.frameClock = &frameClock_;
    c.deliver = [this](ZorvikStreamVideoFrame&& frame) {
        comparisonVideoBytes_ += frame.bytes.size();
        comparisonVideoFrames_ += 1;
        if (s2_) s2LastFrame_ = uptime();
        if (onVideo_) onVideo_(frame);
    };
    if (framing_.ingest(bytes, offset, c) == WindowsStreamFraming::Result::ok) return true;
    fail();
    return false;
}

void WindowsZorvikStreamReceiver::receive(ByteView m, bool binary) {
    std::lock_guard l(lock_);
    if (!epoch_) return;
    if (s2_ && !s2Reliable_) return;
    if (realtime_) {
        if (!binary || m.size() < kRealtimeMinimum || m.size() > kRealtimeMessageMaximum || !sameEpoch(m)) return;
        const double now = uptime();
        if (m[36] == 'Z' && m[37] == 'P' && m[38] == 'B' && m[39] == '1') {
            if (m.size() != kRealtimeMessageMaximum) return;
            probeBytes_ += kRealtimeMessageMaximum;
            probePackets_ += 1;
            reportRealtime(now);
            return;
        }
        if (m.size() < kRealtimeMessageMinimum || m[36] != 'R' || m[37] != 'V' || m[38] != 1) return;
        realtimeVideoBytes_ += m.size();
        realtimeVideoPackets_ += 1;
        deliverUnits(assembler_.insert(m, *epoch_, now));
        reportRealtime(now);
        return;
    }
    if (!binary || m.size() < kPacedMinimum || m.size() > kPacedMaximum) return fail();
    if (!sameEpoch(m)) return;
    reliableVideoBytes_ += m.size();
    if (!ingest(m, kEpochSize)) return;
    if (s2_) {
        s2Retired_ += m.size() - kEpochSize;
        s2Received_ += m.size() - kEpochSize;
        reportS2(uptime());
    }
}

void WindowsZorvikStreamReceiver::receiveS2(ByteView m, bool binary) {
    std::lock_guard l(lock_);
    if (!s2_ || s2Reliable_ || !epoch_ || !binary || m.size() < kS2Minimum || m.size() > kS2Maximum || !sameEpoch(m)) return;
    const double now = uptime();
    deliverS2(s2Assembler_.insert(m.subspan(kEpochSize), now));
    reportS2(now);
}

void WindowsZorvikStreamReceiver::tick() {
    std::lock_guard l(lock_);
    if (!epoch_) return;
    const double now = uptime();
    if (s2_) {
        if (!s2Reliable_) deliverS2(s2Assembler_.drain(now));
        reportS2(now);
    } else if (realtime_) {
        deliverUnits(assembler_.expire(now));
        reportRealtime(now);
    }
}

void WindowsZorvikStreamReceiver::deliverUnits(std::vector<RealtimeVideoAssembler::Unit>&& units) {
    if (onReferenceLoss_) {
        if (assembler_.loss == observedLoss_ && !assembler_.waiting) {
            observedWaiting_ = false;
        } else if (assembler_.loss == observedLoss_ && assembler_.waiting && observedWaiting_) {
            framing_.waitingForKeyframe = true;
            return;
        } else {
            onReferenceLoss_();
            observedLoss_ = assembler_.loss;
            observedWaiting_ = assembler_.waiting;
            if (assembler_.waiting) {
                framing_.waitingForKeyframe = true;
                return;
            }
        }
    }
    for (auto& unit : units) {
        // A unit that fails the session ends the pass: nothing after it reaches the framing.
        if (!epoch_) return;
        if (!isWellFormedFrame(unit.bytes, unit.key)) return fail();
        if (!ingest(unit.bytes, 0)) return;
        if (!framing_.isIdle()) return fail();
    }
    if (assembler_.waiting) framing_.waitingForKeyframe = true;
}

void WindowsZorvikStreamReceiver::deliverS2(std::vector<Kaldrevian::ZorvikStreamS2Reassembly::Output>&& outputs) {
    for (auto& o : outputs) {
        // A frame that fails the session ends the pass.
        if (!epoch_) return;
        s2Retired_ = std::max(s2Retired_, o.end);
        if (!o.data) {
            framing_.waitingForKeyframe = true;
            continue;
        }
        const Bytes& data = *o.data;
        s2Received_ += data.size();
        if (data.size() < Kaldrevian::ZorvikStreamMessage::headerSize) return fail();
        auto header = Kaldrevian::ZorvikStreamMessage::parse(ByteView(data).first(Kaldrevian::ZorvikStreamMessage::headerSize));
        if (!header || !isWellFormedFrame(data, header->keyframe)) return fail();
        if (!ingest(data, 0)) return;
        if (!framing_.isIdle()) return fail();
    }
}

void WindowsZorvikStreamReceiver::reportRealtime(double now) {
    if (!epoch_ || reportPending_ || now - lastReport_ < kRealtimeReportGap) return;
    lastReport_ = now;
    reportSerial_ += 1;
    const auto delivered = assembler_.delivered;
    if (rateTime_ == 0) {
        rateTime_ = now;
        rateBytes_ = realtimeVideoBytes_;
        ratePackets_ = realtimeVideoPackets_;
        rateDelivered_ = delivered;
    } else if (double dt = now - rateTime_; dt >= 1) {
        double mbps = double(realtimeVideoBytes_ - rateBytes_) * 8 / dt / 1'000'000;
        double fps = double(delivered - rateDelivered_) / dt;
        double pieces = double(realtimeVideoPackets_ - ratePackets_) / dt;
        const std::string format = Platform::localized("수신 영상 %.1f Mbps · 완성 %.1f FPS · 영상 조각 %.0f개/초");
        char text[256];
        std::snprintf(text, sizeof text, format.c_str(), mbps, fps, pieces);
        rateText_ = text;
        rateTime_ = now;
        rateBytes_ = realtimeVideoBytes_;
        ratePackets_ = realtimeVideoPackets_;
        rateDelivered_ = delivered;
    }
    if (now - lastTrace_ >= 1) {
        lastTrace_ = now;
        const auto& d = assembler_.diagnostics;
        using L = Platform::Log;
        receiverLog().notice("assembly", {L::pub("units", delivered), L::pub("loss", assembler_.loss),
                                          L::pub("waiting", assembler_.waiting), L::pub("idle", d.idle),
                                          L::pub("incomplete", d.incomplete), L::pub("late", d.late),
                                          L::pub("capacity", d.capacity), L::pub("metadata", d.metadata),
                                          L::pub("idr_recovery", d.idrRecovery), L::pub("dependent", d.dependent),
                                          L::pub("decoder_pressure", d.decoderPressure)});
    }
    RealtimeVideoReport report;
    report.id = std::string(epoch_->begin(), epoch_->end());
    report.serial = reportSerial_;
    report.loss = assembler_.loss;
    report.waiting = assembler_.waiting;
    report.probeVersion = 1;
    report.probeBytes = probeBytes_;
    report.probePackets = probePackets_;
    report.videoBytes = realtimeVideoBytes_;
    Bytes json;
    try {
        json = report.encode();
    } catch (const std::exception& e) {
        receiverLog().error("realtime_report_encoding_failed", {Platform::Log::pub("reason", std::string(e.what()))});
        return;
    }
    reportPending_ = true;
    std::weak_ptr<WindowsZorvikStreamReceiver> weak = weak_from_this();
    Platform::MainActor::post([weak, generation = reportGeneration_, epoch = *epoch_, json = std::move(json),
                               lossNow = assembler_.loss, delivered, rate = rateText_] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void(const Bytes&)> onReport;
        std::function<void(std::uint64_t, std::uint64_t, const std::string&)> onStatus;
        {
            std::lock_guard l(self->lock_);
            if (self->reportGeneration_ != generation) return;
            self->reportPending_ = false;
            if (self->epoch_ != epoch) return;
            onReport = self->onReport_;
            onStatus = self->onRealtimeStatus_;
        }
        if (onReport) onReport(json);
        if (onStatus) onStatus(delivered, lossNow, rate);
    });
}

void WindowsZorvikStreamReceiver::reportS2(double now) {
    if (!epoch_ || reportPending_ || now - lastReport_ < kS2ReportGap) return;
    lastReport_ = now;
    reportPending_ = true;
    const bool waiting = framing_.waitingForKeyframe;
    const bool stalled = waiting && !s2Reliable_ && now - s2LastFrame_ >= kStallAfter && now - s2Started_ >= kStallAfter;
    std::weak_ptr<WindowsZorvikStreamReceiver> weak = weak_from_this();
    Platform::MainActor::post([weak, generation = reportGeneration_, epoch = *epoch_, retired = s2Retired_,
                               received = s2Received_, waiting, stalled] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void(std::uint64_t, std::uint64_t, bool, bool)> onReport;
        {
            std::lock_guard l(self->lock_);
            if (self->reportGeneration_ != generation) return;
            self->reportPending_ = false;
            if (self->epoch_ != epoch) return;
            onReport = self->onS2Report_;
        }
        if (onReport) onReport(retired, received, waiting, stalled);
    });
}

void WindowsZorvikStreamReceiver::setFrameClock(const S1RemoteClock& clock) {
    std::lock_guard l(lock_);
    frameClock_ = clock;
}

void WindowsZorvikStreamReceiver::noteDecoderPressure(bool countsAsLoss) {
    std::lock_guard l(lock_);
    if (s2_) framing_.waitingForKeyframe = true;
    if (realtime_) {
        assembler_.diagnostics.decoderPressure += 1;
        assembler_.waiting = true;
        assembler_.localRecovery = !countsAsLoss;
        if (countsAsLoss) assembler_.loss += 1;
    }
    framing_.waitingForKeyframe = true;
    observedLoss_ = assembler_.loss;
    observedWaiting_ = true;
}

bool WindowsZorvikStreamReceiver::noteMeasuredDecoderPressure(const std::function<bool(ByteView)>& decoderWaits) {
    std::lock_guard l(lock_);
    if (!realtime_ || !epoch_ || !decoderWaits || !decoderWaits(*epoch_)) return false;
    assembler_.diagnostics.decoderPressure += 1;
    assembler_.waiting = true;
    assembler_.localRecovery = true;
    framing_.waitingForKeyframe = true;
    observedLoss_ = assembler_.loss;
    observedWaiting_ = true;
    return true;
}

bool WindowsZorvikStreamReceiver::fallbackToReliable(std::uint64_t retired, std::uint64_t received, std::uint64_t sequence) {
    std::lock_guard l(lock_);
    if (!s2_ || !epoch_ || sequence == 0 || retired < received) return false;
    if (s2Reliable_) return sequence == s2FallbackSequence_;
    if (retired < s2Retired_) return false;
    s2Reliable_ = true;
    s2FallbackSequence_ = sequence;
    s2Assembler_ = Kaldrevian::ZorvikStreamS2Reassembly{};
    reportGeneration_ = UUID::random();
    reportPending_ = false;
    lastReport_ = kMinusInfinity;
    s2Retired_ = retired;
    s2Received_ = received;
    framing_.clear();
    framing_.waitingForKeyframe = true;
    return true;
}

std::function<bool(std::uint64_t, std::uint64_t, std::uint64_t)> WindowsZorvikStreamReceiver::fallbackEntry() {
    std::weak_ptr<WindowsZorvikStreamReceiver> weak = weak_from_this();
    return [weak](std::uint64_t retired, std::uint64_t received, std::uint64_t sequence) {
        auto self = weak.lock();
        return self && self->fallbackToReliable(retired, received, sequence);
    };
}

std::optional<std::uint64_t> WindowsZorvikStreamReceiver::reliableVideoBytes(const UUID& offerID) const {
    std::lock_guard l(lock_);
    if (!epoch_ || realtime_ || *epoch_ != streamEpoch(offerID)) return std::nullopt;
    return reliableVideoBytes_;
}

std::optional<WindowsZorvikStreamReceiver::ComparisonSample>
WindowsZorvikStreamReceiver::comparisonSample(const UUID& offerID) const {
    std::lock_guard l(lock_);
    if (!epoch_ || realtime_ || *epoch_ != streamEpoch(offerID)) return std::nullopt;
    return ComparisonSample{comparisonVideoBytes_, comparisonVideoFrames_, uptime()};
}

WindowsZorvikStreamReceiver::Snapshot WindowsZorvikStreamReceiver::snapshot() const {
    std::lock_guard l(lock_);
    Snapshot s;
    s.session = epoch_.has_value();
    s.realtime = realtime_;
    s.s2 = s2_;
    s.s2Reliable = s2Reliable_;
    s.timer = timer_.has_value();
    s.waitingForKeyframe = framing_.waitingForKeyframe;
    s.s2Retired = s2Retired_;
    s.s2Received = s2Received_;
    s.probeBytes = probeBytes_;
    s.probePackets = probePackets_;
    s.realtimeVideoBytes = realtimeVideoBytes_;
    s.realtimeVideoPackets = realtimeVideoPackets_;
    s.reliableVideoBytes = reliableVideoBytes_;
    s.loss = assembler_.loss;
    s.delivered = assembler_.delivered;
    s.reportSerial = reportSerial_;
    s.rateText = rateText_;
    s.diagnostics = assembler_.diagnostics;
    return s;
}

} // namespace WindowsRemoteClient
