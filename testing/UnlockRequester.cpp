#include "testing/UnlockRequester.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/KeyAgreement.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace Testing {

using namespace Kaldrevian;
namespace UC = Kaldrevian::UnlockCommand;

namespace {
std::string quoted(const std::string& text, bool escapeSlash) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '/' && escapeSlash) out += '\\';
        out += c;
    }
    return out + "\"";
}
std::string uuidText(const UUID& id, bool lower) {
    std::string s = id.uuidString();
    if (lower) std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}
} // namespace

UC::Offer UnlockRequester::openOffer(const std::string& text, ByteView hostKey) {
    return openSignedText<UC::Offer>(text, UC::offerTag, hostKey);
}

UC::Header UnlockRequester::header(const UC::Offer& offer, const std::string& room, const UUID& id,
                                   std::int64_t expiresAt) const {
    UC::Header h;
    h.version = 1;
    h.id = id;
    h.room = room;
    h.hostKey = offer.hostKey;
    h.viewerKey = identity_.publicKey();
    h.epoch = offer.epoch;
    h.expiresAt = expiresAt;
    return h;
}

std::string UnlockRequester::headerJSON(const UC::Header& h, const Options& o) {
    const bool esc = !o.unescapedSlash;
    std::vector<std::pair<std::string, std::string>> fields{
        {"version", std::to_string(h.version)},
        {"id", quoted(uuidText(h.id, o.lowerCaseUUIDs), esc)},
        {"room", quoted(h.room, esc)},
        {"hostKey", quoted(Platform::base64Encode(h.hostKey), esc)},
        {"viewerKey", quoted(Platform::base64Encode(h.viewerKey), esc)},
        {"epoch", quoted(uuidText(h.epoch, o.lowerCaseUUIDs), esc)},
        {"expiresAt", std::to_string(h.expiresAt)},
        {"ephemeralKey", quoted(Platform::base64Encode(h.ephemeralKey), esc)},
    };
    if (!o.unsortedHeader) std::sort(fields.begin(), fields.end());
    std::string out = "{";
    for (size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + quoted(fields[i].first, esc) + ":" + fields[i].second;
    return out + "}";
}

std::string UnlockRequester::request(const UC::Offer& offer, UC::Header h, const std::string& password,
                                     const Options& o) const {
    const auto oneTime = o.ephemeralPrivateKey ? Platform::Crypto::X25519PrivateKey::fromRaw(*o.ephemeralPrivateKey)
                                               : Platform::Crypto::X25519PrivateKey::generate();
    const Bytes receiverKey = o.receiverKey.value_or(offer.receiverKey);
    h.ephemeralKey = o.ephemeralPublicKey.value_or(oneTime.publicKey());
    Bytes shared = oneTime.agree(receiverKey);
    Bytes key = deriveUnlockKey(shared, offer.hostKey, receiverKey);
    const std::string sealedOver = headerJSON(h, o);
    const Bytes nonce = o.nonce.value_or(Platform::Crypto::randomBytes(12));
    const Bytes plain = o.plaintext.value_or(Platform::toBytes(password));
    Bytes box = o.ciphertext.value_or(Platform::Crypto::aes256GCMSeal(plain, key, nonce, Platform::view(sealedOver)));
    Platform::Crypto::cleanse(shared);
    Platform::Crypto::cleanse(key);
    if (o.afterSealing) o.afterSealing(h);
    const std::string written = headerJSON(h, o);
    const std::string ciphertext = quoted(Platform::base64Encode(box), !o.unescapedSlash);
    const std::string body = o.unsortedHeader ? "{\"header\":" + written + ",\"ciphertext\":" + ciphertext + "}"
                                              : "{\"ciphertext\":" + ciphertext + ",\"header\":" + written + "}";
    return signedCommandText(Platform::view(body), identity_, UC::requestTag);
}

} // namespace Testing
