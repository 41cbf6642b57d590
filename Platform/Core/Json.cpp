#include "Platform/Core/Json.h"
#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>

namespace Platform::Json {

double Value::asDouble() const {
    switch (kind()) {
    case Kind::int64: return double(std::get<std::int64_t>(v_));
    case Kind::uint64: return double(std::get<std::uint64_t>(v_));
    case Kind::number: return std::get<double>(v_);
    default: throw std::bad_variant_access();
    }
}

const Value* Value::find(std::string_view key) const {
    if (!isObject()) return nullptr;
    const auto& o = asObject();
    for (auto it = o.rbegin(); it != o.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

void Value::set(std::string_view key, Value v) {
    if (isNull()) v_ = Object{};
    auto& o = asObject();
    for (auto& m : o)
        if (m.first == key) { m.second = std::move(v); return; }
    o.emplace_back(std::string(key), std::move(v));
}

void Value::push(Value v) {
    if (isNull()) v_ = Array{};
    asArray().push_back(std::move(v));
}

namespace {

Value convert(const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(v.get_bool());
    case boost::json::kind::int64: return Value(v.get_int64());
    case boost::json::kind::uint64: return Value(v.get_uint64());
    case boost::json::kind::double_: return Value(v.get_double());
    case boost::json::kind::string: return Value(std::string(v.get_string()));
    case boost::json::kind::array: {
        Array a;
        a.reserve(v.get_array().size());
        for (const auto& e : v.get_array()) a.push_back(convert(e));
        return Value(std::move(a));
    }
    case boost::json::kind::object: {
        Object o;
        o.reserve(v.get_object().size());
        for (const auto& m : v.get_object()) o.emplace_back(std::string(m.key()), convert(m.value()));
        return Value(std::move(o));
    }
    }
    return Value();
}

void writeString(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(char(c));
            }
        }
    }
    out.push_back('"');
}

void writeValue(std::string& out, const Value& v, const WriteOptions& opt) {
    switch (v.kind()) {
    case Value::Kind::null: out += "null"; break;
    case Value::Kind::boolean: out += v.asBool() ? "true" : "false"; break;
    case Value::Kind::int64: out += std::to_string(v.asInt64()); break;
    case Value::Kind::uint64: out += std::to_string(v.asUInt64()); break;
    case Value::Kind::number: out += formatNumber(v.asDouble()); break;
    case Value::Kind::string: writeString(out, v.asString()); break;
    case Value::Kind::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v.asArray()) {
            if (!first) out.push_back(',');
            first = false;
            writeValue(out, e, opt);
        }
        out.push_back(']');
        break;
    }
    case Value::Kind::object: {
        out.push_back('{');
        std::vector<const Member*> members;
        members.reserve(v.asObject().size());
        for (const auto& m : v.asObject()) members.push_back(&m);
        if (opt.sortedKeys)
            std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
        bool first = true;
        for (const auto* m : members) {
            if (!first) out.push_back(',');
            first = false;
            writeString(out, m->first);
            out.push_back(':');
            writeValue(out, m->second, opt);
        }
        out.push_back('}');
        break;
    }
    }
}

} // namespace

Value parse(std::string_view text) {
    boost::json::parse_options opts;
    opts.max_depth = 64;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, opts);
    if (ec) throw ParseError("The given data was not valid JSON: " + ec.message());
    return convert(v);
}

std::string formatNumber(double d) {
    if (!std::isfinite(d)) throw Error("non-finite number cannot be written as JSON");
    if (d == std::floor(d) && std::fabs(d) < 1e15) {
        // Integral values are written without a fraction, as common encoders do.
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
        std::string s(buf, r.ptr);
        if (s == "0" && std::signbit(d)) return "-0";
        return s;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::string write(const Value& v, WriteOptions options) {
    std::string out;
    writeValue(out, v, options);
    return out;
}

} // namespace Platform::Json
