#pragma once
#include "Kaldrevian/Encoding/ZorvikStreamAdaptiveQuality.h"
#include "Kaldrevian/Encoding/ZorvikStreamCadenceWindow.h"
#include "Kaldrevian/Encoding/ZorvikStreamDeliveryAccounting.h"
#include "Kaldrevian/Encoding/ZorvikStreamHEVCEncoder.h"
#include "Kaldrevian/Encoding/ZorvikStreamVisualSearch.h"
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Kaldrevian/Protocol/MacAdvancedVideo.h"
#include "Kaldrevian/Protocol/QualitySettings.h"
#include "Kaldrevian/Protocol/S2Feedback.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Protocol/ZorvikStreamOffer.h"
#include "Kaldrevian/Protocol/ZorvikStreamTLSIdentity.h"
#include "Kaldrevian/Stream/PeerTransportLoss.h"
#include "Kaldrevian/Stream/ZorvikStreamAsyncPreparation.h"
#include "Kaldrevian/Stream/ZorvikStreamCompanions.h"
#include "Kaldrevian/Stream/ZorvikStreamDirect.h"
#include "Kaldrevian/Stream/ZorvikStreamQueue.h"
#include "Kaldrevian/Transport/S1FrameTiming.h"
#include "Kaldrevian/Transport/ZorvikStreamArrivalLedger.h"
#include "Kaldrevian/Transport/ZorvikStreamMessage.h"
#include "Kaldrevian/Transport/ZorvikStreamReceiver.h"
#include "Kaldrevian/Transport/ZorvikStreamRTCTransport.h"
#include "Kaldrevian/Transport/ZorvikStreamS2RTC.h"
#include "Kaldrevian/Transport/ZorvikStreamS2RateRecords.h"
#include "Kaldrevian/Transport/ZorvikStreamS2Reassembly.h"
#include "Kaldrevian/Transport/ZorvikStreamUDPFraming.h"
#include "Kaldrevian/Transport/ZorvikStreamUDPReassembly.h"
#include "Kaldrevian/Transport/ZorvikStreamVideoPayload.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Task.h"
#include "Platform/Video/PixelBuffer.h"
#include "Platform/X11/ScreenCapture.h"
#include <deque>
#include <future>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace Kaldrevian {

class ZorvikStreamQueueGate;

// One own-stream video connection, host or viewer, fixed at creation. The
// fields belong to `queue` unless the comment says `lock`; the owner calls the
// operations from the main actor and hears back there (onVideo excepted, which
// runs on the queue). Every run has its `generation`; whatever an older run
// scheduled does nothing once a reset has drawn a new one.
class ZorvikStreamStream : public std::enable_shared_from_this<ZorvikStreamStream> {
public:
    static constexpr double infinity = std::numeric_limits<double>::infinity();

    // The host's stream plan.
    struct Plan {
        std::string track;
        std::int64_t fps = 0;
        std::int64_t bitrate = 0;
        Bytes clientPin;
        ZorvikStreamTransport transport = ZorvikStreamTransport::tcp;
        bool gameMode = false;
        ZorvikStreamStutterTest stutterTest = ZorvikStreamStutterTest::off;
        bool fixedVideo = false;
        std::optional<UUID> qualityRequestID;
        VideoChroma chroma = VideoChroma::yuv420;
        bool operator==(const Plan&) const = default;
    };

    // What the peer hands over each time its stream settings change.
    struct Settings {
        bool enabled = false;
        std::optional<Bytes> clientPin;
        std::string track;
        std::int64_t fps = 0;
        std::int64_t bitrate = 0;
        ZorvikStreamTransport transport = ZorvikStreamTransport::webRTC;
        bool gameMode = false;
        ZorvikStreamStutterTest stutterTest = ZorvikStreamStutterTest::off;
        bool fixedVideo = false;
        std::optional<UUID> qualityRequestID;
        VideoChroma chroma = VideoChroma::yuv420;
        bool captureForwarding = false;
    };

    // How a send ended: the data-channel transport's errors or a direct write error.
    using SendError = std::variant<ZorvikStreamRTCTransport::Failure, TransportError, ZorvikStreamWriteError>;

    // The hardware tests the stream asks of the encoder subsystem; replaceable for tests.
    struct HardwareTests {
        std::function<bool()> available;
        std::function<ZorvikStreamHEVCEncoder::BenchmarkResult(std::int64_t, std::int64_t)> speed;
        // Encoders abandoned with a frame still inside, process-wide.
        std::function<std::int64_t()> abandoned;
        static HardwareTests standard();
    };
    struct Services {
        // The stream queue; the default is a timer queue "Zorvik.zorvikStream.network".
        std::function<std::unique_ptr<ZorvikStreamQueue>()> makeQueue;
        // The encoder subsystem's hardware tests by default.
        std::optional<HardwareTests> hardwareTests;
        // The host's interface addresses for the direct offer; the default lists the system's.
        std::function<std::vector<std::string>()> localInterfaceAddresses;
        // The direct listener's TLS identity; the default is a new one for every listener.
        std::function<std::optional<ZorvikStreamTLSIdentity>()> makeListenerIdentity;
    };

