#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace Kaldrevian {

enum class LiveLockInputKey { begin, text, backspace, enter, end };
constexpr auto wireRawValues(LiveLockInputKey) {
    using K = LiveLockInputKey;
    return std::array<std::pair<K, std::string_view>, 5>{{{K::begin, "begin"}, {K::text, "text"}, {K::backspace, "backspace"},
        {K::enter, "enter"}, {K::end, "end"}}};
}

// One key of a live typing stream on the host's lock screen.
struct LiveLockInput {
    using Key = LiveLockInputKey;

    UUID sessionID;
    std::uint64_t sequence = 0;
    Key key = Key::begin;
    std::optional<std::string> text;

    bool isValid() const;

    static auto wireFields() {
        using L = LiveLockInput;
        using Wire::field;
        return std::tuple{field("sessionID", &L::sessionID), field("sequence", &L::sequence), field("key", &L::key),
                          field("text", &L::text)};
    }
    ZORVIK_WIRE_RECORD(LiveLockInput)
};

} // namespace Kaldrevian
