#pragma once
// The application's single windows by scene identifier. Qt-free; main actor.
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Kaldrevian::Interface {

class WindowRegistry {
public:
    // One open window of a scene.
    struct Handle {
        std::function<void()> raise;
        std::function<void()> close;
    };
    // Makes the scene's window (shown); `closed` is to be called when the user closes it.
    using Factory = std::function<std::shared_ptr<Handle>(std::function<void()> closed)>;

    void registerScene(const std::string& id, Factory factory) { factories_[id] = std::move(factory); }
    // Opening an open window raises it. False for an unknown scene or one that could not be made.
    bool openWindow(const std::string& id);
    void dismissWindow(const std::string& id);
    bool isOpen(const std::string& id) const { return open_.count(id) != 0; }

private:
    std::map<std::string, Factory> factories_;
    std::map<std::string, std::shared_ptr<Handle>> open_;
};

} // namespace Kaldrevian::Interface