    // A captured sample: the capture service's image buffer with its
    // four-character format and its presentation time (uptime seconds).
    using CaptureSample = Platform::ScreenCapture::SampleBuffer;
    using LatestCapture = CaptureSample;
    using CaptureImage = std::shared_ptr<const Platform::ScreenCapture::PixelBuffer>;
    // The capture side's reference settings (written under the lock).
    struct ReferenceSettings {
        bool enabled = false;
        std::int64_t width = 0, height = 0;
        std::int64_t sourceWidth = 0, sourceHeight = 0;
        std::int64_t maximum = 0;
        bool operator==(const ReferenceSettings&) const = default;
    };
    // One encoded frame on its way from the encoder to the send decision.
    struct EncodedFrame {
        Bytes bytes;
        bool keyframe = false;
        std::optional<ZorvikStreamParameterSets> parameters;
        std::int64_t width = 0, height = 0;
        double deliveredAt = 0;
        // The capture's presentation time and when the picture reached the encoder (uptime seconds).
        std::optional<double> capturedAt, submittedAt;
    };
    struct TimedRTT {
        double milliseconds = 0;
        double time = 0;
        bool operator==(const TimedRTT&) const = default;
    };
    struct DeliveredRate {
        double bitsPerSecond = 0;
        double time = 0;
        bool operator==(const DeliveredRate&) const = default;
    };
    // One frame's datagrams on their way out; the completion runs once.
    struct UDPBatch {
        std::vector<Bytes> packets;
        std::size_t cursor = 0;
        std::function<void(std::optional<ZorvikStreamWriteError>)> completion;
        bool keyframe = false;
    };
    struct QueuedControl {
        ControlMessage message;
        bool pointer = false;
    };

    static std::shared_ptr<ZorvikStreamStream> create(bool host, Services services = {});
    // Drops an owner's reference. A hop still running on the stream's queue may
    // hold the last one, and its thread then outlives the owner: a detached job
    // waits (at most 5 s) until the stream is gone, so the process does not exit
    // under that hop.
    static void release(std::shared_ptr<ZorvikStreamStream> stream);
    ~ZorvikStreamStream();
    ZorvikStreamStream(const ZorvikStreamStream&) = delete;
    ZorvikStreamStream& operator=(const ZorvikStreamStream&) = delete;

    // --- Owner operations (main actor) -------------------------------------------------
    bool installClientIdentity(std::optional<ZorvikStreamTLSIdentity> identity);
    void setGameMode(bool value);
    void setS2DeadlineSupported(bool value);
    void setS2RecoverySupported(bool value);
    void setS2Test(bool value);
    void setViewerBackgroundUntil(std::optional<double> time);
    void requestKeyframe();
    void requestRecovery();
    void acceptOffer(ZorvikStreamOffer offer);
    void handleS2Feedback(S2Feedback feedback);
    bool sendControl(const ControlMessage& message);
    void stopVideo();
    void close();
    // Host: queues the start with the peer's current settings.
    void start(Settings settings);

    // --- Stream-queue operations -------------------------------------------------------
    void startOnQueue(const Settings& settings);
    void reset();
    void fail(const std::string& reason, std::optional<PeerTransportLoss> loss);
    bool s2DeadlineActive() const;
    void bindDataChannels(const Plan& plan);
    void publishOffer(const ZorvikStreamOffer& offer);
    void armConnectTimeout(UUID generation);
    void connectTimedOut(UUID generation);
    void markReady();
    void startInitialProbe();
    void sendMessage(Bytes message, bool video, bool keyframe, std::function<void()> finished,
                     std::function<void()> delivered);
    void forwardSendCompletion(std::optional<SendError> error, std::shared_ptr<const Bytes> message, UUID generation,
                               std::optional<std::int64_t> backlogID, bool keyframe, bool frame,
                               std::function<void()> finished, std::function<void()> delivered);
    void finishSend(std::optional<SendError> error, const std::shared_ptr<const Bytes>& message, UUID generation,
                    std::optional<std::int64_t> backlogID, bool keyframe, bool frame, const std::function<void()>& finished,
                    const std::function<void()>& delivered);
    void recordVideoPeaks(double now);
    // The host's frame stages (capture, submit, encoded, sent) into the process's record.
    void noteSubmitted(const Platform::Video::MediaTime& captured);
    std::optional<double> takeSubmitted(double capturedAt);
    void recordHostStages(const EncodedFrame& frame, std::optional<double> sentAt) const;
    double reportCadence(double now);
    // The tick's alternate acknowledgement, sent straight on the data channel.
    void sendAlternateAcknowledgement(Bytes message);
    void deliverStatus(const std::string& text);
    void deliverS2Feedback(S2Feedback feedback, double postedAt);
    void deliverFailure(const std::string& reason, std::optional<PeerTransportLoss> loss);
    // Throws when no identity or no listener can be made.
    void openDirectListener(const Plan& plan);

