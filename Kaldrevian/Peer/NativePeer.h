#pragma once
#include "Kaldrevian/Encoding/ZorvikStreamAdaptiveQuality.h"
#include "Kaldrevian/Peer/PeerNetworkPath.h"
#include "Kaldrevian/Protocol/ControlMessage.h"
#include "Kaldrevian/Protocol/RemoteInputClock.h"
#include "Kaldrevian/Protocol/SessionPeer.h"
#include "Kaldrevian/Protocol/QualityDecision.h"
#include "Kaldrevian/Peer/HostFrameDelivery.h"
#include "Kaldrevian/Peer/PeerStatistics.h"
#include "Kaldrevian/Peer/StreamMetrics.h"
#include "Kaldrevian/Stream/PeerTransportLoss.h"
#include "Kaldrevian/Transport/ZorvikStreamICEPortMapping.h"
#include "Kaldrevian/Transport/ZorvikStreamRTCTransport.h"
#include "Kaldrevian/Transport/ZorvikStreamS2RTC.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/WebRTC/PeerConnection.h"
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Platform::ScreenCapture {
struct SampleBuffer;
}

namespace Kaldrevian {

class ZorvikStreamStream;
struct ZorvikStreamFixedConfiguration;
struct ZorvikStreamOffer;
struct ZorvikStreamVideoFrame;

// The WebRTC peer of one session, host or viewer. Lives on the main actor;
// every stack event hops there before it touches the peer.
class NativePeer : public SessionPeer, public std::enable_shared_from_this<NativePeer> {
public:
    using State = Platform::WebRTC::PeerConnectionState;
    using S2Profile = ZorvikStreamS2Video::Profile;

    // Throws TransportError::closed when the peer connection or a channel cannot be made.
    static std::shared_ptr<NativePeer> create(const SessionPeerConfiguration& configuration);
    static SessionPeerFactory factory();
    ~NativePeer() override;

    // Process-wide network settings: the addresses ICE gathers on (empty = all,
    // loopback included) and whether the built-in public STUN servers are asked.
    static void setLocalAddresses(std::vector<std::string> addresses);
    static void setPublicSTUNEnabled(bool enabled);
    // The application is quitting: every open peer announces the end once.
    static void applicationWillTerminate();
    // Sends the end of the session once.
    void announceSessionEnd();

    static const std::vector<std::string>& DataChannelLabels();
    static std::string s2Label(S2Profile profile);
    static const std::vector<std::string>& builtInSTUNURLs();
    // The URLs of the one ICE server the peer configures.
    static std::vector<std::string> makeICEServers(const std::vector<std::string>& servers);
    static std::string candidateType(std::string_view candidateLine);
    static const std::string& directOnlyText();
    // webrtcbin 1.22 cannot restart ICE: no restart offer is made or counted.
    static constexpr bool iceRestartAvailable = false;
    // The receive jitter buffer of a policy, in ms.
    static unsigned jitterBufferLatencyMS(ReceiveLatencyPolicy policy);

    // SessionPeer
    void bindSession(const UUID& sessionID) override;
    void createOffer(bool restart) override;
    void handleSignal(const std::string& kind, ByteView payload) override;
    void setVideoEnabled(bool enabled) override;
    void close() override;
    void recordConnectionAttempt(const std::string& cause) override;
    std::string videoTrackID() const override { return videoTrackID_; }
    bool isControlReady() const override;

    // Data channels.
    enum class ControlKind { hostPointerOrVideoTiming, gamepadInput, other };
    static std::uint64_t queueLimit(ControlKind kind, const std::string& label);
    static ControlKind controlKind(const ControlMessage& message);
    // True when the message was handed to the channel or the signalling path.
    bool sendControl(const ControlMessage& message, const std::string& label) override;
    // Test hook: told of every control message the peer took to send; a send
    // that a closing stream then drops still counts.
    std::function<void(const ControlMessage&)> onControlAccepted;
    void noteSessionEnd(const ControlMessage& message);
    // Input clock.
    void probeInputClock();
    bool sendInputClockExchange(const RemoteInputClock::Exchange& exchange);
    void receiveInputClockExchange(const RemoteInputClock::Exchange& exchange);
    std::int64_t inputTimestampMS(double offsetMS) const;
    const RemoteInputClock& inputClock() const { return inputClock_; }
    // Sends one encoded control message on a channel under its queue limit.
    bool sendControlPayload(const Bytes& json, const std::string& label, ControlKind kind = ControlKind::other);
    bool sendFileData(ByteView data);
    bool sendMediaData(ByteView data);
    bool isMediaLibraryChannelOpen() const;
    void receiveChannelMessage(const Bytes& data, const std::string& label);

