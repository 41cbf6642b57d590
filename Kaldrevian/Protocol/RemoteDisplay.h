#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include <cstdint>
#include <functional>
#include <string>

namespace Kaldrevian {

// One of the host's displays that a viewer may choose.
struct RemoteDisplay {
    std::uint32_t id = 0;
    std::string name;
    std::int64_t width = 0;
    std::int64_t height = 0;

    static auto wireFields() {
        using D = RemoteDisplay;
        using Wire::field;
        return std::tuple{field("id", &D::id), field("name", &D::name), field("width", &D::width), field("height", &D::height)};
    }
    ZORVIK_WIRE_RECORD(RemoteDisplay)
};

} // namespace Kaldrevian

template <> struct std::hash<Kaldrevian::RemoteDisplay> {
    std::size_t operator()(const Kaldrevian::RemoteDisplay& d) const noexcept {
        std::size_t h = std::hash<std::uint32_t>{}(d.id);
        auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(std::hash<std::string>{}(d.name));
        mix(std::hash<std::int64_t>{}(d.width));
        mix(std::hash<std::int64_t>{}(d.height));
        return h;
    }
};
