#pragma once
// The viewer's view of the PC's "computer sound off" feature, fed from every
// accepted ready record and sound-output status.
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/SettingsRecords.h"

#include <optional>
#include <string>

namespace WindowsRemoteClient {

struct WindowsAudioOutputState {
    static constexpr std::size_t maxNoticeBytes = 64;

    bool supported = false;
    bool available = false;
    bool requested = false;
    std::optional<bool> active; // unknown while absent
    std::optional<std::string> notice; // already the text to show
    std::optional<UUID> epoch;        // of the ready the state was last taken from

    void applyReady(const SessionReady& ready);
    // Ignored unless it belongs to this session and the stored ready's epoch.
    void applyStatus(const WindowsAudioOutputStatus& status, const UUID& sessionID, const UUID& readyEpoch);
    static std::optional<std::string> noticeText(const std::optional<std::string>& code);

    bool operator==(const WindowsAudioOutputState&) const = default;
};

} // namespace WindowsRemoteClient
