#pragma once
// The account signalling session to a Windows PC: asks the account service
// for a Windows session, waits for the PC's user to accept it, opens the
// signal web socket and carries the signalling messages until it stops.
// Main actor. The start task holds the session; every other task holds it
// weakly, and dropping the last reference stops it.
#include "WindowsRemoteClient/Protocol/SignalHello.h"
#include "WindowsRemoteClient/Protocol/TransientNetworkError.h"
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"
#include "WindowsRemoteClient/Signalling/AccountAccess.h"
#include "WindowsRemoteClient/Signalling/SessionPeer.h"
#include "WindowsRemoteClient/Signalling/SocketPolicy.h"

#include "Platform/Core/Log.h"
#include "Platform/Core/Task.h"
#include "Platform/Web/HTTPSClient.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace Platform::Web {
class WebSocket;
}

namespace WindowsRemoteClient {

class WindowsCloudSession : public std::enable_shared_from_this<WindowsCloudSession>, public WindowsSignalOwner {
public:
    // The service's answer to a renewal.
    struct Renewed {
        std::int64_t expiresAt = 0; // Unix seconds
        static auto wireFields() { return std::tuple{Wire::field("expiresAt", &Renewed::expiresAt)}; }
        WINDOWS_WIRE_RECORD(Renewed)
    };

    // "실패 단계: <stage> 시간 초과|실패 (오류 <code>). …" for a failure in a stage.
    static std::string stageFailureText(const std::exception_ptr& error, const std::string& stage);
    static std::string stageFailureText(const PlatformErrorObject& error, const std::string& stage);

    static constexpr std::size_t maximumMessageBytes = 262'144;
    static constexpr std::size_t maximumPending = 128;

    // accountServiceHost: the host of the configured account service; the
    // signal URL must name it. trust: the roots the signal socket accepts.
    // The default ICE server is "stun:<WindowsSTUNHost3478>:3478" from the
    // application property list; without that key the list is empty.
    static std::shared_ptr<WindowsCloudSession> make(WindowsAccountAccess access, WindowsAccountDevice device,
                                                     bool diagnosticFilesOnly, std::string accountServiceHost,
                                                     Platform::Web::TLSTrust trust = Platform::Web::TLSTrust::systemRoots());
    ~WindowsCloudSession() override;
    WindowsCloudSession(const WindowsCloudSession&) = delete;
    WindowsCloudSession& operator=(const WindowsCloudSession&) = delete;

    const UUID& id() const { return id_; }

    std::function<void(const std::vector<WindowsICEServer>&)> onReady;
    std::function<void(const SignalMessage&)> onMessage;
    std::function<void(const std::string&)> onStatus;
    std::function<void(const std::optional<std::string>&)> onConnectionHint;
    std::function<void(const std::string&)> onFailure;
    std::function<bool()> onCanRecoverSignal;

    void start();
    void stop();
    void setBackgrounded(bool backgrounded);
    void send(const SignalMessage& message);

    void markFailed();
    void markConnected();
    void markFirstFrame();
    void markReady();
    // The peer under the session dropped and is being recovered.
    void markReconnecting();

    const std::optional<std::string>& failureContext() const { return failureContext_; }
    const std::optional<std::string>& localSignalEvidence() const { return localSignalEvidence_; }
    bool isClosed() const { return closed_; }
    bool hasReceivedHello() const { return receivedHello_; }
    std::size_t pendingCount() const { return pending_.size(); }
    std::vector<WindowsICE::Server> defaultICEServers() const { return servers_; }

    bool alive() const override;

    // Completion of a tracked task, awaited by stop's end task and the retry step.
    struct Finished;

private:
    WindowsCloudSession(WindowsAccountAccess access, WindowsAccountDevice device, bool filesOnly, std::string host,
                        Platform::Web::TLSTrust trust);

    struct Running {
        Platform::TaskHandle handle;
        std::shared_ptr<Finished> finished;
        void cancel() const { handle.cancel(); }
    };
    static Running spawnTracked(Platform::Task<void> body);
    static Platform::Task<void> waitFor(std::shared_ptr<Finished> finished);

