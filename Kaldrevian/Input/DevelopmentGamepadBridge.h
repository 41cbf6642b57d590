#pragma once
#include "Kaldrevian/Input/GamepadHelperBundle.h"
#include "Kaldrevian/Input/RemoteGamepadExecutor.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace Platform::Process {
class HelperChild;
}

namespace Kaldrevian {

// The host's link to the owner's development game-pad helper: checks the
// installed helper, starts it with its two pipes, waits for its "ready"
// line and writes each 12-byte report to it. Main actor.
class DevelopmentGamepadBridge final : public GamepadHelperBridge,
                                       public std::enable_shared_from_this<DevelopmentGamepadBridge> {
public:
    // The installed helper is outdated or being replaced.
    struct LaunchError : std::runtime_error {
        LaunchError() : std::runtime_error("obsoleteFormat") {}
    };
    using Launcher = std::function<std::unique_ptr<Platform::Process::HelperChild>()>;

    struct LaunchOptions {
        GamepadHelper::Places places = GamepadHelper::places();
        GamepadHelper::Signer signer = GamepadHelper::configuredSigner();
        std::function<void()> afterChecks; // tests: runs between the checks and the start
    };
    // The default launcher: the checks in order, then the child started from
    // the checked descriptor. Throws LaunchError or Platform::Error.
    static std::unique_ptr<Platform::Process::HelperChild> launchHelper(const LaunchOptions& options);
    static std::unique_ptr<Platform::Process::HelperChild> launchHelper();

    static constexpr double readinessTimeout = 5;
    static constexpr std::size_t responseLimit = 256;

    // An empty launcher is launchHelper with the configured signer.
    static std::shared_ptr<DevelopmentGamepadBridge> make(Launcher launch = {});
    ~DevelopmentGamepadBridge() override;

    bool send(Platform::ByteView report) override;
    std::optional<std::string> failure() const override { return failureText; }
    void stop() override;

    // ---- state ----
    std::unique_ptr<Platform::Process::HelperChild> process;
    bool ready = false;
    double started = 0;
    Platform::Bytes response;
    std::optional<std::string> failureText;
    Launcher launch;
    // Counts launches: a callback of an earlier child never reaches a later one,
    // even one that reuses its address.
    std::uint64_t childGeneration = 0;

    // The handlers' main-actor halves (public for the tests' direct steps).
    void received(const Platform::Bytes& bytes);
    void ended();

private:
    DevelopmentGamepadBridge() = default;
    void fail(const char* text);
};

} // namespace Kaldrevian
