// zorvik-fake-avahi: the stand-in Avahi daemon on a private bus of its own,
// for trying local network wake on a machine without avahi-daemon (a test
// tool, never installed). Prints the export line for DBUS_SYSTEM_BUS_ADDRESS,
// then each service as it is established or withdrawn, until SIGINT or SIGTERM.
#include "testing/FakeAvahi.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {
volatile std::sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }

std::string describe(const Testing::FakeAvahi::Service& s) {
    return "\"" + s.name + "\" type " + s.type + " domain " + s.domain + " port " + std::to_string(s.port) +
           (s.txt.empty() ? " (no TXT)" : " (TXT)");
}
} // namespace

int main() {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::string why;
    auto bus = Testing::DBusDaemon::start(&why);
    if (!bus) {
        std::fprintf(stderr, "zorvik-fake-avahi: no private bus: %s\n", why.c_str());
        return 1;
    }
    Testing::FakeAvahi avahi(bus->address());
    if (!avahi.ok()) {
        std::fprintf(stderr, "zorvik-fake-avahi: the daemon's name could not be taken on the bus\n");
        return 1;
    }
    std::printf("export DBUS_SYSTEM_BUS_ADDRESS='%s'\n", bus->address().c_str());
    std::fflush(stdout);
    std::vector<std::string> shown;
    while (!stop) {
        std::vector<std::string> now;
        for (const auto& s : avahi.established()) now.push_back(describe(s));
        for (const auto& s : now)
            if (std::find(shown.begin(), shown.end(), s) == shown.end()) std::printf("established %s\n", s.c_str());
        for (const auto& s : shown)
            if (std::find(now.begin(), now.end(), s) == now.end()) std::printf("withdrawn %s\n", s.c_str());
        std::fflush(stdout);
        shown = std::move(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