    // --- Receive side (stream queue) -------------------------------------------------
    void receiveDataChannelBytes(Bytes bytes, std::optional<UUID> offerID);
    void receiveS2Feedback(const S2Feedback& feedback);
    void appendReceived(ByteView bytes, UUID generation);
    void drainReceived(UUID generation);
    void handleMessage(ZorvikStreamMessage& message, UUID generation, std::optional<double> ingress);
    void noteControlBackpressure(UUID generation);
    void deliverControls(UUID generation);
    void deliverControlBatch(UUID generation, const std::vector<ControlMessage>& batch);
    void finishControlBatch(UUID generation, std::size_t count);
    static bool isPointerMessage(const ControlMessage& message);

    // --- Data-channel path and S2 recovery (stream queue) -----------------------------
    void checkDataChannelPath();
    void dataChannelEnded(ZorvikStreamRTCTransport::Failure cause);
    void s2ChannelFailed(ZorvikStreamS2RTC::Failure cause);
    void receiveS2Packet(Bytes bytes, std::optional<UUID> offerID);
    void deliverS2Outputs(const std::vector<ZorvikStreamS2Reassembly::Output>& outputs);
    void requestS2Recovery(double now);
    void switchToReliableRecovery();
    // The viewer's side of an offer; the direct paths dial through connectDirect.
    void handleOffer(const ZorvikStreamOffer& offer);
    void connectDirect(const ZorvikStreamOffer& offer, UUID generation);
    // One dial of one candidate (viewer); false when no connection could be made.
    bool dialCandidate(const ZorvikStreamTCPCandidate& candidate, const Bytes& serverPin, UUID generation);
    // A candidate whose first attempt failed before its handshake ended is dialled once more, a second later.
    void redialLater(const ZorvikStreamTCPCandidate& candidate, const Bytes& serverPin, UUID generation);

    // --- Direct connections, the host's listener and the TCP path (stream queue) ---------
    using DirectState = ZorvikStreamDirectConnection::State;
    using WeakConnection = std::weak_ptr<ZorvikStreamDirectConnection>;
    void registerConnection(std::shared_ptr<ZorvikStreamDirectConnection> connection, UUID generation);
    void connectionStateChanged(DirectState state, const WeakConnection& connection, UUID generation);
    void beginUDPConnection(const std::shared_ptr<ZorvikStreamDirectConnection>& connection, UUID generation);
    void beginTCPConnection(const std::shared_ptr<ZorvikStreamDirectConnection>& connection, UUID generation);
    void connectionLost(UUID generation);
    // The adopted connection's route: its candidate's kind, else its remote address.
    void noteRemoteRoute(const ZorvikStreamDirectConnection& connection);
    void sendUDPHello(const WeakConnection& connection, UUID generation, int attempt);
    std::optional<Bytes> udpHelloPayload() const;
    // Requests the flow's next datagram; receiveUDP takes it.
    void armUDPReceive(const WeakConnection& connection, UUID generation);
    void receiveUDP(std::optional<Bytes> datagram, std::optional<std::string> error, const WeakConnection& connection,
                    UUID generation);
    void handleUDPFrames(const std::vector<Bytes>& payloads);
    void pumpUDP();
    void udpSendCompleted(std::optional<ZorvikStreamWriteError> error, UUID generation);
    // The pacer's rate in bytes per second for the plan, level and delivered ceiling.
    double udpTokenRate() const;
    // How long the datagrams still queued take to leave at the token rate, with the tokens in hand.
    double udpQueuedSeconds() const;
    bool udpRepeating(double now) const {
        return ZorvikStreamUDPFraming::copiesWanted(now, udpRepeatUntil, adaptiveQuality.level);
    }
    void sendUDPFeedback(double now);
    void noteUDPFeedbackLoss(std::int64_t lost, std::int64_t recovered, double now);
    void dropUDPFramesBeforeKeyframe();
    void askKeyframeForQuietViewer(double now);
    void listenerStateChanged(ZorvikStreamDirectListener::State state, const std::weak_ptr<ZorvikStreamDirectListener>& listener,
                              UUID generation, const std::vector<std::string>& addresses, UUID offerID, const Bytes& fingerprint,
                              const Plan& plan);
    void startNATMapping(UUID generation, std::uint16_t port, const std::vector<ZorvikStreamTCPCandidate>& candidates);
    void natMappingSettled(UUID generation, const std::vector<ZorvikStreamTCPCandidate>& candidates,
                           std::optional<ZorvikStreamTCPCandidate> mapped, ZorvikStreamNATStatus status);
    void acceptConnection(std::shared_ptr<ZorvikStreamDirectConnection> connection, UUID generation);
    std::vector<std::string> localInterfaceAddresses() const;
    void checkPathReadyHeader(const WeakConnection& connection, UUID generation, const std::string& epoch, std::optional<Bytes> bytes,
                              bool ended, std::optional<std::string> error);
    void completePathReady(const WeakConnection& connection, UUID generation, const std::string& epoch, std::optional<Bytes> bytes,
                           bool ended, std::optional<std::string> error);
    void readTCP(const std::shared_ptr<ZorvikStreamDirectConnection>& connection, UUID generation);
    void handleTCPRead(std::optional<Bytes> bytes, bool ended, std::optional<std::string> error, const WeakConnection& connection,
                       UUID generation);
    void checkEndedConnection(UUID generation);
    static constexpr std::size_t maximumDialledCandidates = 32;
    static constexpr std::size_t maximumInboundConnections = 8;
    static constexpr std::size_t maximumPendingPerAddress = 2;

