#pragma once
// Whether this device has no usable network path, for the viewer's failure
// text: true only while the path is unsatisfied (a path that needs a
// connection counts as available; loopback is not a path). Read from any
// thread; the monitor stops with the object.
#include <functional>
#include <memory>
#include <mutex>

namespace Platform::Net {
class PathMonitor;
}

namespace WindowsRemoteClient {

class WindowsLocalNetworkPath {
public:
    // onChange (the monitor's thread) after each reported path; optional.
    explicit WindowsLocalNetworkPath(std::function<void(bool unavailable)> onChange = nullptr);
    ~WindowsLocalNetworkPath();
    WindowsLocalNetworkPath(const WindowsLocalNetworkPath&) = delete;
    WindowsLocalNetworkPath& operator=(const WindowsLocalNetworkPath&) = delete;

    bool unavailable() const;
    // False when the netlink socket could not open (then unavailable() stays false).
    bool monitoring() const { return monitor_ != nullptr; }

private:
    struct State {
        mutable std::mutex lock;
        bool unavailable = false;
        std::function<void(bool)> onChange;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::unique_ptr<Platform::Net::PathMonitor> monitor_;
};

} // namespace WindowsRemoteClient
