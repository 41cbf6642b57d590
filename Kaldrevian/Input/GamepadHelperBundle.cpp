#include "Kaldrevian/Input/GamepadHelperBundle.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Settings.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Kaldrevian::GamepadHelper {

using Platform::Error;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxManifest = 1 << 20, kMaxInfo = 1 << 16;
constexpr std::uint64_t kMaxFile = 64ull << 20;

[[noreturn]] void refuse(const std::string& why) { throw Error(why); }

void requireOwned(const struct stat& st, const std::string& what) {
    if (st.st_uid != ::geteuid()) refuse(what + " is not the user's");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) refuse(what + " is writable by others");
}

Platform::Bytes readAll(int fd, std::uint64_t limit, const std::string& what) {
    Platform::Bytes out;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse("cannot read " + what);
        if (n == 0) return out;
        if (out.size() + std::size_t(n) > limit) refuse(what + " is too large");
        out.insert(out.end(), buffer, buffer + n);
    }
}

Platform::Bytes readBeneath(int folder, const std::string& path, std::uint64_t limit) {
    Descriptor fd(openBeneath(folder, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) refuse("cannot open " + path);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) refuse(path + " is not a regular file");
    requireOwned(st, path);
    return readAll(fd.get(), limit, path);
}

// Every entry beneath the bundle: regular files with their modes; folders checked on the way.
void walk(int directory, const std::string& prefix, std::map<std::string, unsigned>& files) {
    const int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) refuse("cannot walk " + prefix);
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        refuse("cannot walk " + prefix);
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        struct stat st{};
        if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) refuse("cannot inspect " + path);
        requireOwned(st, path);
        if (S_ISDIR(st.st_mode)) {
            Descriptor sub(openBeneath(directory, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!sub) refuse("cannot open " + path);
            walk(sub.get(), path, files);
        } else if (S_ISREG(st.st_mode)) {
            files[path] = unsigned(st.st_mode & 07777);
        } else {
            refuse(path + " is neither a file nor a folder");
        }
    }
}

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// The executable as an anonymous, sealed copy: what runs later is exactly
// what was hashed here, whatever happens to the file meanwhile.
Descriptor sealedCopy(const Platform::Bytes& bytes, const std::string& digest, const std::string& path) {
    int raw = ::memfd_create(executableName, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (raw < 0 && errno == EINVAL) raw = ::memfd_create(executableName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    Descriptor fd(raw);
    if (!fd) refuse("cannot copy " + path);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) refuse("cannot copy " + path);
        done += std::size_t(n);
    }
    if (::fchmod(fd.get(), 0500) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        refuse("cannot seal the copy of " + path);
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) refuse("cannot read the copy of " + path);
    const auto copied = readAll(fd.get(), kMaxFile, path);
    if (Platform::hexString(Platform::Crypto::sha256Bytes(copied)) != digest) refuse(path + " changed");
    return fd;
}

} // namespace

Signer configuredSigner() {
    const auto& info = Platform::InfoPlist::main();
    Signer signer;
    if (auto key = info.string(signingKeySetting))
        if (auto bytes = Platform::base64Decode(*key); bytes && bytes->size() == 32) signer.publicKey = std::move(*bytes);
    signer.team = info.string(teamSetting).value_or(std::string());
    return signer;
}

Places places() {
    Places p;
    struct passwd pw{}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        p.home = found->pw_dir;
    const char* data = std::getenv("XDG_DATA_HOME");
    const fs::path base = data && data[0] == '/' ? fs::path(data) : p.home / ".local/share";
    p.folder = base / "zorvik" / "GamepadDevelopment";
    return p;
}

Descriptor& Descriptor::operator=(Descriptor&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}
Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int openBeneath(int directory, const std::string& relative, int flags) {
    open_how how{};
    how.flags = std::uint64_t(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    return int(::syscall(SYS_openat2, directory, relative.c_str(), &how, sizeof how));
}

Descriptor openOwnedFolder(const fs::path& folder) {
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved) || fs::path(resolved) != folder.lexically_normal())
        refuse("the helper folder is reached through a link");
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) refuse("cannot open the helper folder");
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) refuse("cannot inspect the helper folder");
    requireOwned(st, "the helper folder");
    return fd;
}

