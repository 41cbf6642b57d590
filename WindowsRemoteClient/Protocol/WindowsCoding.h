#pragma once
// The coding rules every Windows record shares. Records declare their key
// tables with the project's coding layer (Kaldrevian/Protocol/WireCoding.h);
// what differs for the Windows protocol is reading: an integer key takes only
// a JSON integer, so 1.0 and 1e2 fail as 1.5 does, while double keys take any
// number. Writing goes through the project's own writer.
#include "Kaldrevian/Protocol/WireCoding.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace WindowsRemoteClient {

using Kaldrevian::Bytes;
using Kaldrevian::ByteView;
using Kaldrevian::UUID;
using Json = Platform::Json::Value;
namespace Wire = Kaldrevian::Wire;
using Wire::DecodingError;

// Parses one JSON document by the Windows rules: a number written with a
// fraction or an exponent is a double that no integer key accepts. Throws
// DecodingError.
Json parseJson(ByteView bytes);
inline Json parseJson(std::string_view text) { return parseJson(Platform::view(text)); }

template <class T> T decode(ByteView bytes) { return Wire::decodeValue<T>(parseJson(bytes)); }
template <class T> T decode(std::string_view text) { return decode<T>(Platform::view(text)); }
template <class T> Bytes encode(const T& value) { return Wire::encode(value); }
template <class T> std::string encodeText(const T& value) {
    auto b = Wire::encode(value);
    return std::string(b.begin(), b.end());
}

// Texts on the wire are bounded in UTF-8 bytes, not characters.
inline std::size_t utf8Bytes(std::string_view text) { return text.size(); }

} // namespace WindowsRemoteClient

// Adds encode() / decode() members by the Windows reading rules.
#define WINDOWS_WIRE_RECORD(T)                                                                            \
    ::Kaldrevian::Bytes encode() const { return ::Kaldrevian::Wire::encode(*this); }                      \
    static T decode(::Kaldrevian::ByteView json) { return ::WindowsRemoteClient::decode<T>(json); }      \
    static T decode(std::string_view json) { return ::WindowsRemoteClient::decode<T>(json); }            \
    bool operator==(const T&) const = default;
