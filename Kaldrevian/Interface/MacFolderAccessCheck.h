#pragma once
// Whether the application may open the user's Desktop, Documents and
// Downloads folders, Qt-free. The probe opens each folder and closes it at
// once, off the main actor; the outcome comes back on it. Main actor only.
#include "Kaldrevian/Agent/MacFirstSetupState.h"
#include "Platform/Core/Published.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Kaldrevian::Interface {

struct MacFolderAccessResult {
    enum class Access { readable, denied, missing, unavailable };
    std::string name; // "바탕화면", "문서", "다운로드"
    Access access = Access::unavailable;
    // Where the folder was looked for, so that the screens can name it.
    std::string path;
    // A result is identified by its folder's name.
    bool operator==(const MacFolderAccessResult& o) const { return name == o.name && access == o.access; }

    // "접근 가능", "권한 필요", "폴더 없음", "확인하지 못함".
    static const char* label(Access access);
    static const char* caseName(Access access);
};

MacFirstSetupState::FolderCheck folderCheck(MacFolderAccessResult::Access access);

// What the user can change on this desktop for the folders a check could not
// open: one line per folder with its path, then what to change here (the
// folder's owner and mode, or the desktop portal's file access when the
// application runs sandboxed). Empty when every folder opened or is missing.
std::vector<std::string> folderAccessAdvice(const std::vector<MacFolderAccessResult>& results, bool sandboxed);
// The application runs in a Flatpak sandbox (its folders go through the desktop portal).
bool runsSandboxed(const std::filesystem::path& marker = "/.flatpak-info");

class MacFolderAccessCheck : public std::enable_shared_from_this<MacFolderAccessCheck> {
public:
    struct Places {
        std::filesystem::path home;       // empty: $HOME (else the password entry's)
        std::filesystem::path configHome; // empty: $XDG_CONFIG_HOME (else ~/.config), for user-dirs.dirs
    };
    using Probe = std::function<std::vector<MacFolderAccessResult>()>;

    static std::shared_ptr<MacFolderAccessCheck> create(Places places = {});

    Platform::ChangeNotifier changes;
    Platform::Published<std::vector<MacFolderAccessResult>> results{changes};
    Platform::Published<bool> checking{changes, false};

    // Refuses, changing nothing, while a check runs.
    void check();

    // The three folders in probe order: the XDG desktop, documents and
    // download directories of user-dirs.dirs, else Desktop, Documents and
    // Downloads below the home folder.
    static std::vector<std::filesystem::path> standardFolders(const std::filesystem::path& home,
                                                              const std::filesystem::path& configHome);
    static std::vector<MacFolderAccessResult> probeStandardFolders(const std::filesystem::path& home,
                                                                   const std::filesystem::path& configHome);

    // Tests: the probe that runs off the main actor.
    Probe probe;

private:
    explicit MacFolderAccessCheck(Places places) : places_(std::move(places)) {}
    Places places_;
};

} // namespace Kaldrevian::Interface
