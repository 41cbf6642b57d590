#include "Kaldrevian/Protocol/LiveLockInput.h"
#include "Kaldrevian/Protocol/TextRules.h"

namespace Kaldrevian {

bool LiveLockInput::isValid() const {
    if (sequence == 0) return false;
    if (key == Key::text)
        return text && !text->empty() && text->size() <= 64 && !TextRules::containsControlCharacter(*text);
    return !text.has_value();
}

} // namespace Kaldrevian
