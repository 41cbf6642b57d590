#include "testing/WindowsSignalWire.h"

#include "Platform/Core/Bytes.h"
#include "Platform/Core/Json.h"

namespace Testing::PCWire {

namespace Json = Platform::Json;

Bytes frame(std::string_view json) {
    const auto n = std::uint32_t(json.size());
    Bytes out{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

void FrameReader::append(Platform::ByteView chunk) { buffer_.insert(buffer_.end(), chunk.begin(), chunk.end()); }

FrameReader::Status FrameReader::next(std::string& body) {
    if (buffer_.size() < 4) return Status::needMore;
    const std::uint32_t n = std::uint32_t(buffer_[0]) << 24 | std::uint32_t(buffer_[1]) << 16 | std::uint32_t(buffer_[2]) << 8 |
                            std::uint32_t(buffer_[3]);
    if (n == 0 || n > kFrameMaximum) return Status::invalidLength;
    if (buffer_.size() < 4 + std::size_t(n)) return Status::needMore;
    body.assign(buffer_.begin() + 4, buffer_.begin() + 4 + std::ptrdiff_t(n));
    buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + std::ptrdiff_t(n));
    return Status::frame;
}

namespace {

const Json::Value* member(const Json::Value& object, std::string_view key) {
    const auto* v = object.find(key);
    return v && !v->isNull() ? v : nullptr;
}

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
    const auto* hello = o.find("hello");
    const auto* sig = o.find("signed");
    // Names that are not cases are ignored; one case exactly.
    if (bool(hello) == bool(sig)) throw WireError("Invalid number of keys found, expected one.");
    const auto& value = hello ? *hello : *sig;
    const auto* inner = value.isObject() ? value.find("_0") : nullptr;
    if (!inner || !inner->isObject()) throw WireError("envelope: no _0 record");
    Envelope e;
    if (hello) {
        e.hello = Hello::read(Json::write(*inner));
        return e;
    }
    Signed s;
    s.body = base64Of(requiredText(*inner, "body"), "body");
    s.signature = base64Of(requiredText(*inner, "signature"), "signature");
    e.signedSignal = std::move(s);
    return e;
}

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

} // namespace Testing::PCWire
