// The application's login item as an XDG autostart entry.
#include "Platform/Core/Log.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Session/BackgroundItems.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Platform::Session {
namespace {

namespace fs = std::filesystem;

const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian.agent", "BackgroundRegistration");
    return l;
}

// Keeps a huge file at this path from being read into memory: readEntry reports EINVAL above 65536
// bytes.
constexpr std::size_t entryLimit = 64 * 1024;
// Marks an entry as written by this class. Status, registration and removal treat a file without
// it as somebody else's.
constexpr const char* ownMark = "X-Zorvik-LoginItem";

AppService::Failure fileFailure(int code) { return {std::generic_category().name(), long(code)}; }

// A regular file's text (not a symlink); none when absent, errno in *error otherwise.
std::optional<std::string> readEntry(const fs::path& file, int* error) {
    *error = 0;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symlink, which is then
    // reported as an error and not as absence.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        *error = errno == ENOENT ? 0 : errno;
        return std::nullopt;
    }
    struct stat st {};
    // Looks at the opened descriptor and not at the path, so the checks hold for the very file
    // that is read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(entryLimit)) {
        *error = EINVAL;
        ::close(fd);
        return std::nullopt;
    }
    std::string text(std::size_t(st.st_size), '\0');
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::read(fd, text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += std::size_t(n);
    }
    // Keeps only the bytes that were read, in case the file ended before the size fstat gave.
    text.resize(at);
    ::close(fd);
    return text;
}

// Keeps the raw text beside the parsed pair, so an entry can be copied line by line with its
// comments, blank lines and other groups.
struct Line {
    std::string text;
    std::string key, value; // empty key: not a key line of the main group
};

