#pragma once
// What the viewer asks of the Windows-PC client: its connection controller,
// the view-facing session facade, the account bridge and the file-transfer
// connection. The client implements these and fills the maker slot; until it
// does, no bridge is made, so no Windows session ever starts.
#include "Kaldrevian/Protocol/Common.h"
#include "Kaldrevian/Protocol/DisplayGeometry.h"
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QQuickItem;

namespace Platform {
class UserDefaults;
}

namespace Kaldrevian {

class CloudAccount;

// A Windows PC as the account service lists it.
struct WindowsAccountDevice {
    std::string id;
    std::string name;
    Bytes publicKey;
    std::string status;
    bool unattended = false;
    bool operator==(const WindowsAccountDevice&) const = default;
};

// What the Windows client keeps of its own access record: the viewer only
// hands it back to the controller.
struct WindowsClientAccess {
    virtual ~WindowsClientAccess() = default;
};

// The account layer's closures for the Windows client, as far as the viewer uses them.
struct WindowsAccountAccess {
    Bytes publicKey;
    // GET "/v1/windows/devices", checked by the Windows client.
    std::function<Platform::Task<std::vector<WindowsAccountDevice>>()> devices;
    // The client's whole record, for the controller's connectAccount.
    std::shared_ptr<const WindowsClientAccess> client;
};

// The account's Windows PCs; fails as the access's request fails.
Platform::Task<std::vector<WindowsAccountDevice>> listWindowsAccountDevices(WindowsAccountAccess access);

struct WindowsDesktopScaleChoice {
    std::optional<std::string> preset; // none: the PC's original size
    bool operator==(const WindowsDesktopScaleChoice&) const = default;

    // Stores what the PC confirmed of what was requested.
    static void save(const std::optional<WindowsDesktopScaleChoice>& requested, Platform::UserDefaults& defaults,
                     const std::string& scaleKey, const std::string& originalSizeKey,
                     const std::optional<WindowsDesktopScaleChoice>& confirmed);
};

struct WindowsRemoteDisplay {
    std::uint32_t id = 0;
    std::string name;
    std::int64_t width = 0, height = 0;
};
struct WindowsVideoSettings {
    std::int64_t longEdge = 0, fps = 0, bitrate = 0;
    std::optional<std::uint32_t> displayID;
};
struct WindowsAutomaticVideoLimits {
    std::int64_t longEdge = 0, fps = 0, bitrate = 0;
};

// What the PC's screen-mode controls show, read now.
struct WindowsScreenModeControlsState {
    struct Option {
        std::string value; // the mode's raw value
        std::string title;
        bool operator==(const Option&) const = default;
    };
    std::vector<Option> options; // empty: the choice is not offered
    std::string selection;
    std::optional<std::string> appliedCaption; // "적용된 모드: …" while another mode runs
    std::optional<std::string> notice, transportNotice;
    std::optional<std::string> realtimeStatus;
    bool operator==(const WindowsScreenModeControlsState&) const = default;
};

// The connection protocol of the file-transfer engine.
class WindowsTransferConnection {
public:
    virtual ~WindowsTransferConnection() = default;
    virtual bool canTransferFiles() const = 0;
    virtual bool canReadFiles() const = 0;
    virtual bool canWriteFiles() const = 0;
    virtual bool canUseClipboard() const = 0;
    virtual bool supportsFileResume() const = 0;
    virtual std::optional<std::string> fileStorageKey() const = 0;
    virtual std::string transferStateKey() const = 0;
    virtual std::optional<Bytes> remotePublicKey() const = 0;
    virtual bool sendFileMessage(const Bytes& message) = 0;
    virtual UUID bindFileReceiver(std::function<void(const Bytes&)> onMessage, std::function<void(bool)> invalidate) = 0;
    virtual void unbindFileReceiver(const UUID& binding) = 0;

    // Not virtual, so every implementation answers it from the above.
    std::string transferKey() const { return transferStateKey(); }
};

// The view-facing facade of one Windows session. Main actor.
class WindowsRemoteSession {
public:
    virtual ~WindowsRemoteSession() = default;
    // Told after each change of the state below.
    Platform::ChangeNotifier changes;

