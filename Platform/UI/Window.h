#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QQuickItem;

namespace Platform::UI {

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0; // on its screen, in points
};

// A top-level Qt Quick window: a handle without Qt types. Main actor only,
// after Application::start().
class Window {
public:
    static std::unique_ptr<Window> make(const std::string& title, int width, int height);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    QQuickItem* contentItem() const;
    void show();            // shown and asked to become the active window
    void close();
    void setTitle(const std::string& title);
    bool exposed() const;
    bool active() const;
    WindowGeometry geometry() const; // the content's place on the screen
    // Text drawn over the window's top left corner (lines split at '\n'); empty hides it.
    void setOverlayText(const std::string& text);
    // Text drawn over the middle of the window, wrapped; empty hides it.
    void setCentredText(const std::string& text);
    // Runs the action when the keys ("Ctrl+Alt+U") are pressed in the window
    // and no item that takes every key (the remote input view) has the focus.
    void addShortcut(const std::string& keys, std::function<void()> action);
    // Saves what the window shows as a PNG; false when it cannot.
    bool saveGrab(const std::filesystem::path& file);
    // The user closed the window.
    std::function<void()> onClosed;

    struct State;

private:
    Window() = default;
    std::unique_ptr<State> state_;
};

} // namespace Platform::UI
