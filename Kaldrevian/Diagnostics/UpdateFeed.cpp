/*
 * Checks the feed's signature, turns the feed into an UpdateItem and orders version strings.
 * parse() collects fields through XML callbacks and validates them once the document has been
 * read; it does not call verify(), so a caller that relies on the signature must run verify() on
 * the same bytes. parse() and compareVersions() split versions with the same helper, so a version
 * that parse() accepts can also be compared.
 */
#include "Kaldrevian/Diagnostics/UpdateFeed.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Web/XMLReader.h"

#include <charconv>
#include <map>
#include <vector>

namespace Kaldrevian::UpdateFeed {

namespace {

UpdateError invalid(const std::string& why) {
    return UpdateError(UpdateError::frameworkDomain, UpdateError::feedInvalid, "the update feed is not valid: " + why);
}

// Splits "1.20.3" into 1, 20 and 3. Empty input, "1..2" and "1." give nullopt because each piece
// needs at least one digit.
std::optional<std::vector<std::uint64_t>> parts(std::string_view v) {
    std::vector<std::uint64_t> out;
    if (v.empty()) return std::nullopt;
    size_t start = 0;
    for (;;) {
        const size_t dot = v.find('.', start);
        const auto piece = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Eighteen digits stay below 10^18, which fits in 64 bits, so the conversion cannot
        // overflow.
        if (piece.empty() || piece.size() > 18) return std::nullopt;
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        // The end check rejects a piece such as "3b", where from_chars would stop after the 3.
        if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        out.push_back(n);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

} // namespace

bool verify(Platform::ByteView feed, std::string_view signatureText, Platform::ByteView publicKey) {
    const auto signature = Platform::base64Decode(signatureText);
    // Sizes are checked first, so the Ed25519 call only sees a 64-byte signature and a 32-byte
    // key.
    if (!signature || signature->size() != 64 || publicKey.size() != 32) return false;
    return Platform::Crypto::ed25519Verify(publicKey, feed, *signature);
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    const auto x = parts(a), y = parts(b);
    if (!x || !y) return std::nullopt;
    for (size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
        // Padding with 0 makes "1.2" equal to "1.2.0". Parts compare as numbers, so "1.10" is
        // newer than "1.9".
        const std::uint64_t p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

UpdateItem parse(std::string_view document) {
    // Checked before parsing, so an oversized document costs no XML work; exactly 1 MiB is still
    // accepted.
    if (document.size() > maxFeedBytes) throw invalid("larger than 1 MiB");
    std::vector<std::string> path;
    int items = 0;
    bool inItem = false;
    size_t itemDepth = 0;
    std::map<std::string, std::string> fields;
    std::optional<std::string> field; // the item's child being read
    std::string text;
    // Callbacks note a problem here and let the reader carry on; it is thrown after parsing, and a
    // later problem replaces an earlier one.
    std::string problem;
    static const char* known[] = {"version", "shortVersion", "url", "length", "signature"};
    Platform::Web::XMLEvents events;
    events.start = [&](std::string_view name) {
        path.emplace_back(name);
        if (name == "item") {
            if (++items > 1) problem = "more than one item";
            inItem = true;
            // For rss/channel/item this is 3, so the item's own fields sit at depth 4.
            itemDepth = path.size();
            return;
        }
        // Only direct children count: a version in the channel or nested deeper inside the item is
        // ignored.
        if (inItem && path.size() == itemDepth + 1) {
            for (const char* k : known)
                if (name == k) {
                    // An entry is added when a field closes, so a second sibling of the same name
                    // is found here, even if the first was empty.
                    if (fields.count(k)) problem = std::string("repeated ") + k;
                    field = std::string(name);
                    text.clear();
                }
        }
    };
    events.characters = [&](std::string_view t) {
        // Text can arrive in several pieces, so it is appended; text inside elements nested in a
        // field is left out.
        if (field && path.size() == itemDepth + 1) {
            if (text.size() + t.size() > 64 * 1024) problem = "field too long";
            else text.append(t);
        }
    };
    events.end = [&](std::string_view) {
        // The closing element is still on the path, so this depth means the field itself ends, not
        // something nested in it. Popping the path earlier would shift both depth checks.
        if (field && path.size() == itemDepth + 1) {
            fields[*field] = trimmed(text);
            field.reset();
        }
        if (inItem && path.size() == itemDepth) inItem = false;
        path.pop_back();
    };
    if (!Platform::Web::parseXML(document, events)) throw invalid("not well-formed XML");
    if (!problem.empty()) throw invalid(problem);
    if (items == 0) throw invalid("no item");
    // Values are already trimmed, so a field of only whitespace counts as missing. After this loop
    // the lookups below find non-empty entries.
    for (const char* k : known)
        if (!fields.count(k) || fields[k].empty()) throw invalid(std::string("the item has no ") + k);
    UpdateItem item;
    item.version = fields["version"];
    item.displayVersion = fields["shortVersion"];
    item.archiveURL = fields["url"];
    item.signature = fields["signature"];
    // Only version must be dotted numbers; shortVersion is taken as it stands.
    if (!parts(item.version)) throw invalid("version is not dotted numbers");
    const auto signature = Platform::base64Decode(item.signature);
    // This checks the form of the item's signature, not what it signs.
    if (!signature || signature->size() != 64) throw invalid("signature is not Base64 of 64 bytes");
    const std::string& length = fields["length"];
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), item.length);
    // The whole text must be the number: "12 MB" stops at the space and is refused. Zero is
    // refused too, while exactly 1073741824 passes.
    if (ec != std::errc() || end != length.data() + length.size() || item.length == 0 || item.length > maxArchiveBytes)
        throw invalid("length is not a number of bytes up to 1 GiB");
    return item;
}

} // namespace Kaldrevian::UpdateFeed
