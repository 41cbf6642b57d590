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
//
// The connection records protocol errors and survives a lost server: posting
// is then unavailable, and the injector connects again (at most once a
// second) when asked after the display has returned.
class XTestInjector {
public:
    // $DISPLAY when displayName is empty; null when the display cannot be
    // opened or has no XTEST extension.
    static std::unique_ptr<XTestInjector> open(const std::string& displayName = {});
    // Never null: connects now if it can, and later when it could not.
    static std::unique_ptr<XTestInjector> make(const std::string& displayName = {});
    ~XTestInjector();

    // Whether events can be posted now (reconnecting when the server was lost).
    bool available();
    // False when the event could not be expressed, the server refused it or
    // posting is unavailable. Requests are flushed, not waited for.
    bool post(const SyntheticEvent& event);
    // Waits until the server has acted on everything posted.
    void sync();
    std::optional<std::pair<double, double>> cursorPosition();
    // Whether the key of this platform key code is down on the X server.
    bool isKeyDown(std::uint16_t macKeyCode);
    // Down on the server and not pressed by this injector: held by the user
    // or another client.
    bool isKeyHeldElsewhere(std::uint16_t macKeyCode);
    // The X screen saver (or a locker drawing through it) is active.
    bool screenSaverActive();
    bool supportsTablet() const;
    bool supportsSmoothScroll() const;
    // Puts back keyboard mappings borrowed to type characters the layout lacks.
    void restoreTemporaryMappings();
    size_t temporaryMappingCount() const;
    // Protocol errors seen on the current connection.
    std::uint64_t protocolErrors() const;

private:
    struct Impl;
    explicit XTestInjector(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::XInput
