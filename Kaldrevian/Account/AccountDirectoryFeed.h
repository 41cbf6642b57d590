#pragma once
#include "Kaldrevian/Account/AccountDirectory.h"
#include "Platform/Core/LatestValueChannel.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace Kaldrevian {

// Keeps the account's device list live over the directory socket: one run
// asks whether the service offers it, then makes at most three connections
// (1 s and 3 s apart), each checked message by message and kept alive with
// heartbeats. Lives on the main actor.
class AccountDirectoryFeed : public std::enable_shared_from_this<AccountDirectoryFeed> {
public:
    enum class Update { snapshot, unsupported };
    using Channel = Platform::LatestValueChannel<Update>;
    using Supports = std::function<Platform::Task<bool>()>;
    using Connect = std::function<Platform::Task<std::shared_ptr<AccountDirectorySocket>>()>;
    using Apply = std::function<void(const AccountDirectorySnapshot&)>;
    using Disconnected = std::function<void()>;

    static std::shared_ptr<AccountDirectoryFeed> make(Supports supports, Connect connect, Apply apply,
                                                      Disconnected disconnected);

    Supports supports;
    Connect connect;
    Apply apply;
    Disconnected disconnected;
    std::map<Platform::UUID, Channel::Producer> consumers;
    std::optional<Platform::TaskHandle> task;
    std::shared_ptr<AccountDirectorySocket> socket;
    Platform::UUID generation = Platform::UUID::random();
    bool hasSnapshot = false;
    std::optional<Platform::UUID> previousSubscription;

    void subscribe(Channel::Producer continuation, Platform::UUID id);
    void unsubscribe(Platform::UUID id);
    void stop(std::exception_ptr error);

    // Network losses, time-outs, silence, expiry and two service reasons.
    static bool isRetryableDirectoryError(const std::exception_ptr& error);

    static constexpr double firstSnapshotSeconds = 20, silenceSeconds = 45, heartbeatSeconds = 20,
                            keepAliveStepSeconds = 5;

private:
    struct Connection;
    static Platform::Task<void> run(std::weak_ptr<AccountDirectoryFeed> weak, Platform::UUID generation);
    Platform::Task<std::exception_ptr> connectAndReceive(Platform::UUID generation);
    static Platform::Task<void> keepAlive(std::weak_ptr<AccountDirectoryFeed> weak, std::shared_ptr<Connection> c,
                                          Platform::UUID generation);
    void yieldToAll(Update u);
};

} // namespace Kaldrevian