    static constexpr std::size_t hostReceiveLimit = 524'288;
    static constexpr std::size_t viewerReceiveLimit = 33'619'982; // the largest video message and one full 64 KiB read

    // --- Host capture intake (capture threads, scaler completion) -----------------------
    void acceptCapture(const CaptureSample& sample, std::optional<UUID> revision);
    void acceptReferenceCapture(const CaptureSample& sample, CaptureImage pixels);
    void finishReferenceScale(CaptureImage scaled, UUID revision, VideoChroma chroma, bool firstFrame,
                              const CaptureSample& source, double startedAt);
    // The stream's half of the capture side's reference change (any thread).
    void updateReference(const ReferenceSettings& settings);
    ReferenceSettings referenceSettings() const; // lock
    // The capture's image as the encoder's picture, sharing its storage (none for other formats).
    static ZorvikStreamHEVCEncoder::Picture encoderPicture(const CaptureImage& image);
    static std::optional<VideoChroma> chromaOf(Platform::ScreenCapture::PixelFormat format);
    // Sets the capture chroma and a new reference revision; lock held.
    void changeCaptureChromaLocked(VideoChroma chroma);

    // --- Host video: stream queue ---------------------------------------------------------
    void noteReferenceScaleTime(UUID revision, double seconds);
    void handleReferenceScaleFailure(UUID revision, VideoChroma chroma);
    void reportHostVideoUnavailable(const std::string& cause);
    void clearVisualContext(bool resetDecision);
    void prepareEncoder();
    void finishInitialProbe(bool available);
    struct BuildInputs {
        std::int64_t width = 0, height = 0, fps = 0, bitrate = 0;
        std::optional<Plan> plan;
        bool software = false;
        std::optional<bool> advancedSpeed;
        VideoChroma chroma = VideoChroma::yuv420;
    };
    // Worker queue; throws ZorvikStreamHEVCEncoder::EncoderError.
    static std::shared_ptr<ZorvikStreamHEVCEncoder> buildEncoder(const BuildInputs& inputs);
    void finishEncoderPreparation(std::shared_ptr<ZorvikStreamHEVCEncoder> built, std::exception_ptr error, bool current,
                                  double seconds, UUID run, const BuildInputs& inputs, const CaptureSample& sample);
    void installEncoder(std::shared_ptr<ZorvikStreamHEVCEncoder> made, const CaptureSample& sample, UUID run,
                        std::int64_t fps, std::int64_t bitrate);
    void recordEncodeTurnaround(double seconds, UUID run);
    void handleEncoderHung(const ZorvikStreamHEVCEncoder* hung, UUID run);
    void fallBackToSoftware();
    void scheduleHardwareRecheck(double now);
    void finishHardwareRecheck(const ZorvikStreamHEVCEncoder::BenchmarkResult& result, std::int64_t width,
                               std::int64_t height, double required, UUID run);
    std::string describeEncoder(std::int64_t width, std::int64_t height, std::int64_t fps, std::int64_t bitrate,
                                bool hardware, VideoChroma chroma) const;
    // The form after a live S2 bit-rate change.
    std::string describeS2Encoder(std::int64_t width, std::int64_t height, std::int64_t fps, std::int64_t bitrate,
                                  bool hardware, VideoChroma chroma) const;

