#pragma once
// The model behind the remote view's text input client when this computer's
// input method composes text: a short local copy of the text before the
// remote caret, the marked text, and the shortest key edit that brings the
// remote to what was committed. Positions are UTF-16 offsets; texts are UTF-8.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace Kaldrevian {

struct DesktopTextComposition {
    // The location of "no range" (no marked text; the marked range or selection when given).
    static constexpr std::int64_t notFound = std::numeric_limits<std::int64_t>::max();
    static constexpr std::size_t maxTextBytes = 8192;
    static constexpr std::size_t sentCharacters = 64;

    struct Range {
        std::int64_t location = 0;
        std::int64_t length = 0;
        bool operator==(const Range&) const = default;
    };
    // Played by the view: Left Arrow, Delete, the text, Left Arrow; counts in characters.
    struct Edit {
        std::int64_t leftBefore = 0;
        std::int64_t backspaces = 0;
        std::string text;
        std::int64_t leftAfter = 0;
        bool operator==(const Edit&) const = default;
    };

    std::string sent;     // typed on the remote, just before its caret (at most 64 characters)
    std::string document; // sent plus marked text not yet sent
    std::int64_t origin = 0;
    Range markedRange{notFound, 0};
    Range selection{0, 0};

    bool hasMarkedText() const { return markedRange.location != notFound; }

    std::optional<std::string> substring(Range range) const;
    // Holds the text as marked; an empty text cancels the marked text. Sends nothing.
    void setMarkedText(const std::string& text, Range selected, Range replacement);
    std::optional<Edit> deleteBackward();
    // Commits text in place of the range; none when the range or text is refused.
    std::optional<Edit> edit(const std::string& text, Range replacement);

    bool operator==(const DesktopTextComposition&) const = default;
};

} // namespace Kaldrevian