    // ---- session state ----
    virtual bool screenModeChanging() const = 0;
    virtual std::optional<std::string> failure() const = 0;
    virtual std::string statusText() const = 0;
    virtual bool isActive() const = 0;
    virtual bool hasFirstFrame() const = 0;
    virtual bool screenLocked() const = 0;
    virtual std::optional<std::string> screenModeNotice() const = 0;
    virtual std::optional<std::string> connectionDiagnosis() const = 0;
    virtual std::optional<std::string> displayFitNotice() const = 0;
    virtual bool videoConfigurationPending() const = 0;
    virtual std::optional<std::string> inputSourceName() const = 0;
    virtual std::optional<std::string> inputSourceLanguage() const = 0;
    virtual std::optional<std::string> inputSourceNotice() const = 0;
    virtual bool hasFileSession() const = 0;
    virtual bool canChangeSessionMode() const = 0;
    virtual bool wantsScreen() const = 0;
    virtual bool sessionModeChangePending() const = 0;
    virtual void requestScreen(bool share) = 0;
    virtual void disconnect(std::function<void()> completion) = 0;

    // ---- picture and pointer ----
    virtual std::shared_ptr<void> makeVideoSurface() = 0;
    virtual void attachRenderer(const std::shared_ptr<void>& surface) = 0;
    // Forgets the surface only when it is the current one.
    virtual void detachSurface(const std::shared_ptr<void>& surface) = 0;
    // Shows a surface of makeVideoSurface filling `parent`.
    virtual void placeVideo(const std::shared_ptr<void>& surface, QQuickItem* parent) = 0;
    // Both receivers are called at once with the current point and cursor.
    virtual UUID bindPointer(std::function<void(std::optional<DisplayGeometry::Point>)> pointer,
                             std::function<void(const std::optional<Bytes>& cursorJSON)> cursor) = 0;
    // Clears the binding only when it is the current one.
    virtual void releasePointerBinding(const UUID& binding) = 0;
    virtual std::vector<WindowsRemoteDisplay> displays() const = 0;
    virtual std::optional<DisplayGeometry> geometry() const = 0;
    // Pixel width and height of the ready record's geometry; 16 x 9 before it.
    virtual std::pair<std::int64_t, std::int64_t> pixelSize() const = 0;

    // ---- video settings and display fit ----
    virtual bool inputAllowed() const = 0;
    virtual bool supportsAutomaticVideo() const = 0;
    virtual bool supportsDisplayFit() const = 0;
    virtual bool supportsDesktopScale() const = 0;
    virtual bool supportsScaleWithoutFit() const = 0;
    virtual std::optional<WindowsDesktopScaleChoice> confirmedDesktopScale() const = 0;
    virtual void requestDisplayFit(bool enabled, std::optional<std::string> scale, bool force, double width, double height) = 0;
    virtual WindowsVideoSettings videoSettings() const = 0;
    virtual void applyVideoSettings(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate,
                                    std::optional<std::uint32_t> displayID) = 0;
    virtual std::optional<std::string> videoSettingsNotice() const = 0;
    virtual WindowsAutomaticVideoLimits automaticVideoLimits() const = 0;
    virtual std::vector<std::int64_t> automaticResolutionChoices() const = 0;
    virtual void applyAutomaticVideoLimits(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate) = 0;
    virtual std::vector<std::int64_t> offeredBitrates() const = 0;
    virtual bool canConfigureVideo() const = 0;
    virtual bool canConfigureAutomaticVideo() const = 0;
    virtual std::vector<std::int64_t> frameRateChoices() const = 0;
    virtual std::vector<std::int64_t> bitrateChoices() const = 0;

    // ---- privacy curtain ----
    virtual bool curtainOffered() const = 0;
    virtual bool canUseCurtain() const = 0;
    virtual bool canToggleCurtain() const = 0;
    virtual bool curtainActive() const = 0;
    virtual std::optional<bool> curtainRequested() const = 0;
    virtual std::optional<std::string> curtainNotice() const = 0;
    virtual void setCurtain(bool on) = 0;

    // ---- screen mode and chroma ----
    virtual bool canChangeChroma() const = 0;
    // Stores "444" or "420" under "viewer.chroma" and reconnects the PC's video when that changed.
    virtual void setChroma(bool yuv444) = 0;
    virtual WindowsScreenModeControlsState screenModeControls() const = 0;
    // The picker's setter, with the raw value of one of its options.
    virtual void selectScreenMode(const std::string& mode) = 0;

