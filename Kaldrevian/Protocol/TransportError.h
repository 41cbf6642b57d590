#pragma once
#include "Platform/Core/Error.h"
#include <string>

namespace Kaldrevian {

// The error of connection set-up and transports.
class TransportError : public Platform::Error {
public:
    enum class Kind { invalidKey, invalidPacket, closed };
    static TransportError invalidKey() { return TransportError(Kind::invalidKey); }
    static TransportError invalidPacket() { return TransportError(Kind::invalidPacket); }
    static TransportError closed() { return TransportError(Kind::closed); }

    Kind kind() const { return kind_; }
    std::string localizedDescription() const override { return text(kind_); }
    bool operator==(const TransportError& o) const { return kind_ == o.kind_; }

    static std::string text(Kind k) {
        switch (k) {
        case Kind::invalidKey: return "Enter the 32-character connection key shown on your Mac.";
        case Kind::invalidPacket: return "The peer sent an invalid or unsupported video packet.";
        case Kind::closed: break;
        }
        return "The connection ended.";
    }

private:
    explicit TransportError(Kind k) : Platform::Error(text(k)), kind_(k) {}
    Kind kind_;
};

} // namespace Kaldrevian
