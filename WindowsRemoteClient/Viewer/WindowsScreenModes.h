#pragma once
// How a Windows PC encodes the screen, as the user picks it, and the
// Qt-free model of the screen-mode controls (the Qt section draws it).
#include "Platform/Core/Published.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace WindowsRemoteClient {

class RemoteSession;

// In this order; the raw value is the viewer's video mode.
enum class WindowsScreenMode { general, standardHEVC, realtime, compatible };
inline constexpr std::array<WindowsScreenMode, 4> allWindowsScreenModes{
    WindowsScreenMode::general, WindowsScreenMode::standardHEVC, WindowsScreenMode::realtime, WindowsScreenMode::compatible};
// "s2", "sillWebRTC", "realtimeHEVC", "standard".
std::string_view rawValue(WindowsScreenMode mode);
// Exact matches of the four raw values only.
std::optional<WindowsScreenMode> windowsScreenMode(std::string_view raw);
// Localised, with the Korean text as the key.
std::string title(WindowsScreenMode mode);

// What the screen-mode section shows, rebuilt from the facade on each of its changes.
class WindowsScreenModeControlsModel {
public:
    struct Option {
        WindowsScreenMode value;
        std::string title;
        std::optional<std::string> symbol;
        bool operator==(const Option&) const = default;
    };
    struct Content {
        std::string header;                            // "화면 모드"
        WindowsScreenMode selection = WindowsScreenMode::general;
        std::vector<Option> options;                   // general, then standardHEVC
        std::optional<std::string> appliedCaption;     // "적용된 모드: " and the applied mode's title
        std::optional<std::string> notice;             // the workflow's notice
        std::optional<std::string> transportNotice;    // the viewer's video transport notice
        std::optional<std::string> realtimeStatus;     // monospaced, for "realtimeHEVC" only
        bool operator==(const Content&) const = default;
    };

    explicit WindowsScreenModeControlsModel(std::shared_ptr<RemoteSession> session);
    Platform::ChangeNotifier changes;
    const Content& content() const { return content_; }
    // The picker's write, through the facade.
    void select(WindowsScreenMode mode);

    static Content contentOf(const RemoteSession& session);

private:
    void refresh();
    std::shared_ptr<RemoteSession> session_;
    std::shared_ptr<void> observation_;
    Content content_;
};

} // namespace WindowsRemoteClient
