#pragma once
// What the rooms client needs of access by code. Code access lives in a
// higher module and implements this interface; the owner hands its maker to
// the saved connection, which keeps the module graph acyclic.
#include "Kaldrevian/Protocol/CodeRegistration.h"
#include "Platform/Core/ByteTypes.h"
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Rendezvous/RendezvousRecords.h"
#include "Platform/Core/Task.h"
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {

// A Mac the viewer saved for connecting again without asking for a code.
struct CodeMac {
    std::string server;
    std::string hostID;
    std::string code;
    Bytes key;
    std::string name;
    // The saved host's identity: the server's absolute text, "/", the host id.
    std::string id() const { return server + "/" + hostID; }
    static auto wireFields() {
        using R = CodeMac;
        return std::tuple{Wire::field("server", &R::server), Wire::field("hostID", &R::hostID),
                          Wire::field("code", &R::code), Wire::field("key", &R::key), Wire::field("name", &R::name)};
    }
    ZORVIK_WIRE_RECORD(CodeMac)
};

// A viewer the host registered as the owner's own computer.
struct CodeTrustedDevice {
    Bytes key;
    std::string name;
    // Its identity: the base64 text of the key.
    std::string id() const;
    static auto wireFields() {
        using R = CodeTrustedDevice;
        return std::tuple{Wire::field("key", &R::key), Wire::field("name", &R::name)};
    }
    ZORVIK_WIRE_RECORD(CodeTrustedDevice)
};

class CodeAccessInterface {
public:
    // One request by code: the room the code service made for it.
    struct Session {
        SavedRoute route;
        std::string hostID;
        std::string code;
        std::chrono::system_clock::time_point deadline;
        std::optional<std::string> platform; // "windows" for a Windows host
        std::optional<Bytes> viewerKey;      // the viewer's own key, viewer side only
    };

    virtual ~CodeAccessInterface() = default;

    virtual std::string status() const = 0;
    // Access by code is switched on, and the host waits for requests.
    virtual bool enabled() const = 0;
    virtual bool listening() const = 0;
    // The current access code.
    virtual std::string code() const = 0;
    // Replaced each time code access stops listening.
    virtual UUID generation() const = 0;
    // The observer runs after each change of the published state while the token is held.
    virtual std::shared_ptr<void> observeChanges(std::function<void()> observer) = 0;
    // Host: called on the main actor for each viewer that asks with the code.
    std::function<void(const Session&)> onRequest;
    // Host: registers this Mac at the code service; throws on failure.
    virtual Platform::Task<void> registerHost(std::string server) = 0;
    // Host: why the last registration dropped the saved code and took a new
    // one (the service no longer knew it); none when it kept the saved code.
    std::optional<std::string> replacedCodeReason;
    // Viewer: the room for that code or saved Mac; throws on failure.
    virtual Platform::Task<Session> connect(std::string server, std::string code, std::optional<CodeMac> mac) = 0;
    // DELETE of the session's room; its outcome is not reported.
    virtual Platform::Task<void> releaseRoom(SavedRoute route) = 0;
    virtual bool trusts(const Bytes& viewerKey) const = 0;
    virtual void trustViewer(const Bytes& viewerKey, const std::string& name) = 0;
    virtual void untrustViewer(const Bytes& viewerKey) = 0;
    // Saves the host of this session; hostKey is the key of the host's hello.
    virtual void rememberMac(const CodeRegistration& registration, const Session& session, const Bytes& hostKey,
                             const std::string& name) = 0;
    virtual void forgetMac(const CodeMac& mac) = 0;
    // The identity maker code access was given.
    virtual DeviceIdentity identity() = 0;
    // Host: stores the code record switched on or off (off also stops
    // listening); throws when the store cannot be written.
    virtual void setEnabled(bool on) = 0;
    // Host: stops waiting for code requests.
    virtual void stopListening() = 0;
    // Host: empties the registered viewers of the stored record; throws when it cannot be written.
    virtual void removeAllTrustedDevices() = 0;
};

} // namespace Kaldrevian
