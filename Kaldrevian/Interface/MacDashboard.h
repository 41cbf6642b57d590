#pragma once
// The host status card of the home page and the viewer window's connection
// pill, Qt-free: the card's value, its three text rules and what its layout
// shows. The views only lay these out.
#include <optional>
#include <string>

namespace Kaldrevian {
class AgentModel;
class CloudAccount;
class SavedConnection;
} // namespace Kaldrevian

namespace Kaldrevian::Interface {

struct MacDashboard {
    struct State {
        bool sharing = false;
        bool busy = false;
        bool screenAllowed = false;
        bool captureActive = false;
        std::optional<std::string> connectedDevice; // the viewer's name in a live session
        std::string connectionPath;
        std::string permissionSummary;
        bool signedIn = false;
        bool unattended = false;
        bool accountRouteRunning = false;
        std::string accountRouteStatus;
        // The route retries or waits on a slow network (the route's own fact,
        // not a search in its status text).
        bool accountRouteRetrying = false;
        bool filesOnly = false;
        bool sharedSession = false;
        bool controlEnabled = false;
        bool sleepRecoveryPending = false;
        bool backgroundStandby = false;
        bool operator==(const State&) const = default;
    };

    // Filled from the model, the window's account and its same-account route.
    static State make(const AgentModel& model, const CloudAccount& account, const SavedConnection& accountConnection);

    static std::string statusLabel(const State& s);
    static std::string headline(const State& s);
    static std::string networkStatus(const State& s);

    // ---- what the card shows ----
    static bool showsStatusLabel(const State& s);
    // "checkmark.circle.fill" with a device, else "display".
    static std::string statusSymbol(const State& s);
    enum class SharingControl { filesOnlyLabel, none, button };
    static SharingControl sharingControl(const State& s);
    static std::string sharingButtonTitle(const State& s);
    static bool sharingButtonEnabled(const State& s);
    static bool showsPermissionWarning(const State& s) { return !s.screenAllowed; }
    // The device row's label, value and detail.
    static std::string deviceLabel(const State& s);
    static std::optional<std::string> deviceDetail(const State& s);
    // The network row's button: "새로고침" (refresh) signed in, else "로그인" (open the account page).
    static std::string networkButtonTitle(const State& s);
    static std::string unattendedText(const State& s);
    static std::string controlText(const State& s);
};

// The viewer window's status pill: its accessibility name.
std::string connectionStatusAccessibleName(const std::string& name, const std::string& summary);

} // namespace Kaldrevian::Interface
