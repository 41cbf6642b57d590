#pragma once
// The PC curtain section's rules, Qt-free: what the switch shows, when it
// may be used, and which rows follow it.
#include <optional>
#include <string>

namespace Kaldrevian {
class WindowsRemoteSession;
}

namespace Kaldrevian::Interface {

struct WindowsCurtainSectionState {
    bool on = false;
    bool enabled = false;
    // The status row: a busy indicator with its label, or the support text.
    bool busy = false;
    std::optional<std::string> status;
    std::optional<std::string> controlText;
    // The PC's own text, looked up as a key and shown as it comes.
    std::optional<std::string> notice;
    bool operator==(const WindowsCurtainSectionState&) const = default;

    static WindowsCurtainSectionState make(const WindowsRemoteSession& session);
};

} // namespace Kaldrevian::Interface
