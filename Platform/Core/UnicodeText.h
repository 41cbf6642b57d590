#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Text measured as a user sees it. Input is UTF-8; malformed sequences count
// as one replacement character each.
namespace Platform::UnicodeText {

// Extended grapheme clusters (user-perceived characters).
size_t characterCount(std::string_view utf8);
// The first n extended grapheme clusters; the whole text when it is shorter.
std::string prefixCharacters(std::string_view utf8, size_t n);
// Removes characters with the Unicode White_Space property (spaces, tabs,
// line breaks, no-break and ideographic spaces) from both ends.
std::string trimWhitespace(std::string_view utf8);
// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);
// The canonical composition (NFC) of well-formed UTF-8; none for other bytes.
std::optional<std::string> normalizedNFC(std::string_view utf8);
// Orders two texts by the current locale's collation with digit runs
// compared as numbers ("Mac 2" before "Mac 10"): negative, 0 or positive.
int compareNatural(std::string_view a, std::string_view b);

} // namespace Platform::UnicodeText
