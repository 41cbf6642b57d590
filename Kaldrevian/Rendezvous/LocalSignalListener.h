#pragma once
// Accepts local-network signalling connections and hands on each one whose
// first message (the hello) arrived in time. Connections still waiting for
// their hello are bounded in number and closed on a deadline, so stray or
// hostile connections cannot hold descriptors or memory; each one closed here
// gets one log line naming the cause.
#include "Kaldrevian/Rendezvous/SignalConnection.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/RunLoop.h"
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Platform::Net { class TcpListener; }

namespace Kaldrevian {

class LocalSignalListener : public std::enable_shared_from_this<LocalSignalListener> {
public:
    struct Limits {
        std::size_t maximumWaiting = 8;              // connections without a hello yet
        Platform::Duration helloDeadline = Platform::seconds(10);
    };
    // The connection is started and has delivered `first`; the receiver sets
    // its own onMessage and onEnd (the listener's are cleared before the call).
    using FirstMessage = std::function<void(std::shared_ptr<SignalConnection>, const SignalMessage& first)>;

    // Throws Platform::Error when the address cannot be bound.
    static std::shared_ptr<LocalSignalListener> listen(const std::string& address, std::uint16_t port, Limits limits,
                                                       FirstMessage onFirst);
    ~LocalSignalListener();
    std::uint16_t port() const;
    std::size_t waiting() const { return waiting_.size(); }
    void close();

    // One log line for a connection closed by its receiver (host busy, a bad
    // signature), in the same form as the listener's own.
    static void logClosed(const std::string& cause, const std::string& detail);

    LocalSignalListener(Limits limits, FirstMessage onFirst);

private:
    void accepted(std::shared_ptr<SignalConnection> connection);
    void drop(SignalConnection* connection);

    struct Waiting {
        std::shared_ptr<SignalConnection> connection;
        Platform::ScopedTimer deadline;
    };
    Limits limits_;
    FirstMessage onFirst_;
    std::shared_ptr<Platform::Net::TcpListener> listener_;
    std::map<SignalConnection*, Waiting> waiting_;
};

} // namespace Kaldrevian
