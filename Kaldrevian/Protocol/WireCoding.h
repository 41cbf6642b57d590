#pragma once
// The one coding layer of every wire and stored record.
//
// A record is a struct with a key table:
//
//   struct SDPPayload {
//       std::string type;
//       std::string sdp;
//       static auto wireFields() { return std::tuple{Wire::field("type", &SDPPayload::type),
//                                                    Wire::field("sdp", &SDPPayload::sdp)}; }
//       ZORVIK_WIRE_RECORD(SDPPayload)
//   };
//
// The C++ type of a member decides its coding: std::string text, Bytes
// Base64, Platform::UUID canonical text, bool, integer types with their exact
// width, double (finite only), std::optional<T> an optional key (left out
// when empty, absent or null reads as empty), std::vector<T> an array,
// std::map<std::string, T> an object, nested records, raw-value enumerations
// (declare `wireRawValues(E)` returning an array of {case, raw} pairs) and
// one-key enumerations (a struct with `using Variant = std::variant<Case...>`
// and a member `value`; each Case has `static constexpr std::string_view
// wireKey` and its own wireFields() of "_0"/labels).
//
// Hand-written codings specialise Wire::Codec<T> with encode/decode.

#include "Kaldrevian/Protocol/Common.h"
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/UUID.h"
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>


namespace Kaldrevian::Wire {

using Json = Platform::Json::Value;

inline constexpr const char* kOneKeyMessage = "Invalid number of keys found, expected one.";

// Decoding failed; what() names the reason and the key path.
class DecodingError : public Platform::Error {
public:
    using Error::Error;
};
// Encoding failed (a non-finite number).
class EncodingError : public Platform::Error {
public:
    using Error::Error;
};

template <class C, class M> struct Field {
    std::string_view key;
    M C::*member;
};
template <class C, class M> constexpr Field<C, M> field(std::string_view key, M C::*member) { return {key, member}; }

template <class T, class = void> struct Codec;

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class T> struct IsMap<std::map<std::string, T>> : std::true_type {};

[[noreturn]] void fail(std::string_view reason, std::string_view key = {});
std::string_view kindName(const Json& v);
} // namespace detail

template <class T> concept Record = requires { T::wireFields(); };
template <class T> concept OneKeyEnum = requires(T t) { typename T::Variant; t.value; };
template <class E> concept RawEnum = std::is_enum_v<E> && requires(E e) { wireRawValues(e); };

template <class T> Json encodeValue(const T& v) { return Codec<T>::encode(v); }
template <class T> T decodeValue(const Json& v) { return Codec<T>::decode(v); }
// A document the caller gives up: its strings move into the result where the
// codec can take them (a codec without such an overload reads it as above).
template <class T> T decodeValue(Json&& v) { return Codec<T>::decode(std::move(v)); }

// Whole documents.
template <class T> Bytes encode(const T& v, Platform::Json::WriteOptions options = {}) {
    try {
        return Platform::Json::writeBytes(encodeValue(v), options);
    } catch (const EncodingError&) {
        throw;
    } catch (const Platform::Error& e) {
        throw EncodingError(e.what());
    }
}
template <class T> T decode(ByteView json) {
    Json v;
    try {
        v = Platform::Json::parse(json);
    } catch (const Platform::Json::ParseError& e) {
        throw DecodingError(e.what());
    }
    return decodeValue<T>(v);
}
template <class T> T decode(std::string_view json) { return decode<T>(Platform::view(json)); }

// Reading and writing one object by hand (custom codecs).
class ObjectReader {
public:
    explicit ObjectReader(const Json& v);
    const Json* raw(std::string_view key) const; // null when absent or JSON null
    template <class T> T required(std::string_view key) const {
        const Json* v = raw(key);
        if (!v) detail::fail("keyNotFound", key);
        return decodeAt<T>(*v, key);
    }
    template <class T> std::optional<T> optional(std::string_view key) const {
        const Json* v = raw(key);
        if (!v) return std::nullopt;
        return decodeAt<T>(*v, key);
    }
    const Json& json() const { return obj_; }
    // As required and optional, moving the value out of a document the
    // caller owns and gives up (`owned` is the object this reader reads).
    template <class T> T takeRequired(Json& owned, std::string_view key) const {
        const Json* v = raw(key);
        if (!v) detail::fail("keyNotFound", key);
        return decodeAt<T>(std::move(const_cast<Json&>(*v)), key, owned);
    }
    template <class T> std::optional<T> takeOptional(Json& owned, std::string_view key) const {
        const Json* v = raw(key);
        if (!v) return std::nullopt;
        return decodeAt<T>(std::move(const_cast<Json&>(*v)), key, owned);
    }

private:
    template <class T> static T decodeAt(const Json& v, std::string_view key) {
        try {
            return Codec<T>::decode(v);
        } catch (const DecodingError& e) {
            throw DecodingError(std::string(key) + "." + e.what());
        }
    }
    template <class T> static T decodeAt(Json&& v, std::string_view key, Json&) {
        try {
            return Codec<T>::decode(std::move(v));
        } catch (const DecodingError& e) {
            throw DecodingError(std::string(key) + "." + e.what());
        }
    }
    const Json& obj_;
};