    // --- Encoded frames (encoder thread, then the stream queue) -----------------------------
    void forwardEncodedFrame(const ZorvikStreamHEVCEncoder* from, EncodedFrame frame,
                             std::function<void()> completion, UUID run, std::int64_t fps, std::int64_t bitrate);
    void handleEncodedFrame(const ZorvikStreamHEVCEncoder* from, EncodedFrame frame,
                            std::function<void()> completion, UUID run, std::int64_t fps, std::int64_t bitrate);
    void sendEncodedFrame(EncodedFrame frame, UUID run, std::function<void()> completion);
    // The backlog rule that drops this frame for a recovery, or none.
    std::optional<std::string> backlogRecoveryReason(double now) const;
    // The UDP and S2 hand-offs; their paths take the frame (the completion runs here for UDP).
    void sendUDPVideo(const EncodedFrame& frame, Bytes video);
    void sendS2Video(const EncodedFrame& frame, Bytes video, std::function<void()> completion);
    void s2VideoCompleted(const std::function<void()>& completion, UUID generation, std::int64_t backlogID, bool delivered,
                          std::uint64_t end);

    // --- Encoder policy (stream queue, the offer on the main queue) -------------------------
    ZorvikStreamAdaptiveQuality::Output encoderOutput(const Plan& plan) const;
    void applyEncoderPolicy(bool software);
    void offerEncoderPolicy(UUID run, UUID revision, bool software, VideoChroma chroma, ZorvikStreamAdaptiveQuality::Output output);
    void finishEncoderPolicy(UUID run, UUID revision, bool applied, bool software, VideoChroma chroma);

    // The live S2 bit rate: the completion given to the encoder, and its stream-queue half.
    std::function<void(bool)> s2BitrateAnswered(const std::shared_ptr<ZorvikStreamHEVCEncoder>& encoder, std::int64_t requested,
                                                double requestedAt);
    void finishS2BitrateUpdate(UUID run, const std::weak_ptr<ZorvikStreamHEVCEncoder>& answered, std::int64_t requested,
                               const std::optional<Plan>& plan, double requestedAt, bool applied);
    double localAgeMS(double time) const;

    // --- Advanced video and the frame floor ---------------------------------------------
    // Stream queue; the completion runs once on the stream queue (never when the
    // stream is released while the encoder or the transport is away).
    using AdvancedVideoCompletion = std::function<void(MacAdvancedVideoResult)>;
    void applyAdvancedVideo(std::optional<bool> prioritizeSpeed, std::optional<MacVideoQueueTuning> tuning,
                            bool clearSpeedOverride, AdvancedVideoCompletion completion);
    void finishAdvancedVideo(const ZorvikStreamHEVCEncoder::SpeedResult& result, const std::weak_ptr<ZorvikStreamHEVCEncoder>& from,
                             UUID run, UUID operation, std::optional<bool> prioritizeSpeed, bool clearSpeedOverride,
                             const std::optional<MacVideoQueueTuning>& tuning, const AdvancedVideoCompletion& completion);
    void applyAdvancedTuning(const MacVideoQueueTuning& tuning, const std::weak_ptr<ZorvikStreamHEVCEncoder>& from);
    void finishPayloadChange(bool accepted, const std::weak_ptr<ZorvikStreamHEVCEncoder>& from, UUID run, UUID offerID,
                             UUID operation, const MacVideoQueueTuning& tuning, MacAdvancedVideoResult reply,
                             const AdvancedVideoCompletion& completion);
    // The encoder's delivery limit for the current mode, tuning and plan (0 = none).
    std::int64_t deliveryLimit() const;
    // A time every later frame's stamp exceeds; read on the stream queue, resumes on the main actor.
    Platform::Task<double> frameFloor();

    // --- The clock (stream queue) ---------------------------------------------------------
    void tick(UUID generation);
    void traceStutterRecovery(const std::string& reason, double now, double waitMS);
    void report(double now);
    void sendKeepAlive();
    void addS2Pipeline(std::map<std::string, double>& pipeline, ZorvikStreamHEVCEncoder* encoder, double now) const;
    // The UDP steps of the tick before the keep-alive; false when they ended the stream.
    bool tickUDP(double now);
    // The UDP silence check, after the keep-alive and ping; false when it ended the stream.
    bool checkUDPSilence(double now);

    // The S2 admission gate and target rate (host, stream queue).
    void updateS2Rate(double now);
    // The data channel's route from the peer's statistics (webRTC mode only).
    void updateICERoute(const std::string& text, bool remote, std::optional<std::string> pathIdentity, std::optional<bool> usesUDP,
                        std::optional<double> roundTripMS);
    void runInitialProbe();

    ZorvikStreamAsyncPreparation<ZorvikStreamHEVCEncoder>& encoderPreparation();
    static std::string_view modeName(ZorvikStreamTransport mode);
    // Send-failure cause for the log and the loss it means in the given mode.
    static std::string_view causeText(const SendError& error);
    static std::optional<PeerTransportLoss> lossKind(const SendError& error, ZorvikStreamTransport mode);

