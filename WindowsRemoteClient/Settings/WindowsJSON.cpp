#include "WindowsRemoteClient/Settings/WindowsJSON.h"

#include <cmath>

namespace WindowsRemoteClient {

namespace PJson = Platform::Json;

WindowsJSON WindowsJSON::decode(const PJson::Value& json) {
    switch (json.kind()) {
    case PJson::Value::Kind::null: return {Null{}};
    case PJson::Value::Kind::boolean: return {json.asBool()};
    case PJson::Value::Kind::int64: return {json.asInt64()};
    // Beyond a signed 64-bit integer: a number, as a double holds it.
    case PJson::Value::Kind::uint64: return {double(json.asUInt64())};
    case PJson::Value::Kind::number: {
        // A fraction can round to a whole double ("2000000000000000.0076" is
        // 2e15, "-1e-400" is -0): written back, its text reads as an integer,
        // so it is that integer from the start and the text stays the same.
        const double d = json.asDouble();
        if (d == std::floor(d) && d >= -0x1p63 && d < 0x1p63) return {std::int64_t(d)};
        return {d};
    }
    case PJson::Value::Kind::string: return {json.asString()};
    case PJson::Value::Kind::array: {
        Array items;
        items.reserve(json.asArray().size());
        for (const auto& v : json.asArray()) items.push_back(decode(v));
        return {std::move(items)};
    }
    case PJson::Value::Kind::object: {
        Object members;
        // The last member of a repeated key wins, as the parser's own lookup does.
        for (const auto& [k, v] : json.asObject()) members.insert_or_assign(k, decode(v));
        return {std::move(members)};
    }
    }
    return {Null{}};
}

PJson::Value WindowsJSON::encode() const {
    return std::visit(
        [](const auto& v) -> PJson::Value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Object>) {
                PJson::Value out = PJson::Value::object();
                for (const auto& [k, item] : v) out.set(k, item.encode());
                return out;
            } else if constexpr (std::is_same_v<T, Array>) {
                PJson::Value out = PJson::Value::array();
                for (const auto& item : v) out.push(item.encode());
                return out;
            } else if constexpr (std::is_same_v<T, Null>) {
                return PJson::Value(nullptr);
            } else {
                return PJson::Value(v);
            }
        },
        value);
}

WindowsJSON WindowsJSON::parse(Platform::ByteView bytes) { return decode(PJson::parse(bytes)); }

Platform::Bytes WindowsJSON::bytes() const { return PJson::writeBytes(encode()); }

} // namespace WindowsRemoteClient
