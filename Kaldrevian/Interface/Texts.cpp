/*
 * Builds display text in one forward pass over the input, appending to a fresh string, so text
 * already written is not scanned again.
 */
#include "Kaldrevian/Interface/Texts.h"
#include "Platform/Core/Localization.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace Kaldrevian::Interface {

std::string formatLocalized(std::string_view pattern, std::initializer_list<std::string> values) {
    const std::string localized = Platform::localized(pattern);
    std::string out;
    auto value = values.begin();
    for (size_t i = 0; i < localized.size();) {
        // Spare placeholders stay as text and spare values are dropped: "%@ (%@)" with only "2.1"
        // gives "2.1 (%@)".
        if (localized.compare(i, 2, "%@") == 0 && value != values.end()) {
            out += *value++;
            i += 2;
        } else {
            out += localized[i++];
        }
    }
    return out;
}

std::string untrustedName(std::string_view text) {
    constexpr int maximum = 64;
    std::string out;
    int kept = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = int32_t(text.size());
    for (int32_t i = 0; i < length && kept < maximum;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT has already moved i past the bad bytes, so skipping here still advances the
        // loop.
        if (c < 0) continue; // not UTF-8
        const auto type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR)
            continue;
        char buffer[4];
        int32_t n = 0;
        UBool error = false;
        U8_APPEND(reinterpret_cast<uint8_t*>(buffer), n, 4, c, error);
        if (error) continue;
        out.append(buffer, size_t(n));
        // Only characters that were kept count towards the limit, and they count as code points,
        // not bytes: 64 Hangul syllables fill it with 192 bytes.
        ++kept;
    }
    return out;
}

std::string requesterName(const std::optional<std::string>& pendingName) {
    return pendingName ? untrustedName(*pendingName) : Platform::localized("상대 기기");
}

} // namespace Kaldrevian::Interface
