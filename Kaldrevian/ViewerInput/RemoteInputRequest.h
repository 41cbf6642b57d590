#pragma once
// One input action the input view asks the viewer to send to the remote
// computer, before the viewer numbers, stamps and checks it.
#include "Kaldrevian/Protocol/InputEvent.h"
#include <cstdint>
#include <optional>
#include <string>

namespace Kaldrevian {

struct RemoteInputRequest {
    InputKind kind = InputKind::mouseMove;
    std::optional<std::uint32_t> targetDisplayID; // views of extra monitor windows
    std::optional<NormalizedPoint> point;
    std::optional<std::uint16_t> keyCode; // Mac virtual key code
    KeyModifiers modifiers;
    std::optional<std::string> text;
    double deltaX = 0, deltaY = 0;
    std::optional<std::int64_t> clickCount;
    std::optional<std::int64_t> mouseButton;
    bool relative = false; // the view has captured the pointer and sends deltas
    std::optional<ZorvikStreamScrollPhase> scrollPhase;
};

} // namespace Kaldrevian
