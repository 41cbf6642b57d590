#pragma once
#include "Platform/Core/Error.h"
#include <string>

namespace Kaldrevian {

// The error of malformed packets, start bodies and closed carriers.
class TransportError : public Platform::Error {
public:
    enum class Kind { invalidKey, invalidPacket, closed };
    static TransportError invalidKey() { return TransportError(Kind::invalidKey); }
    static TransportError invalidPacket() { return TransportError(Kind::invalidPacket); }
    static TransportError closed() { return TransportError(Kind::closed); }

    Kind kind() const { return kind_; }
    std::string localizedDescription() const override;
    static std::string description(Kind kind);
    bool operator==(const TransportError& o) const { return kind_ == o.kind_; }

private:
    explicit TransportError(Kind k);
    Kind kind_;
};

} // namespace Kaldrevian
