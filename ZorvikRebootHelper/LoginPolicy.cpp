#include "ZorvikRebootHelper/LoginPolicy.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/Settings.h"
#include "Platform/Core/UUID.h"
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Helpers/InstallRecord.h"
#include "Platform/Helpers/Manifest.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef ZORVIK_PAM_MODULE_FOLDER
#define ZORVIK_PAM_MODULE_FOLDER "/usr/lib/security"
#endif

namespace ZorvikRebootHelper {

namespace fs = std::filesystem;
namespace Helpers = Platform::Helpers;

namespace {

[[noreturn]] void fail(LoginPolicy::Failure f, const std::string& what) { throw LoginPolicy::Error(f, what); }
[[noreturn]] void storage(const std::string& what) {
    fail(LoginPolicy::Failure::storage, what + ": " + std::strerror(errno));
}

// The file's lines, each with its line feed (the last may have none).
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> all;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        all.push_back(text.substr(at, next - at));
        at = next;
    }
    return all;
}

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> w;
    std::istringstream in{std::string(line)};
    for (std::string word; in >> word;) w.push_back(word);
    return w;
}

bool isModuleLine(std::string_view line) { return words(line) == std::vector<std::string>{"auth", "optional", moduleName}; }

// The anchor's line index, or -1.
int anchorIndex(const std::vector<std::string_view>& all) {
    for (std::size_t i = 0; i < all.size(); ++i)
        if (words(all[i]) == std::vector<std::string>{"@include", "common-auth"}) return int(i);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto w = words(all[i]);
        if (!w.empty() && w[0] == "auth")
            for (const auto& x : w)
                if (x == "pam_unix.so" || x.ends_with("/pam_unix.so")) return int(i);
    }
    return -1;
}

std::string joined(const std::vector<std::string_view>& all) {
    std::string out;
    for (auto l : all) out += l;
    return out;
}

bool safeRootFolder(const fs::path& folder) {
    struct stat st{};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Copies a regular file's bytes into a new file (O_EXCL) of the given mode.
void copyInto(const fs::path& from, int dirfd, const std::string& name, mode_t mode) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) throw Platform::Error(from.string() + ": " + std::strerror(errno));
    const int out = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        throw Platform::Error(name + ": " + std::strerror(e));
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 || ::write(out, buffer, std::size_t(n)) != n) {
            ok = false;
            break;
        }
    }
    ok = ok && ::fsync(out) == 0;
    ::close(in);
    ::close(out);
    if (!ok) {
        ::unlinkat(dirfd, name.c_str(), 0);
        throw Platform::Error(name + ": copy failed");
    }
}

} // namespace

std::optional<std::string> insertModuleLine(std::string_view pamFile) {
    auto all = lines(pamFile);
    for (auto l : all)
        if (isModuleLine(l)) return std::nullopt;
    const int anchor = anchorIndex(all);
    if (anchor < 0) return std::nullopt;
    static const std::string line = std::string(moduleLine) + "\n";
    all.insert(all.begin() + anchor, line);
    return joined(all);
}

std::optional<std::string> removeModuleLine(std::string_view pamFile) {
    auto all = lines(pamFile);
    if (moduleLineCount(pamFile) != 1) return std::nullopt;
    const int anchor = anchorIndex(all);
    if (anchor < 1 || !isModuleLine(all[std::size_t(anchor - 1)])) return std::nullopt;
    all.erase(all.begin() + (anchor - 1));
    return joined(all);
}

bool hasAnchor(std::string_view pamFile) { return anchorIndex(lines(pamFile)) >= 0; }

int moduleLineCount(std::string_view pamFile) {
    int n = 0;
    for (auto l : lines(pamFile)) n += isModuleLine(l);
    return n;
}

LoginPolicy::Places LoginPolicy::systemPlaces() {
    std::string why;
    const auto record = Helpers::readInstallRecord(&why);
    if (!record) fail(Failure::storage, why);
    Places p;
    p.stateFolder = Helpers::rooted("/var/lib/zorvik/reboot-helper");
    std::string pam = "/etc/pam.d/lightdm";
    if (const auto* v = record->document.find("pamService"); v && v->isString() && !v->asString().empty() &&
                                                             v->asString()[0] == '/')
        pam = v->asString();
    p.pamFile = Helpers::rooted(pam);
    p.moduleFolder = Helpers::rooted(ZORVIK_PAM_MODULE_FOLDER);
    p.prefix = Helpers::rooted(record->prefix);
    return p;
}

