/*
 * Measures, cuts, trims, checks, normalizes and orders UTF-8 text through ICU. Counting, cutting
 * and trimming decode to UTF-16, work with offsets there and encode what is kept back to UTF-8.
 * Counting and cutting share one walk over the cluster boundaries, so they agree on what a
 * character is. The comparison alone depends on the default locale and keeps state between calls,
 * in thread-local variables.
 */
#include "Platform/Core/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace Platform::UnicodeText {

namespace {

// Calls f(start, end) for every cluster boundary pair, in UTF-16 offsets,
// until f answers false.
template <class F> void forEachCluster(const icu::UnicodeString& text, F f) {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale keeps counts and cuts the same whatever locale the process runs in.
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without break data, fall back to code points so limits still hold.
        for (int32_t i = 0; i < text.length();) {
            // Steps over a surrogate pair as one code point, so a cut cannot fall between its
            // halves.
            int32_t next = text.moveIndex32(i, 1);
            if (!f(i, next)) return;
            i = next;
        }
        return;
    }
    it->setText(text);
    int32_t start = it->first();
    // Each range starts where the last one ended. Empty text gives DONE at once, so f is not
    // called.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        if (!f(start, end)) return;
}

icu::UnicodeString fromUTF8(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
}

} // namespace

size_t characterCount(std::string_view utf8) {
    size_t count = 0;
    forEachCluster(fromUTF8(utf8), [&](int32_t, int32_t) { ++count; return true; });
    return count;
}

// The callback tests the count before raising it, so it stops at the start of the cluster after
// the nth. For "abcdef" and 3 it sees start 3 with count 3 and cuts there; for n = 0 it cuts at 0.
// Text with n clusters or fewer leaves cut at the full length.
std::string prefixCharacters(std::string_view utf8, size_t n) {
    auto text = fromUTF8(utf8);
    size_t count = 0;
    int32_t cut = text.length();
    forEachCluster(text, [&](int32_t start, int32_t) {
        if (count == n) { cut = start; return false; }
        ++count;
        return true;
    });
    // Uncut valid input goes back byte for byte. Malformed input takes the path below, so the
    // result holds replacement characters in place of the bad bytes.
    if (cut == text.length() && isValidUTF8(utf8)) return std::string(utf8);
    std::string out;
    text.tempSubString(0, cut).toUTF8String(out);
    return out;
}

std::string trimWhitespace(std::string_view utf8) {
    auto text = fromUTF8(utf8);
    int32_t begin = 0, end = text.length();
    while (begin < end) {
        UChar32 c = text.char32At(begin);
        if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        begin = text.moveIndex32(begin, 1);
    }
    // Stops at begin, so text of nothing but white space ends as an empty range.
    while (end > begin) {
        int32_t prev = text.moveIndex32(end, -1);
        if (!u_hasBinaryProperty(text.char32At(prev), UCHAR_WHITE_SPACE)) break;
        end = prev;
    }
    std::string out;
    text.tempSubString(begin, end - begin).toUTF8String(out);
    return out;
}

bool isValidUTF8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t length = int32_t(bytes.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // Moves i past one sequence and makes c negative when it is ill-formed, which includes one
        // broken off by the end of the input.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::optional<std::string> normalizedNFC(std::string_view utf8) {
    // Must come before decoding, which would turn bad bytes into replacement characters and hide
    // them.
    if (!isValidUTF8(utf8)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !nfc) return std::nullopt;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
    icu::UnicodeString out = nfc->normalize(text, status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string result;
    out.toUTF8String(result);
    return result;
}

int compareNatural(std::string_view a, std::string_view b) {
    // One collator per thread and locale: building one reads the locale's rules.
    thread_local std::string localeName;
    thread_local std::unique_ptr<icu::Collator> collator;
    const icu::Locale& locale = icu::Locale::getDefault();
    // Rebuilds when the default locale has changed since this thread's last call, and tries again
    // after a failed build.
    if (!collator || localeName != locale.getName()) {
        UErrorCode status = U_ZERO_ERROR;
        // ICU reads the C locale as en_US_POSIX, whose collation is byte order: the root's stands for it.
        const bool posix = std::string_view(locale.getVariant()) == "POSIX" || std::string_view(locale.getLanguage()).empty();
        collator.reset(icu::Collator::createInstance(posix ? icu::Locale::getRoot() : locale, status));
        if (U_FAILURE(status)) collator.reset();
        if (collator) collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        localeName = locale.getName();
    }
    // Without a collator the order falls back to plain bytes, where "Mac 10" comes before "Mac 2".
    if (!collator) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                                      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    return r == UCOL_LESS ? -1 : (r == UCOL_EQUAL ? 0 : 1);
}

} // namespace Platform::UnicodeText
