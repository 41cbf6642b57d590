#pragma once
// The seam between the authenticated session and the WebRTC peer it creates:
// the session owns this interface, the Windows peer implements it, and the
// viewer controller hands the session a factory.
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace WindowsRemoteClient {

// One ICE server of a route (STUN only; the local network gives none).
struct WindowsICEServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;
    bool operator==(const WindowsICEServer&) const = default;
};

class WindowsSessionPeer {
public:
    virtual ~WindowsSessionPeer() = default;
    // A signal kind other than ping and pong with its payload; a refusal throws.
    virtual void receiveSignal(const std::string& kind, const Bytes& payload) = 0;
    virtual void close() = 0;
    // The attempt's diagnostic tag.
    virtual void setTag(const std::string& tag) = 0;

    // Set by the session: the peer's outgoing signals and its failure texts.
    std::function<void(const std::string& kind, const Bytes& payload)> onSignal;
    std::function<void(const std::string& text)> onFailure;
};

struct WindowsPeerRequest {
    std::vector<WindowsICEServer> iceServers;
    bool filesOnly = false;
    bool sessionModes = false; // the PC's supportsSessionModes
};

// Creates the peer for an accepted hello; a failure throws.
using WindowsSessionPeerFactory = std::function<std::shared_ptr<WindowsSessionPeer>(const WindowsPeerRequest&)>;

} // namespace WindowsRemoteClient