LoginPolicy::LoginPolicy(Places places, ConsoleUser consoleUser)
    : places_(std::move(places)), consoleUser_(std::move(consoleUser)) {
    if (::geteuid() != 0) fail(Failure::denied, "not running as root");
    std::error_code ignored;
    fs::create_directories(places_.stateFolder.parent_path(), ignored);
    if (::mkdir(places_.stateFolder.c_str(), 0700) != 0 && errno != EEXIST) storage(places_.stateFolder.string());
    directory_ = ::open(places_.stateFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory_ < 0) storage(places_.stateFolder.string());
    struct stat st{};
    if (::fstat(directory_, &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0) {
        ::close(directory_);
        directory_ = -1;
        errno = EPERM;
        storage(places_.stateFolder.string() + " is not root's alone");
    }
    readOwner();
}

LoginPolicy::~LoginPolicy() {
    if (directory_ >= 0) ::close(directory_);
}

void LoginPolicy::readOwner() {
    owner.reset();
    const int fd = ::openat(directory_, "owner.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0 && st.st_size >= 1 &&
        st.st_size <= 65535) {
        text.resize(std::size_t(st.st_size));
        if (::read(fd, text.data(), text.size()) != ssize_t(text.size())) text.clear();
    }
    ::close(fd);
    if (text.empty()) return;
    try {
        const auto document = Platform::Json::parse(text);
        const auto* uid = document.isObject() ? document.find("uid") : nullptr;
        if (!uid || uid->hasFraction()) return;
        std::int64_t n = -1;
        if (uid->kind() == Platform::Json::Value::Kind::int64) n = uid->asInt64();
        if (n >= std::int64_t(firstUserID) && n <= std::int64_t(UINT32_MAX)) owner = uid_t(n);
    } catch (const Platform::Json::ParseError&) {
        // not a record: no owner
    }
}

void LoginPolicy::writeAtomically(std::string_view bytes, const std::string& name) {
    const std::string temporary = "pending-" + Platform::UUID::random().uuidString();
    const int fd = ::openat(directory_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) storage(temporary);
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && ::fsync(fd) == 0 &&
                    ::renameat(directory_, temporary.c_str(), directory_, name.c_str()) == 0 && ::fsync(directory_) == 0;
    const int e = errno;
    ::close(fd);
    ::unlinkat(directory_, temporary.c_str(), 0);
    errno = e;
    if (!ok) storage(name);
}

std::string LoginPolicy::readPamFile() {
    const int fd = ::open(places_.pamFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(Failure::policy, places_.pamFile.string() + ": " + std::strerror(errno));
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(fd);
            if (n < 0) fail(Failure::policy, places_.pamFile.string() + ": unreadable");
            return text;
        }
        text.append(buffer, std::size_t(n));
        if (text.size() > 1024 * 1024) {
            ::close(fd);
            fail(Failure::policy, places_.pamFile.string() + ": too large");
        }
    }
}

void LoginPolicy::storePamFile(const std::string& text) {
    const fs::path folder = places_.pamFile.parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) fail(Failure::policy, folder.string() + ": " + std::strerror(errno));
    const std::string temporary = ".zorvik-" + Platform::UUID::random().uuidString();
    const std::string name = places_.pamFile.filename().string();
    const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
              ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && ::renameat(dir, temporary.c_str(), dir, name.c_str()) == 0 && ::fsync(dir) == 0;
    if (!ok) ::unlinkat(dir, temporary.c_str(), 0);
    ::close(dir);
    if (!ok) fail(Failure::policy, places_.pamFile.string() + ": not stored");
}