    // ---- input ----
    enum class PointerAction { move, down, up, click, rightClick };
    virtual bool supportsDesktopInput() const = 0;
    virtual int keyboardVersion() const = 0;
    virtual void releaseAllInput() = 0;
    virtual bool syncModifiers(const std::set<std::uint16_t>& modifierKeys) = 0;
    virtual void sendShortcut(std::uint16_t virtualKey, const std::set<std::uint16_t>& modifierKeys, bool extended) = 0;
    virtual void sendMouseButton(int button, bool pressed, std::int64_t clickCount, const std::set<std::uint16_t>& modifierKeys,
                                 bool relative, double x, double y) = 0;
    virtual void sendPointerMove(const std::set<std::uint16_t>& modifierKeys, double deltaX, double deltaY) = 0;
    virtual void toggleInputSource(bool toggle) = 0;
    virtual void sendPointerAction(PointerAction action, std::optional<double> x, std::optional<double> y,
                                   const std::set<std::uint16_t>& modifierKeys) = 0;
    virtual void sendScroll(const std::set<std::uint16_t>& modifierKeys, double deltaX, double deltaY) = 0;
    virtual void sendKey(std::uint16_t virtualKey, bool pressed, const std::set<std::uint16_t>& modifierKeys, bool keypadEnter,
                         std::optional<int> scanCode, std::optional<bool> extended) = 0;
    virtual void sendText(const std::string& text) = 0;

    // The PC's own file-transfer connection.
    virtual WindowsTransferConnection& transferConnection() = 0;
};

// The Windows client's own viewer, as far as the Mac viewer sets it up.
struct WindowsViewer {
    // Asked whenever the Windows viewer connects or goes on.
    std::function<bool()> canConnect;
};

// The hosting window's scene: minimised or hidden is background.
enum class WindowsScenePhase { active, inactive, background };

// The controller of one Windows PC connection.
class WindowsConnectionController {
public:
    virtual ~WindowsConnectionController() = default;
    // A controller whose Windows viewer runs on the standard defaults; none
    // until the Windows client fills the maker slot.
    static std::shared_ptr<WindowsConnectionController> make(std::function<void(const std::string&)> localFailure);
    virtual WindowsViewer& viewer() = 0;
    virtual const std::shared_ptr<WindowsRemoteSession>& remoteSession() const = 0;
    virtual void connectAccount(const WindowsAccountAccess& access, const WindowsAccountDevice& device) = 0;
    // A pairing link the PC showed; it is kept in memory only.
    virtual void connectPairingLink(const std::string& link) = 0;
    // The JSON record of a relay room the PC opened.
    virtual void connectCodeRoom(const std::string& roomText) = 0;
    virtual void scenePhaseChanged(WindowsScenePhase phase) = 0;
    // The user's end: reported as such, then ended for good.
    virtual void endByUser() = 0;
    virtual void end() = 0;

    // The signed-in account's owner text: the file transfers of an account
    // session are kept durably under a storage key made from it. Link and
    // room sessions have none.
    virtual void setFileStorageOwner(std::optional<std::string> owner) { fileStorageOwner_ = std::move(owner); }
    const std::optional<std::string>& fileStorageOwner() const { return fileStorageOwner_; }

private:
    std::optional<std::string> fileStorageOwner_;
};

// The account's bridge into the Windows client.
struct WindowsAccountBridge {
    bool live = true;
    std::function<WindowsAccountAccess()> accessMaker; // throws when the access cannot be built

    // A bridge for a signed-in account with a device identity; none until
    // the Windows client fills the maker slot.
    static std::optional<WindowsAccountBridge> init(const std::shared_ptr<CloudAccount>& account);
    WindowsAccountAccess makeAccess() const;
};

// The slot the application fills with the Windows client's makers.
struct WindowsClientMakers {
    std::function<std::shared_ptr<WindowsConnectionController>(std::function<void(const std::string&)> localFailure)>
        makeController;
    std::function<std::optional<WindowsAccountBridge>(const std::shared_ptr<CloudAccount>& account)> makeBridge;

    static WindowsClientMakers& slot();
};

} // namespace Kaldrevian
