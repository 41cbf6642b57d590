#pragma once
// The keyboard-and-mouse sheet's input-source line, Qt-free.
#include <optional>
#include <string>

namespace Kaldrevian {

struct InputSourceFacts {
    bool localTextInput = false; // the applied profile composes text on this computer
    std::optional<std::string> localNotice;
    std::optional<std::string> notice;   // the remote's status notice
    std::optional<std::string> language; // "ko", "en", …
    std::optional<std::string> name;     // the remote input source's name
};
// The local notice or "이 Mac의 입력기 사용" for local text input; else the
// remote's notice, or its language label ("한글", "영문") and name joined by
// " · "; empty when nothing is known.
std::string inputSourceStatusText(const InputSourceFacts& facts);

} // namespace Kaldrevian