bool LoginPolicy::isInstalled() {
    if (!owner) return false;
    std::string text;
    try {
        text = readPamFile();
    } catch (const Error&) {
        return false;
    }
    struct stat st{};
    if (::lstat(places_.module().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
        return false;
    if (!removeModuleLine(text)) return false;
    return Helpers::hasMakerSignature(places_.module(), moduleIdentifier);
}

void LoginPolicy::secureStagingItem(const fs::path& item) {
    struct stat st{};
    if (::lstat(item.c_str(), &st) != 0) storage(item.string());
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        errno = EPERM;
        storage(item.string() + " is not a file of its own");
    }
    if (::lchown(item.c_str(), 0, 0) != 0 || ::chmod(item.c_str(), 0644) != 0) storage(item.string());
}

void LoginPolicy::configure(bool enable, uid_t uid) {
    // 1.
    const auto console = consoleUser_();
    if (!console || *console != uid || (owner && *owner != uid)) fail(Failure::denied, "not the owner at the console");
    // 2.
    const std::string r0 = readPamFile();
    if (!hasAnchor(r0)) fail(Failure::policy, "no anchor in " + places_.pamFile.string());

    if (!enable) {
        if (moduleLineCount(r0) > 0) {
            const auto swapped = removeModuleLine(r0);
            if (!swapped) fail(Failure::policy, "the module line is not where it goes");
            if (readPamFile() != r0) fail(Failure::policy, "the PAM file changed meanwhile");
            storePamFile(*swapped);
        }
        if (moduleLineCount(readPamFile()) > 0) fail(Failure::policy, "the module line is still there");
        if (::unlinkat(directory_, "owner.json", 0) != 0 && errno != ENOENT) storage("owner.json");
        if (::fsync(directory_) != 0) storage(places_.stateFolder.string());
        owner.reset();
        return;
    }

    // 3.
    if (isInstalled() && owner == uid) return;
    // 4.
    const auto swapped = insertModuleLine(r0);
    if (!swapped) fail(Failure::policy, "the module line cannot go in");
    // 5-6: the product this process was started from, not what its arguments say.
    std::error_code ec;
    const fs::path self = fs::read_symlink(places_.selfExecutable, ec);
    if (ec || self != places_.helper() || !Helpers::unsafePathReason(self).empty() ||
        !Helpers::hasMakerSignature(places_.helper(), helperIdentifier))
        fail(Failure::signature, "not the installed reboot helper: " + self.string());
    if (!Helpers::hasMakerSignature(places_.application(), applicationIdentifier))
        fail(Failure::signature, "the installed application is not the recorded one");
    const auto info = places_.prefix / "libexec/zorvik/Info.json";
    if (!Helpers::unsafePathReason(info).empty() ||
        Platform::InfoPlist::load(info).boolean("ZorvikRebootRecoveryEnabled") != true)
        fail(Failure::signature, "reboot recovery is not enabled in " + info.string());
    if (!Helpers::hasMakerSignature(places_.moduleSource(), moduleIdentifier))
        fail(Failure::signature, "the module is not the recorded one");
    // 7.
    if (!fs::exists(fs::symlink_status(places_.moduleFolder))) {
        if (!safeRootFolder(places_.moduleFolder.parent_path()) || ::mkdir(places_.moduleFolder.c_str(), 0755) != 0)
            storage(places_.moduleFolder.string());
        ::chmod(places_.moduleFolder.c_str(), 0755);
    }
    if (!safeRootFolder(places_.moduleFolder) || !Helpers::unsafePathReason(places_.moduleFolder).empty()) {
        errno = EPERM;
        storage(places_.moduleFolder.string() + " is not root's alone");
    }
    // 8-16.
    const std::string staging = "plugin-" + Platform::UUID::random().uuidString() + ".so";
    const fs::path stagingPath = places_.stateFolder / staging;
    struct RemoveStaging {
        fs::path p;
        ~RemoveStaging() {
            std::error_code ignored;
            fs::remove_all(p, ignored);
        }
    } removeStaging{stagingPath};
    fs::copy(places_.moduleSource(), stagingPath, fs::copy_options::copy_symlinks);
    secureStagingItem(stagingPath);
    if (!Helpers::hasMakerSignature(stagingPath, moduleIdentifier)) fail(Failure::signature, "the staging copy differs");
    if (fs::exists(fs::symlink_status(places_.module()))) {
        if (!Helpers::hasMakerSignature(places_.module(), moduleIdentifier))
            fail(Failure::signature, "an unknown module is installed at " + places_.module().string());
        fs::remove(places_.module());
    }
    if (::rename(stagingPath.c_str(), places_.module().c_str()) != 0) {
        if (errno != EXDEV) throw Platform::Error(places_.module().string() + ": " + std::strerror(errno));
        // Another file system: copied next to its place, then renamed there.
        const int dir = ::open(places_.moduleFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) storage(places_.moduleFolder.string());
        const std::string temporary = ".zorvik-" + Platform::UUID::random().uuidString();
        try {
            copyInto(stagingPath, dir, temporary, 0644);
        } catch (...) {
            ::close(dir);
            throw;
        }
        const bool moved = ::renameat(dir, temporary.c_str(), dir, moduleName) == 0 && ::fsync(dir) == 0;
        if (!moved) ::unlinkat(dir, temporary.c_str(), 0);
        ::close(dir);
        if (!moved) storage(places_.module().string());
    }
    // 13.
    const auto still = consoleUser_();
    if (!still || *still != uid || readPamFile() != r0) fail(Failure::policy, "the console or the PAM file changed meanwhile");
    // 14.
    writeAtomically(r0, "original-login-policy");
    writeAtomically("{\"uid\":" + std::to_string(uid) + "}\n", "owner.json");
    owner = uid;
    // 15.
    storePamFile(*swapped);
}

} // namespace ZorvikRebootHelper
