#pragma once
// One clipboard exchange at a time with the PC: sending a text to its
// clipboard or fetching its clipboard text, with a 6-second wait and the
// notice the views show. Main actor only.
#include "WindowsRemoteClient/Protocol/ControlMessage.h"

#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace WindowsRemoteClient {

class WindowsClipboard {
public:
    static constexpr std::size_t maxTextBytes = 16'000;
    // Hands a message to the clipboard channel; false when it was not sent.
    using Send = std::function<bool(const ControlMessage&)>;

    struct Pending {
        UUID id;
        bool reading = false; // a fetch; a send otherwise
    };

    WindowsClipboard();
    ~WindowsClipboard();
    WindowsClipboard(const WindowsClipboard&) = delete;
    WindowsClipboard& operator=(const WindowsClipboard&) = delete;

    Platform::ChangeNotifier changes;
    Platform::Published<std::optional<std::string>> text{changes};   // the last text received from the PC
    Platform::Published<std::optional<std::string>> notice{changes};
    Platform::Published<bool> busy{changes, false};

    // At most 16,000 UTF-8 bytes and no NUL, in either direction.
    static bool acceptsText(std::string_view text);

    // Sends `text`, or fetches the PC's text when none is given; the new
    // request's id, or none when nothing was sent.
    std::optional<UUID> begin(const std::optional<std::string>& text, bool mayUse, const Send& send);
    // An answer of the PC on the clipboard channel.
    void receive(const ControlMessage& message, bool mayUse);
    // Ends the outstanding exchange with this notice; `text` stays.
    void finish(const std::optional<std::string>& notice);

    const std::optional<Pending>& pending() const { return pending_; }

private:
    static Platform::Task<void> expire(std::weak_ptr<WindowsClipboard*> clipboard, UUID id);

    std::optional<Pending> pending_;
    Platform::TaskHandle timeout_;
    std::shared_ptr<WindowsClipboard*> self_ = std::make_shared<WindowsClipboard*>(this);
};

} // namespace WindowsRemoteClient
