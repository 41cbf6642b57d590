#pragma once
#include "Kaldrevian/Protocol/QualityProfile.h"
#include "Kaldrevian/Protocol/QualitySettings.h"
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace Platform { class UserDefaults; }

namespace Kaldrevian {

// The viewer's video tuning for one host, kept in the user defaults.
struct RemoteVideoTuning {
    std::int64_t longEdge = 2560;
    std::int64_t fps = 60;
    std::int64_t bitrate = 10'000'000;
    bool gameMode = false;
    ZorvikStreamStutterTest stutterTest = ZorvikStreamStutterTest::off;
    bool operator==(const RemoteVideoTuning&) const = default;

    static constexpr std::array<std::int64_t, 5> longEdgeOptions{1280, 1920, 2560, 3200, 4096};
    static constexpr std::array<std::int64_t, 5> fpsOptions{15, 30, 60, 90, 120};
    static constexpr std::array<std::int64_t, 5> bitrateOptions{3'000'000, 5'000'000, 10'000'000, 15'000'000, 20'000'000};
    static constexpr std::array<std::int64_t, 6> customBitrateOptions{3'000'000,  5'000'000,  10'000'000,
                                                                      15'000'000, 20'000'000, 30'000'000};

    // prefix: "viewer.display." followed by the host's identifier, or none.
    static bool useDefault(const std::optional<std::string>& prefix, const Platform::UserDefaults& defaults);
    static QualityProfile storedProfile(const std::optional<std::string>& prefix, bool allowViewerWide,
                                        const Platform::UserDefaults& defaults);
    static RemoteVideoTuning load(const std::optional<std::string>& prefix, const Platform::UserDefaults& defaults);
    static void save(QualityProfile profile, const std::string& prefix, Platform::UserDefaults& defaults);
    static void saveDefault(QualityProfile profile, Platform::UserDefaults& defaults);
    static bool isAllowedCustom(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate);
};

// The own stream's settings for a profile: frame rate snapped down to 120,
// 90, 60, 30 or 15 under the display's cap; transport and stutter test from
// the profile's selectable form.
QualitySettings makeStreamQualitySettings(QualityProfile profile, const Bytes& clientFingerprint,
                                          std::int64_t displayFPSCap, std::int64_t longEdge, std::int64_t fps,
                                          std::int64_t bitrate);
// The same for exactly the given profile, not its selectable form: what a
// viewer's own request carries.
QualitySettings makeRequestedStreamSettings(QualityProfile profile, const Bytes& clientFingerprint,
                                            std::int64_t displayFPSCap, std::int64_t longEdge, std::int64_t fps,
                                            std::int64_t bitrate);

} // namespace Kaldrevian
