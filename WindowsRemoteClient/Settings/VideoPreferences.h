#pragma once
// What the viewer remembers per Windows PC and per video mode, in the user
// defaults. Reads treat bad data as absent and invalid writes are skipped, so
// nothing here throws.
#include "WindowsRemoteClient/Protocol/VideoSettings.h"

#include "Platform/Core/ByteTypes.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {
class UserDefaults;
}

namespace WindowsRemoteClient {

class WindowsVideoPreferences {
public:
    static constexpr std::string_view defaultModeKey = "viewer.testS.windows.mode";
    static constexpr std::string_view globalRevisionKey = ".testS.mode.next.revision";
    static constexpr std::size_t storedJsonLimit = 1024;
    static constexpr WindowsAutomaticVideoLimits defaultLimits{2560, 60, 10'000'000};

    // `wallSeconds` stamps mode revisions (seconds since 1970).
    explicit WindowsVideoPreferences(Platform::UserDefaults& defaults,
                                     std::function<double()> wallSeconds = nullptr);

    // The per-PC prefixes; none for an empty owner or a key that is not 32 bytes.
    static std::optional<std::string> hostKey(std::string_view owner, Platform::ByteView publicKey);
    static std::optional<std::string> anonymousHostKey(Platform::ByteView publicKey);
    // An empty mode is "no mode".
    static std::string qualityKey(std::string_view prefix, std::string_view mode);
    static std::string displayKey(std::string_view prefix, std::string_view mode);
    static std::string limitsKey(std::string_view prefix, std::string_view mode);

    // The stored form of a chosen mode, and a stored text read back.
    static std::optional<std::string> storedForm(std::string_view mode);
    static std::optional<std::string> normalized(std::string_view stored);

    std::string defaultMode() const;
    void storeDefaultMode(std::string_view mode);
    std::optional<std::string> hostMode(std::string_view prefix) const;
    void saveMode(std::string_view mode, std::string_view prefix);
    std::string mode(const std::optional<std::string>& prefix) const;

    std::optional<WindowsVideoSettings> videoSettings(std::string_view prefix, std::string_view mode) const;
    void saveVideoSettings(const WindowsVideoSettings& settings, std::string_view prefix, std::string_view mode);
    std::optional<WindowsAutomaticVideoLimits> storedLimits(std::string_view key) const;
    WindowsAutomaticVideoLimits automaticLimits(std::string_view prefix, std::string_view mode) const;
    void migrateAutomaticLimits(std::string_view prefix, std::string_view mode);
    void saveAutomaticLimits(const WindowsAutomaticVideoLimits& limits, std::string_view prefix, std::string_view mode);
    std::optional<std::uint32_t> displayID(std::string_view prefix, std::string_view mode) const;
    bool automaticBitrateEnabled(std::string_view prefix, std::string_view mode) const;

    Platform::UserDefaults& defaults() const { return defaults_; }

private:
    std::optional<Platform::Bytes> storedJson(std::string_view key) const;
    void write(std::string_view key, const std::function<void()>& change);
    Platform::UserDefaults& defaults_;
    std::function<double()> wallSeconds_;
};

} // namespace WindowsRemoteClient
