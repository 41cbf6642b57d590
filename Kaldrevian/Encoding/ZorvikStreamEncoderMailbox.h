/*
 * Decides which picture may enter the encoder, tracks it until its output is delivered, and puts
 * finished outputs back in order. A picture gets its id from offer or takeWaiting, its final time
 * from handOff, leaves frames through retire and leaves deliveries through delivered; retire and
 * delivered can both let the parked picture in. The two sets are counted apart, so a slow receiver
 * can hold admission back while the session itself is free. After close nothing more is admitted,
 * but frames stays so that stallState can tell whether a picture is still inside the session.
 */
#pragma once
#include "Kaldrevian/Encoding/MediaTimeMath.h"
#include "Platform/Video/MediaTime.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

namespace Kaldrevian {

// Admission of pictures to the compression session: at most encodingLimit
// outstanding, one parked picture that a newer one replaces, consecutive ids,
// strictly increasing presentation times and one-shot key-frame requests.
// Plain value; the owner locks.
template <class Frame> struct ZorvikStreamEncoderMailbox {
    using MediaTime = Platform::Video::MediaTime;

    struct Inside {
        std::int64_t id = 0;
        // Time of admission at first; handOff overwrites it, so for a handed picture it is the
        // time it went into the session.
        double since = 0;
        bool handed = false;
        bool operator==(const Inside&) const = default;
    };
    struct Next {
        Frame frame;
        std::int64_t id;
    };
    struct Late {};
    struct Duplicate {};
    struct Freed {};
    using Return = std::variant<Next, Late, Duplicate, Freed>;

    struct Offer {
        enum class Kind { admitted, parked, refused } kind;
        std::int64_t id = 0;         // admitted
        bool replacedWaiting = false; // parked
    };
    struct HandOff {
        MediaTime time;
        bool movedForward;
        bool forceKeyFrame;
    };
    struct Stall {
        enum class Kind { idle, busy, stuck } kind;
        double since = 0; // stuck
    };

    std::vector<Inside> frames;
    std::int64_t encodingLimit = 1;
    std::optional<Frame> waiting;
    bool dead = false;
    MediaTime lastPTS = MediaTime::invalid();
    bool keyframeRequested = false;
    std::int64_t lastID = 0;
    // Ids admitted and not yet delivered or failed; until close this includes the ids in frames.
    std::set<std::int64_t> deliveries;
    // 0 means no limit.
    std::int64_t deliveryLimit = 0;
    bool admissionPaused = false;

    bool mayAdmit() const {
        return !admissionPaused && static_cast<std::int64_t>(frames.size()) < encodingLimit &&
               (deliveryLimit == 0 || static_cast<std::int64_t>(deliveries.size()) < deliveryLimit);
    }

    Offer offer(Frame frame, double now) {
        if (dead) return {Offer::Kind::refused};
        if (mayAdmit()) return {Offer::Kind::admitted, admit(now)};
        const bool replaced = waiting.has_value();
        waiting = std::move(frame);
        return {Offer::Kind::parked, 0, replaced};
    }

    // Returns nothing when closed, for an unknown id or for a second hand-off. If 5.000 s was
    // handed last, a picture at 4.990 s goes out at 5.001 s, and that becomes the new lastPTS.
    std::optional<HandOff> handOff(std::int64_t id, MediaTime time, double now) {
        if (dead) return std::nullopt;
        auto it = find(id);
        if (it == frames.end() || it->handed) return std::nullopt;
        it->handed = true;
        it->since = now;
        bool moved = false;
        if (lastPTS.isValid() && !isLater(time, lastPTS)) {
            time = plusOneMillisecond(lastPTS);
            moved = true;
        }
        lastPTS = time;
        const bool key = keyframeRequested;
        keyframeRequested = false;
        return HandOff{time, moved, key};
    }

    // keepDelivery says that an output is still to be delivered: the id then goes on counting
    // against deliveryLimit until delivered is called for it.
    Return retire(std::int64_t id, bool keepDelivery, double now) {
        if (dead) return Late{};
        auto it = find(id);
        if (it == frames.end()) return Duplicate{};
        frames.erase(it);
        if (!keepDelivery) deliveries.erase(id);
        return takeWaiting(now);
    }

    Return takeWaiting(double now) {
        if (waiting && mayAdmit()) {
            Frame frame = std::move(*waiting);
            waiting.reset();
            return Next{std::move(frame), admit(now)};
        }
        return Freed{};
    }

    Return delivered(std::int64_t id, double now) {
        if (dead) return Late{};
        // An id still in frames has no output yet, so a delivery reported for it changes nothing.
        if (find(id) != frames.end() || !deliveries.count(id)) return Duplicate{};
        deliveries.erase(id);
        return takeWaiting(now);
    }

    bool closeIfStalled(double now, double limit) {
        if (dead || frames.empty()) return false;
        double oldest = frames.front().since;
        for (const auto& f : frames) oldest = std::min(oldest, f.since);
        // An age equal to the limit does not close yet.
        if (!(now - oldest > limit)) return false;
        close();
        return true;
    }

    // Leaves frames untouched, because the result here and stallState later both depend on the
    // handed flags.
    bool close() {
        dead = true;
        waiting.reset();
        deliveries.clear();
        return std::any_of(frames.begin(), frames.end(), [](const Inside& f) { return f.handed; });
    }

    Stall stallState() const {
        const bool anyHanded = std::any_of(frames.begin(), frames.end(), [](const Inside& f) { return f.handed; });
        // Closed with only unhanded pictures counts as idle: the session never received them.
        if (frames.empty() || (dead && !anyHanded)) return {Stall::Kind::idle};
        if (!dead) return {Stall::Kind::busy};
        double since = 0;
        bool first = true;
        for (const auto& f : frames)
            if (f.handed && (first || f.since < since)) { since = f.since; first = false; }
        return {Stall::Kind::stuck, since};
    }

    typename std::vector<Inside>::iterator find(std::int64_t id) {
        return std::find_if(frames.begin(), frames.end(), [&](const Inside& f) { return f.id == id; });
    }
    const Inside* entry(std::int64_t id) const {
        auto it = std::find_if(frames.begin(), frames.end(), [&](const Inside& f) { return f.id == id; });
        return it == frames.end() ? nullptr : &*it;
    }

private:
    // Callers check mayAdmit first. Ids start at 1, the first id the output order below waits for.
    std::int64_t admit(double now) {
        lastID += 1;
        frames.push_back({lastID, now, false});
        deliveries.insert(lastID);
        return lastID;
    }
};

// Releases elements strictly in id order.
template <class Element> struct ZorvikStreamEncoderOutputOrder {
    std::int64_t next = 1;
    std::map<std::int64_t, Element> pending;

    std::vector<Element> push(std::int64_t id, Element element) {
        std::vector<Element> released;
        // An id already released or already pending is dropped together with its element.
        if (id < next || pending.count(id)) return released;
        pending.emplace(id, std::move(element));
        // With 2 and 3 pending, pushing 1 releases all three and leaves next at 4. A gap holds
        // back everything after it, so an id without output has to be pushed too.
        for (auto it = pending.find(next); it != pending.end(); it = pending.find(next)) {
            released.push_back(std::move(it->second));
            pending.erase(it);
            ++next;
        }
        return released;
    }
};

} // namespace Kaldrevian
