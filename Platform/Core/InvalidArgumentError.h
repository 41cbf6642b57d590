#pragma once
#include "Platform/Core/Error.h"

namespace Platform {

// A call's argument has a shape the callee does not take.
class InvalidArgumentError : public Error {
public:
    using Error::Error;
};

} // namespace Platform
