#pragma once
#include <cstddef>
#include <string_view>

// Small text measures shared by the validity checks of received records.
namespace Kaldrevian::TextRules {

// UTF-16 code units of a UTF-8 text (a scalar above U+FFFF counts twice).
std::size_t utf16Length(std::string_view utf8);
// User-perceived characters (an approximation of extended grapheme clusters:
// marks, joiners, modifiers, flags and Hangul jamo join their base).
std::size_t characterCount(std::string_view utf8);
bool containsNul(std::string_view text);
// True when any scalar is a control or format character (Unicode Cc or Cf).
bool containsControlCharacter(std::string_view utf8);

} // namespace Kaldrevian::TextRules
