// The application's power helper client in a process of its own, for tests
// that run it as a scratch user against the real daemon: it opens the
// connection to the socket named by its argument, sends "begin", "renew",
// "renew", "end" one after another and prints each reply word on a line
// ("INVALIDATED" when the connection ended).
#include "Kaldrevian/Displays/PowerDaemonClient.h"
#include "Platform/Core/RunLoop.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    bool done = false;
    auto connection = Kaldrevian::PowerDaemonConnection::open(argv[1], [&] {
        std::printf("INVALIDATED\n");
        done = true;
    });
    const std::vector<std::string> requests{"begin", "renew", "renew", "end"};
    std::size_t next = 0;
    std::function<void()> send = [&] {
        if (next == requests.size()) {
            done = true;
            return;
        }
        connection->request(requests[next++], [&](const std::string& word) {
            std::printf("%s\n", word.c_str());
            std::fflush(stdout);
            send();
        });
    };
    send();
    Platform::MainActor::loop().runUntil([&] { return done; }, Platform::seconds(60));
    connection->invalidate();
    return done ? 0 : 1;
}
