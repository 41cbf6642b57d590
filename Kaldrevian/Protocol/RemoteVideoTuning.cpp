#include "Kaldrevian/Protocol/RemoteVideoTuning.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Settings.h"
#include <algorithm>

namespace Kaldrevian {

namespace {
constexpr const char* kDefaultKey = "viewer.quality.default";
constexpr const char* kViewerWideKey = "viewer.quality";
constexpr int kPolicyVersion = 2;

template <size_t N> bool contains(const std::array<std::int64_t, N>& a, std::int64_t v) {
    return std::find(a.begin(), a.end(), v) != a.end();
}

double nowSeconds() { return Platform::wallSecondsSince1970(); }

void store(QualityProfile profile, const std::string& key, const std::string& gameModeKey,
           const std::string& stutterKey, const std::string& revisionKey, Platform::UserDefaults& defaults) {
    const QualityProfile p = QualityProfiles::selectable(profile);
    defaults.set(key, Platform::Json::Value(std::string(QualityProfiles::rawValue(p))));
    defaults.set(key + ".policyVersion", Platform::Json::Value(std::int64_t(kPolicyVersion)));
    defaults.set(gameModeKey, Platform::Json::Value(false));
    defaults.set(stutterKey, Wire::encodeValue(QualityProfiles::stutterTest(p)));
    defaults.set(revisionKey, Platform::Json::Value(nowSeconds()));
}
} // namespace

bool RemoteVideoTuning::useDefault(const std::optional<std::string>& prefix, const Platform::UserDefaults& defaults) {
    if (!defaults.string(kDefaultKey)) return false;
    const double defaultRevision = defaults.number(std::string(kDefaultKey) + ".revision").value_or(0);
    const double hostRevision = prefix ? defaults.number(*prefix + ".quality.revision").value_or(0) : 0;
    return defaultRevision >= hostRevision;
}

QualityProfile RemoteVideoTuning::storedProfile(const std::optional<std::string>& prefix, bool allowViewerWide,
                                                const Platform::UserDefaults& defaults) {
    std::string key;
    if (useDefault(prefix, defaults)) key = kDefaultKey;
    else if (prefix && defaults.string(*prefix + ".quality")) key = *prefix + ".quality";
    else if (allowViewerWide) key = kViewerWideKey;
    else return QualityProfile::s2;
    if (defaults.integer(key + ".policyVersion") != kPolicyVersion) return QualityProfile::s2;
    auto text = defaults.string(key);
    if (!text) return QualityProfile::s2;
    auto p = QualityProfiles::fromRawValue(*text);
    return p ? QualityProfiles::selectable(*p) : QualityProfile::s2;
}

RemoteVideoTuning RemoteVideoTuning::load(const std::optional<std::string>& prefix, const Platform::UserDefaults& defaults) {
    const bool hostKeys = prefix && !useDefault(prefix, defaults);
    auto read = [&](const char* suffix, const char* viewerKey) -> std::optional<std::int64_t> {
        if (hostKeys)
            if (auto v = defaults.integer(*prefix + suffix)) return v;
        return defaults.integer(viewerKey);
    };
    RemoteVideoTuning t;
    t.longEdge = read(".pixels", "viewer.customLongEdge").value_or(2560);
    if (!contains(longEdgeOptions, t.longEdge)) t.longEdge = 2560;
    t.fps = read(".fps", "viewer.customFPS").value_or(60);
    if (!contains(fpsOptions, t.fps)) t.fps = 60;
    t.bitrate = std::clamp<std::int64_t>(read(".bitrate", "viewer.customBitrate").value_or(10'000'000), 3'000'000, 20'000'000);
    if (!contains(bitrateOptions, t.bitrate)) t.bitrate = 10'000'000;
    t.gameMode = false;
    t.stutterTest = QualityProfiles::stutterTest(storedProfile(prefix, false, defaults));
    return t;
}

void RemoteVideoTuning::save(QualityProfile profile, const std::string& prefix, Platform::UserDefaults& defaults) {
    store(profile, prefix + ".quality", prefix + ".gameMode", prefix + ".stutterTest", prefix + ".quality.revision", defaults);
}

void RemoteVideoTuning::saveDefault(QualityProfile profile, Platform::UserDefaults& defaults) {
    store(profile, kDefaultKey, "viewer.gameMode", "viewer.stutterTest", std::string(kDefaultKey) + ".revision", defaults);
}

bool RemoteVideoTuning::isAllowedCustom(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate) {
    return contains(longEdgeOptions, longEdge) && contains(fpsOptions, fps) && contains(customBitrateOptions, bitrate);
}

QualitySettings makeStreamQualitySettings(QualityProfile profile, const Bytes& clientFingerprint, std::int64_t displayFPSCap,
                                          std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate) {
    return makeRequestedStreamSettings(QualityProfiles::selectable(profile), clientFingerprint, displayFPSCap, longEdge, fps, bitrate);
}

QualitySettings makeRequestedStreamSettings(QualityProfile p, const Bytes& clientFingerprint, std::int64_t displayFPSCap,
                                            std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate) {
    const auto transport = QualityProfiles::streamTransport(p);
    const std::int64_t cap = std::min(displayFPSCap, fps);
    std::int64_t snapped = 15;
    for (std::int64_t option : {120, 90, 60, 30, 15})
        if (option <= cap) { snapped = option; break; }
    QualitySettings s;
    s.longEdge = longEdge;
    s.fps = snapped;
    s.bitrate = bitrate;
    if (transport) {
        s.zorvikStreamMode = true;
        s.zorvikStreamClientFingerprint = clientFingerprint;
    }
    s.zorvikStreamTransport = transport;
    s.userTuned = true;
    if (auto test = QualityProfiles::stutterTest(p); test != ZorvikStreamStutterTest::off) s.stutterTest = test;
    return s;
}

} // namespace Kaldrevian
