#include "WindowsRemoteClient/Settings/VideoPreferences.h"
#include "Platform/Core/Bytes.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"

#include <algorithm>
#include <exception>

namespace WindowsRemoteClient {

namespace {
const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian.windows", "VideoPreferences");
    return l;
}

constexpr std::int64_t kStoredBitrateCap = 20'000'000;

std::string concat(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }
std::string modeRevisionKey(std::string_view prefix) { return concat(prefix, ".testS.mode.revision"); }

template <class T> T withBitrateCap(T v) {
    v.bitrate = std::min(v.bitrate, kStoredBitrateCap);
    return v;
}
} // namespace

WindowsVideoPreferences::WindowsVideoPreferences(Platform::UserDefaults& defaults, std::function<double()> wallSeconds)
    : defaults_(defaults), wallSeconds_(wallSeconds ? std::move(wallSeconds) : [] {
          return std::chrono::duration<double>(Platform::Clock::current().wallNow().time_since_epoch()).count();
      }) {}

std::optional<std::string> WindowsVideoPreferences::hostKey(std::string_view owner, Platform::ByteView publicKey) {
    if (owner.empty() || publicKey.size() != 32) return std::nullopt;
    Platform::Bytes input(owner.begin(), owner.end());
    input.push_back(0);
    input.insert(input.end(), publicKey.begin(), publicKey.end());
    return "viewer.windows.quality." + Platform::hexString(Platform::Crypto::sha256Bytes(input));
}

std::optional<std::string> WindowsVideoPreferences::anonymousHostKey(Platform::ByteView publicKey) {
    if (publicKey.size() != 32) return std::nullopt;
    return "viewer.windows.quality.anonymous." + Platform::hexString(Platform::Crypto::sha256Bytes(publicKey));
}

std::string WindowsVideoPreferences::qualityKey(std::string_view prefix, std::string_view mode) {
    if (mode == "s2" || mode == "realtimeHEVC" || mode == "testS") return concat(prefix, concat(".", concat(mode, ".quality")));
    return std::string(prefix);
}

std::string WindowsVideoPreferences::displayKey(std::string_view prefix, std::string_view mode) {
    std::string_view word = (mode == "s2" || mode == "testS" || mode == "realtimeHEVC") ? mode : "sillWebRTC";
    return concat(prefix, concat(".", concat(word, ".automatic.display")));
}

std::string WindowsVideoPreferences::limitsKey(std::string_view prefix, std::string_view mode) {
    if (mode == "s2") return concat(prefix, ".s2.automatic.limits.v1");
    if (mode == "realtimeHEVC") return concat(prefix, ".realtimeHEVC.automatic.limits.v1");
    if (mode == "testS") return concat(prefix, ".testS.automatic.limits.v2");
    return concat(prefix, ".sillWebRTC.automatic.limits.v2");
}

std::optional<std::string> WindowsVideoPreferences::storedForm(std::string_view mode) {
    if (mode == "s2") return "s2";
    if (mode == "testS" || mode == "realtimeHEVC") return "testS";
    if (mode == "standard" || mode == "sillWebRTC") return "sillWebRTC";
    return std::nullopt;
}

std::optional<std::string> WindowsVideoPreferences::normalized(std::string_view stored) {
    if (stored == "s2") return "s2";
    if (stored == "standard" || stored == "testS" || stored == "sillWebRTC" || stored == "realtimeHEVC")
        return "sillWebRTC";
    return std::nullopt;
}

void WindowsVideoPreferences::write(std::string_view key, const std::function<void()>& change) {
    // A failed write (a full disk, a read-only file) loses the choice but must
    // not end the session that made it.
    try {
        change();
    } catch (const std::exception& e) {
        log().error("video_preferences_write_failed", {Platform::Log::pub("key", std::string(key)),
                                                       Platform::Log::pub("error", std::string(e.what()))});
    }
}

std::string WindowsVideoPreferences::defaultMode() const {
    auto s = defaults_.string(defaultModeKey);
    auto n = s ? normalized(*s) : std::nullopt;
    return n.value_or("s2");
}

void WindowsVideoPreferences::storeDefaultMode(std::string_view mode) {
    auto form = storedForm(mode);
    if (!form) return;
    write(defaultModeKey, [&] { defaults_.set(defaultModeKey, Platform::Json::Value(*form)); });
}

std::optional<std::string> WindowsVideoPreferences::hostMode(std::string_view prefix) const {
    auto s = defaults_.string(concat(prefix, ".testS.mode"));
    return s ? normalized(*s) : std::nullopt;
}

void WindowsVideoPreferences::saveMode(std::string_view mode, std::string_view prefix) {
    auto form = storedForm(mode);
    if (!form) return;
    const auto key = concat(prefix, ".testS.mode");
    write(key, [&] {
        defaults_.set(key, Platform::Json::Value(*form));
        defaults_.set(modeRevisionKey(prefix), Platform::Json::Value(wallSeconds_()));
    });
}

std::string WindowsVideoPreferences::mode(const std::optional<std::string>& prefix) const {
    if (!prefix) return defaultMode();
    const double global = defaults_.number(globalRevisionKey).value_or(0);
    const double host = defaults_.number(modeRevisionKey(*prefix)).value_or(0);
    if (!(host < global))
        if (auto m = hostMode(*prefix)) return *m;
    return defaultMode();
}

