/*
 * Finds the user's Desktop, Documents and Downloads folders, tries to open each one, and turns the
 * verdicts into labels, set-up states and advice lines. check() settles the home and configuration
 * folders first, runs the probe as a detached job, and posts the outcome to the main actor, where
 * results and checking change. Unless a probe was set, the job takes its paths from
 * standardFolders and its verdicts from openFolder.
 */
#include "Kaldrevian/Interface/MacFolderAccessCheck.h"
#include "Kaldrevian/Interface/Texts.h"

#include "Platform/Core/DetachedJobs.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/RunLoop.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace Kaldrevian::Interface {

namespace fs = std::filesystem;

const char* MacFolderAccessResult::label(Access access) {
    switch (access) {
    case Access::readable: return "접근 가능";
    case Access::denied: return "권한 필요";
    case Access::missing: return "폴더 없음";
    case Access::unavailable: return "확인하지 못함";
    }
    // Reached only by a value outside the four enumerators; the switch has no default, so a
    // compiler can warn when a new enumerator is left out.
    return "확인하지 못함";
}

const char* MacFolderAccessResult::caseName(Access access) {
    switch (access) {
    case Access::readable: return "readable";
    case Access::denied: return "denied";
    case Access::missing: return "missing";
    case Access::unavailable: return "unavailable";
    }
    return "unavailable";
}

MacFirstSetupState::FolderCheck folderCheck(MacFolderAccessResult::Access access) {
    using A = MacFolderAccessResult::Access;
    using F = MacFirstSetupState::FolderCheck;
    switch (access) {
    case A::readable: return F::readable;
    case A::denied: return F::denied;
    case A::missing: return F::missing;
    case A::unavailable: return F::unavailable;
    }
    return F::unavailable;
}

namespace {

// An unset or empty HOME falls through to the password entry of the effective user, and without
// one to the root folder.
fs::path homeFolder() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path configFolder(const fs::path& home) {
    // A relative value is ignored, as the XDG base directory rules ask; it would otherwise depend
    // on the working directory.
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c && fs::path(c).is_absolute()) return c;
    return home / ".config";
}

// One value of user-dirs.dirs: "$HOME/..." or an absolute path, in double quotes.
std::optional<fs::path> userDir(const std::string& value, const fs::path& home) {
    // The size test comes first because front() and back() need a character, and a lone quote
    // would pass as both the opening and the closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    std::string path;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // A backslash makes the next character literal, so a\"b gives a"b. The bound keeps the
        // closing quote out: a backslash right before it stays in the path.
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        path += value[i];
    }
    if (path == "$HOME" || path == "$HOME/") return home;
    // Six is the length of "$HOME/", so "$HOME/문서" becomes home / "문서". "$HOMEX/a" matches no form
    // and is refused.
    if (path.rfind("$HOME/", 0) == 0) return home / path.substr(6);
    if (!path.empty() && path.front() == '/') return fs::path(path);
    return std::nullopt;
}

MacFolderAccessResult::Access openFolder(const fs::path& folder) {
    using A = MacFolderAccessResult::Access;
    // Opening the folder is the test itself, so access rules beyond the mode bits count too.
    if (DIR* d = ::opendir(folder.c_str())) {
        ::closedir(d);
        return A::readable;
    }
    switch (errno) {
    case EPERM:
    case EACCES: return A::denied;
    case ENOENT: return A::missing;
    // For example ENOTDIR, when a plain file has the folder's name.
    default: return A::unavailable;
    }
}

} // namespace

std::vector<fs::path> MacFolderAccessCheck::standardFolders(const fs::path& home, const fs::path& configHome) {
    std::vector<fs::path> folders{home / "Desktop", home / "Documents", home / "Downloads"};
    const char* keys[] = {"XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_DOWNLOAD_DIR"};
    // When the file cannot be opened the loop never runs and the defaults stand.
    std::ifstream in(configHome / "user-dirs.dirs");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        // A later line for the same key wins, while a value userDir refuses leaves the entry as it
        // was.
        for (int i = 0; i < 3; ++i)
            if (key == keys[i])
                if (auto dir = userDir(line.substr(eq + 1), home)) folders[std::size_t(i)] = *dir;
    }
    return folders;
}

