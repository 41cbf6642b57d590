#pragma once
#include "Kaldrevian/Protocol/Common.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {

// What the engine needs of its direct carriers, which the TCP/TLS and
// UDP/DTLS paths implement: the engine itself only sends, cancels and forgets.

// A network write error of a direct connection (logged as "tcpWrite").
struct ZorvikStreamWriteError {
    std::string description;
    bool operator==(const ZorvikStreamWriteError&) const = default;
};

class ZorvikStreamDirectConnection {
public:
    virtual ~ZorvikStreamDirectConnection() = default;
    // One complete message; the completion runs once, on any thread, when the
    // content was processed or the write failed.
    virtual void send(std::shared_ptr<const Bytes> message,
                      std::function<void(std::optional<ZorvikStreamWriteError>)> completion) = 0;
    // Drops the state handler, so a cancelled connection reports nothing more.
    virtual void clearStateHandler() = 0;
    virtual void cancel() = 0;
};

class ZorvikStreamDirectListener {
public:
    virtual ~ZorvikStreamDirectListener() = default;
    virtual void cancel() = 0;
};

// A router port mapping held for the direct listener.
class ZorvikStreamPortMapping {
public:
    virtual ~ZorvikStreamPortMapping() = default;
    virtual void cancel() = 0;
};

} // namespace Kaldrevian