// The lines of an entry, with the keys of its [Desktop Entry] group parsed.
std::vector<Line> parse(const std::string& text) {
    std::vector<Line> lines;
    bool inEntry = false;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        // The last line may lack its newline; it then runs to the end of the text.
        if (end == std::string::npos) end = text.size();
        Line line{text.substr(at, end - at), {}, {}};
        at = end + 1;
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        if (!line.text.empty() && line.text.front() == '[') {
            // Another group header switches this off again, so an Exec under an action group is
            // not taken for the entry's own.
            inEntry = line.text == "[Desktop Entry]";
        } else if (inEntry && !line.text.empty() && line.text.front() != '#') {
            // Splits at the first equals sign only: "Exec=a --b=c" gives the key "Exec" and the
            // value "a --b=c".
            const auto eq = line.text.find('=');
            if (eq != std::string::npos) {
                line.key = line.text.substr(0, eq);
                line.value = line.text.substr(eq + 1);
                while (!line.key.empty() && line.key.back() == ' ') line.key.pop_back();
                while (!line.value.empty() && line.value.front() == ' ') line.value.erase(0, 1);
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// With a repeated key the last value counts. An absent key gives none, which equals neither "true"
// nor "false".
std::optional<std::string> valueOf(const std::vector<Line>& lines, const std::string& key) {
    std::optional<std::string> found;
    for (const auto& l : lines)
        if (l.key == key) found = l.value;
    return found;
}

bool disabled(const std::vector<Line>& lines) {
    return valueOf(lines, "Hidden") == "true" || valueOf(lines, "X-GNOME-Autostart-enabled") == "false";
}

// The program as one Exec argument: quoted, with the characters the desktop
// entry format reserves escaped, when it holds anything but plain path characters.
std::string execArgument(const std::string& path) {
    // "/opt/a-b/x" comes back as it is. An empty path is not plain either and becomes a pair of
    // quotes.
    bool plain = !path.empty();
    for (char c : path)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+'))
            plain = false;
    if (plain) return path;
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A single percent sign would begin a field code in Exec, so it is doubled.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The value itself escapes each backslash once more.
    std::string out;
    // For the path /a b$c the first pass gives "/a b\$c" with its quotes, and this one turns it
    // into "/a b\\$c". Readers undo the two layers in reverse order.
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Written beside the target and renamed over it, mode 0644; 0 or the errno.
int writeAtomically(const fs::path& target, const std::string& text) {
    // Lies in the target's own folder because rename replaces a file in one step only within a
    // file system. The name is fixed, so a leftover from an interrupted run is unlinked first;
    // O_EXCL would otherwise fail on it.
    const auto temporary = target.parent_path() / ("." + target.filename().string() + ".tmp");
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    // The mode given to open is narrowed by the umask; this sets exactly 0644.
    int code = ::fchmod(fd, 0644) == 0 ? 0 : errno;
    for (std::size_t at = 0; code == 0 && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        // A write that accepts nothing sets no errno and would keep the loop going for ever, so it
        // is turned into EIO.
        if (n <= 0) code = n < 0 ? errno : EIO;
        else at += std::size_t(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (code == 0 && ::fsync(fd) != 0) code = errno;
    ::close(fd);
    if (code == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) code = errno;
    if (code != 0) ::unlink(temporary.c_str());
    return code;
}

// The base text when no installed desktop entry can be read. It has no Exec line, because
// registerService adds that itself.
std::string plainEntry() {
    return "[Desktop Entry]\nType=Application\nName=Zorvik\nName[ko]=조르빅\nIcon=zorvik\nTerminal=false\n";
}

} // namespace

AutostartLoginItem::AutostartLoginItem(Places places) : places_(std::move(places)) {}

fs::path AutostartLoginItem::file() const {
    const auto folder = places_.autostartFolder.empty() ? Platform::Files::configHome() / "autostart" : places_.autostartFolder;
    return folder / fileName;
}

void AutostartLoginItem::migrateEarlierEntry() {
    if (migrated_) return;
    // Set before the work, so a failed move is not tried again by this object.
    migrated_ = true;
    const auto earlier = file().parent_path() / earlierFileName;
    int error = 0;
    auto text = readEntry(earlier, &error);
    if (!text || !places_.executable) return;
    const auto lines = parse(*text);
    // Only the entry this product wrote: it ran the installed zorvik host.
    if (valueOf(lines, "Exec") != execArgument(places_.executable->string()) + " host") return;
    // The new entry is written before the earlier one is removed, so a failure in between never
    // leaves the login without an entry. An earlier entry with Hidden=true was switched off: it is
    // removed and nothing takes its place.
    if (valueOf(lines, "Hidden") != "true") {
        if (auto failure = registerService()) {
            log().error("login_item_migration_failed", {Platform::Log::pub("diagnostic", failure->text())});
            return; // the earlier entry keeps starting the host
        }
    }
    std::error_code ec;
    fs::remove(earlier, ec);
    log().notice("login_item_migrated", {Platform::Log::pub("enabled", valueOf(lines, "Hidden") != "true")});
}

BackgroundItemStatus AutostartLoginItem::status() {
    migrateEarlierEntry();
    int error = 0;
    auto text = readEntry(file(), &error);
    // An absent file can simply be registered. One that exists but cannot be read as an entry is
    // reported like a foreign file.
    if (!text) return error ? BackgroundItemStatus::notFound : BackgroundItemStatus::notRegistered;
    const auto lines = parse(*text);
    if (valueOf(lines, ownMark) != "true") return BackgroundItemStatus::notFound;
    return disabled(lines) ? BackgroundItemStatus::notRegistered : BackgroundItemStatus::enabled;
}

std::optional<AppService::Failure> AutostartLoginItem::registerService() {
    if (!places_.executable) return fileFailure(ENOENT); // not installed: nothing to start at login
    const auto target = file();
    int error = 0;
    // Only an entry carrying the mark may be overwritten. Absence leaves error at 0 and falls
    // through to writing.
    if (auto existing = readEntry(target, &error)) {
        if (valueOf(parse(*existing), ownMark) != "true") return fileFailure(EEXIST);
    } else if (error) {
        return fileFailure(error);
    }
    std::string source = plainEntry();
    if (places_.desktopEntry) {
        int sourceError = 0;
        // A failed read is not reported; the plain entry stays in use.
        if (auto installed = readEntry(*places_.desktopEntry, &sourceError)) source = *installed;
    }
    // The installed entry with our Exec and mark; nothing that disables it.
    std::string out;
    bool inEntry = false, wroteOwn = false;
    // Writes the keys this class controls. It has to run while the output is still inside the main
    // group, since lines after another header belong to that group.
    auto addOwn = [&] {
        out += "Exec=" + execArgument(places_.executable->string()) + " app\n";
        out += std::string(ownMark) + "=true\n";
        out += "X-GNOME-Autostart-enabled=true\n";
        wroteOwn = true;
    };
    for (const auto& line : parse(source)) {
        if (!line.text.empty() && line.text.front() == '[') {
            // For an installed entry with an action group, the own keys land just before the
            // action's header, and the action's own Exec line is copied unchanged.
            if (inEntry && !wroteOwn) addOwn();
            inEntry = line.text == "[Desktop Entry]";
            out += line.text + "\n";
            continue;
        }
        // These keys are left out because a second copy would compete with the own ones, or
        // because they could keep the Exec line from being used: a TryExec that is not found hides
        // the entry, and DBusActivatable starts the program over D-Bus.
        if (inEntry && (line.key == "Exec" || line.key == "TryExec" || line.key == "Hidden" || line.key == ownMark ||
                        line.key == "X-GNOME-Autostart-enabled" || line.key == "DBusActivatable"))
            continue;
        out += line.text + "\n";
    }
    // Reached when the main group ran to the end of the text, or when the source had no such group
    // and its header must be added first.
    if (!wroteOwn) {
        if (!inEntry) out += "[Desktop Entry]\n";
        addOwn();
    }
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fileFailure(ec.value());
    if (int code = writeAtomically(target, out)) return fileFailure(code);
    return std::nullopt;
}

std::optional<AppService::Failure> AutostartLoginItem::unregisterService() {
    const auto target = file();
    int error = 0;
    auto existing = readEntry(target, &error);
    if (!existing) return error ? std::optional(fileFailure(error)) : std::nullopt;
    if (valueOf(parse(*existing), ownMark) != "true") return fileFailure(EEXIST); // not ours to remove
    // A file that vanished after it was read is as good as removed.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return fileFailure(errno);
    return std::nullopt;
}

} // namespace Platform::Session
