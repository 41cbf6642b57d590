#pragma once
// The host's tray menu: its rows as a pure function of what it reads, and the
// controller that reads the model and runs the rows' actions. Qt-free; main
// actor.
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Kaldrevian/Interface/ApplicationScenes.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Task.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {
class AgentModel;

namespace Interface {

// What the menu reads of the model, its code connection and pending request, its viewer, and the updater.
struct AgentMenuState {
    std::string status, homeStatusText;
    bool assistanceActive = false;
    bool viewerPresented = false;
    // An untrusted viewer's pending code request.
    bool pendingRequest = false;
    std::string pendingName, confirmationCode;
    bool curtainActive = false, curtainPending = false;
    bool session = false;
    std::string activeDeviceName, connectionType, sessionFeatureSummary;
    bool allowControl = false, unattended = false;
    bool captureActive = false, busy = false, sharing = false;
    bool hasActiveConnection = false;
    bool updaterConfigured = false;
    std::optional<std::string> updateVersion;
    bool installing = false, deferred = false;
    std::optional<std::string> displayedNotice;
    bool quitting = false;
};

enum class AgentMenuAction {
    none,
    stopCodeConnection,
    disconnectViewer,
    approveOnce,
    registerDevice,
    rejectRequest,
    toggleCurtain,
    allowControl,
    unattended,
    revokeAll,
    checkForUpdates,
    installUpdate,
    stopSharing,
    stopHosting,
    quit,
};

struct AgentMenuRow {
    std::string id; // the row's place: "1", "5a", "5n" (the confirmation number), "11", …
    MenuRow::Kind kind = MenuRow::Kind::text;
    std::string text;
    bool enabled = true;
    bool checked = false;
    AgentMenuAction action = AgentMenuAction::none;
    bool operator==(const AgentMenuRow&) const = default;
};

struct AgentMenuRows {
    static std::vector<AgentMenuRow> make(const AgentMenuState& state);
};

// Reads the model and the updater into a state and runs the rows' actions.
class AgentMenu : public std::enable_shared_from_this<AgentMenu> {
public:
    struct Hooks {
        // Ends the application (after the quit sequence or its time limit).
        std::function<void()> terminate;
        // Asks "승인한 기기를 모두 해제할까요?"; the answer comes back through the callback.
        std::function<void(std::function<void(bool)>)> confirmRevoke;
    };
    static std::shared_ptr<AgentMenu> make(const std::shared_ptr<AgentModel>& model, const std::shared_ptr<MacUpdater>& updater,
                                           Hooks hooks);

    AgentMenuState state() const;
    std::vector<AgentMenuRow> rows() const { return AgentMenuRows::make(state()); }
    // Runs a row's action; `checked` is a toggle's new value.
    void perform(AgentMenuAction action, bool checked = false);
    // Called after any observed change (model, code connection, its pending connection, viewer, updater).
    std::function<void()> onChange;
    bool quitting() const { return quitting_; }
    // How long the quit sequence may wait for hosting to stop.
    static constexpr Platform::Duration quitLimit = std::chrono::seconds(5);

private:
    AgentMenu() = default;
    void observe();
    void changed();
    void quit();
    std::weak_ptr<AgentModel> model_;
    std::weak_ptr<MacUpdater> updater_;
    Hooks hooks_;
    std::vector<std::shared_ptr<void>> observations_;
    std::shared_ptr<void> pendingObservation_;
    const void* observedPending_ = nullptr;
    bool quitting_ = false;
    bool terminated_ = false;
    Platform::TimerHandle quitTimer_;
};

} // namespace Interface
} // namespace Kaldrevian
