#pragma once
// The S2 video mode's control record and the Windows keyboard contract.
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace WindowsRemoteClient {

struct WindowsS2Control {
    UUID sessionID;
    UUID epoch;
    UUID offerID;
    std::string kind;
    std::uint64_t sequence = 0;
    std::optional<std::uint64_t> retired;
    std::optional<std::uint64_t> received;
    std::optional<bool> waiting;
    std::optional<bool> recovery;

    static auto wireFields() {
        using S = WindowsS2Control;
        using Wire::field;
        return std::tuple{field("sessionID", &S::sessionID), field("epoch", &S::epoch),   field("offerID", &S::offerID),
                          field("kind", &S::kind),           field("sequence", &S::sequence), field("retired", &S::retired),
                          field("received", &S::received),   field("waiting", &S::waiting), field("recovery", &S::recovery)};
    }
    WINDOWS_WIRE_RECORD(WindowsS2Control)
};

// One progress report of the S2 receiver.
struct WindowsS2Report {
    std::uint64_t retired = 0;
    std::uint64_t received = 0;
    bool waiting = false;
    bool recovery = false;
};

// What the viewer's S2 rules match records against.
struct WindowsS2Context {
    bool s2Accepted = false;
    std::optional<UUID> sessionID;
    std::optional<UUID> readyEpoch;
    std::optional<UUID> offerID;
};

// The receiver's fallback switch: (retired, received, sequence) -> agreed.
using WindowsS2FallbackEntry = std::function<bool(std::uint64_t, std::uint64_t, std::uint64_t)>;

struct WindowsS2Rules {
    // The "feedback" record for a report; none unless S2 runs with a session, ready and offer.
    static std::optional<WindowsS2Control> feedback(const WindowsS2Context& context, const WindowsS2Report& report);
    // The answer to a PC record: a "pong" for a "ping", a "fallbackReady" for an agreed "fallback", else none.
    static std::optional<WindowsS2Control> answer(const WindowsS2Context& context, const WindowsS2Control& record,
                                                  const WindowsS2FallbackEntry& enterFallback);
};

// Which Windows virtual-key codes the PC's keyboard contract takes.
struct WindowsKeyboardContract {
    std::int64_t version = 0;
    std::int64_t extensionVersion = 0;

    static WindowsKeyboardContract from(const SessionReady& ready) {
        return {ready.windowsKeyboardVersion.value_or(0), ready.windowsKeyboardExtensionVersion.value_or(0)};
    }
    static constexpr WindowsKeyboardContract widest() { return {2, 1}; }
    bool usable() const { return ((version == 1 || version == 2) && extensionVersion == 0) || (version == 2 && extensionVersion == 1); }
    bool supports(std::uint16_t code) const { return supports(code, version, extensionVersion); }
    static bool supports(std::uint16_t code, std::int64_t version, std::int64_t extensionVersion);

    // The key of a one-byte character typed while modifiers are held: ASCII
    // letters (as their capital), digits, space, tab and line feed (Enter).
    static std::optional<std::uint16_t> virtualKey(std::string_view text);
    // Typed text in pieces of at most 256 UTF-8 bytes, no scalar split;
    // nothing for the empty text or one above 8,192 bytes.
    static std::vector<std::string> textChunks(std::string_view text);
};

} // namespace WindowsRemoteClient
