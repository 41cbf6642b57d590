#pragma once
#include "Platform/XInput/SyntheticEvent.h"
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Platform::XInput {

// Posts synthetic input to an X server through the XTEST extension. Events
// posted this way come from the server's XTEST devices, which is how the
// server (and the curtain's local-input watch) tells them from local input.
// What XTEST cannot express (pen pressure and tilt, proximity, smooth scroll)
// goes through virtual uinput devices where /dev/uinput can be opened, and
// is dropped where it cannot; supportsTablet() says which.
class XTestInjector {
public:
    // $DISPLAY when displayName is empty; null when the display cannot be
    // opened or has no XTEST extension.
    static std::unique_ptr<XTestInjector> open(const std::string& displayName = {});
    ~XTestInjector();

    // False when the event could not be expressed or the server refused it.
    bool post(const SyntheticEvent& event);
    std::optional<std::pair<double, double>> cursorPosition() const;
    // Whether the key of this platform key code is down on the X server.
    bool isKeyDown(std::uint16_t macKeyCode) const;
    bool supportsTablet() const;
    bool supportsSmoothScroll() const;
    // Puts back keyboard mappings borrowed to type characters the layout lacks.
    void restoreTemporaryMappings();
    size_t temporaryMappingCount() const;

private:
    struct Impl;
    explicit XTestInjector(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::XInput
