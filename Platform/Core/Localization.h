#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace Platform {

// The localisation lookup: the Korean text is both key and fallback.
std::string localized(std::string_view key);
// Installs a translation table hook (nullptr: none); the hook answers nothing
// (an empty string) for keys it does not know.
void setLocalizationTable(std::function<std::string(std::string_view)> table);

} // namespace Platform
