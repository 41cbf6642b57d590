#pragma once
#include "Platform/Core/Error.h"
#include <exception>
#include <string>

namespace Kaldrevian {

// The capture's own failures, with the texts the user sees.
class CaptureError : public Platform::Error {
public:
    enum class Kind { permission, noDisplay, curtainUnavailable, noFrames };
    static CaptureError permission() { return CaptureError(Kind::permission); }
    static CaptureError noDisplay() { return CaptureError(Kind::noDisplay); }
    static CaptureError curtainUnavailable() { return CaptureError(Kind::curtainUnavailable); }
    static CaptureError noFrames() { return CaptureError(Kind::noFrames); }

    explicit CaptureError(Kind kind);
    Kind kind() const { return kind_; }
    std::string localizedDescription() const override;
    bool operator==(const CaptureError& o) const { return kind_ == o.kind_; }

private:
    Kind kind_;
};

const char* rawValue(CaptureError::Kind kind);

// Whether a restart after this error is worth trying.
bool isRetryableCaptureError(const std::exception& error);
bool isRetryableCaptureError(std::exception_ptr error);
// Whether the error means the captured display is gone or unusable.
bool isDisplayLossCaptureError(const std::exception& error);
bool isDisplayLossCaptureError(std::exception_ptr error);

} // namespace Kaldrevian

template <> struct std::hash<Kaldrevian::CaptureError> {
    size_t operator()(const Kaldrevian::CaptureError& e) const noexcept { return size_t(e.kind()); }
};
