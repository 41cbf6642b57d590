// zorvik-fake-logind: the stand-in logind on a private bus of its own, for a
// host on a display that no login session holds (a test tool, never
// installed): its one session is the caller's, active and unlocked. Prints
// the export line for DBUS_SYSTEM_BUS_ADDRESS, then waits for SIGINT or SIGTERM.
#include "testing/DBusDaemon.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {
volatile std::sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }
} // namespace

int main() {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) {
        std::fprintf(stderr, "zorvik-fake-logind: no private bus: %s\n", why.c_str());
        return 1;
    }
    Testing::FakeLogind logind(bus->address());
    if (!logind.ok()) {
        std::fprintf(stderr, "zorvik-fake-logind: logind's name could not be taken on the bus\n");
        return 1;
    }
    logind.setLocked(false);
    std::printf("export DBUS_SYSTEM_BUS_ADDRESS='%s'\n", bus->address().c_str());
    std::fflush(stdout);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
