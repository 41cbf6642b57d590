#pragma once
// The viewer's end of the one WebRTC peer connection of a Windows session.
// It only answers: the PC offers, opens every data channel and sends the
// video; this side accepts the channels it knows with the delivery each
// needs, routes what arrives and sends control, clipboard, file and media
// data. Main actor only, except the video channels' messages, which go
// straight from the stack's delivering thread into the stream receiver.
#include "WindowsRemoteClient/Protocol/ControlChannel.h"
#include "WindowsRemoteClient/Protocol/ControlMessage.h"
#include "WindowsRemoteClient/Protocol/SenderVideoTiming.h"
#include "WindowsRemoteClient/Protocol/StreamOffer.h"
#include "WindowsRemoteClient/Session/MacRemotePlaybackAudioDevice.h"
#include "WindowsRemoteClient/Signalling/SessionPeer.h"
#include "WindowsRemoteClient/Video/PeerWatch.h"
#include "WindowsRemoteClient/Video/StreamReceiver.h"

#include "Kaldrevian/Peer/ConnectionHealth.h"
#include "Kaldrevian/Protocol/StreamMetrics.h"

#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "Platform/WebRTC/PeerConnection.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <mutex>
#include <vector>

namespace WindowsRemoteClient {

inline constexpr std::size_t kMaxPendingCandidates = 256;
inline constexpr std::int64_t kDiagnosticCounterCap = 9'999;
inline constexpr std::uint64_t kFilesOnlyMediaBufferLimit = 4'194'304;
inline constexpr std::uint64_t kMediaBufferLimit = 262'144;
inline constexpr std::size_t kMaxFileData = 16'384;
inline constexpr std::uint64_t kMaxFileQueue = 32'768;
inline constexpr std::size_t kMaxMediaData = 32'768;
inline constexpr std::uint64_t kMaxRealtimeReportQueue = 4'095;

// The process-wide half of every Windows peer: made once, on first use,
// under a thread-safe one-time initialiser, and never released. It warms the
// DTLS certificate and holds the one playback device the PCs' sound plays
// through, with its playout stack: each PC audio track feeds the stack's
// ring, and playout runs while any track is there.
class NativePeerFactory {
public:
    static NativePeerFactory& shared();
    // None when the stack cannot make one.
    std::shared_ptr<Platform::WebRTC::PeerConnection> makePeerConnection(const Platform::WebRTC::Configuration& c) const;
    const std::shared_ptr<MacRemotePlaybackAudioDevice>& playbackDevice() const { return device_; }
    // A PC's received audio track: fed to the device until removed.
    void addPlaybackTrack(const std::shared_ptr<Platform::WebRTC::RemoteAudioTrack>& track);
    void removePlaybackTrack(const std::shared_ptr<Platform::WebRTC::RemoteAudioTrack>& track);

private:
    NativePeerFactory();
    std::shared_ptr<WindowsPlayoutStack> stack_;
    std::shared_ptr<MacRemotePlaybackAudioDevice> device_;
    std::mutex tracksLock_;
    std::vector<std::shared_ptr<Platform::WebRTC::RemoteAudioTrack>> tracks_;
};

class NativePeer : public WindowsSessionPeer,
                   public WindowsControlChannel,
                   public std::enable_shared_from_this<NativePeer> {
    struct Private {};

public:
    using State = Platform::WebRTC::PeerConnectionState;
    using DataChannel = Platform::WebRTC::DataChannel;

    // Throws TransportError::closed when no peer connection can be made.
    static std::shared_ptr<NativePeer> make(const std::vector<WindowsICEServer>& iceServers, bool filesOnly);
    // The authenticated session's factory.
    static WindowsSessionPeerFactory factory();
    NativePeer(Private, bool filesOnly);
    // Closes the peer: nothing of it (timer, callback, channel) outlives it.
    ~NativePeer() override;
    NativePeer(const NativePeer&) = delete;
    NativePeer& operator=(const NativePeer&) = delete;

    // The ICE list: the "stun:"/"stuns:" URLs of the records in order (no
    // credentials), then each built-in URL the list does not already hold.
    static std::vector<std::string> iceServerURLs(const std::vector<WindowsICEServer>& records,
                                                  const std::vector<std::string>& builtIn);
    // "stun:<host>:3478" and "stun:<host>:19302" from the application property
    // list keys WindowsSTUNHost3478 and WindowsSTUNHost19302; an absent key gives nothing.
    static std::vector<std::string> builtInSTUNURLs(const Platform::InfoPlist& plist = Platform::InfoPlist::main());
    // Addresses ICE gathers on, for every peer made afterwards (empty: all interfaces).
    static void setLocalAddresses(std::vector<std::string> addresses);
    // "host", "srflx", "prflx", "relay" or "unknown".
    static std::string candidateType(std::string_view candidateLine);
    // The queue rules of the raw channels, for a message of `size` bytes with `queued` waiting.
    static bool fileDataFits(std::size_t size, std::uint64_t queued);
    static bool mediaFits(std::size_t size, std::uint64_t queued, std::uint64_t limit);

    // WindowsSessionPeer
    void receiveSignal(const std::string& kind, const Bytes& payload) override { handleSignal(kind, payload); }
    void close() override;
    void setTag(const std::string& tag) override { diagnosticTag_ = tag; }

    // Applies one verified signalling body. Throws TransportError::invalidPacket
    // for a refused kind, stream offer or candidate, TransportError::unsupportedPath
    // for a refused description, or the decoding error.
    void handleSignal(const std::string& kind, ByteView payload);

    // WindowsControlChannel and the raw channels; false when nothing was sent.
    bool sendControl(const ControlMessage& message, std::string_view label) override;
    bool sendClipboard(const ControlMessage& message) override;
    bool sendFileData(ByteView data);
    bool sendMedia(ByteView data);
    bool isControlChannelOpen() const override;
    bool isFilesChannelOpen() const;
    bool isMediaLibraryChannelOpen() const;

    // Owner settings (main actor, right after the peer is handed over).
    bool windowsRealtime = false;
    bool windowsS2 = false;
    std::function<void()> onWindowsVideoChannelClosed;
    std::function<bool()> windowsVideoChannelRequired = [] { return true; };
    std::function<void(const WindowsZorvikStreamOffer&)> onWindowsZorvikStreamOffer;
    std::function<void(std::shared_ptr<Platform::WebRTC::RemoteVideoTrack>)> onVideoTrack;
    std::function<void(const ControlMessage&, bool viaPointerFast)> onControl;
    std::function<void(const ControlMessage&)> onClipboard;
    std::function<void(State)> onConnection;
    std::function<void(const Kaldrevian::StreamMetrics&)> onMetrics;
    std::function<void(const Bytes&)> onFile;
    std::function<void()> onFilesReady;
    std::function<void(const Bytes&)> onMedia;
    std::function<void()> onMediaReady;
    // Told of every 1 s statistics tick, after the initial-connection check (tests).
    std::function<void()> statisticsTickHook;
    // One statistics report read into the record for onMetrics: the ICE
    // evidence, the selected path (a relayed one closes the peer) and the PC's
    // video. `revision` and `requestedAt` are the ones noted at the request.
    void applyStatistics(const Platform::WebRTC::StatisticsReport& report, std::int64_t revision, double requestedAt);
    const std::optional<Kaldrevian::DirectICEEvidence>& iceEvidence() const { return iceEvidence_; }
    const std::string& selectedPath() const { return selectedPath_; }

    // The viewer window's state, from the owner right after hand-over and on every change.
    void setViewerInteractive(bool interactive);
    void setViewerBackgrounded(bool backgrounded);
    // The texts of failures, reports and the "DirectICE" lines.
    std::string connectionDiagnostics() const;
    std::string connectionStageText() const;
    std::string directPathStatisticsText() const;
    static std::string candidateCounts(const std::map<std::string, std::int64_t>& counts);
    const WindowsPeerWatch& watch() const { return *watch_; }

    const std::shared_ptr<WindowsZorvikStreamReceiver>& windowsZorvikStream() const { return windowsZorvikStream_; }
    std::shared_ptr<DataChannel> channel(const std::string& label) const;
    std::vector<std::string> channelLabels() const;
    bool isClosed() const { return closed_; }
    const std::string& diagnosticTag() const { return diagnosticTag_; }
    const std::vector<std::string>& iceServers() const { return iceServerURLs_; }
    std::uint64_t mediaBufferLimit() const { return mediaBufferLimit_; }
    std::shared_ptr<Platform::WebRTC::PeerConnection> peerConnection() const { return pc_; }

    // The negotiation's figures, as diagnostics read them.
    struct Counters {
        std::map<std::string, std::int64_t> localCandidates, remoteCandidates;
        std::string localDescription = "없음", remoteDescription = "없음";
        bool videoOfferReceived = false;
        std::int64_t offersReceived = 0, offersApplied = 0, answersProduced = 0;
        std::int64_t receivedDescriptions = 0, appliedDescriptions = 0, localDescriptionRequests = 0,
                     localCandidateRequests = 0, receivedCandidates = 0, candidateApplyFailures = 0;
        std::int64_t evidenceRevision = 0;
        std::size_t pendingCandidates = 0;
        bool remoteSet = false;
        bool reliableChannelOpened = false;
        std::optional<std::string> metricsTrackID;
        State observedRTCState = State::new_;
    };
    Counters counters() const;

private:
    struct VideoGate;
    struct PendingCandidate {
        std::string line;
        std::optional<std::string> mid;
        int mlineIndex = 0;
    };

    void setUp(const std::vector<WindowsICEServer>& iceServers);
    static void post(const std::weak_ptr<NativePeer>& weak, std::function<void(NativePeer&)> work);
    void fail(const std::string& text);
    void addCandidate(const PendingCandidate& c);
    void remoteApplied(bool offer, const std::optional<std::string>& error);
    void answerCreated(const std::optional<Platform::WebRTC::SessionDescription>& answer, const std::optional<std::string>& error);
    void localSet(const Platform::WebRTC::SessionDescription& d, const std::optional<std::string>& error);
    void localCandidate(const std::string& line, const std::optional<std::string>& mid, int mlineIndex);
    void connectionStateChanged(State s);
    void remoteVideoTrack(const std::shared_ptr<Platform::WebRTC::RemoteVideoTrack>& track);
    void remoteAudioTrack(const std::shared_ptr<Platform::WebRTC::RemoteAudioTrack>& track);
    void acceptChannel(const std::shared_ptr<DataChannel>& ch);
    void attach(const std::string& label, const std::shared_ptr<DataChannel>& ch);
    void channelStateChanged(const std::string& label, const DataChannel* id);
    void channelMessage(const std::string& label, const DataChannel* id, const Bytes& data);
    void statisticsTick();
    // The accepted, open channel under the label, or none.
    std::shared_ptr<DataChannel> openChannel(std::string_view label) const;

    // Stored state (main actor).
    std::shared_ptr<Platform::WebRTC::PeerConnection> pc_;
    std::map<std::string, std::shared_ptr<DataChannel>> channels_;
    std::map<std::string, Platform::WebRTC::DataChannelState> lastChannelState_;
    std::vector<PendingCandidate> pendingCandidates_;
    std::map<std::string, std::int64_t> diagnosticLocalCandidates_, diagnosticRemoteCandidates_;
    std::string diagnosticLocalDescription_ = "없음", diagnosticRemoteDescription_ = "없음";
    bool diagnosticVideoOfferReceived_ = false;
    std::int64_t diagnosticOffersReceived_ = 0, diagnosticOffersApplied_ = 0, diagnosticAnswersProduced_ = 0;
    std::int64_t receivedDescriptions_ = 0, appliedDescriptions_ = 0, localDescriptionRequests_ = 0,
                 localCandidateRequests_ = 0, receivedCandidates_ = 0, candidateApplyFailures_ = 0;
    std::optional<Kaldrevian::DirectICEEvidence> iceEvidence_;
    std::int64_t evidenceRevision_ = 0;
    double lastEvidenceLog_ = -std::numeric_limits<double>::infinity();
    std::string diagnosticTag_;
    Platform::Log iceLogger_{"com.telvorani.kaldrevian", "DirectICE"};
    State observedRTCState_ = State::new_;
    bool remoteSet_ = false;
    double initialConnectionStarted_ = 0;
    bool transportEverConnected_ = false;
    bool initialConnectionExpired_ = false;
    bool closed_ = false;
    Platform::ScopedTimer statsTimer_;
    Kaldrevian::ConnectionHealthRTT healthRTT_;
    Kaldrevian::ConnectionHealthLoss healthLoss_;
    Kaldrevian::ConnectionHealthChecks healthChecks_;
    std::optional<std::string> metricsTrackID_;
    MediaTimingAverage encodeTiming_, quantizerTiming_, decodeTiming_, bufferTiming_, sendTiming_, targetBufferTiming_;
    double previousBytes_ = 0, previousTime_ = 0;
    std::shared_ptr<WindowsZorvikStreamReceiver> windowsZorvikStream_;
    std::uint64_t mediaBufferLimit_ = kMediaBufferLimit;
    std::string selectedPath_ = "Unknown";
    bool reliableChannelOpened_ = false;
    Platform::ScopedTimer recoveryTimer_;
    bool viewerBackgrounded_ = false;
    bool viewerInteractive_ = true;
    bool recoveringConnection_ = false;
    State transportState_ = State::new_;

    std::vector<std::string> iceServerURLs_;
    std::shared_ptr<VideoGate> videoGate_;
    std::shared_ptr<WindowsPeerWatch> watch_;
    bool firstReport_ = true;
    std::vector<std::shared_ptr<Platform::WebRTC::RemoteAudioTrack>> audioTracks_;
};

} // namespace WindowsRemoteClient
