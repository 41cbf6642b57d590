#include "Platform/Core/ThermalState.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace Platform {

namespace {

std::optional<std::string> readLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::optional<long long> readNumber(const std::filesystem::path& path) {
    auto line = readLine(path);
    if (!line) return std::nullopt;
    long long v = 0;
    auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), v);
    if (ec != std::errc() || end != line->data() + line->size()) return std::nullopt;
    return v;
}

std::optional<ThermalState> zoneState(const std::filesystem::path& zone) {
    const auto temp = readNumber(zone / "temp");
    if (!temp) return std::nullopt;
    ThermalState worst = ThermalState::nominal;
    // Trip points are numbered from 0 without gaps.
    for (int n = 0; n < 64; ++n) {
        const std::string prefix = "trip_point_" + std::to_string(n);
        const auto type = readLine(zone / (prefix + "_type"));
        if (!type) break;
        const auto trip = readNumber(zone / (prefix + "_temp"));
        // Firmware leaves unused trip points at 0 or below; they are not limits.
        if (!trip || *trip <= 0 || *temp < *trip) continue;
        if (*type == "critical" || *type == "hot") worst = ThermalState::critical;
        else if (*type == "passive" && worst == ThermalState::nominal) worst = ThermalState::serious;
    }
    return worst;
}

} // namespace

std::string_view thermalStateName(ThermalState state) {
    switch (state) {
    case ThermalState::nominal: return "nominal";
    case ThermalState::fair: return "fair";
    case ThermalState::serious: return "serious";
    case ThermalState::critical: return "critical";
    }
    return "nominal";
}

std::optional<ThermalState> readThermalState(const std::filesystem::path& root) {
    std::optional<ThermalState> worst;
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("thermal_zone", 0) != 0) continue;
        const auto state = zoneState(it->path());
        if (state && (!worst || int(*state) > int(*worst))) worst = state;
    }
    return worst;
}

ThermalState currentThermalState(const std::filesystem::path& root) {
    return readThermalState(root).value_or(ThermalState::nominal);
}

} // namespace Platform
