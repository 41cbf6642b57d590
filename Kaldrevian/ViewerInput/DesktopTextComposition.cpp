#include "Kaldrevian/ViewerInput/DesktopTextComposition.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Kaldrevian {

namespace {

using Text = icu::UnicodeString;

Text utf16(const std::string& s) { return Text::fromUTF8(icu::StringPiece(s.data(), std::int32_t(s.size()))); }
std::string utf8(const Text& t) {
    std::string out;
    t.toUTF8String(out);
    return out;
}

// Main actor only, so one iterator serves every call.
icu::BreakIterator& characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) throw std::runtime_error("no character break iterator");
        return made;
    }();
    return *it;
}

// User-perceived characters (extended grapheme clusters).
std::vector<Text> characters(const Text& t) {
    std::vector<Text> out;
    auto& it = characterIterator();
    it.setText(t);
    std::int32_t start = it.first();
    for (std::int32_t end = it.next(); end != icu::BreakIterator::DONE; start = end, end = it.next())
        out.emplace_back(t, start, end - start);
    return out;
}

// Canonically equivalent characters are the same character.
bool sameCharacter(const Text& a, const Text& b) {
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    Text na = nfc->normalize(a, status);
    Text nb = nfc->normalize(b, status);
    return U_SUCCESS(status) && na == nb;
}

Text joined(const std::vector<Text>& chars, std::size_t from, std::size_t to) {
    Text out;
    for (std::size_t i = from; i < to; ++i) out.append(chars[i]);
    return out;
}

bool splitsPair(const Text& t, std::int32_t offset) {
    return offset > 0 && offset < t.length() && t.getChar32Start(offset) != offset;
}

struct Local {
    std::int32_t start, length;
};
// The range relative to the document, when it lies within it on code-point boundaries.
std::optional<Local> usable(const Text& document, std::int64_t origin, DesktopTextComposition::Range r) {
    if (r.location < origin || r.length < 0) return std::nullopt;
    const std::int64_t size = document.length();
    const std::int64_t start = r.location - origin;
    if (start > size || r.length > size - start) return std::nullopt;
    const auto s = std::int32_t(start), n = std::int32_t(r.length);
    if (splitsPair(document, s) || splitsPair(document, s + n)) return std::nullopt;
    return Local{s, n};
}

} // namespace

std::optional<std::string> DesktopTextComposition::substring(Range range) const {
    const Text doc = utf16(document);
    const auto r = usable(doc, origin, range);
    if (!r) return std::nullopt;
    return utf8(doc.tempSubString(r->start, r->length));
}

void DesktopTextComposition::setMarkedText(const std::string& text, Range selected, Range replacement) {
    if (replacement.location == notFound) replacement = hasMarkedText() ? markedRange : selection;
    Text doc = utf16(document);
    const auto r = usable(doc, origin, replacement);
    if (!r || text.size() > maxTextBytes) return;
    if (text.empty()) {
        // The input method cancelled the marked text.
        document = sent;
        markedRange = {notFound, 0};
        selection = {origin + utf16(sent).length(), 0};
        return;
    }
    const Text t = utf16(text);
    doc.replace(r->start, r->length, t);
    document = utf8(doc);
    const std::int64_t n = t.length();
    markedRange = {replacement.location, n};
    const std::int64_t s = std::clamp<std::int64_t>(selected.location, 0, n);
    selection = {replacement.location + s, std::clamp<std::int64_t>(selected.length, 0, n - s)};
}

std::optional<DesktopTextComposition::Edit> DesktopTextComposition::edit(const std::string& text, Range replacement) {
    if (replacement.location == notFound) replacement = hasMarkedText() ? markedRange : selection;
    const Text doc = utf16(document);
    const auto r = usable(doc, origin, replacement);
    if (!r || text.size() > maxTextBytes) return std::nullopt;

    const Text prefix(doc, 0, r->start);
    const Text suffix(doc, r->start + r->length);
    const Text head = Text(prefix).append(utf16(text));

    // The tail the remote already has after the replaced part stays.
    const auto sentChars = characters(utf16(sent));
    const auto suffixChars = characters(suffix);
    std::size_t h = 0;
    while (h < sentChars.size() && h < suffixChars.size() &&
           sameCharacter(sentChars[sentChars.size() - 1 - h], suffixChars[suffixChars.size() - 1 - h]))
        ++h;
    const std::size_t sentHeadCount = sentChars.size() - h;
    const std::size_t suffixHeadCount = suffixChars.size() - h;
    const auto newHeadChars = characters(Text(head).append(joined(suffixChars, 0, suffixHeadCount)));
    std::size_t k = 0;
    while (k < sentHeadCount && k < newHeadChars.size() && sameCharacter(sentChars[k], newHeadChars[k])) ++k;

    Edit result{std::int64_t(h), std::int64_t(sentHeadCount - k), utf8(joined(newHeadChars, k, newHeadChars.size())),
                std::int64_t(suffixHeadCount)};

    // Text after the caret is not kept.
    const auto headChars = characters(head);
    const std::size_t keep = std::min(headChars.size(), sentCharacters);
    const Text kept = joined(headChars, headChars.size() - keep, headChars.size());
    sent = document = utf8(kept);
    origin = origin + head.length() - kept.length();
    markedRange = {notFound, 0};
    selection = {origin + kept.length(), 0};
    return result;
}

std::optional<DesktopTextComposition::Edit> DesktopTextComposition::deleteBackward() {
    Range range = selection;
    if (selection.length == 0) {
        const Text doc = utf16(document);
        const auto caret = usable(doc, origin, selection);
        if (!caret) return std::nullopt;
        if (caret->start == 0) {
            // Text before what this composition knows: one Delete tap.
            if (!hasMarkedText()) return Edit{0, 1, {}, 0};
            return std::nullopt;
        }
        auto& it = characterIterator();
        it.setText(doc);
        const std::int32_t before = it.preceding(caret->start);
        const std::int32_t start = before == icu::BreakIterator::DONE ? 0 : before;
        range = {origin + start, caret->start - start};
    }
    const bool insideMarked = hasMarkedText() && range.location >= markedRange.location &&
                              range.location + range.length <= markedRange.location + markedRange.length;
    if (!insideMarked || range == markedRange) return edit({}, range);
    // Part of the marked text: still local, nothing to send.
    Text doc = utf16(document);
    const auto r = usable(doc, origin, range);
    if (!r) return std::nullopt;
    doc.remove(r->start, r->length);
    document = utf8(doc);
    markedRange.length -= range.length;
    selection = {range.location, 0};
    return std::nullopt;
}

} // namespace Kaldrevian
