#include "Kaldrevian/Protocol/UnlockPassword.h"

#include "Platform/Core/UnicodeText.h"

namespace Kaldrevian {

bool isValidUnlockPassword(std::string_view password) {
    if (password.empty() || password.size() > 256) return false;
    if (password.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
    return Platform::UnicodeText::isValidUTF8(password);
}

} // namespace Kaldrevian
