#pragma once
// The system's sleep-disable setting as the power helper drives it: its own
// tool zorvik-sleep-setting at a fixed path, and the restore marker in a
// root-only state folder checked once through its descriptor.
#include "KaldrevianPowerHelper/ClosedDisplayLease.h"
#include "Platform/Core/Error.h"
#include <chrono>
#include <filesystem>

namespace KaldrevianPowerHelper {

class SystemSleepSetting : public ClosedDisplaySleepSetting {
public:
    enum class Failure { storage, command, format };
    class Error : public Platform::Error {
    public:
        Error(Failure f, const std::string& what) : Platform::Error(what), failure(f) {}
        Failure failure;
    };
    static constexpr const char* stateFolder = "/var/lib/zorvik/power-helper";
    static constexpr const char* markerName = "restore-sleep";
    static constexpr std::string_view markerContent = "restore:0\n";
    static constexpr std::chrono::milliseconds toolLimit{3000}, toolGrace{500};

    // Throws Error(storage) unless running as root with a safe state folder
    // (made 0700 when missing) at `folder`.
    SystemSleepSetting(std::filesystem::path tool, const std::filesystem::path& folder);
    ~SystemSleepSetting() override;
    SystemSleepSetting(const SystemSleepSetting&) = delete;
    SystemSleepSetting& operator=(const SystemSleepSetting&) = delete;

    void writeMarker() override;
    bool markerExists() override;
    bool removeMarker() override;
    // Throws Error(command) for a tool that ran too long or failed,
    // Error(format) for output that is not UTF-8, Platform::Error when it
    // could not start.
    std::string runTool(const std::vector<std::string>& arguments) override;

private:
    int directory_ = -1;
    std::filesystem::path tool_;
};

} // namespace KaldrevianPowerHelper
