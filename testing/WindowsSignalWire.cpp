/*
 * Builds and parses the texts of the signalling wire: length-prefixed frames, envelopes, hellos,
 * signed bodies and pairing links. Incoming bytes collect in a FrameReader, each complete frame
 * gives one text for Envelope::decode, and that yields either a parsed Hello or the raw body and
 * signature of a signed signal. Body::decode is a separate step on those raw bytes, and no
 * signature is checked here. The parsers share small helpers that look up a key, check its type
 * and throw WireError on a mismatch, so a caller has one exception type to expect for a malformed
 * message.
 */
#include "testing/WindowsSignalWire.h"

#include "Platform/Core/Bytes.h"
#include "Platform/Core/Json.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace Testing::PCWire {

namespace Json = Platform::Json;

// The prefix holds the length of the JSON alone, not counting its own four bytes: 300 bytes of
// JSON start with 00 00 01 2C. The size is not checked here, whereas FrameReader refuses an empty
// frame or one above kFrameMaximum.
Bytes frame(std::string_view json) {
    const auto n = std::uint32_t(json.size());
    Bytes out{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

// Only collects bytes; a chunk may end in the middle of a prefix or body, or hold several frames.
void FrameReader::append(Platform::ByteView chunk) { buffer_.insert(buffer_.end(), chunk.begin(), chunk.end()); }

// Takes at most one frame per call, so after an append call it until it stops returning
// Status::frame. The body argument is written only in that case.
FrameReader::Status FrameReader::next(std::string& body) {
    if (buffer_.size() < 4) return Status::needMore;
    const std::uint32_t n = std::uint32_t(buffer_[0]) << 24 | std::uint32_t(buffer_[1]) << 16 | std::uint32_t(buffer_[2]) << 8 |
                            std::uint32_t(buffer_[3]);
    // Tested before waiting for the body, so a bad length is reported from the prefix alone.
    // Nothing is removed from the buffer, so later calls on the same reader give invalidLength
    // again.
    if (n == 0 || n > kFrameMaximum) return Status::invalidLength;
    if (buffer_.size() < 4 + std::size_t(n)) return Status::needMore;
    body.assign(buffer_.begin() + 4, buffer_.begin() + 4 + std::ptrdiff_t(n));
    // Prefix and body go together; bytes left over are the start of the next frame.
    buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + std::ptrdiff_t(n));
    return Status::frame;
}

namespace {

// Treats an explicit null like a missing key. The pointer refers into the object, which must
// outlive it.
const Json::Value* member(const Json::Value& object, std::string_view key) {
    const auto* v = object.find(key);
    return v && !v->isNull() ? v : nullptr;
}

// Returns a reference into the parsed object, so copy the text if it has to outlive that object.
const std::string& requiredText(const Json::Value& o, std::string_view key) {
    const auto* v = member(o, key);
    if (!v || !v->isString()) throw WireError("hello: " + std::string(key) + " missing or not text");
    return v->asString();
}

UUID uuidOf(const std::string& text, std::string_view key) {
    auto u = UUID::parse(text);
    if (!u) throw WireError(std::string(key) + ": not a UUID");
    return *u;
}

Bytes base64Of(const std::string& text, std::string_view key) {
    auto b = Platform::base64Decode(text);
    if (!b) throw WireError(std::string(key) + ": not base64");
    return *b;
}

std::optional<std::string> optionalText(const Json::Value& o, std::string_view key) {
    const auto* v = member(o, key);
    if (!v) return std::nullopt;
    if (!v->isString()) throw WireError(std::string(key) + ": not text");
    return v->asString();
}

// Refuses a number with a fraction, and one the parser holds as uint64 instead of int64.
std::optional<std::int64_t> optionalInt(const Json::Value& o, std::string_view key) {
    const auto* v = member(o, key);
    if (!v) return std::nullopt;
    if (v->kind() != Json::Value::Kind::int64 || v->hasFraction()) throw WireError(std::string(key) + ": not an integer");
    return v->asInt64();
}

std::optional<bool> optionalBool(const Json::Value& o, std::string_view key) {
    const auto* v = member(o, key);
    if (!v) return std::nullopt;
    if (!v->isBool()) throw WireError(std::string(key) + ": not a Boolean");
    return v->asBool();
}

// Turns a parser exception into WireError and insists on an object at the top level; an array or a
// bare number is refused.
Json::Value parseObject(std::string_view text, const char* what) {
    Json::Value v;
    try {
        v = Json::parse(text);
    } catch (const std::exception&) {
        throw WireError(std::string(what) + ": not JSON");
    }
    if (!v.isObject()) throw WireError(std::string(what) + ": not an object");
    return v;
}

} // namespace

// The tests are on the optionals, not on their values: a false or a zero that is set is still
// written.
std::string Hello::encode() const {
    auto o = Json::Value::object();
    if (windowsVideoMode) o.set("windowsVideoMode", *windowsVideoMode);
    if (windowsSessionModesVersion) o.set("windowsSessionModesVersion", *windowsSessionModesVersion);
    if (windowsS2Version) o.set("windowsS2Version", *windowsS2Version);
    if (windowsChromaPreference) o.set("windowsChromaPreference", *windowsChromaPreference);
    if (windowsRealtimeHEVCSettingsVersion) o.set("windowsRealtimeHEVCSettingsVersion", *windowsRealtimeHEVCSettingsVersion);
    if (windowsRealtimeKeyframeDeadlineVersion)
        o.set("windowsRealtimeKeyframeDeadlineVersion", *windowsRealtimeKeyframeDeadlineVersion);
    o.set("sessionID", sessionID.uuidString());
    o.set("publicKey", Platform::base64Encode(publicKey));
    o.set("nonce", nonce.uuidString());
    o.set("name", name);
    if (supportsLockedSession) o.set("supportsLockedSession", *supportsLockedSession);
    if (supportsFileSessions) o.set("supportsFileSessions", *supportsFileSessions);
    if (supportsSessionModes) o.set("supportsSessionModes", *supportsSessionModes);
    if (supportsCurtain) o.set("supportsCurtain", *supportsCurtain);
    return Json::write(o);
}

// Unknown keys cause no error and survive only in the json member, which keeps the text passed in.
Hello Hello::read(std::string_view objectJSON) {
    const auto o = parseObject(objectJSON, "hello");
    Hello h;
    h.sessionID = uuidOf(requiredText(o, "sessionID"), "sessionID");
    h.publicKey = base64Of(requiredText(o, "publicKey"), "publicKey");
    h.nonce = uuidOf(requiredText(o, "nonce"), "nonce");
    h.name = requiredText(o, "name");
    h.windowsVideoMode = optionalText(o, "windowsVideoMode");
    h.windowsChromaPreference = optionalText(o, "windowsChromaPreference");
    h.windowsS2Version = optionalInt(o, "windowsS2Version");
    h.windowsRealtimeHEVCSettingsVersion = optionalInt(o, "windowsRealtimeHEVCSettingsVersion");
    h.windowsRealtimeKeyframeDeadlineVersion = optionalInt(o, "windowsRealtimeKeyframeDeadlineVersion");
    h.windowsSessionModesVersion = optionalInt(o, "windowsSessionModesVersion");
    h.supportsLockedSession = optionalBool(o, "supportsLockedSession");
    h.supportsFileSessions = optionalBool(o, "supportsFileSessions");
    h.supportsSessionModes = optionalBool(o, "supportsSessionModes");
    h.supportsCurtain = optionalBool(o, "supportsCurtain");
    h.json = std::string(objectJSON);
    return h;
}

Envelope Envelope::decode(std::string_view text) {
    const auto o = parseObject(text, "envelope");
    // Uses find and not member, so a key whose value is null still counts as present: a null hello
    // beside a signed record is refused as two cases.
    const auto* hello = o.find("hello");
    const auto* sig = o.find("signed");
    // Names that are not cases are ignored; one case exactly.
    if (bool(hello) == bool(sig)) throw WireError("Invalid number of keys found, expected one.");
    const auto& value = hello ? *hello : *sig;
    const auto* inner = value.isObject() ? value.find("_0") : nullptr;
    if (!inner || !inner->isObject()) throw WireError("envelope: no _0 record");
    Envelope e;
    if (hello) {
        // The inner record is written out again for Hello::read, so its json member holds this
        // writer's text, not necessarily the sender's exact spacing.
        e.hello = Hello::read(Json::write(*inner));
        return e;
    }
    // The body stays as the decoded bytes and is not parsed, so a signature can be checked over
    // exactly what was sent.
    Signed s;
    s.body = base64Of(requiredText(*inner, "body"), "body");
    s.signature = base64Of(requiredText(*inner, "signature"), "signature");
    e.signedSignal = std::move(s);
    return e;
}

// Splices the text in unparsed, which preserves its spelling and key order. The caller must pass a
// complete JSON object, as nothing here checks it.
std::string Envelope::ofHello(std::string_view helloObjectJSON) {
    return "{\"hello\":{\"_0\":" + std::string(helloObjectJSON) + "}}";
}

std::string Envelope::ofSigned(const Signed& s) {
    auto record = Json::Value::object();
    record.set("body", Platform::base64Encode(s.body));
    record.set("signature", Platform::base64Encode(s.signature));
    auto inner = Json::Value::object();
    inner.set("_0", std::move(record));
    auto o = Json::Value::object();
    o.set("signed", std::move(inner));
    return Json::write(o);
}

// The payload is base64 inside this JSON, and Envelope::ofSigned encodes the whole body once more.
std::string Body::encode() const {
    auto o = Json::Value::object();
    o.set("sessionID", sessionID.uuidString());
    o.set("recipient", recipient);
    o.set("nonce", nonce.uuidString());
    o.set("sequence", sequence);
    o.set("kind", kind);
    o.set("payload", Platform::base64Encode(payload));
    return Json::write(o);
}

Body Body::decode(Platform::ByteView bytes) {
    const auto o = parseObject(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "body");
    Body b;
    b.sessionID = uuidOf(requiredText(o, "sessionID"), "sessionID");
    b.recipient = requiredText(o, "recipient");
    b.nonce = uuidOf(requiredText(o, "nonce"), "nonce");
    const auto* seq = member(o, "sequence");
    if (!seq || seq->hasFraction() || !(seq->kind() == Json::Value::Kind::int64 || seq->kind() == Json::Value::Kind::uint64))
        throw WireError("body: sequence missing or not an integer");
    // Both integer kinds are accepted so that the full unsigned range fits. The sign is tested
    // before the cast, since -1 would otherwise become 18446744073709551615.
    if (seq->kind() == Json::Value::Kind::int64) {
        if (seq->asInt64() < 0) throw WireError("body: negative sequence");
        b.sequence = std::uint64_t(seq->asInt64());
    } else {
        b.sequence = seq->asUInt64();
    }
    b.kind = requiredText(o, "kind");
    b.payload = base64Of(requiredText(o, "payload"), "payload");
    return b;
}

// Writes the fields unchecked: a Pairing left at its defaults gives a link that read refuses, as
// its port is 0 and its key is empty.
std::string Pairing::link() const {
    auto o = Json::Value::object();
    o.set("version", version);
    o.set("platform", platform);
    o.set("address", address);
    o.set("port", std::int64_t(port));
    o.set("key", key);
    o.set("publicKey", Platform::base64Encode(publicKey));
    return std::string(kPairingPrefix) + Platform::base64Encode(Platform::view(Json::write(o)));
}

namespace {

// Splits the text at its dots and needs exactly four decimal parts. An empty part fails, so
// "10..0.1" and "10.0.0.1." are both refused.
bool privateIPv4(const std::string& address) {
    std::vector<int> parts;
    std::size_t at = 0;
    while (true) {
        const auto dot = address.find('.', at);
        const std::string piece = address.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        // Leading zeros are allowed: 010 is 10.
        int n = 0;
        // The limit is tested after each digit, so n never passes 2559 and a long run of digits
        // cannot overflow it.
        for (char c : piece)
            if ((n = n * 10 + (c - '0')) > 255) return false;
        parts.push_back(n);
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    if (parts.size() != 4) return false;
    const int a = parts[0], b = parts[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

// White space anywhere in the key is skipped and case is ignored, so eight groups of four digits
// pass. Only the check uses this reduced form; Pairing::key keeps the text as written.
bool keyText(const std::string& key) {
    std::string digits;
    for (char c : key)
        if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    return digits.size() == 32 && std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

} // namespace

Pairing Pairing::read(std::string_view text) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    // The 2048 limit covers the prefix but not the trimmed white space, and applies before
    // anything is decoded.
    if (!text.starts_with(kPairingPrefix) || text.size() > 2048) throw WireError("pairing link: not a pairing link");
    const auto json = Platform::base64Decode(text.substr(kPairingPrefix.size()));
    if (!json) throw WireError("pairing link: not base64");
    const auto o = parseObject(Platform::toString(*json), "pairing link");
    auto integer = [&](std::string_view key) {
        const auto* v = member(o, key);
        if (!v || v->hasFraction() || v->kind() != Json::Value::Kind::int64)
            throw WireError("pairing link: " + std::string(key) + " missing or not an integer");
        return v->asInt64();
    };
    auto textOf = [&](std::string_view key) {
        const auto* v = member(o, key);
        if (!v || !v->isString()) throw WireError("pairing link: " + std::string(key) + " missing or not text");
        return v->asString();
    };
    Pairing p;
    p.version = integer("version");
    p.platform = textOf("platform");
    p.address = textOf("address");
    const auto port = integer("port");
    // Checked before narrowing to 16 bits, where 65537 would turn into port 1. Zero gets through
    // here and is refused by the rules below.
    if (port < 0 || port > 65535) throw WireError("pairing link: port out of range");
    p.port = std::uint16_t(port);
    p.key = textOf("key");
    p.publicKey = base64Of(textOf("publicKey"), "publicKey");
    // One message covers all these rules, so it does not tell which of them failed.
    if (p.version != 1 || p.platform != "windows" || p.port == 0 || p.publicKey.size() != 32 || !keyText(p.key) ||
        !privateIPv4(p.address))
        throw WireError("pairing link: refused by its rules");
    return p;
}

} // namespace Testing::PCWire
