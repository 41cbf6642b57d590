/*
 * Connects to a helper over a Unix socket and trades one line for one line, using plain system
 * calls. The connection is handed out only after the kernel reports the server's uid as 0. The
 * caller then owns the descriptor, passes it to the exchange and closes it.
 */
#include "Platform/Helpers/HelperSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The client side without Asio: the PAM module links this file on its own.
namespace Platform::Helpers {

namespace {
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }
} // namespace

int connectToHelper(const std::filesystem::path& socket, std::string* why) {
    auto fail = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return -1;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills the array is refused too, so the zeroed address keeps a terminating null
    // after the copy.
    if (socket.string().size() >= sizeof address.sun_path) return fail("socket path too long");
    std::memcpy(address.sun_path, socket.c_str(), socket.string().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(failure("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Taken before close, which may change errno.
        auto reason = failure(socket.string());
        ::close(fd);
        return fail(reason);
    }
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred || cred.uid != 0) {
        ::close(fd);
        return fail("the server does not run as root (uid " + std::to_string(cred.uid) + ")");
    }
    return fd;
}

std::optional<std::string> exchangeLine(int fd, const std::string& line, std::chrono::milliseconds timeout,
                                        std::size_t maximumLine) {
    // One deadline covers sending and receiving together: with 5000 ms, a send that takes 2000
    // leaves 3000 for the reply.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto remaining = [&] {
        // Held at zero or above, because poll reads a negative time-out as waiting without end.
        return int(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         deadline - std::chrono::steady_clock::now()).count()));
    };
    const std::string out = line + "\n";
    for (std::size_t sent = 0; sent < out.size();) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, remaining()) <= 0) return std::nullopt;
        // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE that could end the
        // process. MSG_DONTWAIT leaves the waiting to poll, which knows the deadline.
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
        if (n > 0) sent += std::size_t(n);
    }
    std::string in;
    in.reserve(maximumLine + 1); // never moved: the caller's wipe reaches every copy
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remaining()) <= 0) return std::nullopt;
        char c = 0;
        // Reads a byte at a time, so nothing after the line feed is taken from the socket.
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0) return std::nullopt;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return std::nullopt;
        }
        if (c == '\n') return in;
        // Tested after the line feed, so a reply of exactly maximumLine bytes is still accepted.
        if (in.size() >= maximumLine) return std::nullopt;
        in.push_back(c);
    }
}

} // namespace Platform::Helpers
