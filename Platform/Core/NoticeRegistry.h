#pragma once
// System notices (workspace and screen changes) delivered to observers on
// the main actor. The sources that post them are installed by the platform
// layer; a registry without sources delivers nothing.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

class NoticeRegistry {
public:
    using Observer = std::function<void()>;

    // The observer runs for each posted notice of that name while the token is held.
    std::shared_ptr<void> observe(const std::string& name, Observer observer) {
        auto token = std::make_shared<Observer>(std::move(observer));
        observers_[name].push_back(token);
        return token;
    }
    // Main actor.
    void post(const std::string& name) {
        auto it = observers_.find(name);
        if (it == observers_.end()) return;
        std::erase_if(it->second, [](const auto& w) { return w.expired(); });
        auto current = it->second; // an observer may add or drop observers
        for (auto& w : current)
            if (auto f = w.lock()) (*f)();
    }
    size_t observerCount(const std::string& name) const {
        auto it = observers_.find(name);
        if (it == observers_.end()) return 0;
        size_t n = 0;
        for (const auto& w : it->second) n += !w.expired();
        return n;
    }

    static NoticeRegistry& shared() {
        static NoticeRegistry* r = new NoticeRegistry();
        return *r;
    }

private:
    std::map<std::string, std::vector<std::weak_ptr<Observer>>> observers_;
};

// The notice names.
namespace Notices {
inline constexpr const char* applicationDidActivate = "workspace.applicationDidActivate";
inline constexpr const char* willSleep = "workspace.willSleep";
inline constexpr const char* didWake = "workspace.didWake";
inline constexpr const char* screensDidSleep = "workspace.screensDidSleep";
inline constexpr const char* screensDidWake = "workspace.screensDidWake";
inline constexpr const char* screenParametersChanged = "application.didChangeScreenParameters";
// Posted by the host once its will-sleep handling has ended: the sleep may go on.
inline constexpr const char* willSleepHandled = "zorvik.willSleepHandled";
} // namespace Notices

} // namespace Platform
