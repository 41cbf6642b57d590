#pragma once
// The host page's state and rules, one per placement (the computers this
// one reaches, or this computer as a host): the typed code, the per-computer
// action in progress and its result texts, the computer whose quick-unlock
// sheet is open, the reset when the account changes, and the page task that
// follows the account's live directory. Qt-free; main actor only.
#include "Kaldrevian/Account/CloudRecords.h"
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kaldrevian {
class AgentModel;
class CloudAccount;
class CodeAccess;
class MacAssistanceViewer;
class SavedConnection;
} // namespace Kaldrevian

namespace Kaldrevian::Interface {

// This computer's code as shown: normalised, then "12345 67890" when it is
// ten digits, else the normalised text.
std::string codeDisplay(std::string_view invitation);

// The account's other computers, read through asAccountComputer (this build's
// hosts are own-platform computers): platform exactly "macOS" or "Windows", not
// this device's id, not this device's key (a key that is not Base64 counts as
// none, and two missing keys as equal); stable-sorted by name in the locale's
// numeric collation.
std::vector<CloudDevice> accountMacs(const std::vector<CloudDevice>& devices,
                                     const std::optional<CloudCredential>& credential,
                                     const std::optional<Bytes>& ownPublicKey);

// An id the service gave that may form a request path: [A-Za-z0-9_-]{1,128}.
bool isPathSafeDeviceID(std::string_view id);

class MacAssistancePageModel : public std::enable_shared_from_this<MacAssistancePageModel> {
public:
    enum class Content { connections, hosting };

    static constexpr const char* curtainOnText = "화면을 가렸어요.";
    static constexpr const char* curtainOffText = "화면 가림을 해제했어요.";
    static constexpr const char* unusableIDText = "기기 id를 처리할 수 없어요.";

    // `openAccount` selects the account page (connections); hosting passes none.
    static std::shared_ptr<MacAssistancePageModel> make(std::shared_ptr<AgentModel> model, Content content,
                                                         std::function<void()> openAccount = {});
    ~MacAssistancePageModel();
    MacAssistancePageModel(const MacAssistancePageModel&) = delete;
    MacAssistancePageModel& operator=(const MacAssistancePageModel&) = delete;

    Platform::ChangeNotifier changes;
    Platform::Published<std::string> code{changes};
    Platform::Published<Platform::UUID> directoryRefresh{changes, Platform::UUID::random()};
    Platform::Published<std::optional<CloudDevice>> quickUnlockMac{changes};
    Platform::Published<std::optional<std::string>> curtainPending{changes};
    Platform::Published<std::map<std::string, std::string>> actionMessage{changes};
    std::optional<Platform::TaskHandle> actionTask;

    Content content() const { return content_; }
    const std::shared_ptr<AgentModel>& model() const { return model_; }
    std::shared_ptr<CloudAccount> account() const;
    std::shared_ptr<SavedConnection> host() const;
    std::shared_ptr<MacAssistanceViewer> viewer() const;
    // The viewer transport's code access (the computers saved by code).
    std::shared_ptr<CodeAccess> access() const;
    // The host's code access (this computer's code, the registered viewers).
    std::shared_ptr<CodeAccess> hostAccess() const;

    // The window is on screen (the scene phase).
    void setSceneActive(bool active);
    bool sceneActive() const { return sceneActive_; }

    // User id, device id (empty without a credential) and the re-authentication flag, joined by ":".
    std::string accountKey() const;
    void resetMacActions();
    // Account key, presented, scene phase, directory generation and refresh, joined by ":".
    std::string directoryTaskKey() const;

    // ---- code sections ----
    std::string displayedCode() const;
    // The host's code access is in use (running, listening, preparing or starting).
    bool codeInUse() const;
    // "<device>에서 조작 중" while controlled, else the code access's status.
    std::string inUseText() const;
    bool permissionsMissing() const;
    // The create/turn-on button acts only when the code service may be
    // reached: the model allows a start and the capture check has passed,
    // since the start refuses a host whose capture is unproven. While it
    // cannot, the button is disabled and this says why (none when it can, or
    // when the missing permissions are already said).
    bool canStartCode() const;
    std::optional<std::string> codeStartBlockedReason() const;
    static constexpr const char* captureCheckingText = "화면 공유를 확인하고 있어요. 확인이 끝나면 코드를 만들 수 있어요.";
    static constexpr const char* captureUnverifiedText =
        "화면 공유 확인이 끝나야 코드를 만들 수 있어요. 설정의 ‘캡처 확인’을 눌러 주세요.";
    // Copies the stored code, not the shown one.
    bool copyInvitation();
    void startCodeConnection();
    void stopCodeConnection();
    void untrustDevice(const std::string& id);
    // The "연결" button's rule; Return in the field follows it too.
    bool canConnectCode() const;
    void connectCode();
    bool canConnectCodeMac() const;
    void connectCodeMac(const std::string& id);
    void forgetCodeMac(const std::string& id);

    // ---- the account's computers ----
    std::vector<CloudDevice> macs() const;
    bool canConnectMac() const;
    void connectMac(const std::string& id);
    void setCurtain(const std::string& id, bool enabled);
    void forgetMac(const std::string& id);
    void refresh();
    void openQuickUnlock(const std::string& id);
    void closeQuickUnlock();
    void signIn();
    void closeNotice();

    // What the page task did, for the tests.
    struct Calls {
        int directoryRuns = 0;        // runs that followed the directory
        int accountMacRefreshes = 0;  // list refreshes after a directory that could not serve
    };
    const Calls& calls() const { return calls_; }

private:
    MacAssistancePageModel(std::shared_ptr<AgentModel> model, Content content, std::function<void()> openAccount);
    void start();
    void followChanges();
    std::optional<CloudDevice> device(const std::string& id) const;
    void storeActionTask(Platform::TaskHandle task);
    static Platform::Task<void> directoryRun(std::weak_ptr<MacAssistancePageModel> weak);
    static Platform::Task<void> curtainRun(std::weak_ptr<MacAssistancePageModel> weak, CloudDevice device, bool enabled,
                                           std::string key);
    static Platform::Task<void> forgetRun(std::weak_ptr<MacAssistancePageModel> weak, std::string id, std::string key);

    std::shared_ptr<AgentModel> model_;
    Content content_;
    std::function<void()> openAccount_;
    bool sceneActive_ = false;
    std::vector<std::shared_ptr<void>> observations_;
    std::string lastAccountKey_;
    std::string lastTaskKey_;
    std::size_t listedCount_ = 0;
    std::optional<Platform::TaskHandle> directoryTask_;
    Calls calls_;
};

} // namespace Kaldrevian::Interface
