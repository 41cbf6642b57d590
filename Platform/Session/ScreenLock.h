#pragma once
#include <memory>
#include <optional>
#include <string>

// The console session's lock state, as logind holds it (the session's
// LockedHint, read over D-Bus). One service for every reader: the input
// executor, the host model and the curtain.
namespace Platform::Session {

// 0 unlocked, 1 locked, 2 not determined.
enum class ScreenLockState : int { unlocked = 0, locked = 1, notDetermined = 2 };

class LockStateService {
public:
    // busAddress: a D-Bus address; none means the system bus.
    explicit LockStateService(std::optional<std::string> busAddress = std::nullopt);
    ~LockStateService();
    LockStateService(const LockStateService&) = delete;
    LockStateService& operator=(const LockStateService&) = delete;

    // Waits (at most a few seconds) for the first answer from logind; the
    // state is then kept from the session's change signals, and a session not
    // found is looked up again every few seconds.
    // The last known state, without asking logind. Not determined while there
    // is no bus, no logind or no session of ours.
    ScreenLockState screenLockState();

    // The process's service on the system bus.
    static std::shared_ptr<LockStateService> shared();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Session
