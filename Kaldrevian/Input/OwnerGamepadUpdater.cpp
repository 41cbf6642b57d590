#include "Kaldrevian/Input/OwnerGamepadUpdater.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Input/OwnerGamepadArchive.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/UUID.h"
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-id128.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Kaldrevian {

namespace fs = std::filesystem;
using namespace GamepadHelper;
using Failure = OwnerGamepadUpdater::Failure;

namespace {

[[noreturn]] void invalid() { throw Failure(Failure::Kind::invalid); }

std::string upperUUID() {
    std::string s = Platform::UUID::random().uuidString();
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The type of what went wrong, never its text.
std::string errorTypeName(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const OwnerGamepadUpdater::Failure&) {
        return "Failure";
    } catch (const OwnerGamepadArchive::Invalid&) {
        return "Invalid";
    } catch (const CloudAPIError&) {
        return "CloudAPIError";
    } catch (const Platform::Error&) {
        return "Error";
    } catch (const std::exception&) {
        return "exception";
    }
}

// A work folder in the helper folder, removed with everything in it when it goes.
struct WorkFolder {
    fs::path path;
    Descriptor fd;
    WorkFolder(int folder, const fs::path& folderPath, const std::string& name) {
        if (::mkdirat(folder, name.c_str(), 0700) != 0) throw Platform::Error("cannot make the work folder");
        path = folderPath / name;
        fd = Descriptor(openBeneath(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) throw Platform::Error("cannot open the work folder");
    }
    ~WorkFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void writeAll(int fd, Platform::ByteView bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Platform::Error("cannot write the archive");
        written += std::size_t(n);
    }
}

std::int64_t revisionOf(const Platform::Json::Value& info) {
    const auto* r = info.find("ZorvikGamepadHelperRevision");
    return r && r->kind() == Platform::Json::Value::Kind::int64 ? r->asInt64() : 0;
}

} // namespace

std::shared_ptr<OwnerGamepadUpdater> OwnerGamepadUpdater::make() { return make(Options{}); }

std::shared_ptr<OwnerGamepadUpdater> OwnerGamepadUpdater::make(Options options) {
    return std::shared_ptr<OwnerGamepadUpdater>(new OwnerGamepadUpdater(std::move(options)));
}

OwnerGamepadUpdater::OwnerGamepadUpdater(Options o)
    : options(std::move(o)), queue_(std::make_shared<Platform::DispatchQueue>("Zorvik.gamepadUpdate")) {}

OwnerGamepadUpdater::~OwnerGamepadUpdater() = default;

std::optional<std::array<std::uint8_t, 16>> OwnerGamepadUpdater::applicationMachineID() {
    // This application's own id: the machine id itself never leaves the machine.
    const sd_id128_t application = SD_ID128_MAKE(5a, 6f, 72, 76, 69, 6b, 47, 61, 6d, 65, 70, 61, 64, 55, 70, 64);
    sd_id128_t id{};
    if (sd_id128_get_machine_app_specific(application, &id) < 0) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::copy(std::begin(id.bytes), std::end(id.bytes), out.begin());
    return out;
}

std::string OwnerGamepadUpdater::computeHardwareHash() const {
    const auto id = options.machineID ? options.machineID() : applicationMachineID();
    if (!id) invalid();
    std::string text = Platform::hexString(Platform::ByteView(id->data(), id->size()));
    for (auto& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return Platform::hexString(Platform::Crypto::sha256Bytes(Platform::view(text)));
}

bool OwnerGamepadUpdater::needsUpdate() const {
    auto folder = openOwnedFolder(options.places.folder);
    // A bundle whose signature does not verify fails the step: it is never replaced automatically.
    auto verified = verify(folder.get(), bundleName, options.signer);
    const auto info = readInfo(folder.get(), bundleName);
    const auto* revision = info.find("ZorvikGamepadHelperRevision");
    if (revision && revision->kind() == Platform::Json::Value::Kind::int64 && revision->asInt64() < 0) return true;
    const auto* format = info.find("ZorvikGamepadHIDFormat");
    if (!format || format->kind() != Platform::Json::Value::Kind::int64 || format->asInt64() != reportFormat) return true;
    return double(verified.manifest.profileExpiresAt) <= Platform::wallSecondsSince1970() + profileMargin;
}

fs::path OwnerGamepadUpdater::installScript() const {
    if (!options.installScript.empty()) return options.installScript;
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path() / "install-gamepad-helper.command";
}

Platform::Bytes OwnerGamepadUpdater::runTool(const fs::path& script, const std::vector<std::string>& arguments,
                                             double timeout) const {
    struct stat st{};
    if (::lstat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)))
        invalid();
    auto folder = openOwnedFolder(options.places.folder);
    WorkFolder work(folder.get(), options.places.folder, ".check-" + upperUUID());
    Descriptor output(::openat(work.fd.get(), "output", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output) invalid();
    std::vector<std::string> args = {"/bin/sh", script.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + options.places.home.string(), "LC_ALL=C"};
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) invalid();
    auto reaped = [&](int& status) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid;
    };
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    bool done = reaped(status);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::duration<double>(options.pollInterval));
        done = reaped(status);
    }
    if (!done) {
        ::kill(pid, SIGTERM);
        const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!reaped(status)) {
            if (std::chrono::steady_clock::now() >= grace) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(options.pollInterval));
        }
        throw Failure(Failure::Kind::timeout);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) invalid();
    struct stat out{};
    if (::fstat(output.get(), &out) != 0 || std::uint64_t(out.st_size) >= outputLimit) invalid();
    Descriptor in(openBeneath(work.fd.get(), "output", O_RDONLY | O_CLOEXEC));
    if (!in) invalid();
    Platform::Bytes bytes(std::size_t(out.st_size));
    if (!bytes.empty() && ::pread(in.get(), bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) invalid();
    return bytes;
}

