#pragma once
#include "Platform/Core/ByteTypes.h"
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The WebRTC stack (webrtcbin + libnice) behind plain C++. Every handler is
// called on one of the stack's own threads: hop to the main actor before
// touching anything else, and never block there.
namespace Platform::WebRTC {

// Numbered as the peer connection reports them (new 0 ... closed 5).
enum class PeerConnectionState { new_ = 0, connecting, connected, disconnected, failed, closed };
enum class SignalingState { stable = 0, closed, haveLocalOffer, haveRemoteOffer, haveLocalPranswer, haveRemotePranswer };
enum class GatheringState { new_ = 0, gathering, complete };
enum class ICEConnectionState { new_ = 0, checking, connected, completed, failed, disconnected, closed };
enum class DataChannelState { connecting = 1, open, closing, closed };
enum class SDPType { offer, answer };

struct SessionDescription {
    SDPType type = SDPType::offer;
    std::string sdp;
};

// Largest message the stack carries in one piece.
inline constexpr std::size_t maximumMessageSize = 65536;

struct DataChannelInit {
    bool ordered = true;
    std::optional<int> maxRetransmits;
    std::optional<int> maxPacketLifeTimeMS;
};

class DataChannel {
public:
    struct Handlers {
        std::function<void(DataChannel&)> stateChanged;
        std::function<void(DataChannel&)> bufferedAmountChanged;
        std::function<void(DataChannel&, Bytes)> message; // string messages arrive as their UTF-8 bytes
    };
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    std::string label() const;
    bool ordered() const;
    std::optional<int> maxRetransmits() const;
    std::optional<int> maxPacketLifeTimeMS() const;
    DataChannelState state() const;
    std::uint64_t bufferedAmount() const;
    // bufferedAmountChanged fires when the buffer falls to this level (0 at creation).
    void setBufferedAmountLowThreshold(std::uint64_t bytes);

    // Replaces the handlers; an empty set detaches (a call in flight may still finish).
    void setHandlers(Handlers handlers);
    bool sendBinary(ByteView data);
    bool sendString(std::string_view text);
    void close();

    struct Impl;
    explicit DataChannel(std::unique_ptr<Impl> impl);
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};


// A statistics report read by the W3C WebRTC statistics names. webrtcbin
// reports other names and fewer counters: the ones it has are renamed, a
// received video stream's picture figures come from its decoded track, a
// sent video stream's "totalSendQueueTime" (seconds, a running total) and
// "sendQueueFrames" (pictures counted in it) from its branch's queue, the
// rest stay absent.
using StatisticsValue = std::variant<double, std::string, bool>;
struct StatisticsEntry {
    std::string id;
    std::string type;          // "outbound-rtp", "candidate-pair", ...
    double timestampUS = 0;    // microseconds
    std::map<std::string, StatisticsValue> values;
    std::optional<double> number(const std::string& key) const;
    std::optional<std::string> text(const std::string& key) const;
    std::optional<bool> flag(const std::string& key) const;
};
struct StatisticsReport {
    double timestampUS = 0;
    std::vector<StatisticsEntry> entries; // in the stack's order
    const StatisticsEntry* entry(const std::string& id) const;
};

// The codec a session description gives the RTP stream `ssrc`: the m-section
// with its "a=ssrc:" line, that section's "a=rtpmap:" for `payloadType` or,
// without one, for its first format that is not a repair stream (rtx, red,
// FEC). webrtcbin leaves a receiver's codec statistics empty; this stands in.
struct DescribedCodec {
    int payloadType = 0;
    std::string mimeType; // the section's media and the rtpmap's name: "video/H264"
    double clockRate = 0;
    std::optional<double> channels;
    std::optional<std::string> formatParameters; // the "a=fmtp:" line after its payload type
};
std::optional<DescribedCodec> describedCodec(std::string_view sdp, double ssrc, std::optional<int> payloadType = std::nullopt);

enum class FrameFormat { bgra, nv12 };

// One picture: 32-bit BGRA rows, or NV12 (a luma plane in data/stride and
// interleaved Cb Cr rows at half size in chroma/chromaStride, BT.601).
struct VideoFrameView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    std::int64_t timestampNS = 0;
    FrameFormat format = FrameFormat::bgra;
    const std::uint8_t* chroma = nullptr;
    int chromaStride = 0;
    bool fullRange = false; // NV12: 0-255 rather than 16-235
    // Keeps the pixels alive: with it a sender may encode an NV12 picture
    // where it lies instead of copying it on the pushing thread.
    std::shared_ptr<const void> owner;
};

