#pragma once
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/Task.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform {
class InfoPlist;
class UserDefaults;
} // namespace Platform

namespace Kaldrevian {

class CloudAccount;

// Tells the account service once per account, device, application version
// and build, system version and model which version this host runs. The
// host model owns one and calls update on every account change; main actor only.
class MacInstalledVersionReporter {
public:
    // The reply of "/v1/device-version".
    struct Ack {
        std::string version;
        std::string build;
        static auto wireFields() {
            return std::tuple{Wire::field("version", &Ack::version), Wire::field("build", &Ack::build)};
        }
        ZORVIK_WIRE_RECORD(Ack)
    };

    // Every empty member means the system's own.
    struct Services {
        const Platform::InfoPlist* infoPlist = nullptr; // CFBundleShortVersionString, CFBundleVersion
        Platform::UserDefaults* defaults = nullptr;
        // major.minor.patch of the operating system.
        std::function<std::string()> osVersion;
        // The hardware model's raw bytes; none when unreadable.
        std::function<std::optional<std::string>()> modelBytes;
        std::function<Platform::Task<void>(Platform::Duration)> sleep; // default: on the continuous clock
    };

    static constexpr const char* path = "/v1/device-version";
    static constexpr const char* acknowledgedKey = "host.acknowledgedInstalledVersion";
    static constexpr double firstDelay = 60;
    static constexpr double maximumDelay = 3600;

    MacInstalledVersionReporter();
    explicit MacInstalledVersionReporter(Services services);
    ~MacInstalledVersionReporter();
    MacInstalledVersionReporter(const MacInstalledVersionReporter&) = delete;
    MacInstalledVersionReporter& operator=(const MacInstalledVersionReporter&) = delete;

    // Fields in order.
    const std::string defaultsKey = acknowledgedKey;
    // Base URL, user id, device id, version, build, os, model ("" without one).
    std::optional<std::vector<std::string>> scope;
    Platform::TaskHandle worker;

    // Follows the account: reports when the seven strings changed and were
    // not acknowledged before.
    void update(const std::shared_ptr<CloudAccount>& account);

    // ---- the system's figures ----

    // The model from its raw bytes: 1 to 63 bytes (with the terminator, 2 to
    // 64), cut at the first zero byte, invalid UTF-8 replaced.
    static std::optional<std::string> modelFrom(const std::optional<std::string>& raw);
    // /sys/class/dmi/id/product_name without its line end; none when unreadable.
    static std::optional<std::string> systemModelBytes();
    // major.minor.patch from os-release's VERSION_ID with Debian's point
    // release, else from the kernel release; missing parts are 0.
    static std::string osVersionFrom(const std::optional<std::string>& osRelease,
                                     const std::optional<std::string>& debianVersion, const std::string& kernelRelease);
    static std::string systemOSVersion();

private:
    std::shared_ptr<const Services> services_;
};

} // namespace Kaldrevian
