#include "WindowsRemoteClient/Video/RealtimeAssembler.h"
#include "Platform/Core/Bytes.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace WindowsRemoteClient {

using Kaldrevian::ByteView;

std::vector<RealtimeVideoAssembler::Unit> RealtimeVideoAssembler::insert(ByteView m, ByteView epoch, double now) {
    std::vector<Unit> units;
    if (m.size() < kRealtimeMessageMinimum || m.size() > kRealtimeMessageMaximum || epoch.size() != 36 ||
        !std::equal(epoch.begin(), epoch.end(), m.begin()) || m[36] != 'R' || m[37] != 'V' || m[38] != 1 || m[39] > 1)
        return units;
    const bool key = m[39] == 1;
    const std::uint64_t sequence = Platform::readBE64(m.data() + 40);
    const std::uint32_t size = Platform::readBE32(m.data() + 48);
    const std::uint32_t offset = Platform::readBE32(m.data() + 52);
    const std::size_t piece = m.size() - kRealtimeHeaderEnd;
    const std::size_t expected = std::min<std::size_t>(kRealtimePieceSize, std::size_t(size) - std::min(size, offset));
    bool valid = offset % kRealtimePieceSize == 0 && offset < size && size >= 1 && size <= kRealtimeUnitMaximum &&
                 sequence <= std::numeric_limits<std::uint64_t>::max() - 2 && sequence >= next && piece == expected;
    if (!valid) return expire(now);

    expireInto(units, now);
    if (sequence < next) return units;

    auto found = pending.find(sequence);
    if (found == pending.end()) {
        std::size_t held = 0;
        for (const auto& [s, p] : pending) held += p->bytes.size();
        if (pending.size() >= kRealtimePendingUnits || held + size > kRealtimePendingBytes) {
            ++diagnostics.capacity;
            lose();
            pending.clear();
            next = sequence;
        }
        auto p = std::make_shared<Partial>();
        p->bytes.assign(size, 0);
        p->key = key;
        p->began = p->progressed = now;
        found = pending.emplace(sequence, std::move(p)).first;
    }
    Partial& unit = *found->second;
    if (unit.bytes.size() != size || unit.key != key) {
        ++diagnostics.metadata;
        lose();
        pending.erase(found);
        return units;
    }
    if (unit.received.insert(offset / kRealtimePieceSize).second) {
        unit.progressed = now;
        std::memcpy(unit.bytes.data() + offset, m.data() + kRealtimeHeaderEnd, piece);
    }
    expireInto(units, now);
    return units;
}

std::vector<RealtimeVideoAssembler::Unit> RealtimeVideoAssembler::expire(double now) {
    std::vector<Unit> units;
    expireInto(units, now);
    return units;
}

void RealtimeVideoAssembler::expireInto(std::vector<Unit>& out, double now) {
    if (lastDeliveredAt && now - *lastDeliveredAt > kRealtimeIdle && !waiting && !idleObserved) {
        ++diagnostics.idle;
        idleObserved = true;
    }
    while (!pending.empty()) {
        auto head = pending.find(next);
        if (head != pending.end() && head->second->complete()) {
            auto unit = head->second;
            pending.erase(head);
            ++next;
            double age = now - unit->began;
            double deadline = keyframeDeadline && unit->key ? kRealtimeKeyDeadline : kRealtimeDeadline;
            if (age <= deadline && (!waiting || unit->key)) {
                waiting = false;
                localRecovery = false;
                lastDeliveredAt = now;
                idleObserved = false;
                ++delivered;
                out.push_back({std::move(unit->bytes), unit->key});
            } else if (age > deadline) {
                ++diagnostics.late;
                lose();
            } else {
                ++diagnostics.dependent;
                if (aggregateDependentDrops && !localRecovery) ++loss;
                waiting = true;
            }
            continue;
        }
        std::optional<std::uint64_t> keyUnit;
        for (const auto& [s, p] : pending)
            if (p->key && p->complete()) {
                keyUnit = s;
                break;
            }
        if (keyUnit) {
            ++diagnostics.idrRecovery;
            lose();
            pending.erase(pending.begin(), pending.lower_bound(*keyUnit));
            next = *keyUnit;
            continue;
        }
        auto oldest = pending.begin();
        const Partial& o = *oldest->second;
        bool expired;
        if (keyframeDeadline && o.key) {
            expired = now - o.began >= kRealtimeKeyDeadline;
        } else {
            double reference = o.progressed;
            if (!o.key) {
                reference = std::numeric_limits<double>::infinity();
                for (const auto& [s, p] : pending) reference = std::min(reference, p->began);
            }
            expired = now - reference >= kRealtimeDeadline;
        }
        if (!expired) return;
        ++diagnostics.incomplete;
        next = oldest->first + 1;
        pending.erase(oldest);
        lose();
    }
}

} // namespace WindowsRemoteClient
