#pragma once
// One key the viewer holds down on a Windows PC.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

namespace WindowsRemoteClient {

struct WindowsPhysicalKey {
    std::uint16_t code = 0;   // Windows virtual-key code
    bool keypadEnter = false; // the numeric pad's Enter, which shares the main Enter's code

    // Shift, Ctrl, Alt and the Windows key by their generic codes.
    static const std::set<std::uint16_t>& modifierCodes();
    // The generic code of a modifier's left or right key; none for other keys.
    static std::optional<std::uint16_t> modifierFamily(std::uint16_t code);

    auto operator<=>(const WindowsPhysicalKey&) const = default;
};

} // namespace WindowsRemoteClient

template <> struct std::hash<WindowsRemoteClient::WindowsPhysicalKey> {
    std::size_t operator()(const WindowsRemoteClient::WindowsPhysicalKey& k) const noexcept {
        std::size_t h = std::hash<std::uint16_t>{}(k.code);
        return h ^ (std::hash<bool>{}(k.keypadEnter) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
