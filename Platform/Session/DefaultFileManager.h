#pragma once
// Which application is this desktop's file manager, as the freedesktop
// MIME-application lists name the default handler of "inode/directory",
// and the X window class its windows carry.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Session {

struct DesktopDirectories {
    std::filesystem::path configHome;              // $XDG_CONFIG_HOME
    std::vector<std::filesystem::path> configDirs; // $XDG_CONFIG_DIRS
    std::filesystem::path dataHome;                // $XDG_DATA_HOME
    std::vector<std::filesystem::path> dataDirs;   // $XDG_DATA_DIRS
    std::vector<std::string> desktops;             // $XDG_CURRENT_DESKTOP, lower case
    static DesktopDirectories fromEnvironment();
    // The mimeapps.list files in the order they are consulted.
    std::vector<std::filesystem::path> mimeAppsLists() const;
};

// The desktop-entry id ("org.gnome.Nautilus.desktop") of the default
// application for the MIME type: the first installed entry that a
// mimeapps.list names under [Default Applications], else defaults.list.
std::optional<std::string> defaultApplication(const std::string& mimeType, const DesktopDirectories& dirs);

// The WM_CLASS class of the default folder handler's windows: its entry's
// StartupWMClass, else the entry id without ".desktop".
std::optional<std::string> fileManagerWindowClass(const DesktopDirectories& dirs);

// fileManagerWindowClass read once, and again only when one of the
// mimeapps.list files appears, goes or changes.
class FileManagerWindowClass {
public:
    explicit FileManagerWindowClass(DesktopDirectories dirs = DesktopDirectories::fromEnvironment());
    std::optional<std::string> current();
    // Whether the window class is the file manager's (compared without case).
    bool matches(const std::optional<std::string>& windowClass);

private:
    DesktopDirectories dirs_;
    std::optional<std::string> signature_;
    std::optional<std::string> value_;
};

} // namespace Platform::Session
