// A client of a helper's line protocol for tests, run as a scratch user: it
// connects to the socket named by its one argument, sends each line it reads
// on standard input and prints each reply line; "EOF" when the helper closed
// the connection, "NOCONNECT" when it could not connect. With the one
// argument "host" it stands in for the application's host instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <algorithm>
#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
#include <vector>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int connectTo(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One user's many connections: a process of that user holds as many as its
// descriptor limit allows, and a child of it holds the rest. Each prints
// "HELD k" for its own.
int flood(const char* socket, long wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const long capacity = limit.rlim_cur == RLIM_INFINITY ? wanted : long(limit.rlim_cur) - 16;
    std::vector<int> held;
    for (int failures = 0; long(held.size()) < std::min(wanted, capacity) && failures < 100;) {
        if (const int fd = connectTo(socket); fd >= 0) {
            held.push_back(fd);
        } else {
            ++failures;
            ::usleep(10000);
        }
    }
    std::printf("HELD %zu\n", held.size());
    std::fflush(stdout);
    if (long(held.size()) == capacity && capacity < wanted && ::fork() == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (int fd : held) ::close(fd); // the parent's copies keep them open
        return flood(socket, wanted - capacity);
    }
    ::sleep(120);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "flood") return flood(argv[2], std::atol(argv[3]));
    // Standing in for `zorvik host`: its start is recorded in $HOME.
    if (argc == 2 && std::string(argv[1]) == "host") {
        const char* home = std::getenv("HOME");
        const char* display = std::getenv("DISPLAY");
        if (!home) return 1;
        // Written aside and renamed, so that a test that sees the file reads it whole.
        const std::string path = std::string(home) + "/host-started", aside = path + ".part";
        std::FILE* f = std::fopen(aside.c_str(), "w");
        if (!f) return 1;
        const bool written = std::fprintf(f, "DISPLAY=%s\n", display ? display : "") > 0;
        if (std::fclose(f) != 0 || !written) return 1;
        return std::rename(aside.c_str(), path.c_str()) == 0 ? 0 : 1;
    }
    if (argc != 2) return 2;
    const int fd = connectTo(argv[1]);
    if (fd < 0) {
        std::printf("NOCONNECT\n");
        return 1;
    }
    std::printf("CONNECTED\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        if (line.rfind("@silent ", 0) == 0) {
            pollfd p{fd, POLLIN, 0};
            char c = 0;
            const bool closed = ::poll(&p, 1, std::atoi(line.c_str() + 8)) == 1 && ::recv(fd, &c, 1, MSG_PEEK) <= 0;
            std::printf("%s\n", closed ? "EOF" : "OPEN");
            std::fflush(stdout);
            continue;
        }
        line += "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
            std::printf("EOF\n");
            return 0;
        }
        std::string reply;
        for (char c = 0;;) {
            const ssize_t n = ::recv(fd, &c, 1, 0);
            if (n <= 0) {
                std::printf("EOF\n");
                return 0;
            }
            if (c == '\n') break;
            reply.push_back(c);
        }
        std::printf("%s\n", reply.c_str());
        std::fflush(stdout);
    }
    return 0;
}
