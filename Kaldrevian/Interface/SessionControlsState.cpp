#include "Kaldrevian/Interface/SessionControlsState.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Kaldrevian/Viewer/WindowsClientInterface.h"
#include "Kaldrevian/ViewerInput/MacAssistanceWindowControls.h"
#include "Platform/Core/Localization.h"
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {

namespace {
std::string t(const char* key) { return Platform::localized(key); }
} // namespace

SessionControlsState SessionControlsState::make(const MacAssistanceViewer& viewer, const MacAssistanceWindowControls* controls,
                                                bool filePaste) {
    SessionControlsState s;
    if (controls) {
        s.fullScreen = controls->isFullScreen.get();
        s.transitioning = controls->transitioning.get();
        s.usingLocalComputer = controls->usingLocalComputer.get();
    }
    const bool control = viewer.canControl.get(), locked = viewer.screenLocked.get(), video = viewer.hasVideo.get();
    const bool textLocal = viewer.inputProfile.get().textInput == DesktopInputTextInput::local;
    s.sourceAvailable = control && !locked && video && (textLocal || viewer.inputSourceSupported);
    s.sourceHelp = textLocal ? t("이 Mac의 한/영을 전환해요.") : t("연결한 컴퓨터의 한/영을 전환해요.");

    s.menu.push_back({Item::inputSettings, t("키보드·마우스"), true});
    s.menu.push_back({Item::displaySettings, t("화면·화질"), true});
    if (filePaste) {
        bool files = false;
        if (viewer.windowsController) {
            auto session = viewer.windowsController->remoteSession();
            auto* transfer = dynamic_cast<const WindowsTransferConnection*>(session.get());
            files = transfer && transfer->canTransferFiles() && transfer->canUseClipboard();
        } else {
            files = viewer.canCopyFiles();
        }
        if (files) s.menu.push_back({Item::windowsFiles, t("파일 복사·붙여넣기"), true});
    }
    s.menu.push_back({Item::switchRemoteApp, t("원격 앱 전환"), control && !locked && video});
    if (viewer.displays.get().size() >= 2) s.menu.push_back({Item::monitors, t("모니터 선택"), !locked && video});
    if (locked && !viewer.windowsController && viewer.connectedMac) {
        s.menu.push_back({Item::unlock, t("Mac 잠금 해제"), viewer.canUnlock()});
        s.menu.push_back({Item::unlockSettings, t("잠금 해제 암호 설정"), true});
    }
    return s;
}

const SessionControlsState::MenuItem* SessionControlsState::find(Item item) const {
    auto it = std::find_if(menu.begin(), menu.end(), [&](const MenuItem& m) { return m.item == item; });
    return it == menu.end() ? nullptr : &*it;
}

MonitorSelectionTap MonitorSelectionTap::decide(const std::vector<RemoteDisplay>& displays, std::uint32_t selected,
                                                bool available, std::uint32_t tapped) {
    if (!available) return {};
    auto it = std::find_if(displays.begin(), displays.end(), [&](const RemoteDisplay& d) { return d.id == tapped; });
    if (it == displays.end()) return {};
    MonitorSelectionTap tap;
    if (tapped != selected) tap.select = tapped;
    tap.close = true;
    return tap;
}

std::filesystem::path clipboardFilesFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base;
    if (data && *data == '/') base = data;
    else if (const char* home = std::getenv("HOME"); home && *home) base = std::filesystem::path(home) / ".local/share";
    else base = "/nonexistent";
    return base / "zorvik" / "WindowsClipboardFiles";
}

std::optional<std::filesystem::path> prepareClipboardFilesFolder(const std::filesystem::path& folder, std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<std::filesystem::path> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return fail("cannot make " + folder.parent_path().string() + ": " + error.message());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("cannot make " + folder.string() + ": " + std::strerror(errno));
    // Files in it come from the remote: the folder itself must be ours, private and no link to elsewhere.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st{};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(folder.string() + " is a symbolic link");
        return fail("cannot open " + folder.string() + ": " + std::strerror(errno));
    }
    struct stat st{};
    const bool read = ::fstat(fd, &st) == 0;
    std::string problem;
    if (!read) problem = "cannot read " + folder.string() + ": " + std::strerror(errno);
    else if (st.st_uid != ::geteuid()) problem = folder.string() + " belongs to another user";
    else if ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0)
        problem = "cannot make " + folder.string() + " private: " + std::strerror(errno);
    ::close(fd);
    if (!problem.empty()) return fail(problem);
    return folder;
}

} // namespace Kaldrevian
