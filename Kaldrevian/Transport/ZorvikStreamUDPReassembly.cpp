/*
 * Gathers fragments by frame number in the ordered map `frames` and hands whole frames out in
 * sequence. insert stores a fragment, repairs its group when parity allows, joins a finished frame
 * and then runs drain, which delivers from the front or gives up. Both share `next`, the lowest
 * sequence still deliverable, which never moves back, and `storage`, which has to match the bytes
 * held in `frames`.
 */
#include "Kaldrevian/Transport/ZorvikStreamUDPReassembly.h"
#include "Platform/Core/Bytes.h"
#include <algorithm>

namespace Kaldrevian {

namespace F = ZorvikStreamUDPFraming;

std::int64_t ZorvikStreamUDPReassembly::Frame::heldBytes() const {
    std::int64_t n = complete ? std::int64_t(complete->size()) : 0;
    for (const auto& [_, b] : pieces) n += std::int64_t(b.size());
    for (const auto& [_, b] : parity) n += std::int64_t(b.size());
    return n;
}

// Subtracts before erasing, while the frame can still be measured; an unknown sequence leaves
// `storage` alone.
void ZorvikStreamUDPReassembly::removeFrame(std::uint64_t sequence) {
    auto it = frames.find(sequence);
    if (it == frames.end()) return;
    storage -= it->second.heldBytes();
    frames.erase(it);
}

void ZorvikStreamUDPReassembly::giveUp(std::uint64_t through) {
    while (!frames.empty() && frames.begin()->first <= through) removeFrame(frames.begin()->first);
    next = std::max(next, through + 1);
    lost += 1;
    needsResync = true;
}

std::vector<Bytes> ZorvikStreamUDPReassembly::insert(ByteView datagram, double now) {
    auto fragment = F::parse(datagram);
    if (!fragment) return {};
    const std::uint64_t s = fragment->sequence;
    if (s < next) return {};
    // The check above rules out s < next, so this unsigned difference cannot wrap. With next = 5,
    // sequence 69 is 64 ahead and accepted, 70 clears `frames` and counts 65 lost, and 600 is
    // capped at 512 instead of 595.
    if (s - next > farJump) {
        while (!frames.empty()) removeFrame(frames.begin()->first);
        lost += std::int64_t(std::min(s - next, farJumpLossLimit));
        next = s;
        needsResync = true;
    }
    auto it = frames.find(s);
    if (it == frames.end()) {
        if (frames.size() >= maximumPendingFrames) giveUp(frames.begin()->first);
        // Giving up may have moved `next` past this frame, which could then
        // never be delivered and would only hold back the frames after it.
        if (s < next) return drain(now);
        Frame frame;
        frame.size = fragment->size;
        frame.count = fragment->count;
        frame.since = now;
        it = frames.emplace(s, std::move(frame)).first;
    }
    Frame& frame = it->second;
    // The first fragment to arrive fixes size and count; pieces cut from another size would spoil
    // the XOR and the join.
    if (frame.size != fragment->size || frame.count != fragment->count) return {};
    if (!frame.complete) {
        auto& into = fragment->parity ? frame.parity : frame.pieces;
        const std::int64_t length = std::int64_t(fragment->bytes.size());
        // emplace keeps the first copy, so a duplicate adds nothing to `storage`.
        if (into.emplace(fragment->index, std::move(fragment->bytes)).second) storage += length;

        // Bounds of the fragment's group, whose parity is stored under g. With groups of 8 and 21
        // pieces, index 20 gives g = 16 and last = 20.
        const std::int64_t g = fragment->index / std::int64_t(F::groupSize) * std::int64_t(F::groupSize);
        const std::int64_t last = std::min(g + std::int64_t(F::groupSize), frame.count) - 1;
        std::int64_t missing = -1, missingCount = 0;
        for (std::int64_t i = g; i <= last; ++i)
            if (!frame.pieces.count(i)) {
                missing = i;
                ++missingCount;
            }
        auto parity = frame.parity.find(g);
        if (missingCount == 1 && parity != frame.parity.end()) {
            Bytes piece = parity->second;
            for (std::int64_t i = g; i <= last; ++i) {
                if (i == missing) continue;
                const Bytes& other = frame.pieces.at(i);
                Platform::xorInto(piece.data(), other.data(), std::min(other.size(), piece.size()));
            }
            // The rebuilt piece has the parity's length, so the frame's last one is cut to size:
            // piece 20 of 20,000 bytes in 960-byte pieces keeps 20,000 - 19,200 = 800.
            piece.resize(size_t(std::min<std::int64_t>(frame.size - missing * std::int64_t(F::pieceSize), F::pieceSize)));
            storage += std::int64_t(piece.size());
            frame.pieces.emplace(missing, std::move(piece));
            recovered += 1;
        }
        if (std::int64_t(frame.pieces.size()) == frame.count) {
            Bytes whole;
            whole.reserve(size_t(frame.size));
            for (auto& [_, b] : frame.pieces) whole.insert(whole.end(), b.begin(), b.end());
            storage -= frame.heldBytes();
            frame.pieces.clear();
            frame.parity.clear();
            storage += std::int64_t(whole.size());
            frame.complete = std::move(whole);
        }
        // This may erase the frame that `frame` refers to, so the reference must not be used
        // afterwards.
        if (storage > maximumStorage) giveUp(frames.begin()->first);
    }
    return drain(now);
}

std::vector<Bytes> ZorvikStreamUDPReassembly::drain(double now) {
    std::vector<Bytes> out;
    while (!frames.empty()) {
        auto it = frames.begin();
        const std::uint64_t o = it->first;
        Frame& frame = it->second;
        if (o == next && frame.complete) {
            // Measured before the move below, which would leave `complete` without its bytes.
            storage -= frame.heldBytes();
            out.push_back(std::move(*frame.complete));
            frames.erase(it);
            next += 1;
            continue;
        }
        // The host sends frames whole and in order: once a frame after the
        // missing ones has arrived whole, what they lack is lost, not late,
        // and waiting out the 75 ms only holds back the keyframe request.
        bool laterWhole = next < o && frame.complete;
        for (auto later = std::next(it); !laterWhole && later != frames.end(); ++later) laterWhole = bool(later->second.complete);
        if (now - frame.since < frameWait && !laterWhole) break;
        // Only the gap is written off here; the next pass judges frame o itself. With next = 2 and
        // an expired, incomplete frame 3, this counts one lost and the next pass another.
        if (next < o) {
            lost += std::int64_t(o - next);
            needsResync = true;
            next = o;
            continue;
        }
        while (!frames.empty() && frames.begin()->first <= o) removeFrame(frames.begin()->first);
        next = std::max(next, o + 1);
        lost += 1;
        needsResync = true;
    }
    return out;
}

} // namespace Kaldrevian
