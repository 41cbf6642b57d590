#pragma once
// A JSON value of any shape, as the account bridge hands the replies of the
// Windows-session calls to the Windows client: seven cases, numbers kept as
// a 64-bit integer when one holds them, else as a double.
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Json.h"

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace WindowsRemoteClient {

struct WindowsJSON {
    using Object = std::map<std::string, WindowsJSON>;
    using Array = std::vector<WindowsJSON>;
    struct Null {
        bool operator==(const Null&) const = default;
    };
    enum class Case { object, array, string, integer, number, boolean, null };

    std::variant<Object, Array, std::string, std::int64_t, double, bool, Null> value = Null{};

    Case kind() const { return Case(value.index()); }
    bool operator==(const WindowsJSON&) const = default;

    // First match: null, Boolean, 64-bit integer, number, text, array, object.
    static WindowsJSON decode(const Platform::Json::Value& json);
    Platform::Json::Value encode() const;
    // The parser's error passes on.
    static WindowsJSON parse(Platform::ByteView bytes);
    Platform::Bytes bytes() const;
};

} // namespace WindowsRemoteClient

// So that a value nests in any record, and the account's reply reader takes it.
template <> struct Kaldrevian::Wire::Codec<WindowsRemoteClient::WindowsJSON> {
    static Json encode(const WindowsRemoteClient::WindowsJSON& v) { return v.encode(); }
    static WindowsRemoteClient::WindowsJSON decode(const Json& v) { return WindowsRemoteClient::WindowsJSON::decode(v); }
};
