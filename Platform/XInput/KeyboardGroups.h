#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The keyboard's XKB layout groups on an X server: the input sources a host
// user switches between. A layout group is what the X server switches by
// itself, without any input-method daemon.
namespace Platform::XInput {

struct KeyboardGroup {
    std::string id;   // "xkb:" + layout, + ":" + variant when there is one
    std::string name; // the group's XKB name ("Korean")
    // ISO 639 codes from the layout's rules description, "kor" as "ko" and "eng" as "en".
    std::vector<std::string> languages;
    bool asciiCapable = false; // the group's letter keys type the Latin letters
    // The server holds the group apart: a configured layout whose keys are
    // all the same as an earlier group's is merged into it by the keymap
    // compiler and cannot be locked.
    bool selectable = false;
    bool operator==(const KeyboardGroup&) const = default;
};

// The languages the rules description (xkeyboard-config's evdev.xml) gives a
// layout and variant: the variant's own list, else the layout's. Empty for an
// unknown layout or text that does not parse.
std::vector<std::string> layoutLanguages(std::string_view rulesXML, const std::string& layout, const std::string& variant);
// The same from the installed rules description, read once.
std::vector<std::string> installedLayoutLanguages(const std::string& layout, const std::string& variant);

class KeyboardGroups {
public:
    // $DISPLAY when empty; null without a server or XKB.
    static std::unique_ptr<KeyboardGroups> open(const std::string& displayName = {});
    ~KeyboardGroups();

    // The configured groups in group order; none when the server cannot say.
    std::optional<std::vector<KeyboardGroup>> groups();
    // The locked group, read after the server has acted on earlier requests.
    std::optional<int> lockedGroup();
    // Asks the server to lock the group; false when the request failed.
    bool lockGroup(int index);

private:
    struct Impl;
    explicit KeyboardGroups(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::XInput
