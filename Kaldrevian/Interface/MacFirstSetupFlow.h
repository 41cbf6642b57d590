#pragma once
// The first-run flow's logic, Qt-free: the facts behind the current step, the
// observers that keep the record in step, the folder-check cycle and the
// steps' actions. MacFirstSetupView.qml only lays out the current step.
// Main actor only.
#include "Kaldrevian/Agent/MacFirstSetupState.h"
#include "Platform/Core/Published.h"
#include "Platform/Session/BackgroundItems.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {
class AgentModel;
}

namespace Kaldrevian::Interface {

class MacFolderAccessCheck;

// The power-supply folder: $ZORVIK_POWER_SUPPLY_DIR (a scripted machine's),
// else /sys/class/power_supply.
std::filesystem::path powerSupplyFolder();

// True when an entry of the power-supply folder is a battery whose scope is
// not "Device" (a mouse's battery is no laptop); also when the folder or an
// entry cannot be read, which counts as a laptop.
bool hasInternalBattery(const std::filesystem::path& powerSupplies = powerSupplyFolder());

class MacFirstSetupFlow : public std::enable_shared_from_this<MacFirstSetupFlow> {
public:
    using Step = MacFirstSetupState::Step;
    using Status = Platform::Session::BackgroundItemStatus;

    struct Services {
        std::shared_ptr<AgentModel> model;
        std::shared_ptr<Platform::Session::AppService> loginItem; // the main application's ("main-app")
        std::shared_ptr<MacFolderAccessCheck> files;              // none: one of its own
        std::function<bool()> hasInternalBattery;                 // none: the system's power supplies
    };
    static std::shared_ptr<MacFirstSetupFlow> create(Services services);
    ~MacFirstSetupFlow();

    Platform::ChangeNotifier changes;
    Platform::Published<std::optional<std::string>> loginRegistrationFailure{changes};
    Platform::Published<bool> waitingForFileCheck{changes, false};
    Platform::Published<bool> fileChecksRevalidated{changes, false};
    Platform::Published<Status> loginItemStatus{changes, Status::notRegistered};
    // The flow went past the sign-in without showing it: this computer was
    // signed in to the account already. The later steps say so.
    Platform::Published<bool> loginSkipped{changes, false};
    static constexpr const char* loginSkippedText =
        "이 컴퓨터는 이미 계정에 로그인되어 있어서 로그인 단계를 건너뛰었어요. 다른 계정을 쓰려면 완료 후 계정 페이지에서 "
        "로그아웃하고 다시 로그인해 주세요.";

    MacFirstSetupState::Facts facts() const;
    Step currentStep() const;
    bool backgroundReady() const;
    bool internalBattery() const;
    std::vector<std::string> backgroundFailures() const;
    // The step's title and description.
    static const char* title(Step step);
    static const char* description(Step step);

    // The observers: the view appeared (its first values are taken then), the
    // main window or the application became active.
    void appeared();
    void sceneBecameActive();
    void applicationBecameActive();

    void refresh();
    void refreshLoginItemStatus();
    void startFileCheckIfNeeded();
    void recordFileCheck(bool wasChecking, bool checking);
    void stepChanged(Step from, Step to);
    void syncPrerequisites();

    // The steps' actions.
    void begin();
    void allowScreen();
    void allowAccessibility();
    void restart();
    void verifyCapture();
    void deferFiles();
    void openFullDiskAccess();
    void chooseFolder();
    void deferBackground();
    void retryBackground();
    void retryConnection();
    void finish();

    const std::shared_ptr<MacFolderAccessCheck>& files() const { return files_; }
    const std::shared_ptr<AgentModel>& model() const { return model_; }

private:
    explicit MacFirstSetupFlow(Services services);
    void observe();
    void changed();
    void write(const std::function<void(MacFirstSetupState&)>& change);
    void setDefaultHandled();
    void noteLoginPassage(Step from, Step to);

    std::shared_ptr<AgentModel> model_;
    std::shared_ptr<Platform::Session::AppService> loginItem_;
    std::shared_ptr<MacFolderAccessCheck> files_;
    std::function<bool()> battery_;
    std::vector<std::shared_ptr<void>> observations_;
    bool observing_ = false, inChange_ = false;
    Step lastStep_ = Step::welcome;
    bool lastSignedIn_ = false, lastRunning_ = false, lastChecking_ = false;
    bool loginShown_ = false;
};

// The status part of the file-access step's actions: the first rule that applies.
struct FileActionsRule {
    enum class Status { checking, denied, allow, chooseFolder, unknown };
    static Status choose(const std::vector<MacFirstSetupState::FolderCheck>& results, bool checking);
};

} // namespace Kaldrevian::Interface
