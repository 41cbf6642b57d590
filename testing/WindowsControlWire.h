#pragma once
// The scripted Windows PC's own reading and writing of the data-channel
// control messages, written from their contract and sharing no code with
// the client: the closed set of 47 case keys, the one-key object with its
// values under "_0" (and "_1"), and the records the PC answers with. A
// message the double does not cover here still goes through the client's
// records (see ScriptedWindowsHost).
#include "testing/WindowsSignalWire.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Testing::PCWire {

// The case keys, matched exactly and with case.
const std::array<std::string_view, 47>& controlKeys();

// One control message: its case key and the inner object's text.
struct Control {
    std::string key;
    std::string inner; // the JSON object under the key

    // Throws WireError: not an object, "Invalid number of keys found, expected one."
    // for none or several case keys, or a case value that is not an object.
    static Control decode(std::string_view text);
    // {"key":{"_0":value}}; value is JSON text.
    static std::string withValue(std::string_view key, std::string_view valueJSON);
    // "_0" of the inner object, required: throws WireError when missing or null.
    std::string value() const;
};

std::string uuidJSON(const UUID& u);
UUID readUUIDValue(std::string_view json); // throws WireError

// The viewer's probe of the PC's clock; three UUIDs, all required.
struct ClockProbe {
    UUID sessionID, epoch, requestID;
    static ClockProbe read(std::string_view objectJSON);
};

// The PC's answer: the probe's three identifiers and its own time stamps.
struct ClockSample {
    UUID sessionID, epoch, requestID;
    std::int64_t hostReceivedMS = 0, hostSentMS = 0;
    std::optional<std::int64_t> hostReceivedMonotonicUS, hostSentMonotonicUS;
    std::string encode() const;
};

// Status records. The viewer's curtain request {sessionID, enabled}.
struct CurtainRequest {
    UUID sessionID;
    bool enabled = false;
    static CurtainRequest read(std::string_view objectJSON); // throws WireError
};

// The screen-sharing request and its answer, which repeats the request's
// identifiers, says the state in force and adds windowsResult.
struct ScreenSharing {
    UUID sessionID, requestID;
    bool enabled = false;
    std::optional<std::string> windowsResult;
    static ScreenSharing read(std::string_view objectJSON); // throws WireError
    std::string encode() const;
};

// The PC's pointer: absent point means hidden.
struct HostPointer {
    UUID sessionID, epoch;
    std::uint64_t sequence = 1;
    std::optional<std::pair<double, double>> point;
    std::optional<bool> embeddedCursor;
    std::string encode() const;
};

// Messages the PC writes.
std::string curtainStatus(const UUID& sessionID, bool active, const std::optional<std::string>& notice);
std::string screenSharingChanged(const ScreenSharing& answer);
std::string hostPointer(const HostPointer& p);
std::string sessionEnded(const UUID& sessionID);
std::string lockState(bool locked);
std::string clipboardText(const UUID& exchange, std::string_view text);
std::string clockSample(const ClockSample& s);

} // namespace Testing::PCWire