    // --- 1. Role and owner interface ------------------------------------------------
    const bool host;
    const Platform::Log logger{"com.telvorani.kaldrevian.agent", "ZorvikStreamTransport"};
    std::function<void(const ZorvikStreamOffer&)> onOffer;
    std::function<void(const std::string&)> onFailure;
    std::function<void(const std::string&, PeerTransportLoss)> onTransportFailure;
    std::function<void(const ZorvikStreamVideoFrame&, const std::string&)> onVideo;
    std::function<void(const ControlMessage&, bool)> onControl;
    std::function<void(const S2Feedback&)> onS2Feedback;
    std::function<void()> onReady;
    std::function<void(const std::string&)> onStatus;
    std::function<void(double, double)> onHealthRTT;
    std::function<void(bool)> onTCPRoute;
    std::function<void(const ZorvikStreamFixedConfiguration&)> onFixedConfiguration;
    std::function<void()> onHostVideoUnavailable;
    std::function<void(bool, const ZorvikStreamAdaptiveQuality::Output&, std::function<void(bool)>)> onEncoderPolicy;

    // --- 2. Serialisation and run state ---------------------------------------------
    std::unique_ptr<ZorvikStreamQueue> queue;
    mutable std::mutex lock;
    UUID generation = UUID::random();
    UUID inputGeneration = UUID::random(); // lock
    bool inputReady = false;                // lock
    std::int64_t inputBytes = 0;            // lock
    bool stopped = false;
    bool ready = false;
    bool rtcReady = false;
    bool s2VideoReady = false;
    double connectedAt = 0;
    std::optional<std::uint64_t> watchdog;

    // --- 3. Transports and route -----------------------------------------------------
    std::shared_ptr<ZorvikStreamRTCTransport> rtc = ZorvikStreamRTCTransport::create();
    std::shared_ptr<ZorvikStreamS2RTC> s2Video = ZorvikStreamS2RTC::create();
    std::shared_ptr<ZorvikStreamDirectListener> listener;
    std::vector<std::shared_ptr<ZorvikStreamDirectConnection>> connections;
    std::shared_ptr<ZorvikStreamDirectConnection> connection;
    std::shared_ptr<ZorvikStreamPortMapping> natMapping;
    std::unordered_set<ZorvikStreamTCPCandidate> attemptedCandidates;
    std::unordered_map<const ZorvikStreamDirectConnection*, ZorvikStreamTCPCandidate> connectionCandidates;
    std::unordered_set<ZorvikStreamTCPCandidate> redialledCandidates;
    std::unordered_set<const ZorvikStreamDirectConnection*> handshakenConnections; // finished their TLS/DTLS handshake
    std::optional<ZorvikStreamOffer> offer;
    std::optional<Plan> hostPlan;
    std::optional<ZorvikStreamTLSIdentity> identity; // lock
    ZorvikStreamTransport mode = ZorvikStreamTransport::tcp;
    bool remoteRoute = false;
    std::string route = "연결 중";
    std::optional<TimedRTT> iceRTT;
    std::optional<std::string> icePathIdentity;
    std::optional<bool> iceUDP;
    // The network threads' way onto `queue`, closed when the stream goes.
    std::shared_ptr<ZorvikStreamQueueGate> directGate;
    std::function<std::vector<std::string>()> interfaceAddresses;
    std::function<std::optional<ZorvikStreamTLSIdentity>()> listenerIdentity;

    // --- 4. Receive side ---------------------------------------------------------------
    // The receive buffer with its arrival ledger (the fields buffer and ingressLedger).
    ZorvikStreamMessageCutter receiveBuffer = freshReceiveBuffer();
    S1RemoteClock frameClock;
    std::vector<double> timingPings;
    ZorvikStreamVideoStamp lastFrameStamp; // the last video stamp sent (none: 0)
    std::optional<ZorvikStreamParameterSets> parameters;
    std::optional<ZorvikStreamParameterSets> lastParameters;
    std::int64_t receivedControls = 0;
    std::deque<QueuedControl> controlQueue;
    bool drainingControls = false;
    bool readPending = false;
    bool readEnded = false;
    bool loggedControlBackpressure = false;
    std::int64_t receivedFrames = 0;
    std::int64_t receivedBytes = 0;
    std::int64_t receivedVideoBytes = 0;
    std::int64_t lastAcknowledgedVideoBytes = 0;
    double lastDeliveryReport = 0;
    bool alternateAckPending = false;
    bool acknowledgementsHeld = false; // test hook: a viewer that stops acknowledging
    double lastAlternateAck = -infinity;