class ObjectWriter {
public:
    template <class T> void put(std::string_view key, const T& v) {
        if constexpr (detail::IsOptional<T>::value) {
            if (v) obj_.set(key, Codec<typename T::value_type>::encode(*v));
        } else {
            obj_.set(key, Codec<T>::encode(v));
        }
    }
    Json take() { return std::move(obj_); }

private:
    Json obj_ = Json::object();
};

// ---- scalar codecs ----

template <> struct Codec<bool> {
    static Json encode(bool b) { return Json(b); }
    static bool decode(const Json& v) {
        if (!v.isBool()) detail::fail("typeMismatch: expected bool, found " + std::string(detail::kindName(v)));
        return v.asBool();
    }
};

template <> struct Codec<std::string> {
    static Json encode(const std::string& s) { return Json(s); }
    static const std::string& text(const Json& v) {
        if (!v.isString()) detail::fail("typeMismatch: expected string, found " + std::string(detail::kindName(v)));
        return v.asString();
    }
    static std::string decode(const Json& v) { return text(v); }
    static std::string decode(Json&& v) {
        text(v);
        return std::move(v.asString());
    }
};

template <class I> struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static Json encode(I i) { return Json(i); }
    static I decode(const Json& v) {
        using K = Json::Kind;
        switch (v.kind()) {
        case K::int64:
            if (!std::in_range<I>(v.asInt64())) detail::fail("dataCorrupted: number does not fit");
            return I(v.asInt64());
        case K::uint64:
            if (!std::in_range<I>(v.asUInt64())) detail::fail("dataCorrupted: number does not fit");
            return I(v.asUInt64());
        case K::number: {
            double d = v.asDouble();
            if (v.hasFraction() || !std::isfinite(d) || d != std::trunc(d)) detail::fail("dataCorrupted: number is not an integer");
            // The parser turns every text whose exact value is an integer within
            // 64 bits into an integer; an integral double this large came from a
            // text outside that range (or was rounded), so it cannot be trusted.
            if (std::fabs(d) >= std::ldexp(1.0, 53)) detail::fail("dataCorrupted: number does not fit");
            if (d < double(std::numeric_limits<I>::min()) || d >= std::ldexp(1.0, std::numeric_limits<I>::digits))
                detail::fail("dataCorrupted: number does not fit");
            return I(d);
        }
        default: detail::fail("typeMismatch: expected number, found " + std::string(detail::kindName(v)));
        }
    }
};

template <class F> struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
    static Json encode(F f) {
        if (!std::isfinite(f)) throw EncodingError("invalidValue: non-finite floating-point value");
        return Json(double(f));
    }
    static F decode(const Json& v) {
        if (!v.isNumber()) detail::fail("typeMismatch: expected number, found " + std::string(detail::kindName(v)));
        return F(v.asDouble());
    }
};

// Base64 text; out of line so that the many headers of records need not see the codecs.
template <> struct Codec<Bytes> {
    static Json encode(const Bytes& b);
    static Bytes decode(const Json& v);
};

template <> struct Codec<UUID> {
    static Json encode(const UUID& u) { return Json(u.uuidString()); }
    static UUID decode(const Json& v) {
        auto u = UUID::parse(Codec<std::string>::text(v));
        if (!u) detail::fail("dataCorrupted: Attempted to decode UUID from invalid UUID string.");
        return *u;
    }
};

template <> struct Codec<Json> {
    static Json encode(const Json& v) { return v; }
    static Json decode(const Json& v) { return v; }
};

// ---- containers ----

template <class T> struct Codec<std::optional<T>> {
    static Json encode(const std::optional<T>& o) { return o ? Codec<T>::encode(*o) : Json(); }
    static std::optional<T> decode(const Json& v) {
        if (v.isNull()) return std::nullopt;
        return Codec<T>::decode(v);
    }
    static std::optional<T> decode(Json&& v) {
        if (v.isNull()) return std::nullopt;
        return Codec<T>::decode(std::move(v));
    }
};

