#pragma once
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Kaldrevian/Rendezvous/CodeAccessInterface.h"
#include "Kaldrevian/Rendezvous/CommandReceivers.h"
#include "Kaldrevian/Rendezvous/ManualConnectionInterface.h"
#include "Kaldrevian/Rendezvous/Published.h"
#include "Kaldrevian/Rendezvous/RendezvousRecords.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Task.h"
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Web/WebSocket.h"
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace Kaldrevian {

// Lives in Platform/Core now; the name stays reachable here.
using Platform::sleepOnContinuousClock;

// A one-time event that tasks can wait for (the end of a room release).
class CompletionSignal {
public:
    void fire();
    bool fired() const { return fired_; }
    // Resumes when fired; a cancelled waiter resumes at once with CancellationError.
    Platform::Task<void> wait();

private:
    bool fired_ = false;
    std::vector<std::function<void()>> waiters_;
};

// Watchdog of the room's signal socket: probes after each interval and
// gives the socket up when a probe fails or stays unanswered.
class SignalSocketWatchdog : public std::enable_shared_from_this<SignalSocketWatchdog> {
public:
    Platform::TaskHandle worker;
    UUID generation = UUID::random();
    std::optional<UUID> pending;

    void reset();
    using ProbeAction = std::function<void(std::function<void(bool)> completion)>;
    // Task body; the owner keeps its handle in worker.
    static Platform::Task<void> run(std::weak_ptr<SignalSocketWatchdog> self, Platform::Duration interval,
                                    Platform::Duration timeout, ProbeAction probe, std::function<void()> timedOut);
};

// The client of the rooms service for one end of one kind of connection.
class SavedConnection : public std::enable_shared_from_this<SavedConnection> {
public:
    using Reply = RoomsReply;
    using Connection = std::shared_ptr<ManualConnectionInterface>;
    enum class PeerKeyTrust { reject, confirm, accept };
    struct FailureSummary {
        int status = 0;
        std::string code;
        bool retryable = false;
        bool operator==(const FailureSummary&) const = default;
    };
    using Body = std::map<std::string, std::string>;
    struct Transported {
        Bytes body;
        int status = 0;
    };
    using Network = std::function<Platform::Task<Transported>(Platform::Web::Request)>;
    using ReadStore = std::function<std::optional<Bytes>(const std::string&)>;
    using WriteStore = std::function<void(const Bytes&, const std::string&)>;
    using MakeIdentity = std::function<DeviceIdentity()>;
    using CodeSession = CodeAccessInterface::Session;

    struct Services {
        std::function<std::optional<Bytes>(const std::string&)> readStore;
        std::function<void(const Bytes&, const std::string&)> writeStore;
        std::function<void(const std::string&)> removeStore;
        std::function<DeviceIdentity()> makeIdentity;
        std::function<Platform::Duration()> challengeClock;
        std::function<Platform::Duration(int)> signalRetryDelay;
        std::function<Connection(bool host, const DeviceIdentity&)> makeConnection;
        Network network;
        // Used when no network transport is injected; the shared client when empty.
        std::shared_ptr<Platform::Web::HTTPSClient> client;
        Platform::Duration initialRetryDelay = Platform::seconds(1);
        // Makes the code-access object (host flag, stores, identity maker, network).
        std::function<std::shared_ptr<CodeAccessInterface>(bool, ReadStore, WriteStore, MakeIdentity, Network)>
            makeCodeAccess;
    };

    SavedConnection(bool host, bool assistance, std::optional<std::string> storageOverride, Services services);

    // Published state: every write tells the observers of changes.
    ChangeNotifier changes;
    Published<std::string> invitation{changes};
    Published<std::string> confirmationCode{changes};
    Published<std::string> status{changes};
    Published<std::optional<std::string>> savedName{changes};
    Published<Connection> pending{changes};
    Published<bool> running{changes, false};
    Published<bool> assistanceApproved{changes, false};
    Published<bool> preparingAssistance{changes, false};
    Published<bool> assistanceApproving{changes, false};

    const bool host;
    const bool assistance;
    const std::optional<std::string> storageOverride;

    // Code access.
    // Created on first use; throws TransportError closed when no maker was given.
    std::shared_ptr<CodeAccessInterface> codeAccess();
    std::optional<CodeSession> codeSession;
    struct RetiringRoom {
        Platform::Web::URL server;
        std::string code;
        Platform::TaskHandle task;
        std::shared_ptr<CompletionSignal> ended;
    };
    std::optional<RetiringRoom> retiringViewerRoom;
    std::optional<CodeRegistration> receivedRegistration;
    bool registrationSaved = false;
    std::function<bool()> assistanceApprovalAllowed = [] { return true; };
    std::optional<std::chrono::system_clock::time_point> approvalExpiresAt;
    // On the host: the uptime by which a code request's viewer must have sent
    // a valid hello, or the request ends and its room is released.
    std::optional<Platform::Duration> helloDeadline;
    static constexpr int codeHelloSeconds = 10;
    Platform::ScopedTimer assistanceTimer;
    bool rejectingAssistance = false;

    // Owner hooks.
    std::function<bool()> unattended = [] { return false; };
    std::function<bool()> available = [] { return true; };
    std::function<Platform::Task<bool>(Bytes)> accountCheck;
    std::function<void(Connection)> onConnection;
    std::function<void()> onDisconnect;
    // A host room registered with the rooms service once more after its connection there failed: the service
    // may have restarted and forgotten what else it held (host only, not for code rooms; on the main actor).
    std::function<void()> onRoomRegisteredAgain;
    std::function<void(Connection)> onSignalingReplaced;
    std::function<void(const std::string&)> onAssistanceEnded;
    std::function<void(const CodeSession&, const DeviceIdentity&)> onWindowsCodeRequest;
    // Curtain and unlock commands relayed through the room (host only): the
    // owner's handlers (enabled, viewer key, expiry; password, viewer key).
    // The password stays in its wiped buffer, which lives until the handler
    // has answered; a handler that throws answers `failed`.
    std::function<Platform::Task<CurtainCommand::Result>(bool, Bytes, std::int64_t)> onCurtainCommand;
    // Stays empty: no component may install it. A handler here would unlock
    // without a session, with the pacing and the decryption done before the
    // account check; in-session unlocking types through the lock screen.
    std::function<Platform::Task<UnlockCommand::Result>(const SecretText&, Bytes)> onUnlockCommand;
    std::shared_ptr<CurtainCommandReceiver> curtainReceiver = std::make_shared<CurtainCommandReceiver>();
    std::shared_ptr<UnlockCommandReceiver> unlockReceiver = std::make_shared<UnlockCommandReceiver>();
    Platform::TaskHandle curtainWorker, unlockWorker;

    Services services;

    // Room session.
    std::optional<SavedRoute> route;
    bool accountExchange = false;
    ChallengeTable challenges;
    Connection connection;
    std::shared_ptr<void> output;
    Platform::TaskHandle worker, signalRetryWait, initialRequestRetry, sender, approval, authorization,
        capabilityAdvertisement;
    UUID networkRestorationID = UUID::random();
    UUID capabilityAdvertisementID = UUID::random();
    std::shared_ptr<Platform::Web::WebSocket> signalSocket;
    std::shared_ptr<SignalSocketWatchdog> signalWatchdog;
    Platform::Log startupLogger{"com.telvorani.kaldrevian", "ConnectionStartup"};
    std::optional<std::string> queuedPacket;
    std::string sent;
    UUID generation = UUID::random();
    std::int64_t cursor = 0;
    std::string name;

    // ---- lifecycle ----
    void approve(bool registerAsOwnComputer);
    Platform::Task<void> decline();
    void stop();
    Platform::Task<void> unregister();
    Platform::Task<std::tuple<std::string, std::string, std::string>> registerAccountRoom(std::string server, std::string displayName);
    void connectAccountRoute(const std::string& server, const std::string& roomID, const std::string& roomToken,
                             const Bytes& hostKey, const std::string& displayName);
    void networkRestored();
    Platform::Task<void> prepareCodeAccess(std::string server, std::string displayName);
    // Why the last code preparation failed, as its error said, and whether
    // the service could not be reached at all; none after a success.
    std::optional<std::string> codeAccessFailure;
    bool codeServiceUnreachable = false;
    // Host: code requests turned away because a session runs (the owner tells the user).
    int turnedAwayRequests = 0;
    std::string lastTurnedAwayReason;
    // Host: seconds until the running session ends by itself (its viewer silent), when known.
    std::function<std::optional<double>()> sessionEndsWithin;
    // Viewer: why the host turned the request away ("host_busy", "session_ending") and when to ask again.
    std::optional<std::string> hostRefusal;
    std::optional<std::int64_t> retryAfterSeconds;
    Platform::Task<void> connectWithCode(std::string server, std::string code, std::string displayName,
                                         std::optional<CodeMac> mac);
    void forgetCodeMac(const CodeMac& mac);
    void forgetTrustedViewer(const CodeTrustedDevice& device);
    bool pendingViewerIsUntrusted();
    // The status is one of the connection's own retry or network-delay texts.
    bool isRetrying() const;
    // Takes the room of an accepted code request and starts its session.
    void acceptCodeSession(const CodeSession& session, const std::string& displayName);
    // A viewer asked with the code: taken at once when idle, else reconsidered.
    void receiveCodeRequest(const CodeSession& session);
    static Platform::Task<void> reconsiderCodeRequest(std::weak_ptr<SavedConnection> self,
                                                      std::optional<CodeSession> previous, CodeSession session,
                                                      UUID accessGeneration, UUID generation);
    // A request that cannot be taken while a session runs: its viewer hears why before its room goes.
    static Platform::Task<void> turnAwayCodeRequest(std::weak_ptr<SavedConnection> self, CodeSession session,
                                                    std::string reason, std::optional<std::int64_t> retryAfter,
                                                    std::shared_ptr<CodeAccessInterface> access);
    std::vector<std::shared_ptr<void>> codeObservations;
    void startAssistanceTimer();
    void checkApprovalExpiry();
    static Platform::Web::URL validatedServerURL(std::string_view text) { return Kaldrevian::validatedServerURL(text); }
    // Stop, show the message, and tell the connection and the owner.
    void finish(const std::string& message);
    // Marks the session running and starts its worker.
    void startRoom(const std::string& displayName, bool registered, bool account);

    // ---- room session ----
    // Shared between one pass of the worker and its socket session.
    struct RoomPass {
        int failures = 0;
        bool socketTimedOut = false; // the watchdog closed this pass's socket
    };
    static Platform::Task<void> runRoom(std::weak_ptr<SavedConnection> self, SavedRoute route, UUID generation,
                                        bool registered);
    // Viewer: identity, connection, start document, initial-request retries. Throws.
    void prepareConnection();
    void startCapabilityAdvertisement(const SavedRoute& r, const UUID& g);
    static Platform::Task<void> runSignalSocket(std::weak_ptr<SavedConnection> self, SavedRoute route, UUID generation,
                                                std::shared_ptr<RoomPass> pass);
    // "wss://…/rooms/<id>/signal?after=<cursor>" (+ presence on a host); throws TransportError invalidPacket.
    Platform::Web::URL signalSocketURL(const SavedRoute& r) const;
    void closeSignalSocket(const std::shared_ptr<SignalSocketWatchdog>& dog,
                           const std::shared_ptr<Platform::Web::WebSocket>& socket);
    // One document from the room: checked, answered, approved or applied; never throws.
    Platform::Task<void> receivePacket(std::string packet);
    // ---- curtain and unlock through the room ----
    // Publishes the two offers concurrently once the room is registered.
    static Platform::Task<void> runOptionalHomeActions(std::weak_ptr<SavedConnection> self, UUID id, UUID generation,
                                                       SavedRoute r);
    static Platform::Task<void> publishUnlockOffer(std::weak_ptr<SavedConnection> self, SavedRoute r);
    static Platform::Task<void> publishCurtainOffer(std::weak_ptr<SavedConnection> self, SavedRoute r);
    // A delivery from a room reply: checked, verified and run, or ignored without answer.
    void acceptUnlockDelivery(const UnlockDelivery& delivery, const SavedRoute& r);
    void acceptCurtainDelivery(const UnlockDelivery& delivery, const SavedRoute& r);
    static Platform::Task<void> runCurtainCommand(std::weak_ptr<SavedConnection> self, UUID generation,
                                                  CurtainCommand::Request request, DeviceIdentity identity, SavedRoute r);
    // The password is cleared as soon as the handler returned.
    static Platform::Task<void> runUnlockCommand(std::weak_ptr<SavedConnection> self, UUID generation,
                                                 UnlockCommand::Header header, SecretText password,
                                                 DeviceIdentity identity, SavedRoute r);

    // ---- outgoing documents and the account step ----
    void senderFinished(const UUID& g, const ManualConnectionInterface* c);
    // true: go on handling the document; false: it was consumed. Throws.
    Platform::Task<bool> accountStep(ManualPacket::Body body, ManualPacket::AccountProof proof);

    // ---- request layer ----
    Platform::Task<Reply> roomRequest(SavedRoute route, std::string path, std::string method, std::optional<Body> body,
                                      double timeoutSeconds);
    void saveRoute();
    // Reads the route stored under routeAccount(): the route and its name, nothing
    // when none is stored, the keychain text in status when it cannot be read.
    void loadStoredRoute();
    std::string routeAccount() const;
    static std::string keyPrefixHex(ByteView key, size_t count);
    static Platform::Duration defaultSignalRetryDelay(int attempt);
    static constexpr size_t maximumReplyBytes = 650'000;

    // ---- hand-over ----
    void installConnection(Connection c);
    void forwardOutput(const std::string& document, const std::weak_ptr<ManualConnectionInterface>& from);
    void startSender(const SavedRoute& r);
    void scheduleInitialRequestRetry(Connection c);
    void signalingReplaced();
    void resetSignalling();
    static Platform::Task<void> sleepOnMainActor(Platform::Duration d);

    // ---- validation and failures ----
    void logValidationFailure(std::exception_ptr error, const std::string& stage) const;
    static std::string validationReason(std::exception_ptr error);
    static PeerKeyTrust peerKeyTrust(const std::optional<Bytes>& pinned, ByteView received, bool host, bool unattended);
    bool replacesStalledAttempt(const SignalHello& incomingHello) const;
    void retireConnection(Connection c, const std::string& message);
    static FailureSummary describeFailure(std::exception_ptr error);

    // Ends a run of the assistance confirmation unless a newer one owns the fields.
    void finishApproval(const UUID& generation);
    // The account check of a viewer key; approves once or refuses with "account_auth_failed".
    static Platform::Task<void> authorizeAccountViewer(std::weak_ptr<SavedConnection> self,
                                                       std::weak_ptr<ManualConnectionInterface> c,
                                                       std::function<Platform::Task<bool>(Bytes)> check, Bytes viewerKey);

private:
    // Signs the result and PUTs {"id", "result"} to the room's "<kind>-result"
    // while the room is still current; the reply and any error are ignored,
    // and a result that cannot be signed is not sent.
    static Platform::Task<void> sendCommandResult(std::weak_ptr<SavedConnection> self, UUID generation, SavedRoute r,
                                                  std::string kind, UUID id, std::function<std::string()> sign);
    std::shared_ptr<CodeAccessInterface> codeAccess_;
    // Lives as long as this object; what observes code access holds it weakly.
    const std::shared_ptr<SavedConnection* const> anchor_ = std::make_shared<SavedConnection* const>(this);
    // The viewer key the account check just confirmed: the only way a pinned key is replaced.
    std::optional<Bytes> accountConfirmedKey_;
    Platform::Web::URL roomURL(const SavedRoute& r, const std::string& path) const;
    // The error path of an incoming document; remembered is the connection it may drop.
    void incomingFailed(std::exception_ptr error, const std::string& stage, const Connection& remembered);
    void writeRoute(const SavedRoute& r);
    void installCodeObservations();
    static Platform::Task<void> releaseRoom(std::weak_ptr<SavedConnection> self, SavedRoute r,
                                            std::shared_ptr<CompletionSignal> ended);
    static Platform::Task<void> confirmAssistanceApproval(std::weak_ptr<SavedConnection> self,
                                                          std::weak_ptr<ManualConnectionInterface> c, UUID generation,
                                                          SavedRoute r, bool registered, Bytes viewerKey,
                                                          CodeSession session);
    static Platform::Task<void> sendSignal(std::weak_ptr<SavedConnection> self, std::weak_ptr<ManualConnectionInterface> c,
                                           UUID generation, SavedRoute r);
    static Platform::Task<void> retryInitialRequest(std::weak_ptr<SavedConnection> self,
                                                    std::weak_ptr<ManualConnectionInterface> c, UUID generation,
                                                    Platform::Duration base);
};

} // namespace Kaldrevian
