#pragma once
// One signed session set up by exchanging signed documents through a room.
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Rendezvous/ManualConnectionInterface.h"
#include "Kaldrevian/Rendezvous/Published.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Kaldrevian {

class ManualConnection final : public ManualConnectionInterface, public std::enable_shared_from_this<ManualConnection> {
public:
    using WallClock = std::function<std::int64_t()>;
    // Whole Unix seconds of the wall clock.
    static std::int64_t currentUnixSeconds();

    ManualConnection(bool host, DeviceIdentity identity, std::vector<std::string> iceServers,
                     WallClock wallTime = currentUnixSeconds);
    static std::shared_ptr<ManualConnection> make(bool host, DeviceIdentity identity, std::vector<std::string> iceServers,
                                                  WallClock wallTime = currentUnixSeconds) {
        return std::make_shared<ManualConnection>(host, std::move(identity), std::move(iceServers), std::move(wallTime));
    }

    ChangeNotifier changes;
    Published<std::string> message{changes, "iPhone의 시작 연결문서를 가져오세요."};

    const bool host;
    const DeviceIdentity identity;
    // Handed to the session when it is prepared.
    bool filesOnly = false;
    SessionPeerFactory peerFactory;
    // The viewer's wishes its hello carries; set before the viewer starts.
    std::optional<DisplayFitSelection> initialDisplayFit;
    std::optional<ZorvikStreamTransport> initialZorvikStreamTransport;
    std::int64_t initialZorvikStreamFPS = 60;
    std::optional<RemoteVideoTuning> initialVideoTuning;
    // Run on this side's hello before it goes out (tests: a peer of another version).
    std::function<void(SignalHello&)> adjustHello;

    const std::shared_ptr<AuthenticatedSession>& session() const { return session_; }
    std::int64_t expiresAt() const { return expiresAt_; }
    const std::vector<SignedSignal>& outgoing() const { return outgoing_; }
    bool gathered() const { return gathered_; }
    bool expiryRunning() const { return expiry_.isActive(); }
    bool gatherTimeoutRunning() const { return gatherTimeout_.isActive(); }
    bool connectionTimeoutRunning() const { return connectionTimeout_.isActive(); }

    static constexpr double gatherTimeoutSeconds = 20;
    static constexpr double connectionTimeoutSeconds = 180;

    // Viewer start: a new session and its start document.
    void begin(const std::string& displayName);
    void acceptAccountChallenge(const AccountProof& proof);
    // Seals the current body into output; throws TransportError closed without a hello.
    void refreshOutput();
    void markEstablished() override;
    // "서명된 연결 정보 생성: <kinds> / 검증 후 수신: <kinds> / 직접 연결 전용 · 영상 중계 미사용"
    std::string candidateSummary() const override;
    // Fails an unestablished connection whose validity ended (at the given Unix time, else now).
    void checkBootstrapDeadline(std::optional<std::int64_t> at);
    // 64 lower-case hex digits of SHA-256 over the key.
    static std::string keyFingerprint(ByteView key);
    // The checks every signal of a body passes before any is applied (the
    // remote hello's signature, addressing, rising sequences, kinds): each
    // signal's sequence and kind, or the error applying would throw.
    struct CheckedSignal {
        std::uint64_t sequence;
        std::string kind;
    };
    std::vector<CheckedSignal> checkSignals(const Body& body) const;

    // ---- ManualConnectionInterface ----
    bool closed() const override { return closed_; }
    bool established() const override { return established_; }
    bool hasSession() const override { return bool(session_); }
    bool sessionHasPeer() const override { return session_ && session_->peer(); }
    bool controlReady() const override { return sessionHasPeer() && session_->peer()->isControlReady(); }
    std::optional<UUID> sessionID() const override;
    std::optional<UUID> sessionNonce() const override;
    std::optional<SignalHello> remoteHello() const override;
    std::optional<Body> pendingBody() const override { return pending_; }
    std::string pendingName() const override { return pendingName_; }
    std::optional<std::string> pendingFingerprint() const override { return pendingFingerprint_; }
    std::string output() const override { return output_; }
    std::shared_ptr<void> subscribeOutput(std::function<void(const std::string&)> observer) override;
    void setAutomaticExchange(bool on) override { automaticExchange_ = on; }
    void setCodeRequestID(std::optional<std::string> id) override { codeRequestID_ = std::move(id); }
    void setCodeRegistration(std::optional<CodeRegistration> r) override { codeRegistration_ = std::move(r); }
    std::optional<AccountProof> accountProof() const override { return accountProof_; }
    void setAccountProof(std::optional<AccountProof> proof) override { accountProof_ = std::move(proof); }
    std::optional<Bytes> accountHostKey() const override { return accountHostKey_; }
    void setAccountHostKey(std::optional<Bytes> key) override { accountHostKey_ = std::move(key); }
    void setExpectedPeerKey(std::optional<Bytes> key) override { expectedPeerKey_ = std::move(key); }
    // The key the other side must have: the one the owner expects, else on a viewer the account host key.
    std::optional<Bytes> expectedPeerKey() const;
    void startViewer(const std::string& displayName) override { begin(displayName); }
    void handleBody(const ManualPacket::Verified& verified, const std::string& displayName) override;
    void approvePending() override;
    std::string rejectionDocument(const std::string& reason) override;
    void bindAccountChallenge(const AccountProof& proof) override { acceptAccountChallenge(proof); }
    void checkBootstrapDeadline() override { checkBootstrapDeadline(std::nullopt); }
    bool isPendingFrom(const Body& incoming) const override;
    bool matchesPeerHello(const SignalHello& hello) const override;
    std::optional<std::string> computeFingerprint() const override;
    std::string outgoingSummary() const override;
    void close() override;

private:
    void prepareSession(const UUID& sessionID, const std::string& displayName);
    void applySignals(const Body& body);
    void sendSignal(const SignalMessage& message);
    void attachPeer(const std::shared_ptr<SessionPeer>& peer);
    void scheduleExpiry();
    void expire();
    void gatherTimedOut();
    void connectionTimedOut();
    void publishIfReady();
    void fail(const std::string& text);
    bool isStillValid() const;
    Body body(std::optional<std::string> rejection) const;
    void setOutput(std::string text);

    const std::vector<std::string> servers_;
    const WallClock wallTime_;
    bool automaticExchange_ = false;
    std::optional<Bytes> accountHostKey_;
    std::optional<Bytes> expectedPeerKey_;
    std::optional<AccountProof> accountProof_;
    std::optional<Platform::Duration> bootstrapDeadline_; // uptime instant
    std::optional<CodeRegistration> codeRegistration_;
    std::optional<std::string> codeRequestID_;
    bool established_ = false;
    bool closed_ = false;
    std::shared_ptr<AuthenticatedSession> session_;
    std::optional<SignalHello> hello_;
    std::optional<Body> pending_;
    std::string pendingName_;
    std::optional<std::string> pendingFingerprint_;
    std::string output_;
    std::vector<SignedSignal> outgoing_;
    std::uint64_t received_ = 0;
    std::int64_t expiresAt_ = 0;
    bool hasDescription_ = false;
    bool gathered_ = false;
    std::set<std::string> localKinds_, remoteKinds_;
    Platform::ScopedTimer expiry_, gatherTimeout_, connectionTimeout_;
    std::vector<std::weak_ptr<std::function<void(const std::string&)>>> outputObservers_;
    // While a hello is being accepted, the peer made for it waits here for the
    // owner, who hears of the session first.
    bool holdingPeer_ = false;
    std::shared_ptr<SessionPeer> heldPeer_;
};

} // namespace Kaldrevian
