#pragma once
// The handle on one display-helper process: it starts the helper, waits for
// the virtual display id of its first line, offers standby modes and ends it.
// Every call but the small readers blocks for seconds: owners run them on
// `queue()` and await them there, never on the main actor.
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Task.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Process {
class HelperChild;
}

namespace Kaldrevian {

class DisplayBackend;

// The helper client's bounds on system uptime.
struct VirtualDesktopTiming {
    std::chrono::milliseconds firstReply{10'000};
    std::chrono::milliseconds offerReply{4'000};
    std::chrono::milliseconds stopGrace{8'000};
    // After SIGTERM, how long before SIGKILL.
    std::chrono::milliseconds killGrace{2'000};
};

class VirtualDesktopProcess : public std::enable_shared_from_this<VirtualDesktopProcess> {
public:
    class StartupFailure : public Platform::Error {
    public:
        explicit StartupFailure(std::string r) : Error("VirtualDesktopProcess.StartupFailure: " + r), reason(std::move(r)) {}
        std::string reason; // "not_started", "no_reply", "unconfirmed_reply" or "ERR n"
    };
    using Timing = VirtualDesktopTiming;
    static constexpr const char* helperRelativePath = "Contents/Helpers/KaldrevianDisplayHelper";

    // Starts the helper with the arguments and returns once it confirmed a
    // virtual display; throws StartupFailure otherwise (the helper stopped).
    // The backend reads the current mode for offers.
    VirtualDesktopProcess(const std::vector<std::string>& arguments, const std::filesystem::path& helper,
                          std::shared_ptr<DisplayBackend> backend, Timing timing = {});
    // Closes the helper's input without waiting: it restores and exits by
    // itself, and is reaped whenever it does.
    virtual ~VirtualDesktopProcess();
    VirtualDesktopProcess(const VirtualDesktopProcess&) = delete;
    VirtualDesktopProcess& operator=(const VirtualDesktopProcess&) = delete;

    // A 3200 by 1800 standby display; none on any failure.
    static std::shared_ptr<VirtualDesktopProcess> standby(const std::filesystem::path& helper,
                                                          std::shared_ptr<DisplayBackend> backend, Timing timing = {});
    // The virtual display that the physical display and its followers mirror.
    static Platform::Task<std::shared_ptr<VirtualDesktopProcess>>
    startMirror(std::filesystem::path helper, std::uint32_t physical, std::int64_t width, std::int64_t height,
                std::vector<std::uint32_t> followers, bool preserveWindows, std::shared_ptr<DisplayBackend> backend,
                Timing timing = {});
    static std::vector<std::string> mirrorArguments(std::uint32_t physical, std::int64_t width, std::int64_t height,
                                                    const std::vector<std::uint32_t>& followers, bool preserveWindows);

    // Asks a standby helper to offer width by height pixels while keeping the
    // keep size and the current mode; true only for "offered". Blocking.
    virtual bool offerMode(std::int64_t width, std::int64_t height, std::int64_t keepWidth, std::int64_t keepHeight);
    // Ends the helper: its input closed, the grace period, SIGTERM, 2 s more,
    // SIGKILL; it is always reaped. Blocking.
    virtual void stopBlocking();
    // stopBlocking on the helpers' queue.
    Platform::Task<void> stop();
    virtual bool isRunning() const;
    // The helper's exit status once it ended; none while it runs.
    virtual std::optional<int> exitStatus() const;
    // "helper_alive=true pid=N" or "helper_alive=false exit_status=N reason=R".
    virtual std::string helperState() const;
    bool canOfferModes() const;

    std::uint32_t displayID = 0;

    // The queue of every blocking helper call ("Kaldrevian.display-helper").
    static Platform::DispatchQueue& queue();

protected:
    // For test doubles of the owners.
    VirtualDesktopProcess();

private:
    std::optional<std::string> readFirstLine();
    void endHelper();
    bool exitedNow() const;

    Timing timing_;
    std::shared_ptr<DisplayBackend> backend_;
    std::unique_ptr<Platform::Process::HelperChild> child_;
    mutable std::mutex childMutex_; // the child's end and its exit
    std::mutex commandLock_;
    bool canOfferModes_ = false;
    pid_t pid_ = -1;
    Platform::Log logger_{"com.telvorani.kaldrevian.agent", "DisplayPreparation"};
};

} // namespace Kaldrevian
