#include "Platform/Core/Json.h"
#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>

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

// A number the parser read as a double: when its text is exactly an integer
// that fits 64 bits ("1.0", "25e3", "9.223372036854775807e18") it becomes
// that integer; any other text stays a double. Integer fields then see only
// texts whose exact value is integral and in range as integers, and a text
// such as "-9223372036854775809" cannot round into range.
// The parser's own reading can be a unit in the last place off ("4.52401e+30"
// read back as another double than the one it was written from); the nearest
// double of the text, correctly rounded, is the value.
double nearestDouble(std::string_view text, double parsed) {
    double nearest = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), nearest);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() ? nearest : parsed;
}

Value exactNumber(std::string_view text, double parsed) {
    parsed = nearestDouble(text, parsed);
    bool negative = false;
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') negative = true, ++at;
    std::string digits;
    long long exponent = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) digits.push_back(text[at++]);
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) digits.push_back(text[at++]), --exponent;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        bool negativeExponent = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) negativeExponent = text[at++] == '-';
        long long e = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            if (e < 100000) e = e * 10 + (text[at] - '0');
            ++at;
        }
        exponent += negativeExponent ? -e : e;
    }
    if (at != text.size()) return Value(parsed);
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return Value(std::int64_t(0));
    digits.erase(0, first);
    while (digits.back() == '0') digits.pop_back(), ++exponent;
    if (exponent < 0) return Value::fractional(parsed);
    if (std::size_t(exponent) + digits.size() > 20) return Value(parsed); // beyond 64 bits
    digits.append(std::size_t(exponent), '0');
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return Value(parsed);
    if (!negative) return Value(magnitude);
    if (magnitude > std::uint64_t(1) << 63) return Value(parsed);
    return Value(magnitude == std::uint64_t(1) << 63 ? INT64_MIN : -std::int64_t(magnitude));
}

// Builds the document straight from the parser's events, so numbers keep
// their text until they are classified. The members and elements of the open
// containers wait on two stacks, so each container is made once at its exact
// size when it closes.
struct Builder {
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    using error_code = boost::system::error_code;
    using string_view = boost::json::string_view;

    struct Frame {
        bool object;
        std::size_t start; // first pending member or element
    };
    ParseOptions options;
    std::vector<Frame> open;
    std::vector<Member> members; // pending object members; an empty value waits for its key's value
    std::vector<Value> elements; // pending array elements
    std::string text, number;
    Value result;

    explicit Builder(ParseOptions o) : options(o) {
        members.reserve(32);
        elements.reserve(16);
    }

