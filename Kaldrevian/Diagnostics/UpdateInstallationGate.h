#pragma once
// Holds a prepared update's relaunch until the host is free for it: no
// connection active, hosting ended and the sleep settings restored. The
// gate knows nothing of sessions or power; its closures answer for them.
// Main actor.
#include "Platform/Core/Published.h"
#include "Platform/Core/SharedTask.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {

class UpdateInstallationGate {
public:
    UpdateInstallationGate();
    ~UpdateInstallationGate();
    UpdateInstallationGate(const UpdateInstallationGate&) = delete;
    UpdateInstallationGate& operator=(const UpdateInstallationGate&) = delete;

    static constexpr const char* readyNotice =
        "업데이트가 준비됐습니다. 원격 접속을 마친 뒤 앱에서 준비된 업데이트를 설치하세요.";
    static constexpr const char* preparingNotice = "업데이트 설치를 준비하고 있어요.";
    static constexpr const char* stillPreparingNotice =
        "원격 연결과 잠자기 설정을 정리하고 있어요. 준비가 끝나면 자동으로 재실행합니다.";
    static constexpr const char* notReadyNotice =
        "원격 접속 또는 잠자기 설정 복구를 마치지 못했어요. 앱에서 상태를 확인하고 준비된 업데이트를 다시 설치하세요.";
    // On the continuous clock.
    static constexpr double reminderSeconds = 15;
    // An attempt still installing after this long is given up (a preparation
    // that never answers, a relaunch that neither happens nor aborts).
    static constexpr double watchdogSeconds = 120;

    Platform::ChangeNotifier changes;
    Platform::Published<bool> deferred{changes, false};
    Platform::Published<bool> installing{changes, false};
    Platform::Published<std::optional<std::string>> notice{changes};

    // Until the application supplies them every install waits and every preparation fails.
    std::function<bool()> blocked;
    std::function<Platform::Task<bool>()> prepare;
    std::function<void(const std::string&)> attention;
    // Called after the watchdog reset the gate (the updater's own notice and recovery).
    std::function<void()> timedOut;

    std::optional<Platform::TaskHandle> progressReminder;
    std::function<void()> handler;
    Platform::UUID generation = Platform::UUID::random();
    std::optional<Platform::SharedTask<void>> preparation;
    std::optional<Platform::TaskHandle> watchdog;

    void install();
    void reset();

private:
    static Platform::Task<void> remind(std::weak_ptr<UpdateInstallationGate*> self, Platform::UUID taken);
    static Platform::Task<void> prepareAndRelaunch(std::weak_ptr<UpdateInstallationGate*> self, Platform::UUID taken,
                                                   std::function<void()> relaunch);
    static Platform::Task<void> watch(std::weak_ptr<UpdateInstallationGate*> self, Platform::UUID taken);
    // Tasks hold the gate through this, weakly.
    std::shared_ptr<UpdateInstallationGate*> self_;
};

} // namespace Kaldrevian
