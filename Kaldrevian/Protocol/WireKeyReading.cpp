#include "Kaldrevian/Protocol/WireKeyReading.h"

#include <cctype>

namespace Kaldrevian::Wire {

std::string keyFromSnakeCase(std::string_view key) {
    if (key.find('_') == std::string_view::npos) return std::string(key);
    std::string out;
    bool first = true;
    size_t i = 0;
    while (i <= key.size()) {
        size_t j = key.find('_', i);
        if (j == std::string_view::npos) j = key.size();
        auto word = key.substr(i, j - i);
        if (!word.empty()) {
            for (size_t k = 0; k < word.size(); ++k) {
                unsigned char c = static_cast<unsigned char>(word[k]);
                out.push_back(char(!first && k == 0 ? std::toupper(c) : std::tolower(c)));
            }
            first = false;
        }
        i = j + 1;
    }
    return out;
}

Json convertingSnakeCaseKeys(const Json& v) {
    if (v.isArray()) {
        Platform::Json::Array out;
        out.reserve(v.asArray().size());
        for (const auto& e : v.asArray()) out.push_back(convertingSnakeCaseKeys(e));
        return Json(std::move(out));
    }
    if (!v.isObject()) return v;
    Platform::Json::Object out;
    out.reserve(v.asObject().size());
    for (const auto& [k, e] : v.asObject()) out.emplace_back(keyFromSnakeCase(k), convertingSnakeCaseKeys(e));
    return Json(std::move(out));
}

} // namespace Kaldrevian::Wire
