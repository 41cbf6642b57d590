#pragma once
// What the session bar and its settings menu show, computed from the viewer
// and the window's controls; the monitor picker's tap rule; the folder of
// the file copy-paste panel. Toolkit-free; main actor.
#include "Kaldrevian/Protocol/RemoteDisplay.h"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

class MacAssistanceViewer;
class MacAssistanceWindowControls;

struct SessionControlsState {
    enum class Item { inputSettings, displaySettings, windowsFiles, switchRemoteApp, monitors, unlock, unlockSettings };
    struct MenuItem {
        Item item;
        std::string title;
        bool enabled = true;
        bool operator==(const MenuItem&) const = default;
    };

    bool fullScreen = false;
    bool transitioning = false;
    bool usingLocalComputer = false;
    bool sourceAvailable = false;
    std::string sourceHelp;
    std::vector<MenuItem> menu;

    // filePaste: the "viewer.labs.filePaste" setting as the screen holds it.
    static SessionControlsState make(const MacAssistanceViewer& viewer, const MacAssistanceWindowControls* controls,
                                     bool filePaste);
    const MenuItem* find(Item item) const;
};

// A tap on a row of the monitor picker: whether to select, whether to close.
struct MonitorSelectionTap {
    std::optional<std::uint32_t> select;
    bool close = false;
    static MonitorSelectionTap decide(const std::vector<RemoteDisplay>& displays, std::uint32_t selected, bool available,
                                      std::uint32_t tapped);
};

// $XDG_DATA_HOME/zorvik/WindowsClipboardFiles (else ~/.local/share/...), computed each call.
std::filesystem::path clipboardFilesFolder();
// The folder ready for files from the remote: made 0700 when missing; a
// symlink (or anything not a directory of this user) at its place is refused
// with a text saying why.
std::optional<std::filesystem::path> prepareClipboardFilesFolder(const std::filesystem::path& folder, std::string* why);

} // namespace Kaldrevian