    // Screen tracks (host). A captured frame: BGRA pixels, or NV12 planes
    // where the capture left them, and its presentation time on the uptime
    // clock; `bgra` false for any other pixel format.
    struct NV12Planes {
        const std::uint8_t* luma = nullptr;
        int lumaStride = 0;
        const std::uint8_t* chroma = nullptr; // interleaved Cb Cr at half size
        int chromaStride = 0;
        bool fullRange = false;
        std::shared_ptr<const void> owner; // holds the planes' memory
    };
    struct HostFrameSample {
        std::shared_ptr<const std::vector<std::uint8_t>> pixels;
        int width = 0, height = 0, stride = 0;
        double presentationTime = 0;
        bool bgra = true;
        std::optional<NV12Planes> nv12;
        bool sendable() const { return nv12 ? nv12->luma && nv12->chroma && nv12->owner : pixels && bgra; }
    };
    using VideoSender = Platform::WebRTC::VideoSender;
    struct HostCaptureFrame {
        HostFrameSample sample;
        std::shared_ptr<VideoSender> source; // the endpoint's sender stands for source and capturer
    };
    struct DisplaySender {
        std::shared_ptr<VideoSender> sender;
    };
    using Delivery = HostFrameDelivery<HostCaptureFrame>;
    void setCaptureForwarding(bool on);
    void setAudioRequested(bool requested);
    // Throws TransportError::closed when it cannot renegotiate or the stack refuses the track.
    void replaceScreenTrack();
    bool setExtraDisplays(const std::set<std::uint32_t>& displayIDs);
    void submitHostFrame(const HostFrameSample& sample); // capture queue
    void deliverExtraDisplayFrame(const HostFrameSample& sample, const DisplaySender& display);
    const std::map<std::uint32_t, DisplaySender>& displaySenders() const { return displaySenders_; }
    std::shared_ptr<VideoSender> sender() const { return sender_; }
    std::shared_ptr<Platform::WebRTC::AudioSender> audioTrack() const { return audioTrack_; }
    // Video send branches still in the pipeline (the replaced ones leave it).
    std::size_t videoBranchCount() const { return pc_ ? pc_->videoBranchCount() : 0; }
    const std::shared_ptr<Delivery>& captureDelivery() const { return captureDelivery_; }
    bool captureForwarding() const { return captureForwarding_; }
    bool zorvikStreamMode() const { return zorvikStreamMode_; }
    ZorvikStreamTransport zorvikStreamTransport() const { return zorvikStreamTransport_; }
    ReceiveLatencyPolicy receiveLatencyPolicy() const { return receiveLatencyPolicy_; }

    // Quality (host).
    struct LastQuality {
        std::int64_t width = 0, height = 0, fps = 0, bitrate = 0;
        bool smooth = false;
        bool operator==(const LastQuality&) const = default;
    };
    void applyQualityDecision(const QualityDecision& decision, int sourceWidth, int sourceHeight, bool smooth = false);
    void probeEncoderRecovery();
    const std::optional<LastQuality>& lastQuality() const { return lastQuality_; }
    std::optional<std::int64_t> initialBandwidthBps() const { return initialBandwidthBps_; }

    // Viewer.
    using RemoteVideoTrack = Platform::WebRTC::RemoteVideoTrack;
    void remoteVideoTrackAdded(const std::shared_ptr<RemoteVideoTrack>& track, const std::vector<std::string>& streamIDs);
    std::shared_ptr<RemoteVideoTrack> remoteVideoTrack() const { return remoteVideoTrack_; }
    std::function<void(std::shared_ptr<RemoteVideoTrack>)> onVideoTrack;
    std::function<void(std::uint32_t, std::shared_ptr<RemoteVideoTrack>)> onDisplayTrack;
    using RemoteAudioTrack = Platform::WebRTC::RemoteAudioTrack;
    void remoteAudioTrackAdded(const std::shared_ptr<RemoteAudioTrack>& track);
    std::function<void(std::shared_ptr<RemoteAudioTrack>)> onAudioTrack;

