#pragma once
// The coding rules every Windows record shares. Records declare their key
// tables with the project's coding layer (Kaldrevian/Protocol/WireCoding.h);
// what differs for the Windows protocol is reading: an integer key takes only
// a JSON integer, so 1.0 and 1e2 fail as 1.5 does, while double keys take any
// number. Writing goes through the project's own writer.
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/Bytes.h"

#include <charconv>
#include <cstring>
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

// Writing appends each value's text straight to one buffer, in the order and
// form the document model would give (Wire::encode), without building it.
// Types with a hand-written codec go through that codec.
namespace Writing {

template <class T> void put(std::string& out, const T& v);

// A key and its colon; a key of plain characters is copied as it is.
inline void key(std::string& out, std::string_view k) {
    for (const char ch : k) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '"' || c == '\\') {
            Platform::Json::appendString(out, k);
            out.push_back(':');
            return;
        }
    }
    const std::size_t at = out.size();
    out.resize(at + k.size() + 3);
    char* p = out.data() + at;
    *p++ = '"';
    std::memcpy(p, k.data(), k.size());
    p += k.size();
    *p++ = '"';
    *p = ':';
}

// The field may be declared in a base of the record (B of C).
template <class B, class M, class C> void member(std::string& out, bool& first, const Wire::Field<B, M>& f, const C& r) {
    const M& v = r.*(f.member);
    if constexpr (Wire::detail::IsOptional<M>::value) {
        if (!v) return;
    }
    if (!first) out.push_back(',');
    first = false;
    key(out, f.key);
    if constexpr (Wire::detail::IsOptional<M>::value) put(out, *v);
    else put(out, v);
}

template <class T> void record(std::string& out, const T& r) {
    out.push_back('{');
    bool first = true;
    std::apply([&](const auto&... f) { (member(out, first, f, r), ...); }, T::wireFields());
    out.push_back('}');
}

template <class T> struct IsSet : std::false_type {};
template <class T> struct IsSet<std::set<T>> : std::true_type {};
// Records whose codec is hand-written but writes exactly their key table.
template <class T> inline constexpr bool tableCodec = Wire::Record<T>;

template <class T> void put(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(v)) throw Wire::EncodingError("invalidValue: non-finite floating-point value");
        out += Platform::Json::formatNumber(double(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        Platform::Json::appendString(out, v);
    } else if constexpr (std::is_same_v<T, UUID>) {
        // The canonical upper-case text needs no escape.
        static constexpr char digits[] = "0123456789ABCDEF";
        char text[38];
        char* at = text;
        *at++ = '"';
        for (int i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
            *at++ = digits[v.bytes()[std::size_t(i)] >> 4];
            *at++ = digits[v.bytes()[std::size_t(i)] & 15];
        }
        *at++ = '"';
        out.append(text, std::size_t(at - text));
    } else if constexpr (std::is_same_v<T, Bytes>) {
        Platform::Json::appendString(out, Platform::base64Encode(v));
    } else if constexpr (std::is_same_v<T, Json>) {
        Platform::Json::append(out, v);
    } else if constexpr (Wire::detail::IsOptional<T>::value) {
        if (v) put(out, *v);
        else out += "null";
    } else if constexpr (Wire::detail::IsVector<T>::value || IsSet<T>::value) {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) out.push_back(',');
            first = false;
            put(out, e);
        }
        out.push_back(']');
    } else if constexpr (Wire::detail::IsMap<T>::value) {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, e] : v) {
            if (!first) out.push_back(',');
            first = false;
            Platform::Json::appendString(out, k);
            out.push_back(':');
            put(out, e);
        }
        out.push_back('}');
    } else if constexpr (Wire::RawEnum<T>) {
        for (const auto& [c, raw] : wireRawValues(T{}))
            if (c == v) {
                using Raw = std::remove_cvref_t<decltype(raw)>;
                if constexpr (std::is_same_v<Raw, std::string_view> || std::is_same_v<Raw, const char*>)
                    Platform::Json::appendString(out, std::string_view(raw));
                else
                    put(out, std::int64_t(raw));
                return;
            }
        throw Wire::EncodingError("invalidValue: enumeration case without raw value");
    } else if constexpr (Wire::OneKeyEnum<T>) {
        std::visit(
            [&](const auto& c) {
                using C = std::remove_cvref_t<decltype(c)>;
                out.push_back('{');
                key(out, C::wireKey);
                if constexpr (Wire::Record<C>) record(out, c);
                else out += "{}";
                out.push_back('}');
            },
            v.value);
    } else if constexpr (tableCodec<T>) {
        record(out, v);
    } else {
        Platform::Json::append(out, Wire::Codec<T>::encode(v));
    }
}

} // namespace Writing

template <class T> void appendText(std::string& out, const T& value) {
    try {
        Writing::put(out, value);
    } catch (const Wire::EncodingError&) {
        throw;
    } catch (const Platform::Error& e) {
        throw Wire::EncodingError(e.what());
    }
}
template <class T> std::string encodeText(const T& value) {
    std::string out;
    out.reserve(512);
    appendText(out, value);
    return out;
}
template <class T> Bytes encode(const T& value) {
    // The thread's text buffer keeps its capacity between messages.
    thread_local std::string text;
    text.clear();
    appendText(text, value);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    Bytes out(bytes, bytes + text.size());
    if (text.capacity() > (std::size_t(1) << 20)) std::string().swap(text);
    return out;
}

// Texts on the wire are bounded in UTF-8 bytes, not characters.
inline std::size_t utf8Bytes(std::string_view text) { return text.size(); }

} // namespace WindowsRemoteClient

// Adds encode() / decode() members by the Windows reading rules.
#define WINDOWS_WIRE_RECORD(T)                                                                            \
    ::Kaldrevian::Bytes encode() const { return ::WindowsRemoteClient::encode(*this); }                   \
    static T decode(::Kaldrevian::ByteView json) { return ::WindowsRemoteClient::decode<T>(json); }      \
    static T decode(std::string_view json) { return ::WindowsRemoteClient::decode<T>(json); }            \
    bool operator==(const T&) const = default;
