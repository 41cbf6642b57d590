#pragma once
// The last step of every input event the viewer sends to a Mac host: after a
// send that changes held state fails, the host owes a full release for that
// session and display epoch, and nothing else of theirs goes out before it.
#include "Kaldrevian/Protocol/InputEvent.h"
#include <functional>
#include <optional>
#include <utility>

namespace Kaldrevian {

struct DesktopInputDelivery {
    // Hands one event to the peer; true when the peer took it.
    using Sender = std::function<bool(const InputEvent&)>;

    std::optional<std::pair<UUID, UUID>> pendingRelease; // session, epoch

    // True when the event went out, or for a releaseAll its rebuilt release.
    bool send(const InputEvent& event, const Sender& sendInputMessage);

    // Whether a refused event of this kind leaves a release owed.
    static bool armsRelease(InputKind kind);
    // The bare release that stands for a pending one.
    static InputEvent releaseFor(const InputEvent& event);
};

} // namespace Kaldrevian
