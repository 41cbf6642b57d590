#include "ZorvikRebootHelper/SubmitLogin.h"
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Helpers/HelperSocket.h"
#include "Platform/Helpers/InstallRecord.h"
#include "Platform/Helpers/Manifest.h"
#include "Platform/Helpers/Secret.h"
#include "Platform/Session/ConsoleUser.h"
#include "ZorvikRebootHelper/LoginPolicy.h"
#include "ZorvikRebootHelper/RebootClient.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ZorvikRebootHelper {

namespace Helpers = Platform::Helpers;

namespace {

constexpr std::size_t kMaximumLoginDocument = 8192;

// The installed `zorvik host` on the console's display, in a session of its own; failures are ignored.
void startHost() {
    const auto console = Platform::Session::readConsoleUser();
    const auto record = Helpers::readInstallRecord();
    if (!console || console->uid != ::geteuid() || !record) return;
    const auto application = Helpers::rooted(Helpers::InstallRecord::application(record->prefix));
    if (!Helpers::hasMakerSignature(application, applicationIdentifier)) return;
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) environment.emplace_back(*e);
    if (!console->display.empty()) environment.push_back("DISPLAY=" + console->display);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string path = application.string();
    char host[] = "host";
    char* argv[] = {const_cast<char*>(path.c_str()), host, nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        // A grandchild in a session of its own: nothing waits for it, and it outlives this process. The session
        // is made before the grandchild is, so that a kill of this process's group as it ends (its caller's
        // cleanup) cannot reach a grandchild that had not yet left it.
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
}

} // namespace

std::optional<Helpers::SecretBytes> readLoginDocument(int fd) {
    Helpers::SecretBytes document;
    document.reserve(kMaximumLoginDocument + 1);
    for (;;) {
        char buffer[4096];
        const std::size_t want = std::min<std::size_t>(sizeof buffer, kMaximumLoginDocument + 1 - document.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Helpers::wipe(buffer, sizeof buffer);
            break;
        }
        document.insert(document.end(), buffer, buffer + n);
        Helpers::wipe(buffer, std::size_t(n));
        if (document.size() > kMaximumLoginDocument) break;
    }
    if (document.empty() || document.size() > kMaximumLoginDocument) return std::nullopt;
    return document;
}

Helpers::SecretBytes submitRequestLine(std::string_view document) {
    Helpers::SecretBytes request;
    request.reserve((document.size() + 2) / 3 * 4 + 48);
    for (char c : std::string_view("{\"method\":\"submit\",\"document\":\"")) request.push_back(c);
    Helpers::base64Append(request, document);
    for (char c : std::string_view("\"}\n")) request.push_back(c);
    return request;
}

int runSubmitLogin() {
    auto read = readLoginDocument(0);
    if (!read) return 2;
    Helpers::SecretBytes& document = *read;

    const int fd = Helpers::connectToHelper(Helpers::rooted(rebootSocket));
    if (fd < 0) return 3;
    Helpers::SecretBytes request = submitRequestLine(Helpers::view(document));
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return 3;
        }
        sent += std::size_t(n);
    }
    Helpers::wipe(request.data(), request.size());
    Helpers::wipe(document.data(), document.size());
    // The answer, within 8 s of sending.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, int(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            ::close(fd);
            return 5;
        }
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0 || line.size() > maximumLine) {
            ::close(fd);
            return 3;
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    ::close(fd);
    const std::string word = replyWord(line).value_or("");
    if (word == "already-logged-in") startHost();
    if (word == "accepted" || word == "already-logged-in") {
        std::fputs("accepted\n", stdout);
        return 0;
    }
    std::fputs("failed\n", stdout);
    return 4;
}

} // namespace ZorvikRebootHelper
