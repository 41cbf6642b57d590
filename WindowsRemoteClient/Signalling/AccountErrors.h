#pragma once
// The error of the web-socket routes and the vocabulary the account layer
// records a Windows connection attempt in.
#include "Platform/Core/Error.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace WindowsRemoteClient {

class WindowsAccountError : public Platform::Error {
public:
    enum class Kind { invalidResponse, expired, disconnected };
    static WindowsAccountError invalidResponse() { return WindowsAccountError(Kind::invalidResponse); }
    static WindowsAccountError expired() { return WindowsAccountError(Kind::expired); }
    static WindowsAccountError disconnected() { return WindowsAccountError(Kind::disconnected); }

    Kind kind() const { return kind_; }
    std::string localizedDescription() const override;

private:
    explicit WindowsAccountError(Kind k);
    Kind kind_;
};

// Progress stages of an account connection. The account layer maps them by
// position, so the order is fixed.
enum class WindowsConnectionDiagnostic {
    start = 0,
    startFiles = 1,
    approval = 2,
    negotiation = 3,
    reconnecting = 4,
    transport = 5,
    connected = 6,
    firstFrame = 7,
    ready = 8,
    failed = 9,
    ended = 10,
};

enum class WindowsFailureDiagnostic : int {
    unknown = 0,
    sessionUnauthorized = 1,
    sessionExpired = 2,
    deviceRevoked = 3,
    hostUnavailable = 4,
    hostInUse = 5,
    serviceUnavailable = 6,
};
// 0 to 6; none for any other raw value.
std::optional<WindowsFailureDiagnostic> windowsFailureDiagnostic(int rawValue);

// An error that names its failure category (the account layer's request error).
class WindowsDiagnosticError {
public:
    virtual ~WindowsDiagnosticError() = default;
    virtual WindowsFailureDiagnostic failureDiagnostic() const = 0;
};

// The raw value of the error's category, or 0 when it names none.
int failureCategory(const std::exception_ptr& error);

} // namespace WindowsRemoteClient
