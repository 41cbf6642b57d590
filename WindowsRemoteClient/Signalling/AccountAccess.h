#pragma once
// What the Windows client gets from the account layer: one record of
// closures for the signed-in account, and the account service's Windows
// records with their validity rules. The client never talks to the account
// service by itself.
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"
#include "WindowsRemoteClient/Signalling/AccountErrors.h"
#include "WindowsRemoteClient/Signalling/SessionPeer.h"

#include "Platform/Core/Json.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include "Platform/Web/HTTPSClient.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace WindowsRemoteClient {

// One Windows PC of the account.
struct WindowsAccountDevice {
    std::string id; // lower-case hex SHA-256 of publicKey
    std::string name;
    Bytes publicKey;
    std::string status; // "online", "offline", "disabled" or "unknown"
    std::int64_t unattended = 0;

    WindowsAccountDevice() = default;
    // Only a device that passes the device rule; else invalidResponse.
    WindowsAccountDevice(std::string id, std::string name, Bytes publicKey, std::string status,
                         std::int64_t unattended);

    bool isValid() const;
    bool isOnline() const { return status == "online"; }

    static auto wireFields() {
        return std::tuple{Wire::field("id", &WindowsAccountDevice::id), Wire::field("name", &WindowsAccountDevice::name),
                          Wire::field("publicKey", &WindowsAccountDevice::publicKey),
                          Wire::field("status", &WindowsAccountDevice::status),
                          Wire::field("unattended", &WindowsAccountDevice::unattended)};
    }
    WINDOWS_WIRE_RECORD(WindowsAccountDevice)
};

// One Windows session of the service.
struct WindowsAccountSession {
    UUID id;
    std::string state;
    std::int64_t expiresAt = 0; // Unix seconds
    Bytes hostKey;
    static auto wireFields() {
        return std::tuple{Wire::field("id", &WindowsAccountSession::id),
                          Wire::field("state", &WindowsAccountSession::state),
                          Wire::field("expiresAt", &WindowsAccountSession::expiresAt),
                          Wire::field("hostKey", &WindowsAccountSession::hostKey)};
    }
    WINDOWS_WIRE_RECORD(WindowsAccountSession)
};

struct WindowsICE {
    struct Server {
        std::vector<std::string> urls;
        static auto wireFields() { return std::tuple{Wire::field("urls", &Server::urls)}; }
        WINDOWS_WIRE_RECORD(Server)
    };
    std::vector<Server> iceServers;
    std::int64_t expiresAt = 0;
    static auto wireFields() {
        return std::tuple{Wire::field("iceServers", &WindowsICE::iceServers),
                          Wire::field("expiresAt", &WindowsICE::expiresAt)};
    }
    WINDOWS_WIRE_RECORD(WindowsICE)
};

// The WebRTC ICE servers of a server list (the record's member already has
// the name, so this is a free function): at most 16 servers of 1 to 16
// "stun:" URLs of at most 2,048 characters, without credentials; else
// invalidResponse.
std::vector<WindowsICEServer> iceServers(const std::vector<WindowsICE::Server>& servers);

// The account layer's closures. Copies share them.
class WindowsAccountAccess {
public:
    using Signer = std::function<Bytes(ByteView)>;
    // path, method, body -> reply body; the account layer takes only
    // "/v1/windows/" paths.
    using Request = std::function<Platform::Task<Bytes>(std::string, std::string, std::optional<Bytes>)>;
    using SignalRequest = std::function<Platform::Task<Platform::Web::Request>(UUID)>;
    using Valid = std::function<bool()>;
    using EndSession = std::function<Platform::Task<void>(UUID)>;
    using LocalSession = std::function<void(UUID)>;
    using Diagnostic = std::function<void(WindowsConnectionDiagnostic)>;

    struct List {
        std::vector<WindowsAccountDevice> devices;
        static auto wireFields() { return std::tuple{Wire::field("devices", &List::devices)}; }
        WINDOWS_WIRE_RECORD(List)
    };
    struct Capabilities {
        std::int64_t accountVersion = 0;
        std::string videoPolicy;
        static auto wireFields() {
            return std::tuple{Wire::field("accountVersion", &Capabilities::accountVersion),
                              Wire::field("videoPolicy", &Capabilities::videoPolicy)};
        }
        WINDOWS_WIRE_RECORD(Capabilities)
    };

    // Without endSession: a DELETE of the session while valid, its outcome ignored.
    WindowsAccountAccess(Bytes publicKey, Signer signer, Request request, SignalRequest signalRequest, Valid valid,
                         EndSession endSession, LocalSession localSession, Diagnostic diagnostic);

    Bytes publicKey;
    Signer signer;
    Request request;
    SignalRequest signalRequest;
    Valid valid;
    EndSession endSession;
    LocalSession localSession;
    Diagnostic diagnostic;

    // One request decoded as T. A changed account or a cancelled task, before
    // or after the request, is a CancellationError (the answer is dropped).
    template <class T>
    Platform::Task<T> fetch(std::string path, std::string method,
                            std::optional<std::map<std::string, std::string>> body = std::nullopt) const;

    // Version 1 and "direct-only", else invalidResponse.
    Platform::Task<void> checkCapabilities() const;
    // The whole list or invalidResponse: at most 200, ids unique, each valid.
    Platform::Task<std::vector<WindowsAccountDevice>> devices() const;

    static bool isValidList(const std::vector<WindowsAccountDevice>& devices);
    static Bytes jsonBody(const std::map<std::string, std::string>& body);
};

// The session path of a service session: "/v1/windows/sessions/<lower-case id>".
std::string windowsSessionPath(const UUID& id);
std::string lowerCaseText(const UUID& id);

template <class T>
Platform::Task<T> WindowsAccountAccess::fetch(std::string path, std::string method,
                                              std::optional<std::map<std::string, std::string>> body) const {
    if (!valid() || co_await Platform::isCancelled()) throw Platform::CancellationError();
    std::optional<Bytes> bytes;
    if (body) bytes = jsonBody(*body);
    auto call = request; // the record may go while the request runs
    auto stillValid = valid;
    Bytes answer = co_await call(std::move(path), std::move(method), std::move(bytes));
    if (!stillValid() || co_await Platform::isCancelled()) throw Platform::CancellationError();
    co_return decode<T>(ByteView(answer));
}

} // namespace WindowsRemoteClient
