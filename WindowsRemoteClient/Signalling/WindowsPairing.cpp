/*
 * Turns the text of a pairing link into a checked WindowsPairing, and builds such a link from one.
 * The parse trims the text, tests prefix and length, decodes the base64 and the JSON and then
 * tests the fields, so each step sees only what the earlier ones let through. Key and address have
 * their own functions, which keep no state and can be called alone.
 */
#include "WindowsRemoteClient/Signalling/WindowsPairing.h"
#include "Platform/Core/Bytes.h"

#include "Platform/Core/UnicodeText.h"

#include <charconv>

namespace WindowsRemoteClient {

namespace {

// Decodes one UTF-8 code point at i (malformed bytes count as themselves).
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits tell how many bytes follow it; a stray continuation byte gives -1.
    // E3 80 80 has two: E3 leaves 3, and two shifts by 6 make 0x3000, a white-space character.
    int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
    if (extra == 0) {
        ++i;
        return char32_t(b);
    }
    if (extra < 0 || i + std::size_t(extra) >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        auto c = static_cast<unsigned char>(s[i + std::size_t(k)]);
        if ((c & 0xC0) != 0x80) {
            // Step past the lead byte alone, so that the byte that broke the sequence is decoded
            // afresh.
            ++i;
            return 0xFFFD;
        }
        cp = cp << 6 | (c & 0x3F);
    }
    i += std::size_t(extra) + 1;
    return cp;
}

// The Unicode White_Space property.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace

std::optional<std::string> normalizedPairingKey(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // Whole code points are read because white space such as U+3000 takes several bytes. The
        // U+FFFD that malformed input gives is no hex digit, so it refuses the key.
        char32_t c = nextCodePoint(text, i);
        if (isWhiteSpace(c)) continue;
        if (c >= 'A' && c <= 'F') c = c - 'A' + 'a';
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!hex) return std::nullopt;
        out.push_back(char(c));
        if (out.size() > 32) return std::nullopt;
    }
    if (out.size() != 32) return std::nullopt;
    return out;
}

bool isPairingAddress(std::string_view text) {
    int numbers[4] = {};
    std::size_t pieces = 0, start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // With four numbers stored, a fifth piece is refused before it could be written past the
        // array. The empty piece covers empty text and doubled dots, as in 10..0.1.
        if (pieces == 4 || piece.empty()) return false;
        for (char c : piece)
            if (c < '0' || c > '9') return false;
        // Leading zeros read as decimal; a long run of them still reads as one number.
        std::size_t firstDigit = piece.find_first_not_of('0');
        std::string_view digits = firstDigit == std::string_view::npos ? std::string_view("0") : piece.substr(firstDigit);
        // Three digits at most keep the value below 1000, so from_chars cannot overflow and its
        // result needs no test.
        if (digits.size() > 3) return false;
        int value = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (value > 255) return false;
        numbers[pieces++] = value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces != 4) return false;
    int a = numbers[0], b = numbers[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

WindowsPairing WindowsPairing::parse(std::string_view text) {
    const std::string trimmed = Platform::UnicodeText::trimWhitespace(text);
    if (!trimmed.starts_with(kPairingLinkPrefix) || trimmed.size() > kPairingLinkMaximumBytes) throw PairingError::invalid();
    auto json = Platform::base64Decode(std::string_view(trimmed).substr(kPairingLinkPrefix.size()));
    if (!json) throw PairingError::invalid();
    WindowsPairing pairing;
    try {
        pairing = WindowsPairing::decode(ByteView(*json));
    } catch (const std::exception&) {
        // The decoder's text could quote the key: it is not passed on.
        throw PairingError::invalid();
    }
    // The key is only tested here. The pairing keeps it as written, so a user of the bare digits
    // calls normalizedPairingKey again.
    if (pairing.version != 1 || pairing.platform != "windows" || pairing.port == 0 || pairing.publicKey.size() != 32 ||
        !normalizedPairingKey(pairing.key) || !isPairingAddress(pairing.address))
        throw PairingError::invalid();
    return pairing;
}

std::string pairingLink(const WindowsPairing& pairing) {
    return std::string(kPairingLinkPrefix) + Platform::base64Encode(pairing.encode());
}

} // namespace WindowsRemoteClient