    // The own stream: its "sill-hevc" transport, set by the stream's owner, gets
    // that channel's events straight from the stack's thread.
    void setStreamTransport(std::shared_ptr<ZorvikStreamRTCTransport> transport);
    // The stream's S2 sender: the S2 channel of this peer's profile is attached
    // to it once open, and its events go there from the stack's thread.
    void setS2Sender(std::shared_ptr<ZorvikStreamS2RTC> sender);
    // Sends one S2 feedback record on the control channel; false when it cannot go.
    bool sendS2Feedback(const S2Feedback& record);
    std::function<void(const S2Feedback&)> onS2Feedback;

    // The own stream engine, made with the peer and kept for its life.
    const std::shared_ptr<ZorvikStreamStream>& zorvikStream() const { return zorvikStream_; }
    // Capture queue: one captured sample to the own stream (BGRA to its
    // reference intake, the rest to its YUV intake) or to the WebRTC hand-off.
    void deliverCapturedFrame(const Platform::ScreenCapture::SampleBuffer& sample);
    // Reactions to the engine (main actor).
    void publishZorvikStreamOffer(const ZorvikStreamOffer& offer);
    void zorvikStreamFailed(const std::string& text);
    void zorvikStreamControlReceived(const ControlMessage& message, bool viaPointerFast);
    void zorvikStreamDirectRoute();
    void zorvikStreamReady();
    void zorvikStreamFixedConfiguration(const ZorvikStreamFixedConfiguration& configuration);
    // Viewer presentations.
    void acceptZorvikStreamOffer(const ZorvikStreamOffer& offer);
    void beginZorvikStreamPresentation(const std::string& trackID, bool skipWait);
    void awaitFirstZorvikStreamFrame();
    // Mode switches.
    void setZorvikStreamMode(bool on, ZorvikStreamTransport transport);
    void noteRenderedFrame(const std::string& trackID);
    void setZorvikStreamClient(const Bytes& fingerprint, ZorvikStreamTransport transport);
    void setViewerBackgroundUntil(std::optional<double> until);
    void setFixedHEVCRequestID(std::optional<UUID> id) { fixedHEVCRequestID_ = id; }
    // Answered at once outside stream mode, else on the stream's queue.
    using AdvancedVideoAnswer = std::function<void(MacAdvancedVideoResult)>;
    void applyAdvancedVideoRequest(std::optional<bool> prioritizeSpeed, std::optional<MacVideoQueueTuning> tuning,
                                   bool clearSpeedOverride, AdvancedVideoAnswer completion);
    // Host: brings the stream engine in step with the peer.
    void syncHostStream();
    bool zorvikStreamHostNegotiated() const { return zorvikStreamHostNegotiated_; }
    bool zorvikStreamDirectConnection() const { return zorvikStreamDirectConnection_; }
    const std::optional<QualityDecision>& zorvikStreamQuality() const { return zorvikStreamQuality_; }
    const std::optional<Bytes>& zorvikStreamClientFingerprint() const { return zorvikStreamClientFingerprint_; }
    const std::optional<std::string>& zorvikStreamViewerTrack() const { return zorvikStreamViewerTrack_; }
    const std::optional<UUID>& zorvikStreamViewerOfferID() const { return zorvikStreamViewerOfferID_; }
    const UUID& zorvikStreamPresentationEpoch() const { return zorvikStreamPresentationEpoch_; }
    bool zorvikStreamPresentationPending() const { return zorvikStreamPresentationPending_; }
    // The viewer stops waiting for this presentation's first picture.
    void forgetZorvikStreamPresentation() { zorvikStreamPresentationPending_ = false; }
    bool gameMode() const { return gameMode_; }
    bool loggedFirstFrame() const { return loggedFirstFrame_; }
    struct TimedRTT {
        double milliseconds = 0, at = 0;
    };
    const std::optional<TimedRTT>& streamHealthRTT() const { return streamHealthRTT_; }
    std::function<void(const std::string&)> onZorvikStreamStatus;
    std::function<void()> onHostVideoUnavailable;
    std::function<void(bool, const ZorvikStreamAdaptiveQuality::Output&, std::function<void(bool)>)> onZorvikStreamEncoderPolicy;
    std::function<void(const ZorvikStreamFixedConfiguration&)> onFixedHEVCConfiguration;
    std::function<void(const std::string&)> onZorvikStreamStart;
    std::function<void()> onZorvikStreamEnd;
    // Runs on the stream's queue, where the frames arrive: set it before a stream starts.
    std::function<void(const ZorvikStreamVideoFrame&, const std::string&)> onZorvikStreamVideo;

