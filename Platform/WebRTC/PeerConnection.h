#pragma once
#include "Platform/Core/Bytes.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

struct Configuration {
    // "stun:host:port" URLs; the stack takes the first one.
    std::vector<std::string> stunURLs;
    // Addresses ICE gathers on; empty = every local address, loopback included.
    std::vector<std::string> localAddresses;
    // Receive jitter buffer in ms; absent = the stack's default.
    std::optional<unsigned> jitterBufferLatencyMS;
};

class PeerConnection {
public:
    struct Handlers {
        std::function<void(PeerConnectionState)> connectionStateChanged;
        std::function<void(GatheringState)> gatheringStateChanged;
        std::function<void(SignalingState)> signalingStateChanged;
        std::function<void(std::string candidate, std::optional<std::string> mid, int mlineIndex)> iceCandidate;
        std::function<void(std::shared_ptr<DataChannel>)> dataChannel;
        std::function<void()> negotiationNeeded;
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

    SignalingState signalingState() const;
    PeerConnectionState connectionState() const;
    ICEConnectionState iceConnectionState() const;
    GatheringState gatheringState() const;
    std::optional<SessionDescription> localDescription() const;

    // Tears the connection down; handlers are detached first.
    void close();

    struct Impl;

private:
    explicit PeerConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Makes the process's DTLS certificate now (the first one is slow), so the
// first connection does not wait for it. Safe to call more than once.
void prepareCertificate();

} // namespace Platform::WebRTC
