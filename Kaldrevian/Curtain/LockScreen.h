#pragma once
// Typing on the host's X lock screen: which process is the genuine locker,
// its password field, the keyboard layout's character table and the key
// events of each stroke, posted with every check before every event.
#include "Kaldrevian/Curtain/LockScreenTyping.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Platform::XInput {
class LockKeyboard;
class LockKeymap;
} // namespace Platform::XInput

namespace Kaldrevian {

// Platform key codes and event flags of the keys the typing presses itself.
namespace LockKeys {
constexpr std::uint16_t command = 55, shift = 56, option = 58, deleteKey = 51, returnKey = 36, tab = 48;
constexpr std::uint64_t commandFlag = 0x100000, shiftFlag = 0x20000, optionFlag = 0x80000;
} // namespace LockKeys

struct LockKeyboardLayout {
    struct Stroke {
        std::uint16_t code = 0;
        std::uint64_t modifiers = 0;
        bool operator==(const Stroke&) const = default;
    };
    std::string identifier;
    std::map<std::string, Stroke, std::less<>> strokes;

    // The current layout of the keyboard; none without a keymap or identifier.
    static std::optional<LockKeyboardLayout> make(Platform::XInput::LockKeyboard& keyboard);
    // The table of one keymap: the first way found to type a character wins.
    static LockKeyboardLayout make(const Platform::XInput::LockKeymap& keymap, std::string identifier);
};

// One stroke per character, in order; none for an empty text or table, or a
// character without a stroke.
std::optional<std::vector<LockKeyboardLayout::Stroke>> strokesForText(
    std::string_view text, const std::map<std::string, LockKeyboardLayout::Stroke, std::less<>>& strokes);

// A key event by platform key code, with the modifier flags held at that point.
struct LockKeyEvent {
    std::uint16_t code = 0;
    bool down = false;
    std::uint64_t flags = 0;
    bool operator==(const LockKeyEvent&) const = default;
};
// The modifier keys down (Command, Shift, Option), the key down and up, the
// modifiers up in reverse order.
std::optional<std::vector<LockKeyEvent>> keyEventsForStroke(std::uint16_t code, std::uint64_t modifiers);

// The lock screens the host may type into, from a root-owned list: one
// absolute executable path a line, optionally followed by " user=NAME" (it
// runs as that user, as a greeter does) and " field=window" (it shows no
// accessibility tree: its focus window is the field). The list, each listed
// executable and every folder above them must belong to the trusted owner
// and be writable by nobody else; otherwise the list counts as empty.
struct LockScreenEntry {
    std::filesystem::path executable;
    std::optional<std::string> user;
    bool fieldIsWindow = false;
};

class LockScreenAllowlist {
public:
    static constexpr const char* systemPath = "/etc/zorvik/lock-screens";
    LockScreenAllowlist(std::filesystem::path file, uid_t trustedOwner);
    // The entries of a trusted list, read now.
    std::vector<LockScreenEntry> entries() const;
    // The entry the process runs, when it is a listed lock screen running as
    // its user (the entry's, else this process's); read with the process pinned.
    std::optional<LockScreenEntry> genuine(pid_t pid) const;

private:
    std::filesystem::path file_;
    uid_t owner_;
};

// The lock screen's password field: an accessible element (its bus name and
// object path), or the focus window of a locker that has no tree.
struct LockScreenField {
    std::string accessible;
    std::uint32_t window = 0;
    pid_t pid = 0;
    bool operator==(const LockScreenField&) const = default;
};

// Typing into the genuine lock screen of one X display.
class X11LockScreenTyping : public LockScreenTyping {
public:
    struct Options {
        std::string displayName; // $DISPLAY when empty
        std::filesystem::path allowlist = LockScreenAllowlist::systemPath;
        uid_t trustedOwner = 0;
        // The session bus that leads to the accessibility bus; none: the environment's.
        std::optional<std::string> accessibilityBus;
        std::function<int()> lockState;             // 0 unlocked, 1 locked, 2 unknown
        std::function<bool()> inputPostingAvailable; // XTEST
        std::function<void(const std::string&)> declareUserActivity;
        // Stretches the accessibility timeouts and the search's time bound
        // (tests on a loaded machine); 1 keeps the product's.
        double accessibilityTimeScale = 1;
    };
    explicit X11LockScreenTyping(Options options);
    ~X11LockScreenTyping() override;

    Platform::Task<LoginWindowTypingResult> typeLoginWindowPassword(std::shared_ptr<const std::string> password,
                                                                    Gates gates) override;
    bool typeLiveLockKey(LiveLockInputKey key, const std::optional<std::string>& text,
                         const std::function<bool()>& stillAllowed) override;
    bool canBeginLiveLockInput(const std::function<bool()>& stillAllowed) override;

    int screenLockState() const;
    bool isGenuineLoginWindow(pid_t pid) const;
    // The focused password field of the genuine lock screen holding the keyboard.
    std::optional<LockScreenField> focusedSecureField();
    // The one enabled password field of a genuine lock screen, focused; bounded.
    std::optional<LockScreenField> findLoginWindowSecureField();
    bool keyboardLayoutUnchanged(const std::string& identifier);
    Platform::Task<bool> typeStrokes(std::vector<LockKeyboardLayout::Stroke> strokes, std::function<bool()> stillAllowed,
                                     std::string layoutIdentifier, LockScreenField field);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Kaldrevian
