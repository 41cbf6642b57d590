#pragma once
// A code service's answer other than 200: to the protocol a bad reply
// (invalidPacket), with its HTTP status and error code kept so that a user
// can be told what the service said.
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Rendezvous/RendezvousRecords.h"

namespace Kaldrevian {

class CodeServiceRefusal : public TransportError {
public:
    explicit CodeServiceRefusal(RequestFailure failure) : TransportError(invalidPacket()), failure_(std::move(failure)) {}
    const RequestFailure& failure() const { return failure_; }

private:
    RequestFailure failure_;
};

} // namespace Kaldrevian
