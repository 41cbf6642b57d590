#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

// logind's PrepareForSleep signal: true before the system sleeps, false after
// it woke. Delivered on the watcher's own thread.
namespace Platform::Session {

class SleepWatcher {
public:
    using Handler = std::function<void(bool goingToSleep)>;
    // busAddress: a D-Bus address; none means the system bus. Null when the
    // bus cannot be reached.
    static std::unique_ptr<SleepWatcher> start(Handler handler, std::optional<std::string> busAddress = std::nullopt);
    ~SleepWatcher(); // no handler call after it returns
    SleepWatcher(const SleepWatcher&) = delete;
    SleepWatcher& operator=(const SleepWatcher&) = delete;

private:
    struct Impl;
    explicit SleepWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Session
