#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include "Kaldrevian/Stream/ZorvikStreamDirectCarriers.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/DetachedJobs.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/ThreadPriority.h"
#include "ZorvikHEVCQuality/ZorvikHEVCQuality.h"
#include <atomic>

namespace Kaldrevian {

using Platform::Log;

namespace {
namespace Q = ZorvikHEVCQuality;
namespace SC = Platform::ScreenCapture;

// The reference scaler over the quality library: the captured picture goes in
// holding a reference to its storage, the scaled one comes back as a pixel
// buffer that holds the library's picture.
class LibraryQualityImages final : public ZorvikQualityImages {
public:
    explicit LibraryQualityImages(std::shared_ptr<Q::ZorvikQualityImages> images) : images_(std::move(images)) {}
    void scaleImage(Image source, int width, int height, bool fullChroma, std::function<void(Image)> completion) override {
        Q::QualityPixel picture;
        if (source && source->format == SC::PixelFormat::bgra && !source->planes.empty()) {
            const auto& p = source->planes[0];
            const Q::QualityPicture::Plane plane{p.data, p.stride, p.width, p.height};
            picture = Q::QualityPicture::wrap(Q::PictureFormat::bgra, source->width, source->height, 1, &plane,
                                              std::shared_ptr<void>(std::const_pointer_cast<SC::PixelBuffer>(source)));
        }
        if (!picture) {
            completion(nullptr);
            return;
        }
        images_->scaleImage(std::move(picture), width, height, fullChroma, [completion = std::move(completion)](Q::QualityPixel out) {
            completion(out ? toPixelBuffer(std::move(out)) : nullptr);
        });
    }

private:
    static Image toPixelBuffer(Q::QualityPixel out) {
        auto buffer = std::make_shared<SC::PixelBuffer>();
        buffer->format = out->format == Q::PictureFormat::yuv444f ? SC::PixelFormat::yuv444FullRange : SC::PixelFormat::yuv420FullRange;
        buffer->width = out->width;
        buffer->height = out->height;
        for (int i = 0; i < out->planeCount; ++i) {
            const auto& p = out->planes[i];
            buffer->planes.push_back({p.data, p.stride, p.width, p.height});
        }
        buffer->storage = std::shared_ptr<void>(out, out.get());
        return buffer;
    }
    std::shared_ptr<Q::ZorvikQualityImages> images_;
};
} // namespace

std::shared_ptr<ZorvikQualityImages> ZorvikQualityImages::make() {
    auto images = Q::ZorvikQualityImages::make();
    if (!images) return nullptr;
    return std::make_shared<LibraryQualityImages>(std::move(images));
}

ZorvikStreamReconstructionProbe::ZorvikStreamReconstructionProbe()
    : copier_(ZorvikQualityImages::make()), native_(std::make_shared<Q::ZorvikHEVCQualityProbe>()) {}

ZorvikStreamStream::HardwareTests ZorvikStreamStream::HardwareTests::standard() {
    HardwareTests t;
    t.available = [] { return ZorvikStreamHEVCEncoder::probeHardware(2.0); };
    t.speed = [](std::int64_t width, std::int64_t height) { return ZorvikStreamHEVCEncoder::benchmarkHardware(width, height, 7, 1.0); };
    t.abandoned = [] { return ZorvikStreamHEVCEncoder::stalledHardwareSessions(); };
    return t;
}

ZorvikStreamStream::ZorvikStreamStream(bool isHost) : host(isHost) {}

std::shared_ptr<ZorvikStreamStream> ZorvikStreamStream::create(bool isHost, Services services) {
    auto gone = std::make_shared<std::promise<void>>();
    auto goneFuture = gone->get_future().share();
    std::shared_ptr<ZorvikStreamStream> stream(new ZorvikStreamStream(isHost), [gone](ZorvikStreamStream* s) {
        delete s;
        gone->set_value();
    });
    stream->gone_ = std::move(goneFuture);
    if (services.makeQueue) {
        stream->queue = services.makeQueue();
    } else {
        stream->queue = ZorvikStreamQueue::timerQueue("Zorvik.zorvikStream.network");
        // User-interactive before any of its work: every send and receive of the picture runs here.
        stream->queue->async([] { Platform::runAsUserInteractive(); });
    }
    stream->hardwareTests_ = services.hardwareTests ? std::move(*services.hardwareTests) : HardwareTests::standard();
    stream->directGate = std::make_shared<ZorvikStreamQueueGate>(stream->queue.get());
    stream->interfaceAddresses = std::move(services.localInterfaceAddresses);
    stream->listenerIdentity = std::move(services.makeListenerIdentity);
    stream->wireTransports();
    return stream;
}

ZorvikStreamStream::~ZorvikStreamStream() {
    if (directGate) directGate->close();
    if (listener) listener->cancel();
    for (auto& c : connections)
        if (c) c->cancel();
    if (watchdog) queue->cancel(*watchdog);
    // The mapping's owner queue is this stream's, which goes with it.
    if (natMapping) natMapping->cancel();
    {
        std::lock_guard guard(lock);
        dropEncoderLocked();
    }
    // The last reference may go inside one of the transports' own callbacks
    // (they hold the stream only for a hop): let the transports go on the main actor.
    Platform::MainActor::post([rtc = std::move(rtc), s2Video = std::move(s2Video)] {});
}

void ZorvikStreamStream::release(std::shared_ptr<ZorvikStreamStream> stream) {
    if (!stream) return;
    // The wait is registered before the reference goes; the stream still ends
    // where it did (here, or at the end of the hop that holds it).
    Platform::DetachedJobs::run([gone = stream->gone_] { gone.wait_for(std::chrono::seconds(5)); });
    stream.reset();
}

void ZorvikStreamStream::hop(std::function<void(ZorvikStreamStream&)> work) {
    queue->async([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void ZorvikStreamStream::onMain(UUID run, std::function<void(ZorvikStreamStream&)> work) {
    Platform::MainActor::post([weak = weak_from_this(), run, work = std::move(work)] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock);
            if (self->inputGeneration != run) return;
        }
        work(*self);
    });
}

void ZorvikStreamStream::wireTransports() {
    std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
    auto onQueue = [weak](std::function<void(ZorvikStreamStream&)> work) {
        if (auto self = weak.lock()) self->hop(std::move(work));
    };
    rtc->setOnBytes([onQueue](Bytes bytes, UUID offerID) {
        onQueue([bytes = std::move(bytes), offerID](ZorvikStreamStream& s) mutable { s.receiveDataChannelBytes(std::move(bytes), offerID); });
    });
    rtc->setOnReady([onQueue] {
        onQueue([](ZorvikStreamStream& s) {
            s.rtcReady = true;
            s.checkDataChannelPath();
        });
    });
    rtc->setOnFailure([onQueue](ZorvikStreamRTCTransport::Failure cause) {
        onQueue([cause](ZorvikStreamStream& s) { s.dataChannelEnded(cause); });
    });
    s2Video->setOnReady([onQueue] {
        onQueue([](ZorvikStreamStream& s) {
            s.s2VideoReady = true;
            s.checkDataChannelPath();
        });
    });
    s2Video->setOnFailure([onQueue](ZorvikStreamS2RTC::Failure cause) {
        onQueue([cause](ZorvikStreamStream& s) { s.s2ChannelFailed(cause); });
    });
    s2Video->setOnPacket([onQueue](Bytes bytes, UUID offerID) {
        onQueue([bytes = std::move(bytes), offerID](ZorvikStreamStream& s) mutable { s.receiveS2Packet(std::move(bytes), offerID); });
    });
}

std::string_view ZorvikStreamStream::modeName(ZorvikStreamTransport m) {
    switch (m) {
    case ZorvikStreamTransport::tcp: return "tcp";
    case ZorvikStreamTransport::webRTC: return "webRTC";
    case ZorvikStreamTransport::udp: return "udp";
    }
    return "tcp";
}

ZorvikStreamAsyncPreparation<ZorvikStreamHEVCEncoder>& ZorvikStreamStream::encoderPreparation() {
    if (!encoderPreparation_) {
        std::weak_ptr<ZorvikStreamStream> weak = weak_from_this();
        encoderPreparation_ = std::make_unique<ZorvikStreamAsyncPreparation<ZorvikStreamHEVCEncoder>>(
            [weak](std::function<void()> work) {
                if (auto self = weak.lock()) self->queue->async(std::move(work));
            },
            [weak] {
                auto self = weak.lock();
                return self && self->queue->isCurrent();
            },
            "Zorvik.zorvikStream.encoder.prepare");
    }
    return *encoderPreparation_;
}

void ZorvikStreamStream::dropEncoderLocked() {
    if (encoder) encoder->invalidate();
    encoder.reset();
}

// ---------------------------------------------------------------------------
// Owner operations

bool ZorvikStreamStream::installClientIdentity(std::optional<ZorvikStreamTLSIdentity> given) {
    if (host) return false;
    auto made = given ? std::move(given) : ZorvikStreamTLSIdentity::generate();
    if (!made) return false;
    std::optional<ZorvikStreamTLSIdentity> old;
    {
        std::lock_guard guard(lock);
        old = std::move(identity);
        identity = std::move(made);
    }
    return true;
}

void ZorvikStreamStream::setGameMode(bool value) {
    hop([value](ZorvikStreamStream& s) { s.gameMode = value; });
}

void ZorvikStreamStream::setS2DeadlineSupported(bool value) {
    hop([value](ZorvikStreamStream& s) { s.s2DeadlineSupported = value; });
}

void ZorvikStreamStream::setS2RecoverySupported(bool value) {
    hop([value](ZorvikStreamStream& s) { s.s2RecoverySupported = value; });
}

void ZorvikStreamStream::setS2Test(bool value) {
    if (host) return;
    hop([value](ZorvikStreamStream& s) { s.stutterTest = value ? ZorvikStreamStutterTest::s2 : ZorvikStreamStutterTest::off; });
}

void ZorvikStreamStream::setViewerBackgroundUntil(std::optional<double> time) {
    hop([time](ZorvikStreamStream& s) { s.viewerBackgroundUntil = time; });
}

void ZorvikStreamStream::requestKeyframe() {
    hop([](ZorvikStreamStream& s) {
        if (!s.ready) return;
        s.sendMessage(ZorvikStreamMessage::encode(ZorvikStreamKind::keyFrameRequest, Platform::wallSecondsSince1970(), false, {}),
                      false, false, nullptr, nullptr);
    });
}

void ZorvikStreamStream::requestRecovery() {
    if (host) return;
    hop([](ZorvikStreamStream& s) {
        if (!s.ready) return;
        if (s.s2DeadlineActive() && s.s2RecoverySupported) return s.requestS2Recovery(Platform::uptimeSeconds());
        s.sendSmall(ZorvikStreamKind::keyFrameRequest, {});
    });
}

void ZorvikStreamStream::sendSmall(std::uint8_t kind, Bytes payload) {
    sendMessage(ZorvikStreamMessage::encode(kind, Platform::wallSecondsSince1970(), false, payload), false, false, nullptr, nullptr);
}

void ZorvikStreamStream::acceptOffer(ZorvikStreamOffer received) {
    if (host || !received.isValid()) return;
    hop([received = std::move(received)](ZorvikStreamStream& s) { s.handleOffer(received); });
}

void ZorvikStreamStream::handleS2Feedback(S2Feedback feedback) {
    hop([feedback = std::move(feedback)](ZorvikStreamStream& s) { s.receiveS2Feedback(feedback); });
}

bool ZorvikStreamStream::sendControl(const ControlMessage& message) {
    Bytes json;
    try {
        json = message.encode();
    } catch (const Wire::EncodingError&) {
        return false;
    }
    if (json.size() > 32768) return false;
    auto framed = ZorvikStreamMessage::encode(ZorvikStreamKind::control, Platform::wallSecondsSince1970(), false, json);
    std::int64_t budget = 65536;
    if (auto input = message.get<ControlMessage::Input>()) {
        if (input->_0.kind == InputKind::mouseMove) budget = 2048;
        else if (input->_0.kind == InputKind::gamepad) budget = 4096;
    }
    auto size = std::int64_t(framed.size());
    UUID run;
    {
        std::lock_guard guard(lock);
        if (!inputReady || inputBytes + size > budget) return false;
        inputBytes += size;
        run = inputGeneration;
    }
    startControlSend(std::move(framed), size, run);
    return true;
}

void ZorvikStreamStream::startControlSend(Bytes framed, std::int64_t size, UUID run) {
    hop([framed = std::move(framed), size, run](ZorvikStreamStream& s) mutable {
        // The reset that moved the run on has zeroed inputBytes.
        if (s.generation != run) return;
        std::weak_ptr<ZorvikStreamStream> weak = s.weak_from_this();
        s.sendMessage(std::move(framed), false, false, nullptr, [weak, size, run] {
            auto self = weak.lock();
            if (!self || self->generation != run) return;
            std::lock_guard guard(self->lock);
            self->inputBytes = std::max<std::int64_t>(0, self->inputBytes - size);
        });
    });
}

void ZorvikStreamStream::stopVideo() {
    {
        std::lock_guard guard(lock);
        inputReady = false;
        captureAllowed = false;
        dropEncoderLocked();
        latestCapture.reset();
        lastSubmittedCapture.reset();
    }
    hop([](ZorvikStreamStream& s) {
        s.reset();
        s.hostPlan.reset();
    });
}

void ZorvikStreamStream::close() {
    stopVideo();
    rtc->close();
    s2Video->close();
    hop([](ZorvikStreamStream& s) {
        s.stopped = true;
        std::optional<ZorvikStreamTLSIdentity> old;
        std::lock_guard guard(s.lock);
        old = std::move(s.identity);
        s.identity.reset();
    });
}

void ZorvikStreamStream::start(Settings settings) {
    hop([settings = std::move(settings)](ZorvikStreamStream& s) { s.startOnQueue(settings); });
}

// ---------------------------------------------------------------------------
// Failure

void ZorvikStreamStream::fail(const std::string& reason, std::optional<PeerTransportLoss> loss) {
    logger.error("zorvikStream_failure", {Log::pub("mode", modeName(mode)), Log::pub("reason", reason)});
    reset();
    hostPlan.reset();
    deliverFailure(reason, loss);
}

bool ZorvikStreamStream::s2DeadlineActive() const {
    return !s2ReliableRecovery && s2DeadlineSupported && offer && offer->s2DeadlineVersion == 1 &&
           stutterTest == ZorvikStreamStutterTest::s2 && mode == ZorvikStreamTransport::webRTC;
}

} // namespace Kaldrevian
