#pragma once
// The file copy-paste panel's rules: one file at a time between the desktop's
// clipboard and the connected computer, over a transfer object of the
// panel's own. Main actor.
#include "Kaldrevian/Viewer/WindowsClientInterface.h"
#include "Platform/Core/Pasteboard.h"
#include "Platform/Core/Published.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {
class FileEngineExecutor;
}
namespace WindowsRemoteClient {
class WindowsFileTransfer;
}

namespace Kaldrevian::Interface {

class ClipboardFilesPanelModel {
public:
    static constexpr const char* titleText = "파일 복사·붙여넣기";
    static constexpr const char* hintText = "사진이나 파일 하나를 복사한 뒤 다시 붙여넣어 주세요.";

    struct Options {
        // The "viewer.labs.filePaste" switch, read at each use.
        std::function<bool()> enabled;
        std::shared_ptr<Platform::Pasteboard> pasteboard;
        // Closes the panel.
        std::function<void()> dismiss;
        // Received and staged files; journals go to the transfer object's default unless given.
        std::filesystem::path filesFolder;
        std::optional<std::filesystem::path> journalFolder;
        std::shared_ptr<FileEngineExecutor> executor;
    };
    ClipboardFilesPanelModel(std::shared_ptr<WindowsTransferConnection> session, Options options);
    // The panel's disappearance.
    ~ClipboardFilesPanelModel();
    ClipboardFilesPanelModel(const ClipboardFilesPanelModel&) = delete;
    ClipboardFilesPanelModel& operator=(const ClipboardFilesPanelModel&) = delete;

    const std::shared_ptr<WindowsTransferConnection> session;
    const std::shared_ptr<WindowsRemoteClient::WindowsFileTransfer> files;
    Platform::ChangeNotifier changes;
    Platform::Published<bool> pasteError{changes, false};

    // The switch, then the clipboard, then file transfer: the session is not asked while the switch is off.
    bool isAvailable() const;
    bool canPaste() const;
    bool canRefresh() const;
    bool canFetch() const;
    bool canCopyReceived() const;
    bool canResume() const;
    // Also after availability is lost, while something is running or resumable.
    bool canCancel() const;

    void paste();
    void refresh();
    void fetch(const std::string& name);
    void copyReceived();
    void resume();
    void cancel();

    // Called when the panel shows and after each change of the session, the
    // switch or the transfer: binds and lists on a new transfer key (or closes
    // while unavailable), and closes when availability goes.
    void update();
    // The panel went away: a running transfer without a saved checkpoint is
    // cancelled, one with a saved checkpoint is kept for the next panel, then
    // the session is unbound. Once.
    void disappear();

private:
    void runKeyedTask();
    void close();

    Options options_;
    bool shown_ = false, wasAvailable_ = false, closed_ = false, gone_ = false;
    std::optional<std::string> key_;
};

} // namespace Kaldrevian::Interface