void OwnerGamepadUpdater::install(const Package& package, const fs::path& script) const {
    auto archive = Platform::base64Decode(package.zip);
    if (!archive) invalid();
    if (archive->size() > archiveLimit) invalid();
    if (Platform::hexString(Platform::Crypto::sha256Bytes(*archive)) != package.sha256) invalid();
    if (package.root != archiveRoot) invalid();
    const auto entries = OwnerGamepadArchive::validate(*archive, package.root);
    auto folder = openOwnedFolder(options.places.folder);
    WorkFolder work(folder.get(), options.places.folder, ".download-" + upperUUID());
    {
        Descriptor fd(::openat(work.fd.get(), "helper.zip.partial", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) invalid();
        writeAll(fd.get(), *archive);
        if (::fsync(fd.get()) != 0 || ::renameat(work.fd.get(), "helper.zip.partial", work.fd.get(), "helper.zip") != 0) invalid();
    }
    if (::mkdirat(work.fd.get(), "unpacked", 0700) != 0) invalid();
    Descriptor unpacked(openBeneath(work.fd.get(), "unpacked", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!unpacked) invalid();
    OwnerGamepadArchive::extract(*archive, entries, unpacked.get());
    std::error_code ec;
    for (fs::recursive_directory_iterator it(work.path / "unpacked", fs::directory_options::none, ec), end; it != end;
         it.increment(ec)) {
        if (ec) invalid();
        if (it->is_symlink()) invalid();
    }
    if (ec) invalid();
    // The reply's digest proves nothing about who made the package: its bundle
    // must carry the team's signature, name this machine and not go back.
    Descriptor root(openBeneath(unpacked.get(), package.root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) invalid();
    auto verified = verify(root.get(), bundleName, options.signer);
    if (verified.manifest.hardwareHash != computeHardwareHash()) invalid();
    const auto info = readInfo(root.get(), bundleName);
    const auto* format = info.find("ZorvikGamepadHIDFormat");
    if (!format || format->kind() != Platform::Json::Value::Kind::int64 || format->asInt64() != reportFormat) invalid();
    if (revisionOf(info) < revisionOf(readInfo(folder.get(), bundleName))) invalid();
    runTool(script, {"--package", (work.path / "unpacked" / package.root).string()}, options.scriptTimeout);
}

void OwnerGamepadUpdater::check(const std::shared_ptr<CloudAccount>& account, std::function<bool()> isIdle) {
    if (task && !task->isDone()) return;
    const double now = Platform::wallSecondsSince1970();
    if (now < nextCheck) return;
    if (!isIdle || !isIdle()) return;
    if (!account) return;
    const auto credential = account->credential.get();
    if (!credential) return;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(options.places.folder / bundleName, ec))) return;
    nextCheck = now + checkSpacing;
    task = Platform::spawn(run(weak_from_this(), account, std::move(isIdle), credential->userId, credential->deviceId));
}

Platform::Task<void> OwnerGamepadUpdater::run(std::weak_ptr<OwnerGamepadUpdater> updater, std::weak_ptr<CloudAccount> account,
                                              std::function<bool()> isIdle, std::string userID, std::string deviceID) {
    auto self = updater.lock();
    if (!self) co_return;
    self.reset();
    auto finish = [&updater] {
        if (auto u = updater.lock()) u->task.reset();
    };
    auto deferred = [&updater](const std::exception_ptr& e) {
        if (auto u = updater.lock()) {
            u->logger.notice("owner_helper_update deferred", {Platform::Log::pub("error", errorTypeName(e))});
            u->task.reset();
        }
    };
    auto sameSignIn = [&] {
        auto acc = account.lock();
        const auto c = acc ? acc->credential.get() : std::nullopt;
        return isIdle() && c && c->userId == userID && c->deviceId == deviceID;
    };
    if (!account.lock()) co_return finish();
    auto u = updater.lock();
    if (!u) co_return;
    auto queue = u->queue_;
    std::exception_ptr error;
    bool needs = false;
    try {
        auto step = [u] { return u->needsUpdate(); };
        u.reset();
        needs = co_await queue->run(step);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) co_return deferred(error);
    if (!needs) {
        if (auto v = updater.lock()) {
            v->nextCheck = Platform::wallSecondsSince1970() + currentSpacing;
            v->task.reset();
        }
        co_return;
    }
    if (!sameSignIn()) co_return finish();
    std::string hash;
    try {
        auto v = updater.lock();
        if (!v) co_return;
        auto step = [v] { return v->computeHardwareHash(); };
        v.reset();
        hash = co_await queue->run(step);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) co_return deferred(error);
    Package package;
    try {
        auto acc = account.lock();
        if (!acc) co_return finish();
        Platform::Json::Value body = Platform::Json::Value::object();
        body.set("hardwareHash", hash);
        body.set("format", std::int64_t(3));
        body.set("revision", std::int64_t(0));
        package = co_await acc->requestDecoded<Package>(requestPath, "POST", body);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) co_return deferred(error);
    if (!sameSignIn()) co_return finish();
    const auto nowSeconds = std::int64_t(Platform::wallSecondsSince1970());
    if (package.hardwareHash != hash || package.format != reportFormat || package.revision < 0 ||
        !(nowSeconds + std::int64_t(lifetimeMargin) < package.expiresAt))
        co_return finish();
    fs::path script;
    if (auto v = updater.lock()) script = v->installScript();
    std::error_code ec;
    if (script.empty() || !fs::is_regular_file(script, ec)) co_return finish();
    try {
        auto v = updater.lock();
        if (!v) co_return;
        auto step = [v, package, script] { v->install(package, script); };
        v.reset();
        co_await queue->run(step);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) co_return deferred(error);
    if (auto v = updater.lock()) {
        v->nextCheck = Platform::wallSecondsSince1970() + currentSpacing;
        v->logger.notice("owner_helper_update installed",
                         {Platform::Log::pub("format", reportFormat), Platform::Log::pub("revision", package.revision)});
        v->task.reset();
    }
}

} // namespace Kaldrevian
