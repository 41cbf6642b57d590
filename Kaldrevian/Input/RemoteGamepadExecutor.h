#pragma once
#include "Kaldrevian/Protocol/InputEvent.h"

namespace Kaldrevian {

// Plays the viewer's game pad on the host. The virtual device and its
// keyboard fallback come with the game-pad subsystem; until then the input
// executor hands game-pad events here and they end without output.
class RemoteGamepadExecutor {
public:
    virtual ~RemoteGamepadExecutor() = default;
    virtual void handle(const InputEvent&) {}
    virtual void releaseAll() {}
    virtual void endSession() {}
};

} // namespace Kaldrevian
