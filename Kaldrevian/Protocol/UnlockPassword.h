#pragma once
#include <string_view>

namespace Kaldrevian {

// A Mac login password that may be sent for a remote unlock: 1 to 256 bytes
// of UTF-8 without line feed, carriage return or NUL.
bool isValidUnlockPassword(std::string_view password);

} // namespace Kaldrevian