    void put(Value v) {
        if (open.empty()) result = std::move(v);
        else if (open.back().object) members.back().second = std::move(v);
        else elements.push_back(std::move(v));
    }
    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { open.push_back({false, elements.size()}); return true; }
    bool on_array_end(std::size_t, error_code&) {
        const std::size_t start = open.back().start;
        open.pop_back();
        Array a(std::make_move_iterator(elements.begin() + std::ptrdiff_t(start)), std::make_move_iterator(elements.end()));
        elements.resize(start);
        put(Value(std::move(a)));
        return true;
    }
    bool on_object_begin(error_code&) { open.push_back({true, members.size()}); return true; }
    bool on_object_end(std::size_t, error_code&) {
        const std::size_t start = open.back().start;
        open.pop_back();
        const auto first = members.begin() + std::ptrdiff_t(start);
        Object o;
        if (options.lastMemberOnly && hasRepeatedKey(first, members.end())) {
            o = keepLastOfEachKey(first, members.end());
        } else {
            o.reserve(std::size_t(members.end() - first));
            o.assign(std::make_move_iterator(first), std::make_move_iterator(members.end()));
        }
        members.resize(start);
        put(Value(std::move(o)));
        return true;
    }
    static bool hasRepeatedKey(Object::iterator first, Object::iterator last) {
        const auto n = std::size_t(last - first);
        if (n > 32) {
            std::unordered_map<std::string_view, std::size_t> seen;
            for (auto it = first; it != last; ++it)
                if (!seen.emplace(it->first, 0).second) return true;
            return false;
        }
        for (auto a = first; a != last; ++a)
            for (auto b = a + 1; b != last; ++b)
                if (a->first == b->first) return true;
        return false;
    }
    static Object keepLastOfEachKey(Object::iterator first, Object::iterator last) {
        const auto n = std::size_t(last - first);
        std::unordered_map<std::string_view, std::size_t> lastOf;
        for (std::size_t i = 0; i < n; ++i) lastOf[first[std::ptrdiff_t(i)].first] = i;
        std::vector<bool> keep(n, false);
        for (const auto& [unused, i] : lastOf) keep[i] = true;
        Object kept;
        kept.reserve(lastOf.size());
        for (std::size_t i = 0; i < n; ++i)
            if (keep[i]) kept.push_back(std::move(first[std::ptrdiff_t(i)]));
        return kept;
    }
    bool on_string_part(string_view s, std::size_t, error_code&) { text.append(s.data(), s.size()); return true; }
    bool on_string(string_view s, std::size_t, error_code&) {
        if (text.empty()) {
            put(Value(std::string(s.data(), s.size())));
        } else {
            text.append(s.data(), s.size());
            put(Value(std::move(text)));
            text.clear();
        }
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) { text.append(s.data(), s.size()); return true; }
    bool on_key(string_view s, std::size_t, error_code&) {
        if (text.empty()) {
            members.emplace_back(std::string(s.data(), s.size()), Value());
        } else {
            text.append(s.data(), s.size());
            members.emplace_back(std::move(text), Value());
            text.clear();
        }
        return true;
    }
    bool on_number_part(string_view s, error_code&) { number.append(s.data(), s.size()); return true; }
    bool on_int64(std::int64_t i, string_view, error_code&) { number.clear(); put(Value(i)); return true; }
    bool on_uint64(std::uint64_t u, string_view, error_code&) { number.clear(); put(Value(u)); return true; }
    bool on_double(double d, string_view s, error_code&) {
        number.append(s.data(), s.size());
        put(options.fractionsStayDoubles ? Value::fractional(nearestDouble(number, d)) : exactNumber(number, d));
        number.clear();
        return true;
    }
    bool on_bool(bool b, error_code&) { put(Value(b)); return true; }
    bool on_null(error_code&) { put(Value()); return true; }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

// Runs of characters that need no escape are appended whole.
void writeString(std::string& out, std::string_view s, bool escapedSlashes) {
    out.push_back('"');
    std::size_t run = 0;
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto anyEqual = [](std::uint64_t w, unsigned char c) {
        const std::uint64_t x = w ^ (ones * c);
        return ((x - ones) & ~x & highs) != 0;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Eight plain bytes at a time: none below 0x20, no quote, backslash or slash.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (((w - ones * 0x20) & ~w & highs) != 0 || anyEqual(w, '"') || anyEqual(w, '\\') || anyEqual(w, '/')) break;
            i += 8;
        }
        if (i >= s.size()) break;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && (c != '/' || !escapedSlashes)) continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void writeValue(std::string& out, const Value& v, const WriteOptions& opt) {
    switch (v.kind()) {
    case Value::Kind::null: out += "null"; break;
    case Value::Kind::boolean: out += v.asBool() ? "true" : "false"; break;
    case Value::Kind::int64: out += std::to_string(v.asInt64()); break;
    case Value::Kind::uint64: out += std::to_string(v.asUInt64()); break;
    case Value::Kind::number: out += formatNumber(v.asDouble()); break;
    case Value::Kind::string: writeString(out, v.asString(), opt.escapedSlashes); break;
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
            writeString(out, m->first, opt.escapedSlashes);
            out.push_back(':');
            writeValue(out, m->second, opt);
        }
        out.push_back('}');
        break;
    }
    }
}

} // namespace

Value parse(std::string_view text, ParseOptions options) {
    boost::json::parse_options opts;
    opts.max_depth = 64;
    boost::json::basic_parser<Builder> parser(opts, options);
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (!ec && !parser.done()) ec = boost::json::error::incomplete;
    if (ec) throw ParseError("The given data was not valid JSON: " + ec.message(), ec.message());
    return std::move(parser.handler().result);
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

void append(std::string& out, const Value& v, WriteOptions options) { writeValue(out, v, options); }

void appendString(std::string& out, std::string_view s, bool escapedSlashes) { writeString(out, s, escapedSlashes); }

} // namespace Platform::Json
