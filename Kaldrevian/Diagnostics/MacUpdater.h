#pragma once
// The application's updater: checks its configuration, probes a signed feed
// quietly every hour, after each wake and when the agent window shows, runs
// the framework's interactive check on request, refuses any feed or archive
// address that fails its trust check, and hands the framework's relaunch to
// the installation gate. Main actor.
#include "Kaldrevian/Diagnostics/UpdateFramework.h"
#include "Kaldrevian/Diagnostics/UpdateInstallationGate.h"
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform { class InfoPlist; }

namespace Kaldrevian {

struct MacUpdateAvailability {
    enum class Probe { automatic, requested };
    // "<display version> (<version>)" of the newest valid update found.
    std::optional<std::string> version;
    std::optional<Probe> probe;
    // The continuous clock's reading when the last probe started: a wall
    // clock set back would stop the hourly probes until it caught up.
    std::optional<Platform::Duration> lastProbe;
    bool operator==(const MacUpdateAvailability&) const = default;
};

// The build's architecture as archive names carry it ("x86_64", "arm64").
const char* updateArchitecture();

// True only if, in this order: both exist; the feed is https with a host;
// the archive is https on exactly the feed's host; the ports are both
// absent or both present and equal; the archive's folder is exactly
// "/downloads"; the feed's path is exactly "/updates/mac-beta.xml"; the
// archive's name ends with "-" + architecture + ".zip" (on arm64 that is
// "-arm64.zip", on x86_64 "-x86_64.zip").
bool isTrustedUpdateURL(const std::optional<std::string>& archive, const std::optional<std::string>& feed,
                        const std::string& architecture = updateArchitecture());

class MacUpdater : public UpdateFrameworkDelegate {
public:
    static constexpr const char* feedURLKey = "ZorvikUpdateFeedURL";
    static constexpr const char* publicKeyKey = "ZorvikUpdatePublicKey";
    static constexpr double probeIntervalSeconds = 3600;

    struct Configuration {
        std::string feedURL;
        Platform::Bytes publicKey; // 32 bytes
    };
    // Steps 3 and 4 of the configuration: an https feed with a host and a
    // Base64 key of exactly 32 bytes; none otherwise.
    static std::optional<Configuration> configuration(const Platform::InfoPlist& info);

    struct Options {
        // The property list holding the two keys; none: unconfigured.
        const Platform::InfoPlist* info = nullptr;
        // Makes the framework for a checked configuration.
        std::function<std::shared_ptr<UpdateFramework>(const Configuration&)> makeFramework;
        // Calls onWake (from any thread) after each wake of the system while the
        // returned token is held; none: no wake probes.
        std::function<std::shared_ptr<void>(std::function<void()> onWake)> observeWake;
        // Shows the attention alert (title, message); none: logged only.
        std::function<void(const std::string& message)> showAlert;
    };

    // Unconfigured, with nothing ever probed.
    MacUpdater();
    static std::shared_ptr<MacUpdater> make(Options options);
    ~MacUpdater() override;
    MacUpdater(const MacUpdater&) = delete;
    MacUpdater& operator=(const MacUpdater&) = delete;

    static constexpr const char* checkingNotice = "업데이트를 확인하고 있어요.";
    static constexpr const char* checkFailedNotice = "업데이트를 확인하지 못했어요. 다시 시도해 주세요.";
    static constexpr const char* foundNotice = "새 버전이 있어요. 원격 접속을 마친 뒤 설치할 수 있어요.";
    static constexpr const char* upToDateNotice = "최신 버전을 사용하고 있어요.";
    static constexpr const char* failedNotice = "업데이트를 완료하지 못했습니다. 다시 확인하세요.";
    static constexpr const char* startFailedNotice = "업데이트 설정을 확인할 수 없습니다.";
    static constexpr const char* untrustedAddressText = "보안 업데이트 주소가 필요합니다.";
    static constexpr const char* alertTitle = "Zorvik 업데이트";

    Platform::ChangeNotifier changes;
    Platform::Published<bool> configured{changes, false};
    Platform::Published<std::optional<std::string>> notice{changes};
    Platform::Published<MacUpdateAvailability> availability{changes};
    UpdateInstallationGate installation;
    std::shared_ptr<UpdateFramework> controller;
    std::function<void()> recoverAfterFailure = [] {};

    std::optional<std::string> displayedNotice() const;
    void probeForUpdate(MacUpdateAvailability::Probe kind);
    void checkForUpdates();

    // The framework's callbacks.
    std::optional<UpdateError> shouldProceedWithUpdate(const UpdateItem& item) override;
    void didFindValidUpdate(const UpdateItem& item) override;
    void didNotFindUpdate() override;
    void didFinishUpdateCycle(const std::optional<UpdateError>& error) override;
    bool shouldPostponeRelaunch(std::function<void()> relaunch) override;
    void didAbortWithError(const UpdateError& error) override;
    bool shouldPromptForPermissionToCheckAutomatically() override { return false; }

private:
    void configure(Options options);
    void startSchedule();
    void showAttention(const std::string& message);
    static Platform::Task<void> probeLoop(std::weak_ptr<MacUpdater*> self);
    static Platform::Task<void> recoverAfter(std::weak_ptr<MacUpdater*> self, std::optional<Platform::SharedTask<void>> preparation);
    static Platform::Task<void> attend(std::weak_ptr<MacUpdater*> self, std::string message);
    Options options_;
    std::shared_ptr<void> observation_;
    std::shared_ptr<void> wakeObservation_;
    std::optional<Platform::TaskHandle> automaticCheckTask_;
    std::shared_ptr<MacUpdater*> self_;
    std::weak_ptr<MacUpdater> weakSelf_;
};

} // namespace Kaldrevian
