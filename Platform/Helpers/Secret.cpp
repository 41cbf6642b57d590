/*
 * Stores, parses and encodes secret bytes while keeping them in memory that is zeroed before
 * release. LockedBuffer holds one secret in its own page mapping. The JSON and Base64 functions
 * read from a borrowed view and build their results in SecretBytes, whose allocator wipes each
 * block it frees, including those left behind when a vector grows. Parsers refuse bad input with
 * nullopt, and what they had decoded by then is wiped as it goes out of scope.
 */
#include "Platform/Helpers/Secret.h"
#include "Platform/Core/Bytes.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace Platform::Helpers {

// explicit_bzero is used because a plain memset on memory about to be freed may be optimised away.
// Null or zero size does nothing, which lets clear() run on a buffer whose mapping failed.
void wipe(void* data, std::size_t size) {
    if (data && size) ::explicit_bzero(data, size);
}

// Growing to the capacity does not reallocate, and it brings the bytes beyond the current end,
// left by an earlier longer text, into the range that is zeroed.
void wipe(std::string& text) {
    text.resize(text.capacity());
    wipe(text.data(), text.size());
    text.clear();
}

LockedBuffer::LockedBuffer(std::size_t capacity) : capacity_(capacity) {
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, the unit that mmap and mlock work in. With 4096-byte pages, 5000
    // becomes 9095 / 4096 = 2 pages, or 8192 bytes.
    mapped_ = (capacity + page - 1) / page * page;
    void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        // With zero capacity, assign refuses every non-empty secret, and the null data_ makes the
        // destructor do nothing.
        mapped_ = capacity_ = 0;
        return;
    }
    data_ = static_cast<char*>(p);
    // A failed lock, for example over the process's memory-lock limit, is not an error: the buffer
    // still works and locked() tells the caller. The advice after it asks for the pages to be left
    // out of core dumps.
    locked_ = ::mlock(data_, mapped_) == 0;
    ::madvise(data_, mapped_, MADV_DONTDUMP);
}

LockedBuffer::~LockedBuffer() {
    if (!data_) return;
    // Wiped before the unlock, since an unlocked page could be swapped out with the secret still
    // in it.
    wipe(data_, mapped_);
    if (locked_) ::munlock(data_, mapped_);
    ::munmap(data_, mapped_);
}

// The old content goes first, so a refused assign leaves the buffer empty. For the same reason
// `bytes` must not be a view into this buffer: it would be zeroed before the copy.
bool LockedBuffer::assign(std::string_view bytes) {
    clear();
    if (bytes.size() > capacity_) return false;
    std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
    return true;
}

void LockedBuffer::clear() {
    wipe(data_, size_);
    size_ = 0;
}

