#pragma once
// The pairing-code route to a Windows PC: a relay room the PC opened, its
// bearer token and the keys of both sides, checked once when it is made.
// The token travels only in the Authorization header of the room's
// requests; it is never logged, shown or put into a URL.
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"
#include "WindowsRemoteClient/Signalling/DeviceIdentity.h"

#include "Platform/Core/Task.h"
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Web/URL.h"
#include "Platform/Web/WebSocket.h"

#include <string>

namespace WindowsRemoteClient {

class WindowsCodeRoute {
public:
    static constexpr double maximumApprovalSeconds = 180;

    // Throws WindowsAccountError::invalidResponse at the first broken rule:
    // server "https" as written, a host, no user, password, query or
    // fragment, path "", "/" or "/direct"; room 32 and token 64 lower-case
    // hex bytes; two different 32-byte keys; a deadline (Unix seconds) after
    // now and at most 180 s ahead. trust: the roots the relay's certificate
    // must chain to.
    WindowsCodeRoute(const std::string& server, std::string room, std::string token, Bytes hostKey, Bytes viewerKey,
                     double deadline, DeviceIdentity::Signer signer,
                     Platform::Web::TLSTrust trust = Platform::Web::TLSTrust::systemRoots());

    const Platform::Web::URL& server() const { return server_; }
    const std::string& room() const { return room_; }
    const Bytes& hostKey() const { return hostKey_; }
    const Bytes& viewerKey() const { return viewerKey_; }
    double deadline() const { return deadline_; }
    const DeviceIdentity::Signer& signer() const { return signer_; }
    const UUID& sessionID() const { return sessionID_; }
    const Platform::Web::TLSTrust& trust() const { return trust_; }

    // "rooms/<room><suffix>" below the server's path, with a 10 s time-out,
    // the bearer header and no body.
    Platform::Web::Request roomRequest(const std::string& suffix, const std::string& method) const;
    // The room's signal socket: "wss", the query "transport=windows-v1".
    Platform::Web::WebSocketRequest signalRequest() const;
    // One DELETE of the room through a private client; every outcome is
    // ignored, and it returns within the 10 s time-out.
    Platform::Task<void> deleteRoom() const;

private:
    Platform::Web::URL server_;
    std::string room_, token_;
    Bytes hostKey_, viewerKey_;
    double deadline_;
    DeviceIdentity::Signer signer_;
    Platform::Web::TLSTrust trust_;
    UUID sessionID_;
};

} // namespace WindowsRemoteClient
