#pragma once
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Error.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// A small JSON document model that keeps signed, unsigned and floating
// numbers apart, with our own writer (numbers as ordinary encoders write
// them, optional sorted keys). Parsing is done by Boost.JSON behind this
// header.
namespace Platform::Json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>; // insertion order is kept

class ParseError : public Error {
public:
    ParseError(std::string what, std::string reason) : Error(std::move(what)), reason_(std::move(reason)) {}
    // The parser's own words, without the leading sentence.
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

class Value {
public:
    enum class Kind { null, boolean, int64, uint64, number, string, array, object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    Value(I i) {
        if constexpr (std::is_signed_v<I>) v_ = std::int64_t(i);
        else if (std::uint64_t(i) <= std::uint64_t(INT64_MAX)) v_ = std::int64_t(i);
        else v_ = std::uint64_t(i);
    }
    Value(double d) : v_(d) {}
    Value(float f) : v_(double(f)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    static Value object() { return Value(Object{}); }
    static Value array() { return Value(Array{}); }

    Kind kind() const { return Kind(v_.index()); }
    bool isNull() const { return kind() == Kind::null; }
    bool isBool() const { return kind() == Kind::boolean; }
    bool isNumber() const { auto k = kind(); return k == Kind::int64 || k == Kind::uint64 || k == Kind::number; }
    bool isString() const { return kind() == Kind::string; }
    bool isArray() const { return kind() == Kind::array; }
    bool isObject() const { return kind() == Kind::object; }

    bool asBool() const { return std::get<bool>(v_); }
    std::int64_t asInt64() const { return std::get<std::int64_t>(v_); }
    std::uint64_t asUInt64() const { return std::get<std::uint64_t>(v_); }
    double asDouble() const; // any number
    const std::string& asString() const { return std::get<std::string>(v_); }
    std::string& asString() { return std::get<std::string>(v_); }
    const Array& asArray() const { return std::get<Array>(v_); }
    Array& asArray() { return std::get<Array>(v_); }
    const Object& asObject() const { return std::get<Object>(v_); }
    Object& asObject() { return std::get<Object>(v_); }

    // Object lookup; the last member of that name wins, as common decoders do.
    const Value* find(std::string_view key) const;
    // Object insert-or-assign (turns a null value into an object).
    void set(std::string_view key, Value v);
    void push(Value v); // array append (turns a null value into an array)

    // A parsed number whose text has a fractional part, even when its double
    // rounds to a whole number ("1.00000000000000000001", "1e-400"): integer
    // fields refuse it.
    bool hasFraction() const { return fraction_; }
    static Value fractional(double d) {
        Value v(d);
        v.fraction_ = true;
        return v;
    }

    bool operator==(const Value& o) const { return v_ == o.v_; }

private:
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
    bool fraction_ = false;
};

struct ParseOptions {
    // A number written with a fraction or an exponent stays a double (marked
    // fractional) even when its exact value is an integer ("1.0", "1e2"), so
    // no integer field takes it. Otherwise such a text that is exactly an
    // integer within 64 bits becomes that integer.
    bool fractionsStayDoubles = false;
    // An object keeps only the last member of a repeated key; otherwise every
    // member is kept and find() answers the last.
    bool lastMemberOnly = false;
};

// Throws ParseError. Limits nesting depth so hostile input cannot exhaust the stack.
Value parse(std::string_view text, ParseOptions options = {});
inline Value parse(ByteView bytes, ParseOptions options = {}) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

struct WriteOptions {
    bool sortedKeys = false;
    // "/" inside strings written as "\/" (signed command texts write it so).
    bool escapedSlashes = false;
};
// Throws Error for a non-finite number.
std::string write(const Value& v, WriteOptions options = {});
// The same text appended to out; a string value alone.
void append(std::string& out, const Value& v, WriteOptions options = {});
void appendString(std::string& out, std::string_view s, bool escapedSlashes = false);
inline Bytes writeBytes(const Value& v, WriteOptions options = {}) { return toBytes(write(v, options)); }
// Shortest text that reads back as the same double.
std::string formatNumber(double d);

} // namespace Platform::Json
