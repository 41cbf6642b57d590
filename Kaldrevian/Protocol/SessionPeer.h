#pragma once
// The seam between the signed session and its WebRTC peer: the session
// creates and drives the peer through this interface, the peer module
// implements it (NativePeer) and its owner installs the factory.
#include "Kaldrevian/Protocol/Common.h"
#include "Kaldrevian/Protocol/QualitySettings.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

struct ControlMessage;
struct ZorvikStreamTLSIdentity;

// How the viewer's peer buffers received media.
enum class ReceiveLatencyPolicy { standard, experimental };

// Everything the peer is created with, in the order the peer takes it.
struct SessionPeerConfiguration {
    bool host = false;
    std::vector<std::string> iceServers;
    bool automaticICERecovery = true;
    bool filesOnly = false;
    bool remoteSupportsSessionModes = false;
    ReceiveLatencyPolicy receiveLatencyPolicy = ReceiveLatencyPolicy::standard;
    std::optional<QualitySettings> initialZorvikStream;
    std::shared_ptr<const ZorvikStreamTLSIdentity> zorvikStreamIdentity;
    // From the other side's hello, each true when its version is 1.
    bool s2Deadline = false;
    bool s2WideArea = false;
    bool s2Recovery = false;
    bool inputClock = false;
};

class SessionPeer {
public:
    virtual ~SessionPeer() = default;

    // Tags the peer with the session (diagnostics, input clock).
    virtual void bindSession(const UUID& sessionID) = 0;
    // Makes a local offer and sends it through onSignal as kind "offer".
    virtual void createOffer(bool restart) = 0;
    // Applies an accepted body; throws when the payload cannot be used.
    virtual void handleSignal(const std::string& kind, ByteView payload) = 0;
    virtual void setVideoEnabled(bool enabled) = 0;
    virtual void close() = 0;
    // At most one connection-attempt diagnostic per peer.
    virtual void recordConnectionAttempt(const std::string& cause) = 0;
    virtual std::string videoTrackID() const = 0;
    virtual bool isControlReady() const = 0;
    // Sends one control message on the named data channel; false when it was
    // not handed over. A peer without data channels sends nothing.
    virtual bool sendControl(const ControlMessage&, const std::string&) { return false; }

    // The other side's capabilities, set by the session after creation.
    bool supportsFixedVideo = false;
    bool supportsBitrateAutoOnly = false;
    bool supportsChroma = false;
    bool supportsZorvikStreamTransports = false;
    bool supportsVideoTuning = false;
    bool supportsGameMode = false;
    bool supportsStutterTest = false;
    bool supportsDisplayPacingTest = false;
    bool supportsPacedBacklogTest = false;
    bool supportsS2 = false;
    bool supportsVideoBitrateRange = false;
    bool supportsDirectUDPVideo = false;
    // Whether the signalling that set the peer up stays available for its
    // recovery (documents keep serving only with the own stream's transports).
    bool hasRecoverySignaling = true;

    // Called on the main actor for every signal the peer wants sent.
    std::function<void(const std::string& kind, const Bytes& payload)> onSignal;
    // Called on the main actor when the peer fails.
    std::function<void(const std::string& message)> onFailure;
    // Called on the main actor when ICE gathering completes.
    std::function<void()> onGatheringComplete;
};

// Creates the peer of one session; throws when it cannot be made.
using SessionPeerFactory = std::function<std::shared_ptr<SessionPeer>(const SessionPeerConfiguration&)>;

} // namespace Kaldrevian
