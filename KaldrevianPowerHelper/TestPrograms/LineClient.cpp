// A client of a helper's line protocol for tests, run as a scratch user: it
// connects to the socket named by its one argument, sends each line it reads
// on standard input and prints each reply line; "EOF" when the helper closed
// the connection, "NOCONNECT" when it could not connect.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::printf("NOCONNECT\n");
        return 1;
    }
    std::printf("CONNECTED\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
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
