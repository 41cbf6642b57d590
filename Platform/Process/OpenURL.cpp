/*
 * Checks the text of a URL, then starts a program on it as a child process and returns without
 * waiting for that program to end. The check runs first, so refused text starts nothing. Spawn
 * settings live in an object that releases them on every way out, throws included. Once the child
 * runs, a detached thread takes over its pid and collects its exit status.
 */
#include "Platform/Process/OpenURL.h"

#include "Platform/Core/Log.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Platform::Process {

namespace {

const Log& log() {
    static const Log l("Quorrelix", "process");
    return l;
}

bool isPlainAbsoluteURL(const std::string& url) {
    if (url.empty()) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    // A scheme first, so the opener can never read the text as an option.
    const auto colon = url.find(':');
    // A colon at index 0 means an empty scheme, so ":x" is refused here, as is "--help", which has
    // no colon at all.
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
    }
    return true;
}

struct SpawnAttributes {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnAttributes() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

void openURL(const std::string& url, const std::string& program) {
    if (!isPlainAbsoluteURL(url)) throw Error("open_url_refused");

    SpawnAttributes s;
    // These calls return an error number instead of setting errno. Or-ing them shows that one
    // failed but not which, hence the fixed message below.
    int failed = 0;
    for (int fd : {0, 1, 2})
        failed |= posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    failed |= posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    // The child starts with default signal handling and nothing blocked.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    failed |= posix_spawnattr_setsigmask(&s.attributes, &none);
    failed |= posix_spawnattr_setsigdefault(&s.attributes, &all);
    // The mask and the default set stored above take effect only when these flags are set.
    failed |= posix_spawnattr_setflags(&s.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (failed) throw Error("open_url_failed: spawn attributes");

    // argv needs writable char pointers, so both strings are copied; the copies must live until
    // posix_spawn returns.
    std::string programCopy = program, urlCopy = url;
    char* argv[] = {programCopy.data(), urlCopy.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attributes, argv, environ);
    if (rc != 0) {
        log().error("open_url_failed", {Log::pub("program", program), Log::pub("reason", std::strerror(rc))});
        throw Error(std::string("open_url_failed: ") + std::strerror(rc));
    }
    // The opener may wait for the browser; its exit must not leave a zombie.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace Platform::Process
