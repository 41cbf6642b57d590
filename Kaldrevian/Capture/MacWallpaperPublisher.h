#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Task.h"
#include "Platform/Image/JPEGImage.h"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform {
class UserDefaults;
}

namespace Kaldrevian {

class CloudAccount;

// Keeps the account service's copy of this host's desktop picture current:
// one worker per account and device looks at the primary screen's picture
// every 60 s and publishes a small JPEG of it when it changed. The host model
// owns one and calls update on every account change; main actor only.
class MacWallpaperPublisher {
public:
    // The desktop picture file as last seen.
    struct Source {
        std::string url;
        std::optional<std::chrono::system_clock::time_point> date; // content modification
        std::optional<std::int64_t> size;                          // bytes
        bool operator==(const Source&) const = default;
    };

    // Replies of "/v1/device-wallpapers".
    struct Current {
        std::optional<std::string> digest;
        static auto wireFields() { return std::tuple{Wire::field("digest", &Current::digest)}; }
        ZORVIK_WIRE_RECORD(Current)
    };
    struct Ack {
        std::string digest;
        static auto wireFields() { return std::tuple{Wire::field("digest", &Ack::digest)}; }
        ZORVIK_WIRE_RECORD(Ack)
    };
    struct Cleared {
        std::optional<std::string> digest;
        static auto wireFields() { return std::tuple{Wire::field("digest", &Cleared::digest)}; }
        ZORVIK_WIRE_RECORD(Cleared)
    };

    // Encodes the thumbnail at a quality of 0...1; none when encoding fails.
    using Encoder = std::function<std::optional<Bytes>(const Platform::Image::RGBAImage&, double quality)>;

    // Every empty member means the system's own.
    struct Services {
        // The primary screen's desktop picture URL; none without a screen or
        // a picture (default: an X display and GNOME's desktop setting).
        std::function<std::optional<std::string>()> desktopPictureURL;
        // Part of the worker's pass, run off the main actor (default thumbnailJPEG).
        std::function<std::optional<Bytes>(const std::string& url)> thumbnail;
        Platform::UserDefaults* defaults = nullptr;
        // Every wait of the worker (default: on the continuous clock).
        std::function<Platform::Task<void>(Platform::Duration)> sleep;
    };

    static constexpr const char* path = "/v1/device-wallpapers";
    static constexpr const char* scopePrefix = "deviceWallpaper.v1.";
    static constexpr double period = 60;
    static constexpr double maximumDelay = 3600;
    static constexpr std::uint32_t maximumPixelSize = 320;
    static constexpr std::size_t maximumJPEGBytes = 32'768;
    static constexpr std::size_t maximumFileBytes = std::size_t(64) << 20;

    MacWallpaperPublisher();
    explicit MacWallpaperPublisher(Services services);
    ~MacWallpaperPublisher();
    MacWallpaperPublisher(const MacWallpaperPublisher&) = delete;
    MacWallpaperPublisher& operator=(const MacWallpaperPublisher&) = delete;

    // Fields in order.
    std::optional<std::string> scope;
    Platform::TaskHandle worker;

    // "deviceWallpaper.v1.<base URL>|<userId>|<deviceId>"; none while the
    // account has no base URL or credential or must sign in again. Only ever
    // a key inside the defaults file, never a file name.
    static std::optional<std::string> scopeKey(const CloudAccount& account);

    // Follows the account: a new scope key ends the old worker and starts one.
    void update(const std::shared_ptr<CloudAccount>& account);

    // ---- thumbnail (any thread) ----

    // The picture file at a file URL as a JPEG of at most 320 pixels a side
    // and 32,768 bytes without metadata segments; none for any failure. The
    // file is read only as a regular file after its symlinks are resolved,
    // and refused over 64 MiB or the picture limits before decoding.
    static std::optional<Bytes> thumbnailJPEG(const std::string& url, const Encoder& encode = {});
    // The encoder thumbnailJPEG uses when none is given.
    static std::optional<Bytes> encodeJPEG(const Platform::Image::RGBAImage& image, double quality);

    enum class StripOutcome { stripped, qualityFailed, malformed };
    struct Stripped {
        StripOutcome outcome = StripOutcome::qualityFailed;
        Bytes bytes; // FF D8, the kept segments, then everything from the start of scan
    };
    // Leaves out the comment and application segments before the start of scan.
    static Stripped stripMetadata(ByteView jpeg);

    // The local path of a "file:" URL (host empty or "localhost"); none for
    // any other URL.
    static std::optional<std::filesystem::path> filePath(const std::string& url);

private:
    std::shared_ptr<const Services> services_;
};

} // namespace Kaldrevian
