#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include <boost/json/basic_parser_impl.hpp>

#include <string_view>
#include <unordered_map>
#include <vector>

namespace WindowsRemoteClient {

namespace {

// Builds the document from the parser's events. The parser's own reading of
// a number with a fraction, an exponent or more than 64 bits of integer can
// be a unit in the last place off ("4.52401e+30" read back as another double
// than the one it was written from), so such a number is read again from its
// full text, correctly rounded. It stays a double, which no integer key takes.
struct Builder {
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    using error_code = boost::system::error_code;
    using string_view = boost::json::string_view;

    std::vector<Json> open;        // arrays and objects being filled
    std::vector<std::string> keys; // the key waiting for its value, per object level
    std::string text, number;
    Json result;

    void put(Json v) {
        if (open.empty()) {
            result = std::move(v);
        } else if (open.back().isArray()) {
            open.back().asArray().push_back(std::move(v));
        } else {
            open.back().asObject().emplace_back(std::move(keys.back()), std::move(v));
            keys.pop_back();
        }
    }
    // A repeated key keeps only its last member, as the document parser did.
    static void keepLastOfEachKey(Platform::Json::Object& members) {
        std::unordered_map<std::string_view, std::size_t> last;
        for (std::size_t i = 0; i < members.size(); ++i) last[members[i].first] = i;
        if (last.size() == members.size()) return;
        std::vector<bool> keep(members.size(), false);
        for (const auto& [unused, i] : last) keep[i] = true;
        Platform::Json::Object kept;
        kept.reserve(last.size());
        for (std::size_t i = 0; i < members.size(); ++i)
            if (keep[i]) kept.push_back(std::move(members[i]));
        members = std::move(kept);
    }
    bool close() {
        Json v = std::move(open.back());
        open.pop_back();
        if (v.isObject()) keepLastOfEachKey(v.asObject());
        put(std::move(v));
        return true;
    }
    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { open.push_back(Json::array()); return true; }
    bool on_array_end(std::size_t, error_code&) { return close(); }
    bool on_object_begin(error_code&) { open.push_back(Json::object()); return true; }
    bool on_object_end(std::size_t, error_code&) { return close(); }
    bool on_string_part(string_view s, std::size_t, error_code&) { text.append(s.data(), s.size()); return true; }
    bool on_string(string_view s, std::size_t, error_code&) {
        text.append(s.data(), s.size());
        put(Json(std::move(text)));
        text.clear();
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) { text.append(s.data(), s.size()); return true; }
    bool on_key(string_view s, std::size_t, error_code&) {
        text.append(s.data(), s.size());
        keys.push_back(std::move(text));
        text.clear();
        return true;
    }
    bool on_number_part(string_view s, error_code&) { number.append(s.data(), s.size()); return true; }
    bool on_int64(std::int64_t i, string_view, error_code&) { number.clear(); put(Json(i)); return true; }
    bool on_uint64(std::uint64_t u, string_view, error_code&) { number.clear(); put(Json(u)); return true; }
    bool on_double(double d, string_view s, error_code&) {
        number.append(s.data(), s.size());
        double nearest = 0;
        const auto r = std::from_chars(number.data(), number.data() + number.size(), nearest);
        if (r.ec == std::errc() && r.ptr == number.data() + number.size()) d = nearest;
        number.clear();
        put(Json::fractional(d));
        return true;
    }
    bool on_bool(bool b, error_code&) { put(Json(b)); return true; }
    bool on_null(error_code&) { put(Json()); return true; }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

} // namespace

Json parseJson(ByteView bytes) {
    boost::json::parse_options options;
    options.max_depth = 64; // hostile input cannot exhaust the stack
    boost::json::basic_parser<Builder> parser(options);
    boost::system::error_code ec;
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    const std::size_t used = parser.write_some(false, text, bytes.size(), ec);
    if (!ec && used != bytes.size()) ec = boost::json::error::extra_data;
    if (!ec && !parser.done()) ec = boost::json::error::incomplete;
    if (ec) throw DecodingError("dataCorrupted: The given data was not valid JSON. " + ec.message());
    return std::move(parser.handler().result);
}

} // namespace WindowsRemoteClient
