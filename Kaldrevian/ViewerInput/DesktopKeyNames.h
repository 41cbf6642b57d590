#pragma once
// The names of the Mac key codes a chord can show, in one table.
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace Kaldrevian {

const std::array<std::pair<std::uint16_t, std::string_view>, 86>& desktopKeyNames();

} // namespace Kaldrevian
