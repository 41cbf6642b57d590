#pragma once
// The folder a file manager's window shows, as the file manager tells it on
// the session bus: org.freedesktop.FileManager1's OpenWindowsWithLocations
// (window object path to the locations of its tabs), which GNOME Files
// exports beside the standard methods.
#include <filesystem>
#include <optional>
#include <string>

namespace Platform::Session {

// The local folder of the window `windowPath` of the application that owns
// `busName`, asked on the session bus (DBUS_SESSION_BUS_ADDRESS, or the given
// address) with a short time-out. None unless the window shows exactly one
// location and that is a local file URI naming a directory.
std::optional<std::filesystem::path> fileManagerWindowFolder(const std::string& busName, const std::string& windowPath,
                                                             const std::optional<std::string>& busAddress = std::nullopt);

} // namespace Platform::Session
