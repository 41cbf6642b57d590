#pragma once
// The per-window object behind a viewer window that shows a Windows PC: it
// owns the window's viewer and session facade for the window's life, and
// what outlives one attempt — how to reach the same PC again, the outcome
// observer, the scene's phase with its background grace, and the reconnect
// after a screen-mode change. Main actor only.
#include "WindowsRemoteClient/Signalling/AccountAccess.h"
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"

#include "Kaldrevian/Viewer/WindowsClientInterface.h"

#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace WindowsRemoteClient {

class RemoteSession;
class WindowsCodeRoute;

// Where the routes of controllers made by `ConnectionController::make` go:
// the account service's host with the roots its signal socket accepts, and
// the roots a relay room's server must chain to (the system's when none).
// Set by the program before it connects.
struct ClientServices {
    std::string accountServiceHost;
    std::optional<Platform::Web::TLSTrust> accountTrust, roomTrust;
    // Where the viewers `make` builds keep their preferences (video modes and
    // settings, keyboard, chroma); the standard user defaults when none.
    Platform::UserDefaults* defaults = nullptr;
    static ClientServices& shared();
};

class ConnectionController : public Kaldrevian::WindowsConnectionController,
                             public std::enable_shared_from_this<ConnectionController> {
    struct Private {};

public:
    struct AccountResume {
        WindowsAccountAccess access;
        WindowsAccountDevice device;
    };
    struct PairingResume {
        std::string link; // trimmed; lives only here, in memory
    };
    using ResumeIntent = std::variant<AccountResume, PairingResume>;
    using OutcomeObserver = std::function<void(WindowsRemoteOutcome)>;
    using OutcomeObserverMaker = std::function<OutcomeObserver(const std::optional<Bytes>& hostKey)>;

    static constexpr double backgroundGraceSeconds = 60;
    static constexpr double modeChangeWaitSeconds = 0.4;

    // A viewer over the standard user defaults with `localFailure` as its hook.
    static std::shared_ptr<ConnectionController> make(std::function<void(const std::string&)> localFailure);
    // Over a given viewer; without `beginPairing` the viewer's pairing-link route.
    static std::shared_ptr<ConnectionController> init(std::shared_ptr<WindowsViewer> viewer,
                                                      std::function<void(const std::string&)> beginPairing = {});
    ConnectionController(Private, std::shared_ptr<WindowsViewer> viewer, std::function<void(const std::string&)> beginPairing);
    ~ConnectionController() override;

    WindowsViewer& windowsViewer() const { return *viewer_; }
    const std::shared_ptr<WindowsViewer>& sharedViewer() const { return viewer_; }
    const std::shared_ptr<RemoteSession>& session() const { return session_; }

    // Installed by the hosting window; used at the next installation.
    OutcomeObserverMaker makeOutcomeObserver;

    void setCanConnect(std::function<bool()> predicate);
    void setFileStorageOwner(std::optional<std::string> owner) override;
    void setInitialFilesOnly(bool on);
    void setKeepScreenAwake(bool on);

    void connectAccount(const WindowsAccountAccess& access, const WindowsAccountDevice& device);
    void connectCode(const WindowsCodeRoute& route);
    void connectPairingLink(const std::string& link) override;
    void endPresentation();
    void endByUser() override;
    void scenePhaseChanged(Kaldrevian::WindowsScenePhase phase) override;

    void installOutcomeObserver();
    bool canResume() const;
    void resumeConnection(bool reportOutcome);
    void reconnectForModeChange();
    bool canReconnectForModeChange() const;
    void screenIntentChanged(bool on);
    void userEnded();
    void clearResume();
    static bool resumeIntentUsable(const std::optional<ResumeIntent>& intent);

    const std::optional<ResumeIntent>& resume() const { return resume_; }
    bool resumeAfterBackground() const { return resumeAfterBackground_; }
    bool backgroundGraceRunning() const { return backgroundTask_.isValid(); }
    const std::optional<Bytes>& outcomeTarget() const { return outcomeTarget_; }

    // ---- The seam
    Kaldrevian::WindowsViewer& viewer() override { return seamViewer_; }
    const std::shared_ptr<Kaldrevian::WindowsRemoteSession>& remoteSession() const override { return seamSession_; }
    // The client's access record rides in `access.client`; the device is
    // rebuilt from the narrow one. Either missing: the account route's refusal.
    void connectAccount(const Kaldrevian::WindowsAccountAccess& access, const Kaldrevian::WindowsAccountDevice& device) override;
    // {"server","room","token","hostKey","deadline"} with an ephemeral viewer key.
    void connectCodeRoom(const std::string& roomText) override;
    void end() override { endPresentation(); }

    // The relay's roots for connectCodeRoom (the system's when none).
    std::optional<Platform::Web::TLSTrust> roomTrust;

private:
    void connectReset();
    void cancelBackgroundGrace();
    void backgroundExpired(const UUID& token);
    static Platform::Task<void> finishModeChange(std::weak_ptr<ConnectionController> weak, UUID token);
    static Platform::Task<void> backgroundGrace(std::weak_ptr<ConnectionController> weak, UUID token);
    bool viewerMayConnect() const;
    bool hasLiveSession() const;
    void setResumeAfterBackground(bool on);
    void installHooks();

    std::shared_ptr<WindowsViewer> viewer_;
    std::shared_ptr<RemoteSession> session_;
    std::shared_ptr<Kaldrevian::WindowsRemoteSession> seamSession_;
    Kaldrevian::WindowsViewer seamViewer_;
    std::optional<Bytes> outcomeTarget_;
    UUID modeChangeToken_ = UUID::random();
    std::function<void(const std::string&)> beginPairing_;
    std::optional<ResumeIntent> resume_;
    bool resumeAfterBackground_ = false;
    Platform::TaskHandle backgroundTask_;
    UUID backgroundToken_ = UUID::random();
};

} // namespace WindowsRemoteClient