template <class T> struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
    static Json encode(const std::vector<T>& a) {
        Platform::Json::Array out;
        out.reserve(a.size());
        for (const auto& e : a) out.push_back(Codec<T>::encode(e));
        return Json(std::move(out));
    }
    static std::vector<T> decode(const Json& v) {
        if (!v.isArray()) detail::fail("typeMismatch: expected array, found " + std::string(detail::kindName(v)));
        std::vector<T> out;
        out.reserve(v.asArray().size());
        size_t i = 0;
        for (const auto& e : v.asArray()) {
            try {
                out.push_back(Codec<T>::decode(e));
            } catch (const DecodingError& err) {
                throw DecodingError("[" + std::to_string(i) + "]." + err.what());
            }
            ++i;
        }
        return out;
    }
};

// A set travels as an array; duplicates in the input collapse.
template <class T> struct Codec<std::set<T>> {
    static Json encode(const std::set<T>& s) { return Codec<std::vector<T>>::encode(std::vector<T>(s.begin(), s.end())); }
    static std::set<T> decode(const Json& v) {
        auto items = Codec<std::vector<T>>::decode(v);
        return std::set<T>(items.begin(), items.end());
    }
};

template <class T> struct Codec<std::map<std::string, T>> {
    static Json encode(const std::map<std::string, T>& m) {
        Json out = Json::object();
        for (const auto& [k, v] : m) out.set(k, Codec<T>::encode(v));
        return out;
    }
    static std::map<std::string, T> decode(const Json& v) {
        if (!v.isObject()) detail::fail("typeMismatch: expected object, found " + std::string(detail::kindName(v)));
        std::map<std::string, T> out;
        for (const auto& [k, e] : v.asObject()) {
            try {
                out[k] = Codec<T>::decode(e);
            } catch (const DecodingError& err) {
                throw DecodingError(k + "." + err.what());
            }
        }
        return out;
    }
};

// ---- raw-value enumerations ----

template <RawEnum E> struct Codec<E> {
    static Json encode(E e) {
        for (const auto& [c, raw] : wireRawValues(E{}))
            if (c == e) return Json(raw);
        throw EncodingError("invalidValue: enumeration case without raw value");
    }
    static E decode(const Json& v) {
        constexpr auto table = wireRawValues(E{});
        using Raw = std::remove_cvref_t<decltype(table[0].second)>;
        if constexpr (std::is_same_v<Raw, std::string_view> || std::is_same_v<Raw, const char*>) {
            const std::string& s = Codec<std::string>::text(v);
            for (const auto& [c, raw] : table)
                if (s == std::string_view(raw)) return c;
            detail::fail("dataCorrupted: Cannot initialize from invalid String value " + s);
        } else {
            auto n = Codec<std::int64_t>::decode(v);
            for (const auto& [c, raw] : table)
                if (n == std::int64_t(raw)) return c;
            detail::fail("dataCorrupted: Cannot initialize from invalid Int value " + std::to_string(n));
        }
    }
};
// Name of a raw enumeration case, for logs and tests.
template <RawEnum E> std::string rawValueText(E e) {
    auto j = Codec<E>::encode(e);
    return j.isString() ? j.asString() : std::to_string(j.asInt64());
}

// ---- records ----

template <Record T> struct Codec<T> {
    static Json encode(const T& r) {
        ObjectWriter w;
        std::apply([&](const auto&... f) { (w.put(f.key, r.*(f.member)), ...); }, T::wireFields());
        return w.take();
    }
    static T decode(const Json& v) {
        if (!v.isObject()) detail::fail("typeMismatch: expected object, found " + std::string(detail::kindName(v)));
        ObjectReader rd(v);
        T r{};
        std::apply([&](const auto&... f) { (readField(rd, f, r), ...); }, T::wireFields());
        return r;
    }
    static T decode(Json&& v) {
        // A table that reads one key twice must leave it in place for the second read.
        static const bool distinctKeys = std::apply([](const auto&... f) {
            const std::array<std::string_view, sizeof...(f)> keys{f.key...};
            for (std::size_t i = 0; i < keys.size(); ++i)
                for (std::size_t j = i + 1; j < keys.size(); ++j)
                    if (keys[i] == keys[j]) return false;
            return true;
        }, T::wireFields());
        if (!distinctKeys) return decode(std::as_const(v));
        if (!v.isObject()) detail::fail("typeMismatch: expected object, found " + std::string(detail::kindName(v)));
        ObjectReader rd(v);
        T r{};
        std::apply([&](const auto&... f) { (takeField(rd, v, f, r), ...); }, T::wireFields());
        return r;
    }

private:
    template <class F> static void takeField(const ObjectReader& rd, Json& owned, const F& f, T& r) {
        using M = std::remove_cvref_t<decltype(r.*(f.member))>;
        if constexpr (detail::IsOptional<M>::value) r.*(f.member) = rd.takeOptional<typename M::value_type>(owned, f.key);
        else r.*(f.member) = rd.takeRequired<M>(owned, f.key);
    }
    template <class F> static void readField(const ObjectReader& rd, const F& f, T& r) {
        using M = std::remove_cvref_t<decltype(r.*(f.member))>;
        if constexpr (detail::IsOptional<M>::value) r.*(f.member) = rd.optional<typename M::value_type>(f.key);
        else r.*(f.member) = rd.required<M>(f.key);
    }
};

