#include "Kaldrevian/Protocol/S1Report.h"

namespace Kaldrevian {

bool S1ReportSender::start(S1ReportEntry entry) {
    if (pending_) return false;
    pending_ = std::move(entry);
    acknowledgement_.reset();
    return true;
}

bool S1ReportSender::receive(const S1ReportAck& ack) {
    if (!pending_ || acknowledgement_ || !ack.answers(*pending_)) return false;
    acknowledgement_ = ack;
    return true;
}

std::optional<S1ReportAck> S1ReportSender::takeAnswer() {
    if (!acknowledgement_) return std::nullopt;
    auto ack = std::move(acknowledgement_);
    acknowledgement_.reset();
    pending_.reset();
    return ack;
}

} // namespace Kaldrevian
