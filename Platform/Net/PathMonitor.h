#pragma once
#include <functional>
#include <memory>
#include <string>

namespace Platform::Net {

// What the system's network path looks like: whether any interface can carry
// traffic, and what kinds of interface carry it.
struct NetworkPath {
    enum class Status { satisfied, unsatisfied, requiresConnection };
    Status status = Status::unsatisfied;
    bool usesWiFi = false;
    bool usesCellular = false;
    bool usesWiredEthernet = false;
    bool isExpensive = false;
    bool isConstrained = false;
    bool operator==(const NetworkPath&) const = default;
};
const char* statusName(NetworkPath::Status status);

// Watches interface and address changes over rtnetlink and reports the path
// on its own thread: once at start, then after every change.
class PathMonitor {
public:
    using Handler = std::function<void(const NetworkPath&)>;
    // Null when the netlink socket cannot be opened.
    static std::unique_ptr<PathMonitor> start(Handler handler);
    ~PathMonitor(); // stops the thread; no handler call after it returns
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    // The path as the interfaces show it now.
    static NetworkPath current();

private:
    struct Impl;
    explicit PathMonitor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Net
