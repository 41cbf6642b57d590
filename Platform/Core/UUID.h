#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// A 128-bit identifier; written in the canonical upper-case 8-4-4-4-12 form,
// read in either case.
class UUID {
public:
    UUID() = default; // the nil UUID
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
    static UUID random(); // version 4
    static std::optional<UUID> parse(std::string_view text);
    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool isNil() const;
    auto operator<=>(const UUID&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

} // namespace Platform

template <> struct std::hash<Platform::UUID> {
    size_t operator()(const Platform::UUID& u) const noexcept {
        size_t h = 0;
        for (auto b : u.bytes()) h = h * 131 + b;
        return h;
    }
};
