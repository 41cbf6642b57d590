#pragma once
// The platform services the host model is built with; each empty member
// means the real one of this process.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Curtain/MonitorCurtain.h"
#include "Kaldrevian/Displays/DisplayBackend.h"
#include "Kaldrevian/Displays/MacHostNetworkMonitor.h"
#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Platform/Core/NoticeRegistry.h"
#include "Platform/Core/Task.h"
#include "Platform/Session/PowerSource.h"
#include "Platform/X11/DisplayQueries.h"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Platform {
class InfoPlist;
class UserDefaults;
} // namespace Platform

namespace Kaldrevian {

class KeychainSessionStore;
class LockScreenTyping;
class RemoteAudioOutputCoordinator;

// The desktop-picture and installed-version reports to the account service.
struct HostAccountReports {
    // Follows the account; called on every account change (main actor).
    std::function<void(const std::shared_ptr<CloudAccount>&)> update;
    // The capture subsystem's wallpaper publisher and version reporter, kept
    // for as long as the returned closure lives.
    static HostAccountReports system(const Platform::InfoPlist* infoPlist, Platform::UserDefaults* defaults);
};

struct AgentEnvironment {
    KeychainSessionStore* keychain = nullptr;       // the shared store
    Platform::UserDefaults* defaults = nullptr;     // the standard defaults
    const Platform::InfoPlist* infoPlist = nullptr; // the main property list
    // The process arguments; none: this process's command line.
    std::optional<std::vector<std::string>> arguments;
    // Screen capture may run: the X display opens and serves XShm images.
    std::function<bool()> screenCapturePreflight;
    // Input may be posted: XTEST is present.
    std::function<bool()> inputPostingAvailable;
    // 0 unlocked, 1 locked, 2 unknown; the session's logind lock state. The
    // curtain, the password unlock and what the viewer is told go by it as it is.
    ScreenLockSource lockState;
    // The capture check, window captures, streaming and input take an unknown
    // lock state as unlocked: a display that no login session holds has no
    // screen lock that could hide it.
    bool captureWithoutLoginSession = false;
    // Makes the host's curtain; default: cover windows on the capture's X display.
    std::function<std::shared_ptr<MonitorCurtain>()> makeCurtain;
    // Makes the host's lock-screen typing; default: the lock screen on the
    // capture's X display, trusted through the system's lock-screen list.
    std::function<std::shared_ptr<LockScreenTyping>()> makeLockScreenTyping;
    // Makes the code-access object of the host's connections; none: code access reads off.
    std::function<std::shared_ptr<CodeAccessInterface>(bool, SavedConnection::ReadStore, SavedConnection::WriteStore,
                                                       SavedConnection::MakeIdentity, SavedConnection::Network)>
        makeCodeAccess;
    // Network of the rooms connections (tests route them to a fixture).
    SavedConnection::Network connectionNetwork;
    std::shared_ptr<Platform::Web::HTTPSClient> connectionClient;
    // The account client's configuration (keychain, defaults and plist come from above when empty).
    CloudAccountServices cloud;
    Platform::NoticeRegistry* notices = nullptr;
    // Starts what posts the system notices into the registry (on the main
    // actor); the token keeps them running. Default: logind's PrepareForSleep
    // on the system bus and the X server of $DISPLAY.
    std::function<std::shared_ptr<void>(Platform::NoticeRegistry&)> startNoticeSources;
    // The WM_CLASS class of the active window; none without one.
    std::function<std::optional<std::string>()> frontmostApplication;
    // Whether a window class is the desktop's file manager's (the default
    // handler of folders).
    std::function<bool(const std::optional<std::string>& windowClass)> isFileManager;
    // The folder the frontmost file-manager window shows, where pasted photos go; none when there is none.
    std::function<std::optional<std::filesystem::path>()> fileManagerFolder;
    MacHostNetworkMonitor::Source networkPath;
    std::function<std::optional<std::uint32_t>()> userMainDisplayID;
    std::function<RemoteInputExecutor::Services()> inputServices;
    // Folder of the audio-routing journal; empty: the standard one.
    std::filesystem::path audioRoutingFolder;
    // The host's own state folder, kept out of the media library.
    std::optional<std::filesystem::path> stateFolder;
    // Folder of the fitted display mode's journal (the mode to give back after
    // a host that was killed); none: kept in memory only.
    std::optional<std::filesystem::path> displayFitJournalFolder;
    // Folder of the file-transfer journals; empty: the standard one.
    std::filesystem::path transferJournalRoot;
    // Folder of the viewers' S1 report files; none: the standard one.
    std::optional<std::filesystem::path> s1ReportFolder;
    std::function<std::shared_ptr<RemoteAudioOutputCoordinator>(const std::filesystem::path&)> makeAudioOutputCoordinator;
    HostAccountReports reports;
    // Keeps the system from idle sleep and the display from blanking while
    // the token lives; the text is the reason shown to the user.
    std::function<std::shared_ptr<void>(const std::string& reason)> keepAwake;
    // This computer's name shown to code viewers; none: machine-info or the host name.
    std::function<std::string()> hostDisplayName;
    // The application bundle folder (the helpers live under it); empty: beside the executable.
    std::filesystem::path bundle;
    // The displays' vendor, mirror, built-in, power and name facts; default: the X server of $DISPLAY.
    std::function<Platform::X11::DisplaySnapshot()> displaySnapshot;
    // The displays' modes and their switch; default: XRandR on the X server of $DISPLAY.
    std::shared_ptr<DisplayBackend> displayBackend;
    // The power source and the lid, read blocking off the main actor, and a
    // watch of their changes (the lid's new state, when it changed); default:
    // UPower on the system bus.
    std::function<Platform::Session::PowerAndLid()> powerAndLid;
    std::function<std::shared_ptr<void>(std::function<void(std::optional<bool>)>)> observePower;
    // Declares local user activity under the name (the display wakes, the saver's timer restarts).
    std::function<void(const std::string& name)> declareUserActivity;
    // The document connection of each viewer that reaches the host's
    // connections; default: a signed-document connection with a WebRTC peer.
    std::function<SavedConnection::Connection(bool host, const DeviceIdentity&)> makeDocumentConnection;
    // The power daemon's socket (empty: /run/zorvik/power-helper.sock) and the
    // bus of UPower and systemd (none: the system bus), for the closed lid.
    std::filesystem::path powerDaemonSocket;
    std::optional<std::string> powerSystemBus;
    // The user's Downloads folder, made when missing; none when it cannot be.
    std::function<std::optional<std::filesystem::path>()> downloadsFolder;

