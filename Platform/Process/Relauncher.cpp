/*
 * Starts a new instance of a program and lets that instance wait for the starting process to end.
 * Both ways of relaunching check the executable and then meet in spawnWaiting, which passes on
 * this process's pid and start time in a flag. The new instance gives its arguments to
 * awaitPreviousInstance, which polls /proc until that pair no longer matches or its attempts run
 * out. Nothing here ends the old process; that is left to the caller.
 */
#include "Platform/Process/Relauncher.h"
#include "Platform/Core/Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Platform::Process::Relauncher {

namespace {

const Platform::Log& relauncherLog() {
    static const Platform::Log l("com.telvorani.platform", "Relaunch");
    return l;
}

// Returns false so that a caller can refuse in a single return statement. The reason is logged
// even when why is null.
bool refuse(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    relauncherLog().error("relaunch_refused", {Platform::Log::pub("reason", reason)});
    return false;
}

bool spawnWaiting(const std::string& path, const std::vector<std::string>& arguments, std::string* why) {
    const pid_t self = ::getpid();
    // Read with the same function the new instance polls with, so both sides compare the same
    // number.
    const auto start = processStartTime(self);
    if (!start) return refuse(why, "own start time unknown");
    std::vector<std::string> args{path};
    // Starts at 1 because path takes the place of argv[0]. Flags from an earlier relaunch are
    // dropped, so {"old", "host", "--relaunch-after=5:9"} leaves path, "host" and one new flag.
    for (size_t i = 1; i < arguments.size(); ++i)
        if (arguments[i].rfind(waitFlag, 0) != 0) args.push_back(arguments[i]);
    args.push_back(std::string(waitFlag) + std::to_string(self) + ":" + std::to_string(*start));
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = -1;
    const int rc = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return refuse(why, std::string("spawn failed: ") + std::strerror(rc));
    relauncherLog().notice("relaunch_started", {Platform::Log::pub("pid", std::int64_t(child))});
    return true;
}

} // namespace

std::vector<std::string> ownArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> out;
    // Each argument in cmdline ends with a zero byte, so an empty argument comes back as an empty
    // string.
    std::string arg;
    while (std::getline(in, arg, '\0')) out.push_back(arg);
    return out;
}

bool relaunchInto(const std::filesystem::path& executable, const std::vector<std::string>& arguments, std::string* why) {
    struct stat named {};
    // The regular file test is needed beside access, because X_OK also succeeds on a directory
    // that can be searched.
    if (::stat(executable.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || ::access(executable.c_str(), X_OK) != 0)
        return refuse(why, "not an executable file");
    return spawnWaiting(executable.string(), arguments, why);
}

std::optional<unsigned long long> processStartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // In "7 (a) b) S 1 ..." the text after the last parenthesis starts with field 3, the state.
    // The loop then skips fields 4 to 21, which leaves the stream at field 22.
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    fields >> state;
    // A zombie has already ended and only waits for its parent to collect it, so it counts as
    // gone.
    if (state == "Z" || state == "X") return std::nullopt;
    std::string skip;
    for (int field = 4; field < 22; ++field) fields >> skip;
    unsigned long long start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

bool relaunch(const std::filesystem::path& selfLink, const std::vector<std::string>& arguments, std::string* why) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(selfLink, ec);
    if (ec) return refuse(why, "executable unknown: " + ec.message());
    const std::string path = target.string();
    // Linux adds this suffix to the link's text once the running file's name has been removed.
    static const std::string deleted = " (deleted)";
    if (path.size() >= deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        return refuse(why, "executable replaced");
    struct stat named {}, running {};
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return refuse(why, "not an executable file");
    // The link's own target is the running image: another file at its path is a replacement.
    if (::stat(selfLink.c_str(), &running) != 0 || running.st_dev != named.st_dev || running.st_ino != named.st_ino)
        return refuse(why, "executable replaced");
    return spawnWaiting(path, arguments, why);
}

bool relaunch(std::string* why) { return relaunch("/proc/self/exe", ownArguments(), why); }

std::vector<std::string> awaitPreviousInstance(const std::vector<std::string>& arguments, int attempts,
                                               std::chrono::milliseconds interval, bool* timedOut) {
    if (timedOut) *timedOut = false;
    std::vector<std::string> rest;
    std::optional<std::pair<pid_t, unsigned long long>> previous;
    for (const auto& a : arguments) {
        if (a.rfind(waitFlag, 0) != 0) {
            rest.push_back(a);
            continue;
        }
        const std::string value = a.substr(std::strlen(waitFlag));
        const auto colon = value.find(':');
        try {
            // A flag without a colon leaves previous as it was. Text that does not start with a
            // number, or a number out of range, throws. Of several well-formed flags the last one
            // counts.
            if (colon != std::string::npos)
                previous = std::pair{pid_t(std::stol(value.substr(0, colon))), std::stoull(value.substr(colon + 1))};
        } catch (const std::exception&) {
            previous.reset(); // a malformed flag waits for nothing
        }
    }
    if (!previous) return rest;
    // The check comes before the sleep, so a process that is already gone costs no delay. The
    // default 150 attempts of 200 ms add up to about 30 seconds.
    for (int i = 0; i < attempts; ++i) {
        const auto start = processStartTime(previous->first);
        if (!start || *start != previous->second) return rest;
        std::this_thread::sleep_for(interval);
    }
    relauncherLog().notice("relaunch_previous_still_running", {Platform::Log::pub("pid", std::int64_t(previous->first))});
    // The arguments are returned after a timeout too; this value is how a caller tells the two
    // outcomes apart.
    if (timedOut) *timedOut = true;
    return rest;
}

} // namespace Platform::Process::Relauncher