// The send branch of one video track: appsrc -> encoder -> payloader ->
// webrtcbin. BGRA is converted to I420 on the pushing thread; NV12 with an
// owner goes to x264 as it is, else it is converted. Frames may be pushed
// from any thread.
class VideoSender {
public:
    struct Parameters {
        std::optional<std::int64_t> maxBitrateBps;
        std::optional<double> maxFramerate;
        int degradationPreference = 3; // disabled 0, maintain frame rate 1, maintain resolution 2, balanced 3
    };
    ~VideoSender();
    VideoSender(const VideoSender&) = delete;
    VideoSender& operator=(const VideoSender&) = delete;

    const std::string& senderID() const;
    const std::string& trackID() const;
    const std::string& encoderName() const;
    bool trackEnabled() const;
    void setTrackEnabled(bool enabled);
    // False when the frame was not taken (disabled, stopped, over the frame-rate limit, bad size).
    bool pushFrame(const VideoFrameView& frame);
    Parameters parameters() const;
    void setParameters(const Parameters& parameters);
    bool stopped() const;
    // Taken out of the pipeline (removed); a stopped sender may still be in it.
    bool released() const;

    struct Impl;
    explicit VideoSender(std::unique_ptr<Impl> impl);
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// A received video track; decoded BGRA frames go to the frame handler on the
// stack's streaming thread (the view is valid during the call only).
class RemoteVideoTrack {
public:
    using FrameHandler = std::function<void(const VideoFrameView&)>;
    RemoteVideoTrack(std::string trackID, std::vector<std::string> streamIDs);
    const std::string& trackID() const { return trackID_; }
    const std::vector<std::string>& streamIDs() const { return streamIDs_; }
    void setFrameHandler(FrameHandler handler);
    // A second reader of every frame, after the handler (a measuring tool beside the picture's renderer).
    void setFrameTap(FrameHandler tap);
    void deliver(const VideoFrameView& frame);
    std::uint64_t framesDecoded() const;

    // The figures webrtcbin's report lacks for a received stream: the last
    // picture's size (0 before one) and the pictures of the last second.
    struct Decoded {
        std::uint64_t frames = 0;
        int width = 0;
        int height = 0;
        std::uint64_t framesInLastSecond = 0;
    };
    Decoded decoded() const;

private:
    std::string trackID_;
    std::vector<std::string> streamIDs_;
    mutable std::mutex mutex_;
    FrameHandler handler_, tap_;
    std::uint64_t frames_ = 0;
    int width_ = 0, height_ = 0;
    mutable std::deque<std::chrono::nanoseconds> recent_; // uptime of each delivery within the last second
};

// The send branch of one audio track: 48 kHz stereo signed 16-bit blocks ->
// Opus (10 ms frames) -> payloader -> webrtcbin. Blocks may come from any thread.
class AudioSender {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;
    ~AudioSender();
    AudioSender(const AudioSender&) = delete;
    AudioSender& operator=(const AudioSender&) = delete;

    const std::string& trackID() const;
    bool trackEnabled() const;
    void setTrackEnabled(bool enabled);
    // Interleaved frames; false when not taken (disabled, stopped, empty).
    bool pushBlock(const std::int16_t* interleaved, int frames);
    bool stopped() const;

