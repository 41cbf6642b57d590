#pragma once
#include <memory>
#include <optional>
#include <string>

// A logind inhibitor lock: while the returned token lives, logind holds the
// lock for `what` ("idle", "sleep", ...) in `mode` ("block" or "delay").
namespace Platform::Session {

class Inhibitor {
public:
    // busAddress: a D-Bus address; none means the system bus. Null when the
    // bus or logind cannot be reached (logged).
    static std::unique_ptr<Inhibitor> take(const std::string& what, const std::string& who, const std::string& why,
                                           const std::string& mode,
                                           const std::optional<std::string>& busAddress = std::nullopt);
    ~Inhibitor(); // releases the lock
    Inhibitor(const Inhibitor&) = delete;
    Inhibitor& operator=(const Inhibitor&) = delete;

private:
    explicit Inhibitor(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace Platform::Session
