#pragma once
// The signalling pipe of a session that the account service relays over a
// web socket. Only its state and its closing live here; opening, keeping
// alive and resuming come with the account client.
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Platform/Core/Task.h"
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

class CloudSignalPipe {
public:
    // The web socket the pipe runs on; closed with a web-socket close code.
    class Socket {
    public:
        virtual ~Socket() = default;
        virtual void cancel(int closeCode) = 0;
    };
    static constexpr int normalClosure = 1000;

    CloudSignalPipe(std::shared_ptr<AuthenticatedSession> session, std::string recordID, Bytes expectedKey);

    std::shared_ptr<AuthenticatedSession> session;
    std::string recordID;
    Bytes expectedKey;
    std::shared_ptr<Socket> task;
    std::optional<Platform::TaskHandle> receiver;
    std::optional<Platform::TaskHandle> heartbeat;
    std::optional<Platform::TaskHandle> authorizationRenewal;
    std::chrono::system_clock::time_point lastRenewal{};
    std::vector<SignalMessage> outbound;
    bool sending = false;
    bool closed = false;
    std::vector<std::string> servers;
    bool connected = false;
    std::optional<std::chrono::system_clock::time_point> recoveringSince;
    UUID connectionEpoch = UUID::random();
    std::optional<Platform::TaskHandle> recoveryTask;
    std::string displayName;
    std::function<void()> onRecovering;
    std::function<void(const std::string&)> onFailure;

    // Idempotent; never fails.
    void close();
};

} // namespace Kaldrevian
