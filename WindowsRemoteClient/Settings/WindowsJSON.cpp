#include "WindowsRemoteClient/Settings/WindowsJSON.h"

namespace WindowsRemoteClient {

namespace Json = Platform::Json;

WindowsJSON WindowsJSON::decode(const Json::Value& json) {
    switch (json.kind()) {
    case Json::Value::Kind::null: return {Null{}};
    case Json::Value::Kind::boolean: return {json.asBool()};
    case Json::Value::Kind::int64: return {json.asInt64()};
    // Beyond a signed 64-bit integer: a number, as a double holds it.
    case Json::Value::Kind::uint64: return {double(json.asUInt64())};
    case Json::Value::Kind::number: return {json.asDouble()};
    case Json::Value::Kind::string: return {json.asString()};
    case Json::Value::Kind::array: {
        Array items;
        items.reserve(json.asArray().size());
        for (const auto& v : json.asArray()) items.push_back(decode(v));
        return {std::move(items)};
    }
    case Json::Value::Kind::object: {
        Object members;
        // The last member of a repeated key wins, as the parser's own lookup does.
        for (const auto& [k, v] : json.asObject()) members.insert_or_assign(k, decode(v));
        return {std::move(members)};
    }
    }
    return {Null{}};
}

Json::Value WindowsJSON::encode() const {
    return std::visit(
        [](const auto& v) -> Json::Value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Object>) {
                Json::Value out = Json::Value::object();
                for (const auto& [k, item] : v) out.set(k, item.encode());
                return out;
            } else if constexpr (std::is_same_v<T, Array>) {
                Json::Value out = Json::Value::array();
                for (const auto& item : v) out.push(item.encode());
                return out;
            } else if constexpr (std::is_same_v<T, Null>) {
                return Json::Value(nullptr);
            } else {
                return Json::Value(v);
            }
        },
        value);
}

WindowsJSON WindowsJSON::parse(Platform::ByteView bytes) { return decode(Json::parse(bytes)); }

Platform::Bytes WindowsJSON::bytes() const { return Json::writeBytes(encode()); }

} // namespace WindowsRemoteClient
