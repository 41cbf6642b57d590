#pragma once
// What a host puts in its signed document for a viewer it registers as the
// owner's own computer; both the document and the rooms client read it.
#include "Kaldrevian/Protocol/WireCoding.h"
#include <string>
#include <tuple>

namespace Kaldrevian {

struct CodeRegistration {
    std::string hostID;
    std::string code;
    Bytes viewerKey;
    // hostID 32 lower-case hex, a connection code (spaces and dashes ignored), a 32-byte key.
    bool isValid() const;
    static auto wireFields() {
        using R = CodeRegistration;
        return std::tuple{Wire::field("hostID", &R::hostID), Wire::field("code", &R::code),
                          Wire::field("viewerKey", &R::viewerKey)};
    }
    ZORVIK_WIRE_RECORD(CodeRegistration)
};

} // namespace Kaldrevian
