#include "Platform/Core/Localization.h"
#include <mutex>

namespace Platform {
namespace {
std::mutex tableMutex;
std::function<std::string(std::string_view)> table;
} // namespace

std::string localized(std::string_view key) {
    std::lock_guard lock(tableMutex);
    if (table) {
        auto t = table(key);
        if (!t.empty()) return t;
    }
    return std::string(key);
}

void setLocalizationTable(std::function<std::string(std::string_view)> t) {
    std::lock_guard lock(tableMutex);
    table = std::move(t);
}
} // namespace Platform
