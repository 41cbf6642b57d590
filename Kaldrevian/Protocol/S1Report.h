#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include <cstdint>
#include <optional>
#include <string>

// S1 diagnostic report entries a viewer hands the host, and their acknowledgements.
namespace Kaldrevian {

struct S1ReportEntry {
    UUID sessionID;
    UUID epoch;
    UUID reportID;
    std::int64_t sequence = 0;
    std::string payload;

    static auto wireFields() {
        using E = S1ReportEntry;
        using Wire::field;
        return std::tuple{field("sessionID", &E::sessionID), field("epoch", &E::epoch), field("reportID", &E::reportID),
                          field("sequence", &E::sequence), field("payload", &E::payload)};
    }
    ZORVIK_WIRE_RECORD(S1ReportEntry)
};

struct S1ReportAck {
    UUID sessionID;
    UUID epoch;
    UUID reportID;
    std::int64_t sequence = 0;
    bool saved = false;

    static S1ReportAck answering(const S1ReportEntry& entry, bool saved) {
        return {entry.sessionID, entry.epoch, entry.reportID, entry.sequence, saved};
    }
    // Whether this acknowledgement answers exactly that entry.
    bool answers(const S1ReportEntry& entry) const {
        return sessionID == entry.sessionID && epoch == entry.epoch && reportID == entry.reportID && sequence == entry.sequence;
    }

    static auto wireFields() {
        using A = S1ReportAck;
        using Wire::field;
        return std::tuple{field("sessionID", &A::sessionID), field("epoch", &A::epoch), field("reportID", &A::reportID),
                          field("sequence", &A::sequence), field("saved", &A::saved)};
    }
    ZORVIK_WIRE_RECORD(S1ReportAck)
};

// The sending side: at most one entry in flight and its answer. Main actor only.
class S1ReportSender {
public:
    const std::optional<S1ReportEntry>& pending() const { return pending_; }
    const std::optional<S1ReportAck>& acknowledgement() const { return acknowledgement_; }

    // Starts an entry; only from idle.
    bool start(S1ReportEntry entry);
    // Takes an acknowledgement when it answers the entry in flight.
    bool receive(const S1ReportAck& ack);
    // Clears an answered entry and returns its acknowledgement.
    std::optional<S1ReportAck> takeAnswer();

private:
    std::optional<S1ReportEntry> pending_;
    std::optional<S1ReportAck> acknowledgement_;
};

} // namespace Kaldrevian
