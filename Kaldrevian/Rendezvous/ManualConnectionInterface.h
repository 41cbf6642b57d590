#pragma once
// What the rooms client needs of a connection set up by signed documents.
// The connection itself lives with code access (a higher module), which
// implements this interface; the rooms client owns it so the module graph
// stays acyclic.
#include "Kaldrevian/Protocol/Common.h"
#include "Kaldrevian/Rendezvous/CodeAccessInterface.h"
#include "Platform/Core/Error.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {

// The expiry window of an incoming document was not met.
class ManualPacketTimeFailure : public Platform::Error {
public:
    enum class Kind { expired, tooFarInFuture };
    explicit ManualPacketTimeFailure(Kind k) : Error(k == Kind::expired ? "expired" : "tooFarInFuture"), kind_(k) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class ManualConnectionInterface {
public:
    virtual ~ManualConnectionInterface() = default;

    virtual bool closed() const = 0;
    virtual bool established() const = 0;
    virtual bool hasSession() const = 0;
    virtual bool sessionHasPeer() const = 0;
    // The session's peer exists and its control channel is open.
    virtual bool controlReady() const = 0;
    virtual std::optional<UUID> sessionID() const = 0;
    // The hello key of the pending body; nothing when no body is pending.
    virtual std::optional<Bytes> pendingHelloKey() const = 0;
    virtual std::string pendingName() const = 0;

    // The latest signed document to send, and its later values: the
    // subscription lasts while the returned token is held.
    virtual std::string output() const = 0;
    virtual std::shared_ptr<void> subscribeOutput(std::function<void(const std::string&)> observer) = 0;

    virtual void setAutomaticExchange(bool on) = 0;
    virtual void setCodeRequestID(std::optional<std::string> id) = 0;
    // What the host's approval tells the viewer to save (a code Mac), or nothing.
    virtual void setCodeRegistration(std::optional<CodeRegistration> registration) = 0;

    virtual void approvePending() = 0;
    virtual std::string rejectionDocument(const std::string& reason) = 0;
    // Closes without calling onFailure.
    virtual void close() = 0;

    std::function<void(const std::string&)> onFailure;
};

} // namespace Kaldrevian