namespace {

// A cursor over borrowed text. `at` never passes the end, which the substr calls in
// parseFlatObject rely on. After a failed read it stays where reading stopped, so the caller has
// to give up and not try another form.
struct Reader {
    std::string_view t;
    std::size_t at = 0;
    void space() {
        while (at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\n' || t[at] == '\r')) ++at;
    }
    bool take(char c) {
        space();
        if (at < t.size() && t[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    // Splits a code point into a lead byte and six-bit followers: U+00E9 gives 0xC0 | 3 = C3, then
    // 0x80 | 0x29 = A9. Surrogates must be sorted out by the caller.
    static void utf8(SecretBytes& out, unsigned cp) {
        if (cp < 0x80) out.push_back(char(cp));
        else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    std::optional<unsigned> hex4() {
        if (at + 4 > t.size()) return std::nullopt;
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = t[at++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }
    // A string literal (the opening quote already read), checked as UTF-8.
    bool string(SecretBytes& out) {
        out.reserve(t.size() - at);
        while (at < t.size()) {
            const unsigned char c = static_cast<unsigned char>(t[at++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                // Well-formed UTF-8 only.
                std::size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
                // 9 marks a byte that cannot start a character. C0 and C1 could only start
                // overlong forms, and lead bytes above F4 lie beyond U+10FFFF. The length test
                // here is what lets the loop below read without checking.
                if (extra == 9 || (c & 0xFE) == 0xC0 || c > 0xF4 || at + extra > t.size()) return false;
                unsigned cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
                out.push_back(char(c));
                for (std::size_t i = 0; i < extra; ++i) {
                    const unsigned char d = static_cast<unsigned char>(t[at++]);
                    if ((d & 0xC0) != 0x80) return false;
                    cp = (cp << 6) | (d & 0x3F);
                    out.push_back(char(d));
                }
                // Refuses overlong forms, surrogates and values past the last code point. For
                // example ED A0 80 decodes to 0xD800 and fails; overlong two-byte forms were
                // already stopped at the lead byte.
                if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
                    return false;
                continue;
            }
            if (at >= t.size()) return false;
            const char e = t[at++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto cp = hex4();
                if (!cp) return false;
                if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                    if (at + 2 > t.size() || t[at] != '\\' || t[at + 1] != 'u') return false;
                    at += 2;
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                    return false;
                }
                utf8(out, *cp);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
};

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

// A comma leads back to the demand for a quoted name, so a trailing comma fails there. Names end
// up as plain std::string keys; only the values stay in zeroing storage.
std::optional<std::map<std::string, FlatValue>> parseFlatObject(std::string_view text) {
    Reader r{text};
    std::map<std::string, FlatValue> members;
    if (!r.take('{')) return std::nullopt;
    if (!r.take('}')) {
        for (;;) {
            if (!r.take('"')) return std::nullopt;
            SecretBytes key;
            if (!r.string(key) || !r.take(':')) return std::nullopt;
            FlatValue value;
            r.space();
            if (r.take('"')) {
                value.isString = true;
                if (!r.string(value.text)) return std::nullopt;
            } else if (text.substr(r.at, 4) == "true") {
                // What follows the word is not looked at here: "truex" fails below, where a brace
                // or comma is due.
                value.boolean = true;
                r.at += 4;
            } else if (text.substr(r.at, 5) == "false") {
                r.at += 5;
            } else {
                return std::nullopt;
            }
            members[std::string(view(key))] = std::move(value);
            if (r.take('}')) break;
            if (!r.take(',')) return std::nullopt;
        }
    }
    r.space();
    if (r.at != text.size()) return std::nullopt;
    return members;
}

// Bytes from 0x80 up are copied unchecked, so parseFlatObject reads the literal back only if the
// input was valid UTF-8.
void appendJsonString(SecretBytes& out, std::string_view bytes) {
    out.push_back('"');
    for (const char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c < 0x20) {
            const char* digits = "0123456789abcdef";
            for (char x : {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]}) out.push_back(x);
        } else {
            out.push_back(char(c));
        }
    }
    out.push_back('"');
}

std::optional<SecretBytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    SecretBytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // strchr also finds the terminating NUL, which would give a NUL byte the index 64, so
            // NUL is kept away from it.
            const char* p = c ? std::strchr(alphabet, c) : nullptr;
            // Padding is accepted in the last two places of the final group only. Once one is
            // seen, the test below refuses a further letter, as in "Zm=v".
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                pad++;
                v <<= 6;
                continue;
            }
            if (!p || pad) return std::nullopt;
            v = (v << 6) | unsigned(p - alphabet);
        }
        // Each group is 24 bits, and every pad drops one byte from the end: "Zg==" gives 0x660000
        // with two pads, so just 'f' is kept.
        out.push_back(char(v >> 16));
        if (pad < 2) out.push_back(char((v >> 8) & 0xFF));
        if (pad < 1) out.push_back(char(v & 0xFF));
        v = 0;
    }
    return out;
}

// A short last group is filled with zero bits and padded: "b" becomes "Yg==". When encoding in
// pieces, each piece but the last must be a multiple of three bytes, or padding lands in the
// middle.
void base64Append(SecretBytes& out, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= unsigned(static_cast<unsigned char>(bytes[i + 2]));
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? alphabet[v & 63] : '=');
    }
}

} // namespace Platform::Helpers
