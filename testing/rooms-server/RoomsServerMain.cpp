// A rooms service on loopback for running the system on one machine: the
// rooms fixture over TLS on an ephemeral 127.0.0.1 port with a CA made at
// start. A tool for trying the system here, not a product server.
//
//   zorvik-rooms-server --ca-out FILE
//
// Writes the CA certificate (PEM) to FILE, prints "port N" on standard output
// and serves until standard input ends, or SIGINT/SIGTERM.
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/Crypto.h"
#include "testing/RoomsFixture.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
extern "C" void requestStop(int) { stopRequested = 1; }
} // namespace

int main(int argc, char** argv) {
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    if (argc != 3 || std::string(argv[1]) != "--ca-out") {
        std::fprintf(stderr, "usage: zorvik-rooms-server --ca-out FILE\n");
        return 2;
    }
    try {
        std::signal(SIGINT, requestStop);
        std::signal(SIGTERM, requestStop);
        std::signal(SIGPIPE, SIG_IGN);
        Testing::RoomsFixture rooms;
        // The service holds a long poll open a while, as the real one does.
        rooms.setLongPollHold(std::chrono::milliseconds(3000));
        Platform::Files::writeFileAtomically(argv[2], Platform::toBytes(rooms.ca().certificatePEM()), 0600);
        std::printf("port %u\n", unsigned(rooms.port()));
        std::fflush(stdout);
        while (!stopRequested) {
            pollfd in{STDIN_FILENO, POLLIN, 0};
            int ready = ::poll(&in, 1, 200);
            if (ready > 0) {
                char buffer[256];
                if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break; // the owner went away
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorvik-rooms-server: %s\n", e.what());
        return 1;
    }
}
