#include "Kaldrevian/Agent/SharedFolder.h"
#include "Platform/Core/SecureFile.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {

namespace {
std::filesystem::path sharedFolderHomeFolder() {
    const char* h = std::getenv("HOME");
    return h && *h ? std::filesystem::path(h) : std::filesystem::path("/");
}
} // namespace

std::optional<SharedFolderBookmark> SharedFolderBookmark::make(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) return std::nullopt;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return SharedFolderBookmark{folder.lexically_normal().string(), std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

SharedFolderBookmark::Resolution SharedFolderBookmark::resolve() const {
    const std::filesystem::path folder(path);
    if (path.empty() || !folder.is_absolute()) return Resolution::failed;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Resolution::failed;
    if (std::uint64_t(st.st_dev) != device || std::uint64_t(st.st_ino) != inode) return Resolution::stale;
    return Resolution::resolved;
}

std::optional<std::filesystem::path> downloadDirFromUserDirs(const std::string& text, const std::filesystem::path& home) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::string_view rest(line.data() + start, line.size() - start);
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        if (!rest.starts_with(key)) continue;
        rest.remove_prefix(key.size());
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.remove_suffix(1);
        if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return std::nullopt;
        std::string value(rest.substr(1, rest.size() - 2));
        if (value.rfind("$HOME", 0) == 0) value = home.string() + value.substr(5);
        std::filesystem::path p(value);
        if (!p.is_absolute()) return std::nullopt;
        return p.lexically_normal();
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> userDownloadsFolder() {
    return userDownloadsFolder(sharedFolderHomeFolder(), Platform::Files::configHome());
}

std::optional<std::filesystem::path> userDownloadsFolder(const std::filesystem::path& home,
                                                         const std::filesystem::path& configHome) {
    std::filesystem::path folder = home / "Downloads";
    std::ifstream in(configHome / "user-dirs.dirs");
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        if (auto p = downloadDirFromUserDirs(text.str(), home)) folder = *p;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (::mkdir(folder.c_str(), 0700) != 0) return std::nullopt;
        if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    return folder;
}

int openSharedFolder(const std::filesystem::path& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace Kaldrevian
