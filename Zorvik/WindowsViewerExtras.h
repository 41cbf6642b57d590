#pragma once
// What `zorvik viewer` does beside the picture in a Windows PC's session:
// the statistics every second (--stats), this computer's game pad forwarded
// (--gamepad), the screen mode (--pc-mode), the chroma (--chroma) and typed
// text (--type).
#include "Zorvik/CommandLine.h"

#include "WindowsRemoteClient/Viewer/WindowsScreenModes.h"

#include "Platform/XInput/GamepadReader.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace WindowsRemoteClient {
class RemoteSession;
}

namespace Zorvik {

struct WindowsViewerExtrasOptions {
    bool stats = false;
    std::optional<std::string> gamepad; // a node or "auto"
    bool gamepadKeys = false;
    std::optional<WindowsRemoteClient::WindowsScreenMode> pcMode;
    std::optional<bool> chroma444;
    std::optional<std::string> type; // sent once as the PC's text input
    std::optional<std::string> thumbnail; // the session's thumbnail is written here as PNG at the end
    bool any() const { return stats || gamepad || pcMode || chroma444 || type || thumbnail; }
    // --gamepad, --gamepad-keys, --pc-mode, --chroma, --type and --thumbnail; throws UsageError.
    static WindowsViewerExtrasOptions parse(const CommandArguments& args);
};

class WindowsViewerExtras {
public:
    using Say = std::function<void(const std::string&)>;
    // `say` prints "viewer: TEXT"; `show` puts the statistics over the picture (may be empty).
    WindowsViewerExtras(WindowsViewerExtrasOptions options, Say say, Say show);
    ~WindowsViewerExtras();
    // Often, on the main actor, with the session's facade once there is one.
    void tick(WindowsRemoteClient::RemoteSession& session);
    // At the end: what could not be done, and the game pad's delivery line.
    void finish(WindowsRemoteClient::RemoteSession* session);
    // A changed reading of the local game pad (the reader's handler); the next tick sends it.
    void padReading(const Platform::XInput::GamepadReading& reading);

private:
    void forward(WindowsRemoteClient::RemoteSession& session);
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace Zorvik