    // ---- start (WindowsCloudSession.cpp) ----
    Platform::Task<void> run();
    Platform::Task<void> runSteps();
    Platform::Task<WindowsAccountSession> startupRequest(bool create);
    void logFailure(const std::exception_ptr& error, const std::string& stage);
    void fail(const std::exception_ptr& error, const std::string& stage);
    void guard(bool cancelled) const; // throws CancellationError when closed, invalid or cancelled
    void status(const std::string& text);
    void hint(std::optional<std::string> text);
    void report(WindowsConnectionDiagnostic d);
    std::shared_ptr<Platform::Web::WebSocket> openSocket(const Platform::Web::Request& request);

    // ---- REST, sender, upkeep (WindowsCloudSessionRequests.cpp) ----
    Platform::Task<WindowsAccountSession> createSession();
    Platform::Task<WindowsAccountSession> fetchSession();
    Platform::Task<WindowsAccountSession> sessionRequest(bool create);
    void validate(const WindowsAccountSession& session, bool cancelled) const;
    static Platform::Task<void> runSender(std::weak_ptr<WindowsCloudSession> weak, std::uint64_t generation);
    static Platform::Task<void> maintain(std::weak_ptr<WindowsCloudSession> weak);
    static Platform::Task<void> renewAndProbe(std::weak_ptr<WindowsCloudSession> weak,
                                              std::shared_ptr<Platform::Web::WebSocket> socket, std::string& stage,
                                              std::shared_ptr<Platform::Web::WebSocket>& probed);
    void maintenanceErrorStep(const std::exception_ptr& error, const std::string& stage,
                              const std::shared_ptr<Platform::Web::WebSocket>& probed, bool cancelled);
    void startMaintenance();

    // ---- retry and recovery (WindowsCloudSessionRecovery.cpp) ----
    struct Attempt {
        int count = 0;
        std::optional<double> helloDeadline;
        bool readyDelivered = false;
    };
    // The delay of the retry, or throws the failure to give up with.
    double judge(const std::exception_ptr& error, Attempt& attempt, bool cancelled);
    Platform::Task<void> retryStep(const std::exception_ptr& failure, double delay, Attempt& attempt);
    Platform::Task<void> checkBeforeReconnection();
    void checkRecoverySetUp(const Attempt& attempt) const;
    void socketOpened(const std::shared_ptr<Platform::Web::WebSocket>& socket);
    void recoveryExpired();
    void startRecoveryTimer(double deadline);
    bool ownerConsents() const;
    bool upgradeOK(const std::shared_ptr<Platform::Web::WebSocket>& socket) const;

    const UUID id_;
    WindowsAccountAccess access_;
    WindowsAccountDevice device_;
    const bool diagnosticFilesOnly_;
    const std::string accountServiceHost_;
    const Platform::Web::TLSTrust trust_;
    std::vector<WindowsICE::Server> servers_;

    std::optional<Running> task_, maintenance_, sender_, recoveryTimeout_;
    std::uint64_t senderGeneration_ = 0;
    std::shared_ptr<Platform::Web::WebSocket> socket_;
    std::deque<std::string> pending_;
    bool closed_ = false, receivedHello_ = false;
    bool diagnosticFailed_ = false, diagnosticConnected_ = false, diagnosticFirstFrame_ = false,
         diagnosticReady_ = false;
    std::optional<SignalMessage> hello_;
    std::exception_ptr startupSendFailure_;
    std::optional<int> recoveryCloseCode_;
    bool recoveringSignal_ = false;
    std::optional<double> recoveryExpiresAt_; // Unix seconds
    std::optional<double> signalOpenedAt_;    // uptime seconds
    double firstHelloAt_;                     // Unix seconds
    std::shared_ptr<WindowsSignalMaintenance> maintenancePolicy_ = std::make_shared<WindowsSignalMaintenance>();
    std::int64_t authorizationExpiresAt_ = 0;
    Platform::Log log_{"com.telvorani.kaldrevian.viewer", "WindowsAccountSignal"};
    std::optional<std::string> failureContext_, localSignalEvidence_;
};

} // namespace WindowsRemoteClient