std::vector<MacFolderAccessResult> MacFolderAccessCheck::probeStandardFolders(const fs::path& home,
                                                                             const fs::path& configHome) {
    // Same order as standardFolders, since both are read with one index.
    const char* names[] = {"바탕화면", "문서", "다운로드"};
    const auto folders = standardFolders(home, configHome);
    std::vector<MacFolderAccessResult> out;
    for (std::size_t i = 0; i < folders.size(); ++i)
        out.push_back({Platform::localized(names[i]), openFolder(folders[i]), folders[i].string()});
    return out;
}

std::vector<std::string> folderAccessAdvice(const std::vector<MacFolderAccessResult>& results, bool sandboxed) {
    using A = MacFolderAccessResult::Access;
    std::vector<std::string> lines;
    bool denied = false, unavailable = false;
    for (const auto& r : results) {
        if (r.access == A::denied) {
            denied = true;
            lines.push_back(formatLocalized("‘%@’ 폴더를 열 권한이 없어요: %@", {r.name, r.path}));
        } else if (r.access == A::unavailable) {
            unavailable = true;
            lines.push_back(formatLocalized("‘%@’ 폴더를 확인하지 못했어요: %@", {r.name, r.path}));
        }
    }
    // The general hint is added once, after the folder lines, however many folders were denied.
    if (denied) {
        lines.push_back(Platform::localized(
            "이 사용자가 폴더의 소유자이고 폴더를 읽고 열 수 있어야 해요. 터미널에서 ‘ls -ld 폴더’로 소유자와 권한을 "
            "확인하고, ‘chmod u+rx 폴더’로 권한을 주거나 다른 사용자의 폴더면 ‘sudo chown 사용자 폴더’로 바꿔 주세요."));
        if (sandboxed)
            lines.push_back(Platform::localized(
                "Zorvik이 샌드박스(Flatpak)에서 실행 중이에요. 데스크톱의 앱 권한 설정(포털)에서 이 폴더 접근을 허용해 "
                "주세요."));
    }
    if (unavailable)
        lines.push_back(Platform::localized("그 이름이 폴더가 아닌 파일이거나 읽을 수 없는 위치예요. 폴더로 바꾸거나 "
                                            "XDG 사용자 폴더 설정(user-dirs.dirs)을 고쳐 주세요."));
    return lines;
}

bool runsSandboxed(const fs::path& marker) {
    std::error_code ec;
    // With the error code, a failed lookup gives false instead of throwing.
    return fs::exists(marker, ec);
}

std::shared_ptr<MacFolderAccessCheck> MacFolderAccessCheck::create(Places places) {
    // The constructor is private, which rules out make_shared; check() needs a shared owner for
    // shared_from_this().
    return std::shared_ptr<MacFolderAccessCheck>(new MacFolderAccessCheck(std::move(places)));
}

void MacFolderAccessCheck::check() {
    if (checking.get()) return;
    checking = true;
    results = std::vector<MacFolderAccessResult>{};
    // Resolved before the job starts, so the job reads neither the environment nor places_, just
    // its own copies.
    const fs::path home = places_.home.empty() ? homeFolder() : places_.home;
    const fs::path config = places_.configHome.empty() ? configFolder(home) : places_.configHome;
    Probe work = probe ? probe : Probe([home, config] { return probeStandardFolders(home, config); });
    // The job holds this object until it has published its outcome.
    Platform::DetachedJobs::run([self = shared_from_this(), work = std::move(work)] {
        auto outcome = work();
        Platform::MainActor::post([self, outcome = std::move(outcome)]() mutable {
            // Results go first: whoever sees checking turn false already finds the new outcome.
            self->results = std::move(outcome);
            self->checking = false;
        });
    });
}

} // namespace Kaldrevian::Interface
