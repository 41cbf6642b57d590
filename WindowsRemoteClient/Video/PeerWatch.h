#pragma once
// The Windows peer's watch over its own connection: the accepted state
// changes, the 8 s recovery of a dropped connection while the viewer is
// interactive and in the foreground, and the 120 s watch of the first
// connection. Main actor only; timers run on the main run loop's installed
// clock, so tests drive it in virtual time.
#include "Platform/Core/RunLoop.h"
#include "Platform/WebRTC/PeerConnection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace WindowsRemoteClient {

inline constexpr double kRecoverySeconds = 8;
inline constexpr double kInitialConnectionSeconds = 120;

class WindowsPeerWatch : public std::enable_shared_from_this<WindowsPeerWatch> {
    struct Private {};

public:
    using State = Platform::WebRTC::PeerConnectionState;
    // Why the first connection did not come up, in the order they are tested.
    enum class InitialReason { noDescription, notApplied, noDirectConnection, noLocalDescription };
    struct Negotiation {
        std::int64_t receivedDescriptions = 0;
        bool remoteSet = false;
        std::int64_t localDescriptionRequests = 0;
    };
    struct Hooks {
        std::function<void(State)> connection;          // an accepted state
        std::function<void()> recoveryTimedOut;         // 8 s of visible recovery passed
        std::function<void(InitialReason)> initialExpired; // once, at 120 s
        std::function<Negotiation()> negotiation;       // read by the initial check
    };
    // `started`: uptime seconds of the peer's construction.
    static std::shared_ptr<WindowsPeerWatch> make(double started, Hooks hooks);
    WindowsPeerWatch(Private, double started, Hooks hooks);

    static std::string reasonText(InitialReason reason);

    void stateChanged(State s);
    void setViewerInteractive(bool interactive);
    void setViewerBackgrounded(bool backgrounded);
    // The initial-connection check: at the start of every statistics tick.
    void initialCheck();
    // Final: no timer runs and nothing is reported afterwards.
    void close();

    State transportState() const { return transportState_; }
    State observedState() const { return observed_; }
    bool everConnected() const { return everConnected_; }
    bool recovering() const { return recovering_; }
    bool recoveryTimerRunning() const { return recoveryTimer_.isActive(); }
    bool initialExpired() const { return initialExpired_; }
    bool interactive() const { return interactive_; }
    bool backgrounded() const { return backgrounded_; }

private:
    void startRecoveryTimer();
    void recoveryFired();

    Hooks hooks_;
    double started_;
    State observed_ = State::new_, transportState_ = State::new_;
    bool everConnected_ = false, initialExpired_ = false, recovering_ = false, closed_ = false;
    bool interactive_ = true, backgrounded_ = false;
    Platform::ScopedTimer recoveryTimer_;
};

} // namespace WindowsRemoteClient