    // Fills every empty member with the real service.
    void complete();
};

// The system notices from logind (bus address; none: the system bus) and the
// X server (none: $DISPLAY), posted into the registry on the main actor.
// While awake they hold logind's "sleep" delay lock; it is released when the
// registry sees `willSleepHandled` and taken again at the wake.
std::shared_ptr<void> startSystemNoticeSources(Platform::NoticeRegistry& registry,
                                               const std::optional<std::string>& busAddress,
                                               const std::optional<std::string>& displayName);

// The keep-awake activity: logind's "idle" block inhibitor with the reason
// (bus address; none: the system bus) and the X screen saver suspended (none:
// $DISPLAY). Either part may be missing where its service is.
std::shared_ptr<void> keepAwakeActivity(const std::string& reason, const std::optional<std::string>& busAddress,
                                        const std::optional<std::string>& displayName);

// The folder of the active window when a file manager shows it: the window
// (_NET_ACTIVE_WINDOW of the X server; none: $DISPLAY) names its application's
// bus name and its own object path, and that application answers on the
// session bus (none: DBUS_SESSION_BUS_ADDRESS) with the window's one location.
std::optional<std::filesystem::path> frontmostFileManagerFolder(const std::optional<std::string>& displayName,
                                                                const std::optional<std::string>& sessionBusAddress);

} // namespace Kaldrevian