// ---- one-key enumerations ----

// A case struct: its payload fields coded like a record.
template <class C> struct CaseCodec {
    static Json encode(const C& c) {
        if constexpr (Record<C>) return Codec<C>::encode(c);
        else return Json::object();
    }
    static C decodeCase(Json&& inner, std::string_view key) {
        if constexpr (Record<C>) {
            try {
                return Codec<C>::decode(std::move(inner));
            } catch (const DecodingError& e) {
                throw DecodingError(std::string(key) + "." + e.what());
            }
        } else {
            return decodeCase(std::as_const(inner), key);
        }
    }
    static C decodeCase(const Json& inner, std::string_view key) {
        try {
            if constexpr (Record<C>) return Codec<C>::decode(inner);
            else {
                if (!inner.isObject()) detail::fail("typeMismatch: expected object, found " + std::string(detail::kindName(inner)));
                return C{};
            }
        } catch (const DecodingError& e) {
            throw DecodingError(std::string(key) + "." + e.what());
        }
    }
};


namespace detail {
// The keys of the outer object that name a case; exactly one must.
// With a mutable document the case's values move out of it.
template <class Variant, class J, size_t... I>
Variant decodeOneKey(J& v, std::index_sequence<I...>) {
    if (!v.isObject()) fail("typeMismatch: expected object, found " + std::string(kindName(v)));
    constexpr std::array<std::string_view, sizeof...(I)> keys{std::variant_alternative_t<I, Variant>::wireKey...};
    int found = -1, count = 0;
    J* inner = nullptr;
    for (auto& [k, value] : v.asObject()) {
        for (size_t i = 0; i < keys.size(); ++i) {
            if (k == keys[i]) {
                if (found != int(i)) ++count; // a repeated key counts once, the last value wins
                found = int(i);
                inner = &value;
            }
        }
    }
    if (count != 1) fail(std::string("typeMismatch: ") + kOneKeyMessage);
    Variant out;
    bool done = false;
    auto innerValue = [&]() -> decltype(auto) {
        if constexpr (std::is_const_v<J>) return static_cast<const Json&>(*inner);
        else return static_cast<Json&&>(*inner);
    };
    ((void)(!done && found == int(I) && (out.template emplace<I>(CaseCodec<std::variant_alternative_t<I, Variant>>::decodeCase(innerValue(), keys[I])), done = true)), ...);
    return out;
}
} // namespace detail

template <OneKeyEnum T> struct Codec<T> {
    using Variant = typename T::Variant;
    static Json encode(const T& e) {
        return std::visit([](const auto& c) {
            using C = std::remove_cvref_t<decltype(c)>;
            Json out = Json::object();
            out.set(C::wireKey, CaseCodec<C>::encode(c));
            return out;
        }, e.value);
    }
    static T decode(const Json& v) {
        T out{};
        out.value = detail::decodeOneKey<Variant>(v, std::make_index_sequence<std::variant_size_v<Variant>>{});
        return out;
    }
    static T decode(Json&& v) {
        T out{};
        out.value = detail::decodeOneKey<Variant>(v, std::make_index_sequence<std::variant_size_v<Variant>>{});
        return out;
    }
};

} // namespace Kaldrevian::Wire

// Adds encode() / decode() members to a record or one-key enumeration.
#define ZORVIK_WIRE_RECORD(T)                                                                          \
    ::Kaldrevian::Bytes encode() const { return ::Kaldrevian::Wire::encode(*this); }                   \
    static T decode(::Kaldrevian::ByteView json) { return ::Kaldrevian::Wire::decode<T>(json); }      \
    bool operator==(const T&) const = default;

// Marks a case struct of a one-key enumeration with its wire key.
#define ZORVIK_WIRE_CASE(T, key)                                     \
    static constexpr std::string_view wireKey = key;                 \
    bool operator==(const T&) const = default;