    // Statistics.
    void applyStatisticsReport(const Platform::WebRTC::StatisticsReport& report, int revision, double requestedAt);
    void probeICEEvidence(const Platform::WebRTC::StatisticsReport& report, int revision, double now);
    std::string directPathStatisticsText() const;
    std::string connectionSummaryText() const;
    std::string connectionDiagnostics(const std::string& failureCode) const;
    PeerStatistics& statistics() { return statistics_; }
    // The stack's last report in WebRTC mode, as read.
    const Platform::WebRTC::StatisticsReport& lastStatisticsReport() const { return lastReport_; }
    const std::string& selectedPath() const { return statistics_.selectedPath; }
    std::function<void(const StreamMetrics&)> onMetrics;
    std::function<void(const std::string&)> onSelectedPath;

    // Timers and connection.
    void statisticsTick();
    void checkInitialConnection();
    void connectionStateChanged(State state);
    void recoveryTimedOut();
    void endTransport(const std::string& text, PeerTransportLoss loss);
    void appendLocalStage(const std::string& stage);
    std::string handshakeDiagnosticText() const;

    // Callbacks, each called on the main actor.
    std::function<void(State)> onConnection;
    std::function<void(const std::string&, PeerTransportLoss)> onTransportFailure;
    std::function<void()> onChannelReady;
    std::function<void(const ControlMessage&, bool viaPointerFast)> onControl;
    std::function<void(const Bytes&)> onFile;
    std::function<void(const Bytes&)> onMedia;
    std::function<void()> onMediaReady;
    std::function<void()> onMediaWritable;
    // The attempt record: "tag", "role", "cause", "elapsedMs", "rtc", "ice", "connected", "controlOpen", "buffered".
    std::function<void(const Platform::Json::Value&)> onUnexpectedEnd;

    // State read by owners and tests.
    bool host() const { return host_; }
    bool closed() const { return closed_; }
    bool remoteSet() const { return remoteSet_; }
    // How far the peer got: its transport connected once, its reliable channel opened once.
    bool transportEverConnected() const { return transportEverConnected_; }
    bool reliableChannelOpened() const { return reliableChannelOpened_; }
    bool creatingOffer() const { return creatingOffer_; }
    bool recoveringConnection() const { return recoveringConnection_; }
    // The peer connection's state as last reported.
    State transportState() const { return transportState_; }
    bool hasRecoveryTimer() const { return recoveryTimer_.isActive(); }
    bool expectedSessionEnd() const { return expectedSessionEnd_; }
    bool initialConnectionExpired() const { return initialConnectionExpired_; }
    int initialRestartCount() const { return initialRestartCount_; }
    std::size_t pendingCandidateCount() const { return pendingCandidates_.size(); }
    const std::vector<std::string>& localStages() const { return localStages_; }
    const std::vector<std::string>& mappingLocalCredentials() const { return mappingLocalCredentials_; }
    // Host: a gathered candidate for the router's port mapping, made on the
    // first candidate to map; the srflx lines it publishes are signalled as
    // local "ice" candidates.
    void mapGatheredCandidate(const std::string& sdp, const std::optional<std::string>& mid, int line);
    const std::shared_ptr<ZorvikStreamICEPortMapping>& portMapping() const { return portMapping_; }
    // Run on the mapping when it is made (tests give it their interface lookup).
    std::function<void(ZorvikStreamICEPortMapping&)> configurePortMapping;
    const std::string& diagnosticTag() const { return diagnosticTag_; }
    // The network path as the peer last saw it, and how often it changed.
    std::optional<std::string> networkSignature() const { return networkPath_ ? networkPath_->networkSignature : std::nullopt; }
    int networkRevision() const { return networkPath_ ? networkPath_->networkRevision : 0; }
    const std::map<std::string, int>& diagnosticRemoteCandidates() const { return diagnosticRemoteCandidates_; }
    std::uint64_t mediaBufferLimit() const { return mediaBufferLimit_; }
    int mediaRequestCapacity() const { return mediaRequestCapacity_; }
    S2Profile s2Profile() const { return s2Profile_; }
    std::shared_ptr<Platform::WebRTC::DataChannel> channel(const std::string& label) const;
    std::vector<std::string> channelLabels() const; // in creation order on the host
    const std::vector<std::string>& configuredICEURLs() const { return iceURLs_; }
    struct Counters {
        int receivedDescriptions = 0, appliedDescriptions = 0, localDescriptionRequests = 0, localCandidateRequests = 0,
            receivedCandidates = 0, candidateApplyFailures = 0;
    };
    const Counters& counters() const { return counters_; }
    std::optional<std::string> recordedAttempt() const { return recordedAttempt_; }

