#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include <boost/json/parse.hpp>

namespace WindowsRemoteClient {

namespace {

Json convert(const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::null: return Json();
    case boost::json::kind::bool_: return Json(v.get_bool());
    case boost::json::kind::int64: return Json(v.get_int64());
    case boost::json::kind::uint64: return Json(v.get_uint64());
    // The parser gives a double exactly for a number written with a fraction
    // or an exponent (or one beyond 64 bits): integer keys refuse it.
    case boost::json::kind::double_: return Json::fractional(v.get_double());
    case boost::json::kind::string: return Json(std::string(v.get_string()));
    case boost::json::kind::array: {
        Platform::Json::Array out;
        out.reserve(v.get_array().size());
        for (const auto& e : v.get_array()) out.push_back(convert(e));
        return Json(std::move(out));
    }
    case boost::json::kind::object: {
        Platform::Json::Object out;
        out.reserve(v.get_object().size());
        for (const auto& m : v.get_object()) out.emplace_back(std::string(m.key()), convert(m.value()));
        return Json(std::move(out));
    }
    }
    return Json();
}

} // namespace

Json parseJson(ByteView bytes) {
    boost::json::parse_options options;
    options.max_depth = 64; // hostile input cannot exhaust the stack
    boost::system::error_code ec;
    auto v = boost::json::parse(
        boost::json::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), ec, {}, options);
    if (ec) throw DecodingError("dataCorrupted: The given data was not valid JSON. " + ec.message());
    return convert(v);
}

} // namespace WindowsRemoteClient
