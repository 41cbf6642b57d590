#include "Platform/Session/DefaultFileManager.h"
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace Platform::Session {

namespace fs = std::filesystem;

namespace {

std::string environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        if (!part.empty()) out.push_back(part);
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The value of `key` in `group` of a desktop-style key file; none without it.
// Files over 1 MiB are not read.
std::optional<std::string> keyFileValue(const fs::path& file, const std::string& group, const std::string& key) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > (1u << 20) || ec) return std::nullopt;
    std::ifstream in(file);
    std::string line, current;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            current = line.substr(1, line.size() - 2);
            continue;
        }
        if (current != group) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos || trim(line.substr(0, eq)) != key) continue;
        return trim(line.substr(eq + 1));
    }
    return std::nullopt;
}

std::vector<fs::path> applicationDirs(const DesktopDirectories& dirs) {
    std::vector<fs::path> out{dirs.dataHome / "applications"};
    for (const auto& d : dirs.dataDirs) out.push_back(d / "applications");
    return out;
}

// An entry id names a file in an applications folder; "-" may stand for a subfolder.
std::optional<fs::path> installedEntry(const std::string& id, const DesktopDirectories& dirs) {
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == ".." || !id.ends_with(".desktop"))
        return std::nullopt;
    std::error_code ec;
    for (const auto& folder : applicationDirs(dirs)) {
        if (fs::is_regular_file(folder / id, ec)) return folder / id;
        std::string nested = id;
        std::replace(nested.begin(), nested.end(), '-', '/');
        if (nested != id && fs::is_regular_file(folder / nested, ec)) return folder / nested;
    }
    return std::nullopt;
}

std::optional<std::string> firstInstalled(const std::optional<std::string>& list, const DesktopDirectories& dirs) {
    if (!list) return std::nullopt;
    for (const auto& id : split(*list, ';'))
        if (installedEntry(trim(id), dirs)) return trim(id);
    return std::nullopt;
}

} // namespace

DesktopDirectories DesktopDirectories::fromEnvironment() {
    DesktopDirectories d;
    const std::string home = environment("HOME");
    const std::string configHome = environment("XDG_CONFIG_HOME");
    const std::string dataHome = environment("XDG_DATA_HOME");
    d.configHome = !configHome.empty() ? fs::path(configHome) : fs::path(home) / ".config";
    d.dataHome = !dataHome.empty() ? fs::path(dataHome) : fs::path(home) / ".local/share";
    const std::string configDirs = environment("XDG_CONFIG_DIRS");
    for (const auto& p : split(configDirs.empty() ? "/etc/xdg" : configDirs, ':')) d.configDirs.push_back(p);
    const std::string dataDirs = environment("XDG_DATA_DIRS");
    for (const auto& p : split(dataDirs.empty() ? "/usr/local/share:/usr/share" : dataDirs, ':')) d.dataDirs.push_back(p);
    for (const auto& desktop : split(environment("XDG_CURRENT_DESKTOP"), ':')) d.desktops.push_back(lower(desktop));
    return d;
}

std::vector<fs::path> DesktopDirectories::mimeAppsLists() const {
    std::vector<fs::path> folders{configHome};
    folders.insert(folders.end(), configDirs.begin(), configDirs.end());
    folders.push_back(dataHome / "applications");
    for (const auto& d : dataDirs) folders.push_back(d / "applications");
    std::vector<fs::path> out;
    for (const auto& folder : folders) {
        for (const auto& desktop : desktops) out.push_back(folder / (desktop + "-mimeapps.list"));
        out.push_back(folder / "mimeapps.list");
    }
    return out;
}

std::optional<std::string> defaultApplication(const std::string& mimeType, const DesktopDirectories& dirs) {
    for (const auto& list : dirs.mimeAppsLists())
        if (auto id = firstInstalled(keyFileValue(list, "Default Applications", mimeType), dirs)) return id;
    // The older form some distributions still ship.
    for (const auto& folder : applicationDirs(dirs))
        if (auto id = firstInstalled(keyFileValue(folder / "defaults.list", "Default Applications", mimeType), dirs))
            return id;
    return std::nullopt;
}

std::optional<std::string> fileManagerWindowClass(const DesktopDirectories& dirs) {
    auto id = defaultApplication("inode/directory", dirs);
    if (!id) return std::nullopt;
    if (auto entry = installedEntry(*id, dirs)) {
        auto wmClass = keyFileValue(*entry, "Desktop Entry", "StartupWMClass");
        if (wmClass && !wmClass->empty()) return wmClass;
    }
    return id->substr(0, id->size() - std::string(".desktop").size());
}

FileManagerWindowClass::FileManagerWindowClass(DesktopDirectories dirs) : dirs_(std::move(dirs)) {}

std::optional<std::string> FileManagerWindowClass::current() {
    std::string signature;
    for (const auto& list : dirs_.mimeAppsLists()) {
        struct stat st{};
        if (::stat(list.c_str(), &st) != 0) continue;
        signature += list.string() + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                     ":" + std::to_string(st.st_size) + ";";
    }
    if (signature_ != signature) {
        signature_ = signature;
        value_ = fileManagerWindowClass(dirs_);
    }
    return value_;
}

bool FileManagerWindowClass::matches(const std::optional<std::string>& windowClass) {
    if (!windowClass || windowClass->empty()) return false;
    auto own = current();
    return own && lower(*own) == lower(*windowClass);
}

} // namespace Platform::Session
