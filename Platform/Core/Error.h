#pragma once
#include <stdexcept>
#include <string>

namespace Platform {

// Base of every error the system throws; what() is the developer text,
// localizedDescription() the text a user may see.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual std::string localizedDescription() const { return what(); }
};

// Thrown by a cancelled task at its next suspension point.
class CancellationError : public Error {
public:
    CancellationError() : Error("cancelled") {}
};

} // namespace Platform