    // Test hook: the connection state as if the stack had reported it.
    void simulateSignalingStable(bool stable) { testSignalingStable_ = stable; }

    struct PrivateTag {};
    NativePeer(PrivateTag, const SessionPeerConfiguration& configuration);

private:
    using Channel = Platform::WebRTC::DataChannel;
    void setUp(const SessionPeerConfiguration& configuration);
    bool sendControlNow(const ControlMessage& message, const std::string& label);
    void post(std::function<void(NativePeer&)> work);
    static void post(const std::weak_ptr<NativePeer>& weak, std::function<void(NativePeer&)> work);
    void attachChannel(const std::shared_ptr<Channel>& channel);
    void channelStateChanged(const std::shared_ptr<Channel>& channel, Platform::WebRTC::DataChannelState state);
    void channelMessage(const std::shared_ptr<Channel>& channel, const std::string& label, Bytes data);
    void acceptRemoteChannel(const std::shared_ptr<Channel>& channel);
    void applyCreatedDescription(std::optional<Platform::WebRTC::SessionDescription> d, std::optional<std::string> error);
    void localDescriptionApplied(Platform::WebRTC::SDPType type, const std::string& sdp, std::optional<std::string> error);
    void remoteDescriptionApplied(Platform::WebRTC::SDPType type, std::optional<std::string> error);
    void localCandidateGenerated(const std::string& sdp, std::optional<std::string> mid, int line);
    void addRemoteCandidate(const std::string& sdp, int line);
    void refuseIndirect();
    void startRecovery();
    void dropRecoveryTimer();
    bool signalingStable() const;
    bool controlChannelOpen() const;
    bool ownS2Label(const std::string& label) const;
    static void deliverHostFrame(HostCaptureFigures& figures, HostCaptureFrame frame, bool fromQueue);
    PeerDiagnosticState diagnosticState() const;
    bool senderLive() const;
    void setAudioTrackEnabled();

    // Role and configuration.
    bool host_ = false;
    Platform::WebRTC::PeerConnectionState observedRTCState_ = State::new_;
    ReceiveLatencyPolicy receiveLatencyPolicy_ = ReceiveLatencyPolicy::standard;
    bool automaticICERecovery_ = true;
    S2Profile s2Profile_ = S2Profile::legacy;
    bool s2Deadline_ = false;
    bool inputClockSupported_ = false;
    int mediaRequestCapacity_ = 4;
    std::uint64_t mediaBufferLimit_ = 262144;
    std::vector<std::string> iceURLs_;

    std::shared_ptr<Platform::WebRTC::PeerConnection> pc_;
    std::map<std::string, std::shared_ptr<Channel>> channels_;
    std::vector<std::string> channelOrder_;
    std::vector<std::pair<std::string, int>> pendingCandidates_;
    std::string videoTrackID_;

    bool creatingOffer_ = false, remoteSet_ = false;
    Counters counters_;
    int evidenceRevision_ = 0;
    std::vector<std::string> mappingLocalCredentials_;
    std::shared_ptr<ZorvikStreamICEPortMapping> portMapping_;
    std::map<std::string, int> diagnosticLocalCandidates_, diagnosticRemoteCandidates_;
    std::string diagnosticLocalDescription_ = "없음", diagnosticRemoteDescription_ = "없음";
    std::vector<std::string> localStages_;
    std::optional<std::string> recordedAttempt_;

    std::string diagnosticTag_;
    std::shared_ptr<PeerNetworkPath> networkPath_;
    std::optional<UUID> inputClockSession_;
    RemoteInputClock inputClock_;
    double lastInputClockReply_ = -std::numeric_limits<double>::infinity();
    Platform::Log iceLogger_{"com.telvorani.kaldrevian", "DirectICE"};
    Platform::Log pipelineLogger_{"com.telvorani.kaldrevian", "VideoPipeline"};

