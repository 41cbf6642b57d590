#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The keyboard as the lock-screen typing needs it: the current XKB keymap in
// the locked group (what each physical key types with Shift and the level-three
// key), an identifier that changes with the layout or the group, and raw key
// presses by X keycode through XTEST.
namespace Platform::XInput {

// The X keycode of the physical key of a platform key code (its evdev code + 8).
std::optional<std::uint8_t> xKeycodeForMacKeyCode(std::uint16_t macKeyCode);

class LockKeymap {
public:
    virtual ~LockKeymap() = default;
    // The text the key types with these keys held, in the locked group; none
    // for a dead key, a key that types nothing, or a keycode out of range.
    virtual std::optional<std::string> translate(std::uint8_t keycode, bool shift, bool levelThree) const = 0;
    // The keys that press Shift, Control and the level-three shift
    // (ISO_Level3_Shift); none when the keymap has no such key.
    virtual std::optional<std::uint8_t> shiftKey() const = 0;
    virtual std::optional<std::uint8_t> controlKey() const = 0;
    virtual std::optional<std::uint8_t> levelThreeKey() const = 0;
};

class LockKeyboard {
public:
    // $DISPLAY when empty; null without a server, XKB or XTEST.
    static std::unique_ptr<LockKeyboard> open(const std::string& displayName = {});
    ~LockKeyboard();
    LockKeyboard(const LockKeyboard&) = delete;
    LockKeyboard& operator=(const LockKeyboard&) = delete;

    // The keymap's rules names (rules, model, layout, variant, options) and
    // the locked group's name; none when the server cannot say.
    std::optional<std::string> layoutIdentifier();
    // The keymap as it is now, read afresh; null when it cannot be read.
    std::unique_ptr<LockKeymap> keymap();
    // Presses or releases the key and waits until the server has acted on it.
    bool post(std::uint8_t keycode, bool down);

private:
    struct Impl;
    explicit LockKeyboard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::XInput
