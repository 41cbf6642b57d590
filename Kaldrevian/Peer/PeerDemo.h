#pragma once
#include <optional>
#include <string>

namespace Kaldrevian {

// A host and a viewer NativePeer on loopback in this process, their signals
// carried as the session carries them; for the main command and the benchmark.
struct PeerDemoResult {
    bool connected = false;
    double secondsToConnected = 0;    // creation to both control channels open
    double secondsToFirstControl = 0; // viewer's heartbeat sent to the host's reply received
    std::optional<std::string> failure;
};

// Runs on the main actor's loop (the caller's thread); bounded by timeoutSeconds.
PeerDemoResult runPeerDemo(double timeoutSeconds = 15);

} // namespace Kaldrevian