    double initialConnectionStarted_ = 0, openedAt_ = 0, lastInitialRestart_ = 0, initialHandshakeProgress_ = 0;
    int initialRestartCount_ = 0;
    bool initialControlReady_ = false, transportEverConnected_ = false, initialConnectionExpired_ = false;
    bool closed_ = false, expectedSessionEnd_ = false, recoveringConnection_ = false, reliableChannelOpened_ = false;
    bool exitObserverInstalled_ = false;
    bool loggedRestartUnsupported_ = false;
    Platform::ScopedTimer statsTimer_, recoveryTimer_;
    std::optional<double> recoveryRestartAt_;
    State transportState_ = State::new_;

    // Screen tracks and frame hand-off.
    std::shared_ptr<VideoSender> sender_;
    std::optional<std::string> bundleAnchorSenderID_;
    std::map<std::uint32_t, DisplaySender> displaySenders_;
    std::mutex captureEndpointLock_;
    std::shared_ptr<VideoSender> captureEndpoint_;
    bool zorvikStreamCaptureEnabled_ = false;
    std::unique_ptr<Platform::DispatchQueue> captureDeliveryQueue_;
    std::shared_ptr<Delivery> captureDelivery_;
    bool captureForwarding_ = false;
    std::shared_ptr<HostCaptureFigures> captureFigures_ = std::make_shared<HostCaptureFigures>();
    bool audioRequested_ = false;
    std::shared_ptr<Platform::WebRTC::AudioSender> audioTrack_;
    std::vector<std::shared_ptr<Platform::WebRTC::RemoteAudioTrack>> remoteAudioTracks_;
    bool zorvikStreamMode_ = false, zorvikStreamHostNegotiated_ = false, zorvikStreamDirectConnection_ = false, gameMode_ = false;
    ZorvikStreamTransport zorvikStreamTransport_ = ZorvikStreamTransport::tcp;
    std::optional<QualityDecision> zorvikStreamQuality_;
    std::optional<LastQuality> lastQuality_;
    std::optional<std::int64_t> initialBandwidthBps_;
    std::shared_ptr<RemoteVideoTrack> remoteVideoTrack_;
    std::optional<std::string> metricsTrackID_;
    PeerStatistics statistics_{&pipelineLogger_};
    Platform::WebRTC::StatisticsReport lastReport_;
    std::optional<DirectICEEvidence> iceEvidence_;
    double lastEvidenceLog_ = -std::numeric_limits<double>::infinity();

    // The own stream.
    void setUpZorvikStream(const SessionPeerConfiguration& configuration);
    void applyStreamPathReport(const Platform::WebRTC::StatisticsReport& report, int revision, int networkRevision, double requestedAt);
    void deliverStreamMetrics();
    std::string streamModeWord() const;
    std::shared_ptr<ZorvikStreamStream> zorvikStream_;
    std::optional<Bytes> zorvikStreamClientFingerprint_;
    std::optional<std::string> zorvikStreamViewerTrack_;
    std::optional<UUID> zorvikStreamViewerOfferID_;
    UUID zorvikStreamPresentationEpoch_ = UUID::random();
    bool zorvikStreamPresentationPending_ = false;
    std::optional<UUID> fixedHEVCRequestID_;
    bool loggedFirstFrame_ = false;
    std::optional<TimedRTT> streamHealthRTT_;

    // The own stream's transports and their channel adapters. The stack's
    // threads reach them through this object, never through the peer: a
    // handler that held the peer could drop its last reference there.
    struct StreamLinks {
        std::mutex lock;
        std::shared_ptr<ZorvikStreamRTCTransport> transport;
        std::shared_ptr<ZorvikStreamDataChannel> channel;
        std::shared_ptr<ZorvikStreamS2RTC> s2Sender;
        std::shared_ptr<ZorvikStreamS2Channel> s2Channel;
        bool s2Attached = false;
        S2Profile s2Profile = S2Profile::legacy;
        // Attaches the S2 channel once it is open; any thread.
        void bindS2(const std::shared_ptr<Platform::WebRTC::DataChannel>& channel);
    };
    void bindStreamChannel();
    void bindS2Channel(const std::shared_ptr<Platform::WebRTC::DataChannel>& channel) { streamLinks_->bindS2(channel); }
    std::shared_ptr<StreamLinks> streamLinks_ = std::make_shared<StreamLinks>();
    // At most one writable notice of "media-library" pending; shared with the stack's thread.
    struct WritableGate {
        std::mutex lock;
        bool scheduled = false;
    };
    std::shared_ptr<WritableGate> mediaWritable_ = std::make_shared<WritableGate>();
    std::optional<bool> testSignalingStable_;
};

} // namespace Kaldrevian
