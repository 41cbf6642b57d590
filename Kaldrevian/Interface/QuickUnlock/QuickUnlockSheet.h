#pragma once
// The quick-unlock sheet's window (QuickUnlockSheet.qml) over its Qt-free
// model: 440 x 360, titled "Mac 잠금 해제". Main actor (Qt's thread) only.
#include <functional>
#include <memory>

class QQuickWindow;

namespace Kaldrevian {
class QuickUnlockSettings;
}

namespace Kaldrevian::Interface {

class QuickUnlockSheet {
public:
    // Application::start() must have run. Runs the model's on-appear and
    // shows the window; null (logged) when the view cannot be made.
    static std::unique_ptr<QuickUnlockSheet> show(std::shared_ptr<QuickUnlockSettings> model);
    ~QuickUnlockSheet();
    QuickUnlockSheet(const QuickUnlockSheet&) = delete;
    QuickUnlockSheet& operator=(const QuickUnlockSheet&) = delete;

    const std::shared_ptr<QuickUnlockSettings>& model() const;
    // Until a save succeeds, or cancel, or the window is closed (which cancels).
    bool isOpen() const;
    QQuickWindow* window() const;
    // Brings the window to the front with the keyboard.
    void activate();
    // After the window went away.
    std::function<void()> onClosed;

    struct Impl;

private:
    explicit QuickUnlockSheet(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace Kaldrevian::Interface