std::optional<Platform::Bytes> WindowsVideoPreferences::storedJson(std::string_view key) const {
    auto d = defaults_.data(key);
    if (!d || d->size() > storedJsonLimit) return std::nullopt;
    return d;
}

std::optional<WindowsVideoSettings> WindowsVideoPreferences::videoSettings(std::string_view prefix,
                                                                           std::string_view mode) const {
    if (mode == "testS") return std::nullopt;
    auto data = storedJson(qualityKey(prefix, mode));
    if (!data) return std::nullopt;
    try {
        auto s = WindowsVideoSettings::decode(Platform::ByteView(*data));
        if (!WindowsVideoSettings::isValid(s.longEdge, s.fps, s.bitrate)) return std::nullopt;
        return withBitrateCap(s);
    } catch (const DecodingError&) {
        return std::nullopt; // older or foreign data: as if nothing were stored
    }
}

void WindowsVideoPreferences::saveVideoSettings(const WindowsVideoSettings& settings, std::string_view prefix,
                                                std::string_view mode) {
    if (!WindowsVideoSettings::isValid(settings.longEdge, settings.fps, settings.bitrate)) return;
    const auto key = qualityKey(prefix, mode);
    write(key, [&] { defaults_.setData(key, settings.encode()); });
}

std::optional<WindowsAutomaticVideoLimits> WindowsVideoPreferences::storedLimits(std::string_view key) const {
    auto data = storedJson(key);
    if (!data) return std::nullopt;
    try {
        auto l = WindowsAutomaticVideoLimits::decode(Platform::ByteView(*data));
        if (!l.isValid()) return std::nullopt;
        return l;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

WindowsAutomaticVideoLimits WindowsVideoPreferences::automaticLimits(std::string_view prefix,
                                                                     std::string_view mode) const {
    if (auto l = storedLimits(limitsKey(prefix, mode))) return withBitrateCap(*l);
    if (mode == "testS") {
        if (auto l = storedLimits(concat(prefix, ".testS.automatic.limits.v1"))) {
            // The first low-latency default, which was too much for most links.
            if (*l == WindowsAutomaticVideoLimits{1920, 60, 100'000'000}) return {2560, 60, 10'000'000};
            return withBitrateCap(*l);
        }
    }
    if (mode == "sillWebRTC") {
        auto s = videoSettings(prefix, "sillWebRTC");
        if (!s) return defaultLimits;
        std::optional<std::int64_t> edge;
        for (auto it = VideoPresets::automaticLongEdges.rbegin(); it != VideoPresets::automaticLongEdges.rend(); ++it)
            if (*it <= s->longEdge) {
                edge = *it;
                break;
            }
        if (!edge) return defaultLimits;
        if (!VideoPresets::contains(VideoPresets::defaultOfferedBitrates, s->bitrate)) return defaultLimits;
        if (s->longEdge == 2560 && s->fps == 60 && s->bitrate == 15'000'000) return defaultLimits;
        return withBitrateCap(WindowsAutomaticVideoLimits{*edge, s->fps, s->bitrate});
    }
    return defaultLimits;
}

void WindowsVideoPreferences::migrateAutomaticLimits(std::string_view prefix, std::string_view mode) {
    const auto key = limitsKey(prefix, mode);
    if (defaults_.value(key)) return;
    auto limits = automaticLimits(prefix, mode);
    if (!limits.isValid()) return;
    write(key, [&] {
        defaults_.setData(key, limits.encode());
        defaults_.set(key + ".migration", Platform::Json::Value("legacy-or-default-v2"));
    });
}

void WindowsVideoPreferences::saveAutomaticLimits(const WindowsAutomaticVideoLimits& limits, std::string_view prefix,
                                                  std::string_view mode) {
    if (!limits.isValid()) return;
    const auto key = limitsKey(prefix, mode);
    write(key, [&] {
        defaults_.setData(key, limits.encode());
        defaults_.set(key + ".migration", Platform::Json::Value("explicit-v2"));
    });
}

std::optional<std::uint32_t> WindowsVideoPreferences::displayID(std::string_view prefix, std::string_view mode) const {
    if (auto v = defaults_.value(displayKey(prefix, mode))) {
        // −1 is how the viewer stores "the host's current display".
        if (v->kind() == Platform::Json::Value::Kind::int64 && v->asInt64() >= 0 && v->asInt64() <= 4'294'967'295)
            return std::uint32_t(v->asInt64());
        return std::nullopt;
    }
    if (mode == "realtimeHEVC") return std::nullopt;
    std::optional<Platform::Bytes> data;
    if (mode == "testS") data = storedJson(concat(prefix, ".testS.quality"));
    if (!data && !(mode == "testS" && defaults_.value(concat(prefix, ".testS.quality")))) data = storedJson(prefix);
    if (!data) return std::nullopt;
    try {
        return WindowsVideoSettings::decode(Platform::ByteView(*data)).displayID;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

bool WindowsVideoPreferences::automaticBitrateEnabled(std::string_view prefix, std::string_view mode) const {
    const auto key = concat(prefix, mode == "s2" ? ".s2.automaticBitrate" : ".sillWebRTC.automaticBitrate");
    return defaults_.boolean(key).value_or(true);
}

} // namespace WindowsRemoteClient
