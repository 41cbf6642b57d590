#pragma once
// The PC's end of a Windows session's peer connection, for the tests and the
// scripted Windows host: a webrtcbin offerer (the same
// Platform::WebRTC::PeerConnection the product uses) that opens the data
// channels it is told to, with the delivery properties it is told to, makes
// the offer and exchanges candidates through its signal callback. A test
// double, never shipped. Main actor only.
#include "Platform/Core/ByteTypes.h"
#include "Platform/WebRTC/PeerConnection.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Testing {

class WindowsPCPeer : public std::enable_shared_from_this<WindowsPCPeer> {
public:
    struct Channel {
        std::string label;
        Platform::WebRTC::DataChannelInit init;
    };
    // The channels a PC opens in a mode ("standard", "paced", "realtime" or
    // "s2"), each with the delivery the viewer requires.
    static std::vector<Channel> channelsFor(const std::string& mode);
    static Channel reliable(std::string label);
    static Channel unordered(std::string label, std::optional<int> lifetimeMS, std::optional<int> retransmits = std::nullopt);

    // Gathers on `localAddresses` (loopback in tests).
    static std::shared_ptr<WindowsPCPeer> make(std::vector<std::string> localAddresses = {"127.0.0.1"});
    ~WindowsPCPeer();

    // Outgoing signalling: "offer" (SDP payload JSON) and "ice" (ICE payload JSON).
    std::function<void(const std::string& kind, const Platform::Bytes& payload)> onSignal;
    // The offer's SDP may be rewritten before it goes out (the refusal tests).
    std::function<std::string(std::string)> rewriteOffer;
    // A message on one of the channels.
    std::function<void(const std::string& label, const Platform::Bytes& data)> onMessage;
    // A channel of this side became open or closed.
    std::function<void(const std::string& label, bool open)> onChannelState;

    // Opens the channels and sends the offer.
    void start(const std::vector<Channel>& channels);
    // More channels later (they are announced without a new offer once the SCTP association runs).
    std::shared_ptr<Platform::WebRTC::DataChannel> open(const Channel& channel);
    // "answer" and "ice" from the viewer; anything else is ignored. False for a
    // payload that cannot be read.
    bool receiveSignal(const std::string& kind, const Platform::Bytes& payload);

    Platform::WebRTC::PeerConnection& connection() { return *pc_; }
    std::shared_ptr<Platform::WebRTC::DataChannel> channel(const std::string& label) const;
    // Every channel opened, in order (a second one of a label too).
    const std::vector<std::shared_ptr<Platform::WebRTC::DataChannel>>& channels() const { return all_; }
    bool isOpen(const std::string& label) const;
    bool answered() const { return answered_; }
    // The type of every candidate line the viewer sent ("host", "relay", ...).
    const std::vector<std::string>& viewerCandidateTypes() const { return viewerCandidates_; }
    const std::vector<std::string>& failures() const { return failures_; }
    void close();

private:
    WindowsPCPeer() = default;
    std::shared_ptr<Platform::WebRTC::PeerConnection> pc_;
    std::map<std::string, std::shared_ptr<Platform::WebRTC::DataChannel>> byLabel_;
    std::vector<std::shared_ptr<Platform::WebRTC::DataChannel>> all_;
    std::vector<std::string> viewerCandidates_, failures_;
    bool answered_ = false;
};

} // namespace Testing