    // --- 5. Direct UDP path ------------------------------------------------------------
    std::uint64_t udpSequence = 0;
    ZorvikStreamUDPReassembly udpReassembly;
    bool udpNeedsKeyframe = true;
    double udpLastRequest = -infinity;
    std::deque<UDPBatch> udpBatches;
    bool udpWriting = false;
    double udpTokens = 4000.0;
    double udpTokenAt = 0;
    double udpReceivedAt = 0;
    double udpHeartbeatAt = 0;
    double udpFeedbackAt = 0;
    std::int64_t udpFeedbackFrames = 0;
    std::int64_t udpFeedbackLost = 0;
    std::int64_t udpFeedbackRecovered = 0;
    std::int64_t udpFeedbackVideoBytes = 0;
    std::optional<DeliveredRate> udpDeliveredRate;
    // Until this uptime the host sends every datagram twice: the viewer's
    // feedback reported losses, which parity alone repairs too seldom.
    double udpRepeatUntil = 0;
    // The last feedback reported neither a lost frame nor a repaired piece.
    bool udpFeedbackClean = true;
    // Viewer, for the log's account of a way back: the last video datagram,
    // and the keyframe requests sent since the picture last stopped.
    double udpVideoAt = 0;
    double udpKeyWaitSince = 0;
    std::int64_t udpKeyWaitRequests = 0;
    // Host: the last stream message from the viewer, and the last keyframe
    // asked for in its place while its data channel had gone quiet.
    double udpViewerHeardAt = 0;
    double udpQuietKeyframeAt = -infinity;

    // --- 6. S2 deadline video ----------------------------------------------------------
    ZorvikStreamS2Controller s2;
    bool s2Updating = false;
    bool s2AdmissionPaused = false;
    std::int64_t s2UpdateFailures = 0;
    std::int64_t s2LiveUpdates = 0;
    double s2RetryAfter = -infinity;
    double s2LastAttempt = -infinity;
    ZorvikStreamS2Baseline s2Baseline;
    ZorvikStreamS2Admission s2Admission = initialAdmission();
    bool s2DeadlineSupported = false;
    bool renewedStalledVideo = false;
    std::optional<double> viewerBackgroundUntil;
    bool s2RecoverySupported = false;
    bool s2ReliableRecovery = false;
    double lastVideoReceivedAt = 0;
    double s2RecoveryRequestedAt = -infinity;
    std::int64_t s2LostAtLastVideo = 0;
    ZorvikStreamS2Reassembly s2Reassembly;
    std::uint64_t s2Sequence = 0;
    std::uint64_t s2Retired = 0;
    std::uint64_t s2Received = 0;
    std::uint64_t s2RemoteReceived = 0;
    bool s2ReceiverNeedsKey = true;
    std::int64_t s2LocalExpired = 0;
    double s2LastKeyRequest = -infinity;

    // --- 7. Sending, keyframes and recovery traces ----------------------------------
    bool needsKeyframe = true;
    bool firstKeyframe = true;
    bool keyframeWanted = false;
    std::int64_t inflight = 0;
    std::int64_t pendingBytes = 0;
    ZorvikStreamVideoBacklog videoBacklog;
    std::int64_t backlogFloor = 0;
    bool gameMode = false;
    ZorvikStreamStutterTest stutterTest = ZorvikStreamStutterTest::off;
    std::optional<ZorvikStreamStutterTest> appliedStutterTest;
    std::optional<double> recoveryBegan;
    std::int64_t backlogAgeRecoveries = 0;
    std::int64_t backlogByteRecoveries = 0;
    std::int64_t backlogFrameRecoveries = 0;
    std::int64_t viewerKeyframeRequests = 0;
    double maximumRecoveryWaitMS = 0;
    double lastRecoveryTrace = -infinity;
    ZorvikStreamCadenceWindow encodedCadence;
    ZorvikStreamCadenceWindow receivedCadence;
    std::int64_t gameDroppedFrames = 0;
    std::int64_t gameRecoveries = 0;
    std::int64_t gameKeyframes = 0;
    std::int64_t maximumVideoFrames = 0;
    std::int64_t maximumVideoBytes = 0;
    std::int64_t maximumKeyframeBytes = 0;
    double maximumVideoAgeMS = 0;
    double maximumEnqueueMS = 0;
    double maximumEncodeMS = 0;
    double maximumEncodeHandoffMS = 0;
    double lastGameReport = 0;
    double lastKeyframeRequest = -infinity;
    double lastSentAt = 0;

    // --- 8. Delivery and quality feedback ---------------------------------------------
    ZorvikStreamDeliveryWindow delivery;
    ZorvikStreamDeliveredRate deliveredRate;
    bool deliveryFeedback = false;
    double deliveryProgressAt = 0;
    double baselineRTT = infinity;
    ZorvikStreamAdaptiveQuality adaptiveQuality;
    std::optional<double> rttMS;
    std::optional<double> receiveToEnqueueMS;
    double healthRTTReportedAt = -infinity;
    std::string configurationReport = "HEVC 설정 확인 중";
    double lastPing = 0;
    double lastReport = 0;
    std::map<std::string, double> s1Metrics; // lock
    double s1MetricsAt = -infinity;          // lock
    std::int64_t s1RecoveryCount = 0;