    struct Impl;
    explicit AudioSender(std::unique_ptr<Impl> impl);
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// A received audio track; decoded 48 kHz stereo signed 16-bit frames go to
// the sample handler on the stack's streaming thread.
class RemoteAudioTrack {
public:
    using SampleHandler = std::function<void(const std::int16_t* interleaved, int frames)>;
    RemoteAudioTrack(std::string trackID, std::vector<std::string> streamIDs);
    const std::string& trackID() const { return trackID_; }
    const std::vector<std::string>& streamIDs() const { return streamIDs_; }
    void setSampleHandler(SampleHandler handler);
    void deliver(const std::int16_t* interleaved, int frames);
    std::uint64_t framesReceived() const;

private:
    std::string trackID_;
    std::vector<std::string> streamIDs_;
    mutable std::mutex mutex_;
    SampleHandler handler_;
    std::uint64_t frames_ = 0;
};

struct Configuration {
    // "stun:host:port" URLs; the stack takes the first one.
    std::vector<std::string> stunURLs;
    // Addresses ICE gathers on; empty = every local address, loopback included.
    std::vector<std::string> localAddresses;
    // Receive jitter buffer in ms; absent = the stack's default.
    std::optional<unsigned> jitterBufferLatencyMS;
    // How long a connection carrying media may receive nothing before it
    // reports disconnected (RTCP alone comes at least every 7.5 s).
    unsigned pathSilenceLimitMS = 10000;
    // When set, a data-channel message that nothing received answers within
    // this time also reports disconnected: the peer's SCTP acknowledges each
    // one, so a peer sending steadily is told a dead path from a still one.
    std::optional<unsigned> unansweredSendLimitMS;
};

class PeerConnection {
public:
    struct Handlers {
        // Besides the stack's own states: a connection carrying media that
        // has received nothing for the configuration's silence limit, or one
        // whose data-channel message went unanswered for its answer limit,
        // reports disconnected, and connected again with the next packet (the
        // stack has no consent check).
        std::function<void(PeerConnectionState)> connectionStateChanged;
        std::function<void(GatheringState)> gatheringStateChanged;
        std::function<void(SignalingState)> signalingStateChanged;
        std::function<void(std::string candidate, std::optional<std::string> mid, int mlineIndex)> iceCandidate;
        std::function<void(std::shared_ptr<DataChannel>)> dataChannel;
        std::function<void()> negotiationNeeded;
        std::function<void(std::shared_ptr<RemoteVideoTrack>)> videoTrack;
        std::function<void(std::shared_ptr<RemoteAudioTrack>)> audioTrack;
    };
    using DescriptionCompletion = std::function<void(std::optional<SessionDescription>, std::optional<std::string> error)>;
    using Completion = std::function<void(std::optional<std::string> error)>;

    // Null when the stack cannot make one.
    static std::shared_ptr<PeerConnection> create(const Configuration& configuration);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    void setHandlers(Handlers handlers);

    // Completions run on the stack's thread.
    void createOffer(DescriptionCompletion completion);
    void createAnswer(DescriptionCompletion completion);
    void setLocalDescription(const SessionDescription& description, Completion completion);
    void setRemoteDescription(const SessionDescription& description, Completion completion);
    // The stack reports no result for a candidate: false only for one it cannot take.
    bool addICECandidate(std::string_view candidate, int mlineIndex);

    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init);

    // Video. The encoder is the preferred codec's ("H264", else VP8).
    // Null when the stack cannot build the branch.
    std::shared_ptr<VideoSender> addVideoTrack(const std::string& trackID, const std::vector<std::string>& streamIDs);
    // Audio (Opus). Null when the stack cannot build the branch.
    std::shared_ptr<AudioSender> addAudioTrack(const std::string& trackID, const std::vector<std::string>& streamIDs);
    // webrtcbin 1.22 cannot remove a transceiver: the sender's branch leaves
    // the pipeline and gives its pad back, its transceiver is set inactive,
    // and the next offer carries that.
    void removeVideoSender(const std::shared_ptr<VideoSender>& sender);
    // Send branches still in the pipeline.
    std::size_t videoBranchCount() const;
    // The bandwidth estimate: webrtcbin offers no way to set it, so this answers false.
    bool setBitrate(std::optional<std::int64_t> minimumBps, std::optional<std::int64_t> currentBps, std::optional<std::int64_t> maximumBps);
    // The completion runs on the stack's thread.
    void getStatistics(std::function<void(StatisticsReport)> completion);

    SignalingState signalingState() const;
    PeerConnectionState connectionState() const;
    ICEConnectionState iceConnectionState() const;
    GatheringState gatheringState() const;
    std::optional<SessionDescription> localDescription() const;

    // Tears the connection down; handlers are detached first.
    void close();

    // Stack-thread entry for a new received pad (a GstPad*).
    void attachRemotePad(void* pad);

    struct Impl;

private:
    explicit PeerConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Makes the process's DTLS certificate now (the first one is slow), so the
// first connection does not wait for it. Safe to call more than once.
void prepareCertificate();

} // namespace Platform::WebRTC
