#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/Bytes.h"

namespace Kaldrevian::Wire {

namespace detail {
void fail(std::string_view reason, std::string_view key) {
    if (key.empty()) throw DecodingError(std::string(reason));
    throw DecodingError(std::string(key) + ": " + std::string(reason));
}

std::string_view kindName(const Json& v) {
    switch (v.kind()) {
    case Json::Kind::null: return "null";
    case Json::Kind::boolean: return "bool";
    case Json::Kind::int64:
    case Json::Kind::uint64:
    case Json::Kind::number: return "number";
    case Json::Kind::string: return "string";
    case Json::Kind::array: return "array";
    case Json::Kind::object: return "object";
    }
    return "?";
}
} // namespace detail

ObjectReader::ObjectReader(const Json& v) : obj_(v) {
    if (!v.isObject()) detail::fail("typeMismatch: expected object, found " + std::string(detail::kindName(v)));
}

const Json* ObjectReader::raw(std::string_view key) const {
    const Json* v = obj_.find(key);
    if (!v || v->isNull()) return nullptr;
    return v;
}

Json Codec<Bytes>::encode(const Bytes& b) { return Json(Platform::base64Encode(b)); }

Bytes Codec<Bytes>::decode(const Json& v) {
    auto b = Platform::base64Decode(Codec<std::string>::text(v));
    if (!b) detail::fail("dataCorrupted: Encountered Data is not valid Base64.");
    return std::move(*b);
}

} // namespace Kaldrevian::Wire