    // --- 9. Fixed and advanced video ---------------------------------------------------
    std::optional<UUID> reportedFixedRequest;
    MacVideoQueueTuning advancedQueue;
    std::optional<UUID> advancedVideoOperation;
    std::optional<bool> advancedSpeed;

    // --- 10. Host encoder (capture-side fields under lock) ----------------------------
    std::shared_ptr<ZorvikStreamHEVCEncoder> encoder; // lock
    std::optional<LatestCapture> latestCapture;       // lock
    // The newest frame an encoder took: a rebuild on a still screen starts from
    // it, since no other frame comes. Dropped wherever latestCapture is dropped
    // for no longer fitting.
    std::optional<LatestCapture> lastSubmittedCapture; // lock
    // The newest pictures handed to the encoder: capture time (µs) and the uptime of the hand-over.
    std::deque<std::pair<std::int64_t, double>> submittedPictures; // lock
    ZorvikStreamCadenceWindow captureCadence;         // lock
    bool captureAllowed = false;                      // lock
    bool preparingEncoder = false;                    // lock
    bool software = false;
    bool initialProbeComplete = false;
    bool initialSoftwareFallback = false;
    bool probing = false;
    bool changingEncoderPolicy = false; // lock
    UUID encoderPolicyRevision = UUID::random();
    std::int64_t hardwareWidth = 0;
    std::int64_t hardwareHeight = 0;
    std::int64_t softwareRestarts = 0;
    double lastSoftwareHang = 0;
    double lastReturn = 0;
    double recheckInterval = 30.0;
    double recheckDue = 0;
    double enginePixelRate = 400'000'000.0;
    std::string encoderDescription;
    std::optional<double> encodeMS;
    VideoChroma captureChroma = VideoChroma::yuv420; // lock
    bool chromaFallback = false;

    // --- 11. Reference scaling and visual search --------------------------------------
    std::shared_ptr<ZorvikQualityImages> referenceScaler = ZorvikQualityImages::make();
    std::shared_ptr<ZorvikStreamReconstructionProbe> reconstructionProbe = std::make_shared<ZorvikStreamReconstructionProbe>();
    std::int64_t referenceWidth = 0;        // lock
    std::int64_t referenceHeight = 0;       // lock
    std::int64_t referenceSourceWidth = 0;  // lock
    std::int64_t referenceSourceHeight = 0; // lock
    std::int64_t referenceMaximum = 0;      // lock
    bool referenceEnabled = false;          // lock
    bool referenceScaling = false;          // lock
    UUID referenceRevision = UUID::random(); // lock
    ZorvikStreamVisualDecision visualDecision;
    std::int64_t visualEdge = 0;
    std::optional<ZorvikStreamVisualContext> visualContext;
    double visualFeedbackAt = 0;
    double visualEncodeAt = 0;
    double referenceScaleMS = 0;
    double referenceScaleAt = 0;

    static ZorvikStreamS2Admission initialAdmission() {
        ZorvikStreamS2Admission a;
        a.resumeAt = -infinity;
        return a;
    }

    ZorvikStreamMessageCutter freshReceiveBuffer() const {
        using Role = ZorvikStreamMessageCutter::Role;
        // udp mode's refusal of video on the byte stream is the engine's, since the mode changes per run.
        return ZorvikStreamMessageCutter(host ? Role::host : Role::viewer, false, host ? hostReceiveLimit : viewerReceiveLimit);
    }

private:
    explicit ZorvikStreamStream(bool host);
    void resetReceiveBuffer();
    void sendSmall(std::uint8_t kind, Bytes payload);
    bool cutting_ = false;
    bool receiveBufferStale_ = false;
    void wireTransports();
    // One item on the stream queue holding the stream weakly.
    void hop(std::function<void(ZorvikStreamStream&)> work);
    // Main-queue delivery for the run `run`: nothing once a reset moved on.
    void onMain(UUID run, std::function<void(ZorvikStreamStream&)> work);
    void dropEncoderLocked();
    void applyPlanRates(const Plan& plan);
    void startControlSend(Bytes framed, std::int64_t size, UUID run);

    std::unique_ptr<ZorvikStreamAsyncPreparation<ZorvikStreamHEVCEncoder>> encoderPreparation_;
    HardwareTests hardwareTests_;
    // Ready once the stream is destroyed, its queue's thread joined or past its last item.
    std::shared_future<void> gone_;
};

} // namespace Kaldrevian
