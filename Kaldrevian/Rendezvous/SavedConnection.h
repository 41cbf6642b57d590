#pragma once
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Kaldrevian/Rendezvous/ManualConnectionInterface.h"
#include "Kaldrevian/Rendezvous/RendezvousRecords.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Task.h"
#include "Platform/Web/HTTPSClient.h"
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace Kaldrevian {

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
    };

    SavedConnection(bool host, bool assistance, std::optional<std::string> storageOverride, Services services);

    // Published state.
    std::string invitation;
    std::string confirmationCode;
    std::string status;
    std::optional<std::string> savedName;
    Connection pending;
    bool running = false;
    bool assistanceApproved = false;
    bool preparingAssistance = false;
    bool assistanceApproving = false;

    const bool host;
    const bool assistance;
    const std::optional<std::string> storageOverride;

    // Code access.
    std::optional<std::chrono::system_clock::time_point> approvalExpiresAt;
    Platform::ScopedTimer assistanceTimer;
    bool rejectingAssistance = false;

    // Owner hooks.
    std::function<bool()> unattended = [] { return false; };
    std::function<bool()> available = [] { return true; };
    std::function<Platform::Task<bool>(Bytes)> accountCheck;
    std::function<void(Connection)> onConnection;
    std::function<void()> onDisconnect;
    std::function<void(Connection)> onSignalingReplaced;
    std::function<void(const std::string&)> onAssistanceEnded;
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
    std::shared_ptr<void> signalSocket; // the socket session's handle, closed by reset
    std::function<void()> closeSignalSocketWithGoingAway;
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
    static Platform::Web::URL validatedServerURL(std::string_view text) { return Kaldrevian::validatedServerURL(text); }
    // Stop, show the message, and tell the connection and the owner.
    void finish(const std::string& message);
    // The room session begins (its loops arrive with room registration).
    void startRoom(const std::string& displayName, bool registered, bool account);

    // ---- request layer ----
    Platform::Task<Reply> roomRequest(SavedRoute route, std::string path, std::string method, std::optional<Body> body,
                                      double timeoutSeconds);
    void saveRoute();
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

private:
    void writeRoute(const SavedRoute& r);
    static Platform::Task<void> releaseRoom(std::weak_ptr<SavedConnection> self, SavedRoute r);
    static Platform::Task<void> sendSignal(std::weak_ptr<SavedConnection> self, std::weak_ptr<ManualConnectionInterface> c,
                                           UUID generation, SavedRoute r);
    static Platform::Task<void> retryInitialRequest(std::weak_ptr<SavedConnection> self,
                                                    std::weak_ptr<ManualConnectionInterface> c, UUID generation,
                                                    Platform::Duration base);
};

} // namespace Kaldrevian
