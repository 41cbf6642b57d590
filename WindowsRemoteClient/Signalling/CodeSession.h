#pragma once
// The signalling session of one pairing-code attempt: polls the relay room
// until the PC allows the connection, then carries the signalling messages
// over the room's web socket. Failures are reported once and end the
// session; no retry, no recovery. Main actor; the owner's last handle stops it.
#include "WindowsRemoteClient/Protocol/SignalHello.h"
#include "WindowsRemoteClient/Signalling/CodeRoute.h"
#include "WindowsRemoteClient/Signalling/SessionPeer.h"
#include "WindowsRemoteClient/Signalling/SignalTexts.h"

#include "Platform/Core/Task.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace Platform::Web {
class WebSocket;
class HTTPSClient;
}

namespace WindowsRemoteClient {


class WindowsCodeSession : public std::enable_shared_from_this<WindowsCodeSession> {
public:
    struct State {
        std::string state;
        static auto wireFields() { return std::tuple{Wire::field("state", &State::state)}; }
        WINDOWS_WIRE_RECORD(State)
    };
    static constexpr std::size_t maximumStateBytes = 1'024;

    static std::shared_ptr<WindowsCodeSession> make(WindowsCodeRoute route);
    ~WindowsCodeSession();
    WindowsCodeSession(const WindowsCodeSession&) = delete;
    WindowsCodeSession& operator=(const WindowsCodeSession&) = delete;

    std::function<void(const std::vector<WindowsICEServer>&)> onReady;
    std::function<void(const SignalMessage&)> onMessage;
    std::function<void(const std::string&)> onStatus;
    std::function<void(const std::string&)> onFailure;

    void start();
    void send(const SignalMessage& message);
    void stop();

    const WindowsCodeRoute& route() const { return route_; }
    bool isClosed() const { return closed_; }
    bool hasReceivedHello() const { return receivedHello_; }
    std::size_t pendingCount() const { return pending_.size(); }
    // Stopped, and the room's deletion has run its course.
    bool isRoomReleased() const;

    struct Finished;

private:
    explicit WindowsCodeSession(WindowsCodeRoute route);
    struct Running {
        Platform::TaskHandle handle;
        std::shared_ptr<Finished> finished;
    };
    static Running spawnTracked(Platform::Task<void> body);
    Platform::Task<void> roomTask();
    Platform::Task<void> roomSteps();
    static Platform::Task<void> helloTask(std::weak_ptr<WindowsCodeSession> weak);
    static Platform::Task<void> senderTask(std::weak_ptr<WindowsCodeSession> weak, std::uint64_t generation);
    void failWith(const std::exception_ptr& error, bool cancelled);

    WindowsCodeRoute route_;
    std::optional<Running> task_, sender_, retry_;
    std::shared_ptr<Finished> released_;
    std::uint64_t senderGeneration_ = 0;
    std::shared_ptr<Platform::Web::WebSocket> socket_;
    std::shared_ptr<Platform::Web::HTTPSClient> network_;
    std::deque<std::string> pending_;
    std::optional<SignalMessage> hello_;
    bool receivedHello_ = false, closed_ = false;
};

} // namespace WindowsRemoteClient
