#pragma once
// The desktop's input method over D-Bus, whose engine decides what the keys
// type (Hangul composition on X11 needs one; an XKB layout group alone types
// Latin letters): IBus on its own bus, or Fcitx 5 on the session bus.
#include <memory>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace Platform::Session {

class InputMethod {
public:
    enum class Kind { ibus, fcitx };
    struct Where {
        // IBus's bus; none: $IBUS_ADDRESS, else the address file IBus writes for the display.
        std::optional<std::string> ibusAddress;
        // The session bus for Fcitx; none: the environment's.
        std::optional<std::string> sessionAddress;
        // The X display whose IBus address file is read ($DISPLAY when empty).
        std::string displayName;
    };
    // The input method that answers, IBus first; null when none runs.
    static std::unique_ptr<InputMethod> find(const Where& where);
    ~InputMethod();
    InputMethod(const InputMethod&) = delete;
    InputMethod& operator=(const InputMethod&) = delete;

    Kind kind() const { return kind_; }
    // "IBus" or "Fcitx".
    const char* name() const { return kind_ == Kind::ibus ? "IBus" : "Fcitx"; }
    // The engine in use ("hangul", "xkb:us::eng", "keyboard-us"); none when the method does not answer.
    std::optional<std::string> currentEngine();
    // False when the method refused or did not answer.
    bool selectEngine(const std::string& engine);
    // The engine that types Hangul, and the Latin one used when none was seen before.
    std::string koreanEngine() const { return "hangul"; }
    std::string latinEngine() const { return kind_ == Kind::ibus ? "xkb:us::eng" : "keyboard-us"; }

private:
    InputMethod(Kind kind, GDBusConnection* bus) : kind_(kind), bus_(bus) {}
    Kind kind_;
    GDBusConnection* bus_;
};

// The address IBus wrote for a display: the IBUS_ADDRESS line of its file
// under $XDG_CONFIG_HOME/ibus/bus (or ~/.config/ibus/bus).
std::optional<std::string> ibusAddressFromFile(const std::string& displayName);

} // namespace Platform::Session
