/*
 * Decides what the viewer sends back in the S2 mode and which keys and text pieces fit the PC's
 * keyboard contract. The functions keep no state: the session's ids come in as a context, and the
 * one side effect is the fallback switch, reached through the caller's callback. An empty result
 * means that nothing is to be sent.
 */
#include "WindowsRemoteClient/Protocol/S2Control.h"

#include <utility>

namespace WindowsRemoteClient {

namespace {
bool in(std::uint16_t c, std::uint16_t lo, std::uint16_t hi) { return c >= lo && c <= hi; }

// Each optional is tested before it is read, so a context lacking an id matches no record. A
// record from another session, epoch or offer goes unanswered.
bool matches(const WindowsS2Context& c, const WindowsS2Control& r) {
    return c.s2Accepted && c.sessionID && *c.sessionID == r.sessionID && c.readyEpoch && *c.readyEpoch == r.epoch &&
           c.offerID && *c.offerID == r.offerID;
}

// Echoes the ids and the sequence, so a ping numbered 7 gets a pong numbered 7. The four progress
// fields stay empty.
WindowsS2Control reply(const WindowsS2Control& r, const char* kind) {
    return WindowsS2Control{r.sessionID, r.epoch, r.offerID, kind, r.sequence, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}
} // namespace

std::optional<WindowsS2Control> WindowsS2Rules::feedback(const WindowsS2Context& c, const WindowsS2Report& report) {
    if (!c.s2Accepted || !c.sessionID || !c.readyEpoch || !c.offerID) return std::nullopt;
    return WindowsS2Control{*c.sessionID, *c.readyEpoch, *c.offerID, "feedback", 0,
                            report.retired, report.received, report.waiting, report.recovery};
}

std::optional<WindowsS2Control> WindowsS2Rules::answer(const WindowsS2Context& c, const WindowsS2Control& r,
                                                       const WindowsS2FallbackEntry& enterFallback) {
    if (!matches(c, r)) return std::nullopt;
    if (r.kind == "ping") return reply(r, "pong");
    // The callback comes last because it switches the receiver: it must not run for a record
    // lacking a count, and calling an empty std::function would throw.
    if (r.kind == "fallback" && r.retired && r.received && enterFallback && enterFallback(*r.retired, *r.received, r.sequence))
        return reply(r, "fallbackReady");
    return std::nullopt;
}

// The sets are nested: base lies within second, and second within the extended set. Code 96 needs
// version 2, code 124 also needs extension 1.
bool WindowsKeyboardContract::supports(std::uint16_t c, std::int64_t version, std::int64_t extension) {
    auto base = [&] {
        return c == 8 || c == 9 || c == 13 || c == 16 || c == 17 || c == 18 || c == 27 || in(c, 32, 40) || c == 45 ||
               c == 46 || in(c, 48, 57) || in(c, 65, 90) || c == 91 || in(c, 112, 123);
    };
    auto second = [&] { return base() || c == 12 || in(c, 96, 111) || in(c, 186, 192) || in(c, 219, 223) || c == 226; };
    if (extension != 0) {
        // An unknown pair takes no key at all: 1/1 refuses even 65, which 1/0 accepts.
        if (version != 2 || extension != 1) return false;
        return c == 20 || c == 92 || c == 93 || c == 144 || c == 145 || in(c, 124, 135) || in(c, 160, 165) ||
               in(c, 173, 179) || second();
    }
    if (version == 1) return base();
    if (version == 2) return second();
    return false;
}

std::optional<std::uint16_t> WindowsKeyboardContract::virtualKey(std::string_view t) {
    // Counts bytes, so one Hangul syllable, three bytes in UTF-8, has no key.
    if (t.size() != 1) return std::nullopt;
    const char c = t[0];
    // For 'q' this is 113 - 97 + 65 = 81, the code of 'Q'. Every code returned here is also in the
    // version 1 set.
    if (c >= 'a' && c <= 'z') return std::uint16_t(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::uint16_t(c);
    if (c == ' ') return 0x20;
    if (c == '\t') return 0x09;
    if (c == '\n') return 0x0D;
    return std::nullopt;
}

std::vector<std::string> WindowsKeyboardContract::textChunks(std::string_view text) {
    constexpr std::size_t kPiece = 256, kLargest = 8192;
    std::vector<std::string> pieces;
    if (text.empty() || text.size() > kLargest) return pieces;
    // A scalar's length from its lead byte; a stray byte counts alone, so
    // malformed text still ends in pieces.
    auto scalarLength = [&](std::size_t at) -> std::size_t {
        const auto b = static_cast<unsigned char>(text[at]);
        // The high bits of the lead byte give the length: 0xEA >> 4 is 0xE, so 3.
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text counts as one byte, which also keeps the loop
        // below from reading past it.
        if (at + n > text.size()) return 1;
        for (std::size_t i = 1; i < n; ++i)
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
        return n;
    };
    std::string piece;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = scalarLength(at);
        // Cuts before the scalar that would not fit: after 85 three-byte scalars the piece holds
        // 255 bytes, and the next would make 258. A scalar has at most 4 bytes, so no empty piece
        // is pushed.
        if (piece.size() + n > kPiece) pieces.push_back(std::exchange(piece, {}));
        piece.append(text.substr(at, n));
        at += n;
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

} // namespace WindowsRemoteClient
