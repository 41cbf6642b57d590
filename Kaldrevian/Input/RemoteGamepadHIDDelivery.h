#pragma once
#include "Kaldrevian/Protocol/RemoteGamepad.h"
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace Kaldrevian {

// Paces game-pad states between their arrival and the virtual device: button
// and trigger changes reach the device at least 1/30 s apart, so short
// presses survive, and input older than 0.2 s is dropped, not replayed.
// A plain value owned by the game-pad executor.
struct RemoteGamepadHIDDelivery {
    struct Pending {
        RemoteGamepadState state;
        double created = 0; // arrival of the first state merged into this one
        bool operator==(const Pending&) const = default;
    };
    enum class Outcome { idle, delivered, waiting, dropped };
    using Sender = std::function<bool(const RemoteGamepadState&)>;

    static constexpr std::size_t capacity = 32;
    static constexpr double staleAfter = 0.2;
    static constexpr double transitionSpacing = 1.0 / 30;

    std::vector<Pending> pending;
    RemoteGamepadState applied;
    std::optional<double> lastTransition;
    bool overflow = false;

    // Same buttons, and each trigger on the same side of 0.5.
    static bool digitallyEqual(const RemoteGamepadState& a, const RemoteGamepadState& b);

    void enqueue(const RemoteGamepadState& state, double arrival);
    // One step at `now` (seconds of uptime); the sender answers whether the
    // state arrived.
    Outcome deliverNext(double now, const Sender& send);

    bool operator==(const RemoteGamepadHIDDelivery&) const = default;
};

} // namespace Kaldrevian
