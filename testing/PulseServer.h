#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include "testing/RequireServer.h"
#include <string>
#include <sys/types.h>
#include <vector>

namespace Testing {

// A throwaway PulseAudio server for one test: null sinks, a unix socket in a
// scratch folder, HOME and XDG_RUNTIME_DIR pointed there. Stopped by its pid.
class PulseServer {
public:
    struct NullSink {
        std::string name;
        std::map<std::string, std::string> properties; // e.g. {"device.bus", "bluetooth"}
    };

    // Starts the server; on failure reason() says why and address() is empty.
    explicit PulseServer(std::vector<NullSink> sinks = {{"zorvik_test", {}}});
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool running() const { return pid_ > 0 && reason_.empty(); }
    const std::string& reason() const { return reason_; }
    // "unix:/path/to/socket" for libpulse.
    std::string address() const { return running() ? "unix:" + socket_.string() : std::string(); }
    pid_t pid() const { return pid_; }
    void stop();

private:
    std::filesystem::path dir_;
    std::filesystem::path socket_;
    pid_t pid_ = -1;
    std::string reason_;
};

} // namespace Testing

// Ends the test (a failure in CI, else a skip) when the server is not up.
#define ZORVIK_REQUIRE_PULSE(server) \
    if (!(server).running()) ZORVIK_SERVER_UNAVAILABLE("PulseAudio test server unavailable: " << (server).reason())
