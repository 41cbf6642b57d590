/*
 * Rebuilds frames from fragments that may come late, twice or out of order, and puts them out in
 * sequence with gaps marked by an output without bytes. insert() files a fragment, restores a
 * single lost piece from parity and joins a full frame; drainInto() then releases whatever is due.
 * Two marks tie them together: next is the lowest sequence not yet settled, and retired is the
 * stream offset up to which bytes were delivered or given up. Both only move forward.
 */
#include "Kaldrevian/Transport/ZorvikStreamS2Reassembly.h"
#include "Platform/Core/Bytes.h"
#include <algorithm>
#include <cmath>

namespace Kaldrevian {

namespace {
constexpr std::int64_t piece = std::int64_t(ZorvikStreamS2Video::pieceSize);
constexpr std::int64_t group = std::int64_t(ZorvikStreamS2Video::groupSize);
} // namespace

std::size_t ZorvikStreamS2Reassembly::Frame::bufferedBytes() const {
    std::size_t n = complete ? complete->size() : 0;
    for (auto& [i, b] : pieces) n += b.size();
    for (auto& [i, b] : parity) n += b.size();
    return n;
}

std::size_t ZorvikStreamS2Reassembly::bufferedBytes() const {
    std::size_t n = 0;
    for (auto& [s, f] : frames) n += f.bufferedBytes();
    return n;
}

std::vector<ZorvikStreamS2Reassembly::Output> ZorvikStreamS2Reassembly::drain(double now) {
    std::vector<Output> out;
    drainInto(out, now);
    return out;
}

// Works from the lowest sequence held and stops at the first frame that still has time to wait, so
// a later complete frame cannot overtake it.
void ZorvikStreamS2Reassembly::drainInto(std::vector<Output>& out, double now) {
    while (!frames.empty()) {
        auto it = frames.begin();
        auto s = it->first;
        Frame& f = it->second;
        auto end = f.header.end;
        auto start = end - std::uint64_t(f.header.size);
        if (s <= next) {
            if (f.complete) {
                auto bytes = std::move(*f.complete);
                double since = f.since;
                frames.erase(it);
                next = s + 1;
                // Bytes are handed out only if they continue exactly where the last output ended;
                // otherwise the frame counts as lost and becomes a gap.
                if (start == retired) {
                    out.push_back({s, end, std::move(bytes), since});
                } else {
                    ++lost;
                    out.push_back({s, std::max(retired, end), std::nullopt, since});
                }
                retired = std::max(retired, end);
                continue;
            }
            // Age runs from the frame's first fragment: with a lifetime of 150 ms an incomplete
            // frame is given up after 0.15 s.
            if (now - f.since >= double(f.header.lifetimeMS) / 1000) {
                frames.erase(it);
                next = std::max(next, s + 1);
                retired = std::max(retired, end);
                ++lost;
                out.push_back({s, retired, std::nullopt, now});
                continue;
            }
            return;
        }
        // Frames before s are missing.
        if (now - f.since < gapWait) return;
        if (start < retired) {
            frames.erase(it);
            next = std::max(next, s + 1);
            retired = std::max(retired, end);
            ++lost;
            out.push_back({s, retired, std::nullopt, now});
            continue;
        }
        // With next at 5 and s at 8, three frames are lost and one gap is put out for 7, ending
        // where frame 8 starts. The next round then finds frame 8 in turn.
        lost += std::int64_t(std::min<std::uint64_t>(s - next, window));
        out.push_back({s - 1, start, std::nullopt, f.since});
        next = s;
        retired = start;
    }
}

std::vector<ZorvikStreamS2Reassembly::Output> ZorvikStreamS2Reassembly::insert(ByteView packet, double now) {
    // Comparisons with NaN are false, so such a time would keep frames from ever expiring.
    if (!std::isfinite(now)) return {};
    auto parsed = ZorvikStreamS2Video::parse(packet);
    if (!parsed) return {};
    auto& fragment = *parsed;
    auto sequence = fragment.sequence;
    if (sequence < next || fragment.end <= retired) return {};
    std::vector<Output> out;
    drainInto(out, now);
    // Repeated because draining may have moved either mark past this fragment.
    if (sequence < next || fragment.end <= retired) return out;
    // Too far ahead to wait for what lies between: held frames are dropped and output restarts at
    // this frame. The subtraction cannot wrap, as sequence is at least next here.
    if (sequence - next >= window + 1) {
        auto start = fragment.end - std::uint64_t(fragment.size);
        if (start < retired) return out;
        frames.clear();
        lost += std::int64_t(window);
        out.push_back({sequence - 1, start, std::nullopt, now});
        next = sequence;
        retired = start;
    }
    auto found = frames.find(sequence);
    if (found == frames.end()) {
        // Room for the new frame, with twice its size reserved.
        while (!frames.empty() && (frames.size() >= maximumFrames || bufferedBytes() + 2 * std::size_t(fragment.size) > maximumBytes)) {
            auto oldest = frames.begin();
            auto t = oldest->first;
            auto end = oldest->second.header.end;
            frames.erase(oldest);
            next = std::max(next, t + 1);
            retired = std::max(retired, end);
            ++lost;
            out.push_back({t, retired, std::nullopt, now});
        }
        // The evicted frame may be newer than this one: dropping 9 moves next to 10, and a
        // fragment of 7 is then too late.
        if (sequence < next) return out;
        Frame opened;
        opened.header = fragment;
        opened.header.bytes.clear();
        opened.since = now;
        found = frames.emplace(sequence, std::move(opened)).first;
    }
    Frame& f = found->second;
    auto& h = f.header;
    // A fragment that disagrees with the first one about its frame is ignored.
    if (h.size != fragment.size || h.end != fragment.end || h.key != fragment.key || h.lifetimeMS != fragment.lifetimeMS) return out;
    if (f.complete) {
        drainInto(out, now);
        return out;
    }
    auto& store = fragment.parity ? f.parity : f.pieces;
    // The first copy wins, so a duplicate changes nothing.
    store.try_emplace(fragment.index, std::move(fragment.bytes));

    // Rounds down to the group's first index, under which its parity is stored. The last group may
    // be shorter, hence the limit by count.
    std::int64_t g = fragment.index / group * group, last = std::min(g + group, h.count);
    std::int64_t missing = -1, missingCount = 0;
    for (std::int64_t i = g; i < last; ++i)
        if (!f.pieces.count(i)) {
            missing = i;
            ++missingCount;
        }
    auto parity = f.parity.find(g);
    // One parity block can restore one piece; with two missing the group has to wait for more
    // fragments.
    if (missingCount == 1 && parity != f.parity.end()) {
        Bytes rebuilt = parity->second;
        for (std::int64_t i = g; i < last; ++i) {
            if (i == missing) continue;
            auto& p = f.pieces[i];
            // XOR of the parity with the pieces present leaves the missing one. A short last piece
            // acts as if padded with zeros.
            Platform::xorInto(rebuilt.data(), p.data(), std::min(p.size(), rebuilt.size()));
        }
        // Cuts the padding off a rebuilt last piece: if pieces were 1000 bytes, a frame of 2500
        // missing index 2 would keep 500.
        rebuilt.resize(size_t(std::min(h.size - missing * piece, piece)));
        f.pieces[missing] = std::move(rebuilt);
        ++recovered;
    }
    if (std::int64_t(f.pieces.size()) == h.count) {
        Bytes whole;
        whole.reserve(size_t(h.size));
        for (auto& [i, p] : f.pieces) whole.insert(whole.end(), p.begin(), p.end());
        f.complete = std::move(whole);
        // The pieces are now in complete; keeping them would count their bytes twice in
        // bufferedBytes().
        f.pieces.clear();
        f.parity.clear();
    }
    drainInto(out, now);
    return out;
}

} // namespace Kaldrevian
