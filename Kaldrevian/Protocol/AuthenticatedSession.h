#pragma once
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Kaldrevian/Protocol/QualitySettings.h"
#include "Kaldrevian/Protocol/RemoteVideoTuning.h"
#include "Kaldrevian/Protocol/SessionPeer.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Error.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

// A viewer's refusal of a host that lacks what the viewer asks for; the
// description is the localised user text.
class HelloRefusal : public Platform::Error {
public:
    HelloRefusal(std::string domain, int code);
    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    std::string localizedDescription() const override { return what(); }
    static std::string text(const std::string& domain, int code);

private:
    std::string domain_;
    int code_;
};

// The signed signalling session between this device and one remote device.
// Lives on the main actor.
class AuthenticatedSession : public std::enable_shared_from_this<AuthenticatedSession> {
public:
    static constexpr std::size_t maximumBodyLength = 192'000;

    AuthenticatedSession(DeviceIdentity identity, UUID sessionID, bool host);
    static std::shared_ptr<AuthenticatedSession> make(DeviceIdentity identity, UUID sessionID, bool host) {
        return std::make_shared<AuthenticatedSession>(std::move(identity), sessionID, host);
    }

    const DeviceIdentity identity;
    const UUID sessionID;
    const UUID nonce;
    const bool host;

    // Set by the creator before the hello is built (viewer wishes) or
    // before the remote hello is accepted (callbacks).
    std::function<ReceiveLatencyPolicy(const Bytes& remotePublicKey)> receiveLatencyPolicy;
    bool filesOnly = false;
    std::optional<DisplayFitSelection> localInitialDisplayFit;
    std::optional<ZorvikStreamTransport> localZorvikStreamTransport;
    std::int64_t localZorvikStreamFPS = 60;
    std::optional<RemoteVideoTuning> localVideoTuning;
    std::shared_ptr<const ZorvikStreamTLSIdentity> zorvikStreamIdentity;
    std::optional<QualitySettings> requestedInitialS2;
    std::optional<QualitySettings> initialZorvikStream;
    std::optional<DisplayFitSelection> initialDisplayFit;
    std::function<void(const SignalMessage&)> transmit;
    std::function<void(const std::shared_ptr<SessionPeer>&)> onPeer;
    std::function<void(const std::string&)> onFailure;
    // Makes the WebRTC peer at acceptance; installed by the session's owner.
    SessionPeerFactory peerFactory;

    const std::optional<SignalHello>& remote() const { return remote_; }
    const std::shared_ptr<SessionPeer>& peer() const { return peer_; }
    std::uint64_t sent() const { return sent_; }
    std::uint64_t received() const { return received_; }
    bool isClosed() const { return closed_; }
    // This device's fingerprint (the recipient of bodies addressed to it).
    std::string fingerprint() const;

    SignalHello localHello(const std::string& name);
    void acceptRemoteHello(const SignalHello& hello, const std::optional<Bytes>& expectedPublicKey,
                           const std::vector<std::string>& iceServers, bool automaticICERecovery);
    // Host: the viewer's signed stream start and display fit.
    std::optional<QualitySettings> readInitialStreamSettings(const SignalHello& hello) const;
    std::optional<DisplayFitSelection> readInitialDisplayFit(const SignalHello& hello) const;

    // Signs and transmits one body; failures go to onFailure.
    void send(const std::string& kind, const Bytes& payload);
    // Checks one signed body and dispatches it; throws on refusal.
    void receive(ByteView body, ByteView signature);
    // A signed body that arrived in the control message sessionSignal.
    void receiveSessionSignal(ByteView body, ByteView signature);
    void setScreenSharing(bool enabled, const std::optional<DisplayFitSelection>& displayFit);
    void close();
    bool remoteSupportsSessionModes() const;

private:
    std::optional<SignedSignal> startBody(std::string_view kind, const Bytes& payload) const;
    void installPeer(std::shared_ptr<SessionPeer> peer);

    std::optional<SignalHello> remote_;
    std::shared_ptr<SessionPeer> peer_;
    std::uint64_t sent_ = 0;
    std::uint64_t received_ = 0;
    bool closed_ = false;
};

// 64 lower-case hexadecimal characters of a SHA-256 digest.
std::string hexDigest(const Platform::Crypto::Digest& digest);
// The text without Unicode whitespace and "-".
std::string normalizedConnectionCode(std::string_view text);
// Ten ASCII digits once normalised.
bool isValidConnectionCode(std::string_view text);
// "QuorrelixRendezvousURL" of the property list when it is a text. Not
// checked here: callers validate it before use.
std::optional<std::string> configuredRendezvousURL();

} // namespace Kaldrevian
