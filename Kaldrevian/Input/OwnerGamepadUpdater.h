#pragma once
#include "Kaldrevian/Input/GamepadHelperBundle.h"
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Task.h"
#include <array>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Platform {
class DispatchQueue;
}

namespace Kaldrevian {

class CloudAccount;

// Keeps the owner's development game-pad helper current: while the host is
// idle and signed in, and only where a helper is installed, it checks the
// installed helper and, when it is outdated or its profile expires within a
// week, fetches a package made for this machine, checks it (its signed
// manifest must name this machine) and has the install script put it in
// place. Main actor; the blocking steps run on a utility queue.
class OwnerGamepadUpdater : public std::enable_shared_from_this<OwnerGamepadUpdater> {
public:
    struct Package {
        std::string hardwareHash, sha256, zip, root;
        std::int64_t format = 0, revision = 0, expiresAt = 0;
        static auto wireFields() {
            using P = Package;
            using Wire::field;
            return std::tuple{field("hardwareHash", &P::hardwareHash), field("sha256", &P::sha256), field("zip", &P::zip),
                              field("root", &P::root), field("format", &P::format), field("revision", &P::revision),
                              field("expiresAt", &P::expiresAt)};
        }
        ZORVIK_WIRE_RECORD(Package)
    };
    struct Failure : std::runtime_error {
        enum class Kind { invalid, timeout } kind;
        explicit Failure(Kind k) : std::runtime_error(k == Kind::invalid ? "invalid" : "timeout"), kind(k) {}
    };

    static constexpr const char* requestPath = "/v1/owner/gamepad-update";
    static constexpr const char* archiveRoot = "Zorvik-Gamepad-macbook-air-owner";
    static constexpr double checkSpacing = 600, currentSpacing = 86'400, profileMargin = 604'800, lifetimeMargin = 86'400;
    static constexpr std::size_t archiveLimit = 700'000, outputLimit = 1'048'576;

    struct Options {
        GamepadHelper::Places places = GamepadHelper::places();
        GamepadHelper::Signer signer = GamepadHelper::configuredSigner();
        // This machine's identifier made specific to this application; none
        // when the machine has none.
        std::function<std::optional<std::array<std::uint8_t, 16>>()> machineID;
        // The install script among the application's files (beside the executable when empty).
        std::filesystem::path installScript;
        double scriptTimeout = 45, pollInterval = 0.05;
    };
    static std::shared_ptr<OwnerGamepadUpdater> make();
    static std::shared_ptr<OwnerGamepadUpdater> make(Options options);
    ~OwnerGamepadUpdater();

    // Returns at once; at most one check runs, and one starts every 600 s.
    void check(const std::shared_ptr<CloudAccount>& account, std::function<bool()> isIdle);

    std::optional<Platform::TaskHandle> task;
    double nextCheck = -std::numeric_limits<double>::infinity(); // wall seconds since 1970
    Platform::Log logger{"com.telvorani.kaldrevian.agent", "GamepadUpdate"};

    // ---- the blocking steps (any thread) ----
    bool needsUpdate() const;
    std::string computeHardwareHash() const;
    void install(const Package& package, const std::filesystem::path& script) const;
    // Runs the script under /bin/sh; its standard output.
    Platform::Bytes runTool(const std::filesystem::path& script, const std::vector<std::string>& arguments, double timeout) const;
    // The machine identifier of systemd, made specific to this application.
    static std::optional<std::array<std::uint8_t, 16>> applicationMachineID();
    std::filesystem::path installScript() const;

    const Options options;

private:
    explicit OwnerGamepadUpdater(Options options);
    static Platform::Task<void> run(std::weak_ptr<OwnerGamepadUpdater> updater, std::weak_ptr<CloudAccount> account,
                                    std::function<bool()> isIdle, std::string userID, std::string deviceID);
    std::shared_ptr<Platform::DispatchQueue> queue_;
};

} // namespace Kaldrevian