Manifest Manifest::parse(Platform::ByteView json) {
    const auto doc = Platform::Json::parse(json);
    if (!doc.isObject()) refuse("the manifest is not an object");
    auto text = [&](const char* key) {
        const auto* v = doc.find(key);
        if (!v || !v->isString()) refuse(std::string("the manifest lacks ") + key);
        return v->asString();
    };
    auto flag = [&](const Platform::Json::Value& in, const char* key) {
        const auto* v = in.find(key);
        return v && v->isBool() && v->asBool();
    };
    Manifest m;
    m.identifier = text("identifier");
    m.team = text("team");
    m.hardwareHash = text("hardwareHash");
    m.development = flag(doc, "development");
    if (const auto* e = doc.find("entitlements"); e && e->isObject()) m.virtualHID = flag(*e, virtualHIDEntitlement);
    const auto* expiry = doc.find("profileExpiresAt");
    if (!expiry || expiry->kind() != Platform::Json::Value::Kind::int64) refuse("the manifest lacks profileExpiresAt");
    m.profileExpiresAt = expiry->asInt64();
    const auto* files = doc.find("files");
    if (!files || !files->isArray()) refuse("the manifest lacks files");
    for (const auto& f : files->asArray()) {
        const auto* path = f.isObject() ? f.find("path") : nullptr;
        const auto* digest = f.isObject() ? f.find("sha256") : nullptr;
        const auto* mode = f.isObject() ? f.find("mode") : nullptr;
        if (!path || !path->isString() || !digest || !digest->isString() || !mode ||
            mode->kind() != Platform::Json::Value::Kind::int64 || mode->asInt64() < 0 || mode->asInt64() > 07777)
            refuse("a manifest entry is malformed");
        m.files.push_back({path->asString(), digest->asString(), unsigned(mode->asInt64())});
    }
    return m;
}

Verified verify(int folder, const std::string& bundle, const Signer& signer) {
    if (signer.publicKey.size() != 32 || signer.team.empty()) refuse("no helper signer is set");
    Descriptor root(openBeneath(folder, bundle, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) refuse("the bundle cannot be opened");
    struct stat st{};
    if (::fstat(root.get(), &st) != 0) refuse("cannot inspect the bundle");
    requireOwned(st, "the bundle");
    const auto manifestBytes = readBeneath(root.get(), manifestPath, kMaxManifest);
    const auto signature = readBeneath(root.get(), signaturePath, 64);
    if (signature.size() != 64 || !Platform::Crypto::ed25519Verify(signer.publicKey, manifestBytes, signature))
        refuse("the signature does not verify");
    Manifest manifest = Manifest::parse(manifestBytes);
    if (manifest.identifier != identifier || manifest.team != signer.team || !manifest.development)
        refuse("the signature is not the team's development signature");
    std::map<std::string, unsigned> present;
    walk(root.get(), "", present);
    present.erase(manifestPath);
    present.erase(signaturePath);
    std::map<std::string, const ManifestFile*> listed;
    for (const auto& f : manifest.files) listed[f.path] = &f;
    if (listed.size() != manifest.files.size() || listed.size() != present.size()) refuse("the bundle's files differ");
    Verified out;
    for (const auto& [path, mode] : present) {
        auto it = listed.find(path);
        if (it == listed.end() || it->second->mode != mode) refuse("the bundle's files differ");
        Descriptor fd(openBeneath(root.get(), path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) refuse("cannot open " + path);
        struct stat fst{};
        if (::fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) refuse(path + " changed");
        requireOwned(fst, path);
        const auto bytes = readAll(fd.get(), kMaxFile, path);
        if (Platform::hexString(Platform::Crypto::sha256Bytes(bytes)) != it->second->sha256) refuse(path + " changed");
        if (path == executablePath) out.executable = sealedCopy(bytes, it->second->sha256, path);
    }
    out.manifest = std::move(manifest);
    return out;
}

Platform::Json::Value readInfo(int folder, const std::string& bundle) {
    Descriptor root(openBeneath(folder, bundle, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) refuse("the bundle cannot be opened");
    auto info = Platform::Json::parse(readBeneath(root.get(), infoPath, kMaxInfo));
    if (!info.isObject()) refuse("the property list is not an object");
    return info;
}

} // namespace Kaldrevian::GamepadHelper
