#pragma once
// A stand-in LightDM on a private bus: the seat object
// /org/freedesktop/DisplayManager/Seat0 with SwitchToUser, whose calls it
// records and hands to the test (which may start a login as LightDM would).
// No display manager runs here.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;

namespace Testing {

class FakeLightDM {
public:
    // `onSwitch` runs on the bus thread for each call, after it was recorded and answered.
    FakeLightDM(const std::string& busAddress, std::function<void(const std::string& user)> onSwitch = {});
    ~FakeLightDM();
    FakeLightDM(const FakeLightDM&) = delete;
    FakeLightDM& operator=(const FakeLightDM&) = delete;
    bool ok() const { return owned_; }
    // "SwitchToUser alice " per call (user and session).
    std::vector<std::string> calls() const;

    void record(std::string call, const std::string& user); // from the bus thread

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false, owned_ = false;
    std::vector<std::string> calls_;
    std::function<void(const std::string&)> onSwitch_;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

} // namespace Testing
