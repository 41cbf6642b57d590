#pragma once
#include "Kaldrevian/Agent/AgentEnvironment.h"
#include "Kaldrevian/Agent/MacFirstSetupState.h"
#include "Kaldrevian/Capture/CaptureForwarder.h"
#include "Kaldrevian/Capture/HostCursorSampler.h"
#include "Kaldrevian/Curtain/MonitorCurtain.h"
#include "Kaldrevian/Diagnostics/S1ReportStore.h"
#include "Kaldrevian/Displays/DesktopDisplayFit.h"
#include "Kaldrevian/Displays/DesktopFitDebouncer.h"
#include "Kaldrevian/Displays/DisplayRecords.h"
#include "Kaldrevian/Displays/MacClosedDisplayController.h"
#include "Kaldrevian/Displays/MacHostNetworkMonitor.h"
#include "Kaldrevian/Displays/MacLocalWakeService.h"
#include "Kaldrevian/Displays/MonitorContinuityController.h"
#include "Kaldrevian/Encoding/AdaptiveQuality.h"
#include "Kaldrevian/Encoding/ZorvikStreamAdaptiveQuality.h"
#include "Kaldrevian/Files/FileTypes.h"
#include "Kaldrevian/Input/RemoteInputExecutor.h"
#include "Kaldrevian/Peer/RemoteAudioOutputIsolation.h"
#include "Kaldrevian/Peer/StreamMetrics.h"
#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Kaldrevian/Protocol/CommandRecords.h"
#include "Kaldrevian/Protocol/DisplayGeometry.h"
#include "Kaldrevian/Protocol/MacAdvancedVideo.h"
#include "Kaldrevian/Protocol/QualityDecision.h"
#include "Kaldrevian/Protocol/QualitySettings.h"
#include "Kaldrevian/Protocol/RemoteDisplay.h"
#include "Kaldrevian/Protocol/SessionReady.h"
#include "Kaldrevian/Protocol/SessionStatus.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Kaldrevian/Recovery/MacRebootRecovery.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Kaldrevian/ViewerInput/FocusedInputDetector.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Pasteboard.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/SharedTask.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/UUID.h"
#include "Platform/WebRTC/PeerConnection.h"
#include "Platform/X11/DisplayQueries.h"
#include "Platform/X11/ScreenCapture.h"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kaldrevian {

class AuthenticatedSession;
class CloudAccount;
class OwnerGamepadUpdater;
class CaptureManager;
class CloudSignalPipe;
class NativePeer;
class SignalConnection;
class SessionPeer;
struct ControlMessage;
struct ScreenSharingRequest;
struct ZorvikStreamFixedConfiguration;
struct S1ReportEntry;
struct LiveLockInput;
class MacAssistanceViewer;
class LockScreenTyping;

// The host agent's central model: made once at start on the main actor, it
// owns every host part, restores the stored state, and is what the views
// bind to. Published fields notify `changes` after each write.
class AgentModel : public std::enable_shared_from_this<AgentModel> {
public:
    using Environment = AgentEnvironment;
    template <class T> using P = Platform::Published<T>;
    using UUID = Platform::UUID;
    using Connection = std::shared_ptr<ManualConnectionInterface>;

    // The host's start-up preferences, kept in the keychain item "host-preferences".
    struct Preferences {
        static constexpr const char* account = "host-preferences";
        bool control = false;
        bool clipboard = false;
        bool audio = true;
        bool unattended = false;
        bool startSharing = true;
        bool keepAwake = true;
        std::optional<std::int64_t> idleCaptureMinutes;
        static auto wireFields() {
            using R = Preferences;
            return std::tuple{Wire::field("control", &R::control),       Wire::field("clipboard", &R::clipboard),
                              Wire::field("audio", &R::audio),           Wire::field("unattended", &R::unattended),
                              Wire::field("startSharing", &R::startSharing), Wire::field("keepAwake", &R::keepAwake),
                              Wire::field("idleCaptureMinutes", &R::idleCaptureMinutes)};
        }
        // Sorted keys, compact.
        Bytes encode() const;
        static Preferences decode(ByteView json);
        bool operator==(const Preferences&) const = default;
    };

    // One extra display's capture for viewer windows.
    struct WindowCapture {
        std::shared_ptr<CaptureManager> capture; // on its own queue "Zorvik.monitor.<id>"
        RemoteDisplay topology;
        std::mutex lock; // guards `enabled` against the frame callback
        bool enabled = true;
        std::optional<Platform::SharedTask<void>> start;
        bool ready = false;
        // The display's frame in screen coordinates, as its capture started.
        std::optional<Platform::ScreenCapture::Rect> bounds;
    };

    // Never throws: failures become status texts, notices or log lines.
    static std::shared_ptr<AgentModel> make(Environment environment = {});
    ~AgentModel();
    AgentModel(const AgentModel&) = delete;
    AgentModel& operator=(const AgentModel&) = delete;

    Platform::ChangeNotifier changes;
    Environment environment;

    // ---- owned parts ----
    std::unique_ptr<S1ReportStore> s1ReportStore;
    std::shared_ptr<MacClosedDisplayController> closedDisplay;
    std::shared_ptr<MonitorContinuityController> monitorContinuity;
    // Keeps the owner's development game-pad helper current; asked at every account refresh.
    std::shared_ptr<OwnerGamepadUpdater> ownerGamepadUpdater;
    std::shared_ptr<DesktopDisplayFit> desktopDisplayFit;
    std::shared_ptr<MonitorCurtain> curtain;
    std::shared_ptr<RemoteAudioOutputCoordinator> audioOutputIsolation;
    MacLocalWakeService localWakeService;
    std::shared_ptr<MacRebootRecovery> rebootRecovery;
    std::shared_ptr<SavedConnection> assistanceConnection;
    std::shared_ptr<MacAssistanceViewer> assistanceViewer;
    std::shared_ptr<SavedConnection> savedConnection;
    std::shared_ptr<SavedConnection> accountConnection;
    std::shared_ptr<CloudAccount> cloud;
    std::shared_ptr<Platform::DispatchQueue> queue;
    std::shared_ptr<CaptureManager> capture;
    DesktopFitDebouncer fitDebouncer;
    std::shared_ptr<RemoteInputExecutor> input;
    std::shared_ptr<CaptureForwarder> frames; // shared with the capture queue's frame callback
    AdaptiveQuality adaptive;
    EncoderCadence encoderCadence;
    std::unique_ptr<HostCursorSampler> hostCursorSampler;
    std::unique_ptr<MacHostNetworkMonitor> hostNetworkMonitor;
    Platform::Log connectionStartupLogger{"com.telvorani.kaldrevian", "ConnectionStartup"};
    Platform::Log displayFitLogger{"com.telvorani.kaldrevian", "DisplayPreparation"};

    // ---- permissions and first-run state ----
    P<bool> screenAllowed{changes, false};
    P<bool> screenCaptureVerified{changes, false};
    P<std::optional<std::string>> screenCaptureCheckNotice{changes};
    MacCaptureSetupProof captureSetupProof;
    P<bool> checkingScreenPermission{changes, false};
    P<bool> screenPermissionRequested{changes, false};
    P<std::optional<std::string>> permissionRestartNotice{changes};
    P<bool> permissionRestartInProgress{changes, false};
    P<bool> permissionRestartRequired{changes, false};
    P<bool> permissionSetupReadyToRestart{changes, false};
    MacPermissionSetupProgress permissionSetup;
    bool permissionsInitialized = false;
    bool permissionSettingsPending = false;
    std::optional<Platform::TaskHandle> permissionRefreshTask;
    // The capture check's test capture (the capture setup probe by default)
    // and the reopening of this program (the relauncher; true when the new
    // instance was started, after which `terminate` ends this one).
    std::function<Platform::Task<void>()> captureProbe;
    std::function<bool()> relauncher;
    std::function<void()> terminate;
    void resumePendingCaptureVerification();
    void verifyScreenCapture();
    void finishCaptureVerification();
    void requestScreenRecordingPermission();
    void requestAccessibilityPermission();
    void relaunchApp();
    void enableUnattendedAccess();
    // The owner's refresh of the account's Mac list.
    Platform::Task<void> refreshAccountMacs();
    P<bool> accessibilityAllowed{changes, false};
    P<bool> screenPermissionNeedsRestart{changes, false};
    P<bool> isNewHostInstallation{changes, false};
    const MacFirstSetupState& firstSetup() const { return firstSetup_.get(); }
    void setFirstSetup(const MacFirstSetupState& state);

    // ---- sharing state ----
    P<bool> sharing{changes, false};
    P<bool> busy{changes, false};
    P<std::string> key{changes};
    P<std::string> status{changes, std::string("원격 접근 꺼짐")};
    P<StreamMetrics> metrics{changes, StreamMetrics::initial()};
    P<std::optional<std::string>> pendingName{changes};
    P<bool> captureActive{changes, false};
    std::optional<Platform::TaskHandle> idleCaptureTask;
    // The tail of the chain of capture operations.
    std::optional<Platform::SharedTask<void>> captureOperation;
    UUID idleCaptureGeneration = UUID::random();
    bool restartWhenScreenReturns = false, captureUnavailable = false;
    std::shared_ptr<void> activity; // the keep-awake token

    // ---- host preferences (setters below) ----
    bool allowControl() const { return allowControl_; }
    bool allowClipboard() const { return allowClipboard_; }
    bool unattended() const { return unattended_; }
    bool startSharingOnLaunch() const { return startSharingOnLaunch_; }
    bool keepMacAwake() const { return keepMacAwake_; }
    bool allowLocalNetworkWake() const { return allowLocalNetworkWake_; }
    bool maintainMonitorContinuity() const { return maintainMonitorContinuity_; }
    bool curtainOnConnect() const { return curtainOnConnect_; }
    bool allowMacFileRead() const { return allowMacFileRead_; }
    std::int64_t idleCaptureMinutes() const { return idleCaptureMinutes_; }
    P<std::optional<std::string>> localNetworkWakeNotice{changes};
    bool preferencesReady = false;

    void setAllowControl(bool v);
    void setAllowClipboard(bool v);
    void setUnattended(bool v);
    void setStartSharingOnLaunch(bool v);
    void setKeepMacAwake(bool v);
    void setIdleCaptureMinutes(std::int64_t v);
    void setCurtainOnConnect(bool v);
    void setAllowLocalNetworkWake(bool v);
    void setMaintainMonitorContinuity(bool v);
    void setAllowMacFileRead(bool v);
    void savePreferences();
    // 0, 1, 5, 10 and 30 stay; anything else (or none) is 5.
    static std::int64_t normalizedIdleCaptureMinutes(std::optional<std::int64_t> minutes);

    // ---- curtain ----
    UUID curtainGeneration = UUID::random();
    bool curtainDesired = false, automaticCurtainApplied = false;
    std::optional<Platform::TaskHandle> curtainOperation;
    Platform::ScopedTimer curtainSessionTimer;
    bool curtainBlockedByLock = false;
    P<bool> curtainActive{changes, false};
    P<bool> curtainPending{changes, false};
    P<std::optional<std::string>> curtainNotice{changes};
    // Lifts the curtain and tells why when the Mac is locked or its login
    // state is unknown; true when it refused.
    bool refuseCurtainWhenLocked();
    void sendCurtainStatus(std::optional<std::string> notice);
    void finishCurtainOperation(UUID generation);
    void curtainSessionTimerFired();

    // ---- files and media ----
    P<std::string> fileFolder{changes, std::string("폴더 선택 안 됨")};
    P<std::string> fileProgress{changes};
    P<bool> allowFileRead{changes, true};
    P<bool> allowFileWrite{changes, true};
    bool restoringFilePreferences = false;
    std::shared_ptr<FileTransferEngine> fileEngine;
    std::shared_ptr<FileChannelPump> filePump;
    std::optional<std::string> fileRoot;
    std::shared_ptr<MediaLibraryHost> mediaHost;
    std::optional<FileSessionStatus> lastFileStatus;
    double fileHeartbeatAt = 0;
    std::weak_ptr<NativePeer> finderPasteViewer;
    bool finderIsFrontmost = false;
    std::optional<UUID> finderPhotoBatch;
    std::shared_ptr<FileTransferEngine> finderPhotoReceiver;
    // The owner's folder choice (the application installs the desktop's
    // panel): the message to show in, the chosen folder or none out.
    std::function<std::optional<std::filesystem::path>(const std::string& message)> folderPanel;
    // The folder of the owner's frontmost file-manager window, where pasted
    // photos go; when empty the environment's `fileManagerFolder` answers.
    std::function<std::optional<std::filesystem::path>()> pasteTargetProvider;
    // Makes the file engines (received files, and the temporary one of a
    // photo-paste batch) over an opened folder.
    std::function<std::shared_ptr<FileTransferEngine>(std::shared_ptr<SafeFileStore>, bool temporary)> makeTransferEngine;
    void chooseReceivedFilesFolder();
    // The chooser's work for a folder named otherwise (the command line):
    // engine and bookmark; false when the folder does not open safely.
    bool useReceivedFilesFolder(const std::filesystem::path& folder);
    // What the files do, for the owner's terminal: a file received or sent,
    // a failure (a peer's text after its name), progress, and each accepted
    // photo-paste batch.
    struct FileEvent {
        enum class Kind { received, sent, failure, progress, photoPaste };
        Kind kind = Kind::failure;
        std::string name; // the file's name; a failure's text
        std::int64_t bytes = 0;
        double fraction = 0;
        std::filesystem::path folder;
    };
    std::function<void(const FileEvent&)> onFileEvent;
    // A paste target that is hidden, lies in a hidden folder, or is or lies
    // in a configuration, data or state folder (the host's own included).
    bool pasteTargetProtected(const std::filesystem::path& target) const;
    // Throws FileSafetyError::unsafeFile when the folder does not open safely.
    void makeFileEngine(const std::filesystem::path& folder);
    void clearReceivedFilesFolder();
    // "name · N%", the fraction clamped to 0...1 (not a number counts as 0).
    static std::string fileProgressText(const std::string& name, double fraction);
    void receiveFinderPhotos(const UUID& batch, const Bytes& payload, const std::string& ownerID,
                             const std::shared_ptr<FileChannelPump>& pump);
    std::optional<std::filesystem::path> finderPasteTarget() const;
    static void rejectFinderPhotos(FileChannelPump& pump, const UUID& batch);
    std::shared_ptr<FileTransferEngine> newTransferEngine(std::shared_ptr<SafeFileStore> store, bool temporary);

    // ---- connections, viewers and the session ----
    P<bool> assistanceStarting{changes, false};
    P<bool> assistanceActive{changes, false};
    UUID assistanceSetupGeneration = UUID::random();
    bool sharingOnlyForAssistance = false;
    std::weak_ptr<ManualConnectionInterface> assistanceManual;
    std::vector<std::shared_ptr<void>> assistanceObservations;
    P<Connection> manual{changes};
    std::optional<bool> identityExistedBeforeAccount;
    std::shared_ptr<CloudSignalPipe> cloudPipe;
    bool cloudPolling = false;
    std::optional<std::string> activeCloudKey;
    std::map<std::string, SessionCapabilities> cloudGrants;
    std::optional<int> listener;
    std::shared_ptr<SignalConnection> socket;
    std::shared_ptr<AuthenticatedSession> session;
    std::optional<DeviceIdentity> identity;
    std::optional<SignalHello> pendingHello;
    std::string activeDeviceName;
    std::map<std::string, std::string> approvedKeys;
    std::optional<UUID> endingSessionID;
    ViewerPresence viewerPresence;
    Platform::ScopedTimer viewerPresenceTimer, lockStateTimer;
    std::optional<bool> lastReportedLockState;
    // Seconds of uptime, so a wall-clock change neither shortens nor stretches the spacing.
    double lastUnlockAttempt = -std::numeric_limits<double>::infinity();
    std::optional<std::string> remoteUnlockNotice;
    bool remoteUnlockRunning = false, liveLockInputActive = false;
    std::uint64_t liveLockInputSequence = 0;
    std::optional<Platform::TaskHandle> accountPublication;
    UUID accountPublicationID = UUID::random();
    P<bool> hostAccountPublished{changes, false};
    std::shared_ptr<void> accountRecoveryObservation;

    // ---- displays and capture ----
    std::optional<Platform::TaskHandle> wakeReconciliation, frameRecoveryCheck;
    UUID frameRecoveryToken = UUID::random();
    std::optional<UUID> verifyingCaptureGeneration;
    UUID displayConfigurationGeneration = UUID::random();
    std::map<std::uint32_t, std::shared_ptr<WindowCapture>> windowCaptures;
    std::map<std::uint32_t, double> windowRetryAfter;
    std::optional<DisplayGeometry> geometry;
    std::vector<RemoteDisplay> availableDisplays;
    UUID fitGeneration = UUID::random();
    std::optional<std::pair<DisplayFitRequest, std::weak_ptr<NativePeer>>> pendingDisplayFit;
    std::optional<double> monitorFrameFloor;
    std::optional<std::pair<std::uint32_t, std::weak_ptr<NativePeer>>> pendingMonitor;
    bool displayChanging = false;
    std::optional<const void*> captureResumePeerID;
    std::optional<std::uint32_t> preferredCaptureDisplayID;
    std::optional<UUID> displaySelectionSession;
    bool captureSelectionPending = false;
    std::optional<std::uint32_t> userMainDisplayID;
    std::optional<UUID> initialDisplayFitSession;
    std::optional<InitialDisplayFitResult> preparedDisplayFit;
    UUID preVideoEpoch = UUID::random();

    // ---- stream, audio, pointer and focus ----
    bool viewerAcceptsVideoTiming = false;
    QualityProfile quality = QualityProfile::automatic;
    std::optional<QualitySettings> customQuality;
    std::optional<UUID> fixedVideoOperationID;
    bool audioActive = false;
    std::optional<Platform::Duration> lastAudioRecovery;
    Platform::ScopedTimer hostPointerTimer;
    std::uint64_t hostPointerSequence = 0;
    std::optional<HostPointerPosition> hostPointerLast;
    bool viewerAcceptsHostCursor = false;
    std::optional<HostCursorAppearance> lastSentCursor;
    double lastSentCursorAt = -std::numeric_limits<double>::infinity();
    bool embeddedCursorActive = false;
    std::optional<UUID> cursorUpdateToken;
    double cursorRetryAt = -std::numeric_limits<double>::infinity();
    UUID focusHintGeneration = UUID::random();
    bool focusQueryRunning = false, focusRefreshPending = false;
    // The kernel's thermal zones that the quality control reads (tests give a scratch tree).
    std::filesystem::path thermalZones = "/sys/class/thermal";
    bool thermalUnavailableSaid = false;
    // The thermal state now: nominal, said once, where no zone can be read.
    Platform::ThermalState thermalState();

    // ---- status lines of the agent window and the menu ----
    std::string connectionStatusText() const;
    // Sharing, and the session's peer is connected with its control channel ready.
    bool hasConnectedViewer() const;
    std::string homeStatusText() const;
    std::string captureResolutionText() const;
    std::string sessionFeatureSummary() const;
    // The host went to sleep while hosting and waits to resume.
    bool awaitingWakeRecovery() const;

    // ---- update preparation ----
    bool preparingUpdate = false, resumeAfterUpdateFailure = false;
    // A viewer is connected or connecting, or a code connection is being prepared.
    bool hasActiveConnection() const;
    // Stops hosting for an update; true when the update may proceed.
    Platform::Task<bool> prepareForUpdate();
    // Undoes a preparation whose update did not happen.
    void resumeAfterUpdate();

    // ---- recovery, sleep and network ----
    P<MacHostRecoveryIntent> hostRecovery{changes};
    bool resumeAfterWake = false;
    Platform::ScopedTimer backgroundRecoveryTimer;
    std::optional<Platform::TaskHandle> backgroundRecoveryTask;
    UUID backgroundRecoveryID = UUID::random();
    std::optional<Platform::TaskHandle> hostRecoveryTask;
    int hostRecoveryAttempt = 0;
    bool hostCredentialsPending = true;
    std::vector<std::shared_ptr<void>> workspaceObservers;
    std::shared_ptr<void> noticeSources; // stop with the model

    // Retry delays of host recovery by attempt, in seconds.
    static constexpr double hostRecoveryDelays[] = {1, 2, 5, 10, 30, 60};

    // ---- launch and restoration ----
    Platform::Task<void> launch();
    // The application's start: the account snapshot fetched once when signed in,
    // so operator status, devices and routes need no manual refresh.
    void refreshAccountAtStart();
    void runHostRecovery();
    void scheduleHostRecovery();
    static Platform::Task<void> resumeCodeConnection(std::weak_ptr<AgentModel> model);
    void startCodeConnectionIfPossible();
    void restoreStoredState();
    void refreshPermissions();
    void configureAssistance();
    static Platform::Task<void> onAccountChange(std::weak_ptr<AgentModel> model);
    // The lock state now: 0 unlocked, 1 locked, 2 unknown.
    int screenLockState() const;
    // The lock state the capture check, window captures, streaming and input
    // go by: unknown reads as unlocked where the environment says so.
    int captureLockState() const;
    bool codeAccessEnabled() const;
    bool codeAccessListening() const;
    // Input may be posted: the console is unlocked and XTEST posting is available.
    bool inputReady() const;
    bool hasArgument(std::string_view argument) const;

    // ---- monitor choices and display-fit reports ----
    // a sorts strictly before b: the reference first, then ascending (unsigned).
    static bool monitorSortsBefore(std::uint32_t a, std::uint32_t b, std::optional<std::uint32_t> reference);
    static std::vector<std::uint32_t> orderMonitorChoices(std::vector<std::uint32_t> ids,
                                                          std::optional<std::uint32_t> reference);
    static std::string fitResultText(DisplayFitResult result);
    // The current capture geometry's display; 0 without geometry.
    std::uint32_t captureDisplayID() const;
    std::string fitStateText() const;
    // "monitor_choices current=%u user_main=%u ids=%{public}s fit_state=%{public}s"
    void logMonitorChoices(std::uint32_t current, const std::vector<std::uint32_t>& ids) const;
    // "fit_request end result=%{public}s capture=%u state=%{public}s"
    void logFitRequestEnd(DisplayFitResult result) const;

    // ---- tasks ----
    // Starts one of the model's operations as a main-actor task; the caller
    // keeps or drops the handle.
    template <class F> static Platform::TaskHandle startTask(F operation) {
        return Platform::spawn([](F op) -> Platform::Task<void> { co_await op(); }(std::move(operation)));
    }
    // Makes a capture operation the new tail of the chain: it runs once the
    // previous tail has ended.
    Platform::SharedTask<void> chainCaptureOperation(std::function<Platform::Task<void>(std::shared_ptr<AgentModel>)> body);
    // A viewer display fit (the chain's next operation), given what it captured.
    using DisplayFitBody = std::function<Platform::Task<void>(std::shared_ptr<AgentModel>, std::shared_ptr<NativePeer>,
                                                              UUID fitGeneration, UUID sessionID, DisplayFitRequest,
                                                              std::optional<DisplayGeometry>)>;
    Platform::SharedTask<void> beginViewerDisplayFit(std::weak_ptr<NativePeer> peer, UUID sessionID,
                                                     DisplayFitRequest request);
    static Platform::Task<void> viewerDisplayFitTask(std::optional<Platform::SharedTask<void>> previous,
                                                     std::weak_ptr<AgentModel> model, std::weak_ptr<NativePeer> peer,
                                                     UUID fitGeneration, UUID sessionID, DisplayFitRequest request,
                                                     std::optional<DisplayGeometry> geometry, DisplayFitBody body);
    // The fit itself comes with the display-fit work; until then it changes nothing.
    DisplayFitBody applyViewerDisplayFit;
    // The focused-input snapshot, taken on a worker queue, never on the main actor.
    Platform::Task<FocusedInputDetector::Snapshot> focusedInputSnapshot(double x, double y, bool refresh, bool wantsRegion);
    std::shared_ptr<Platform::DispatchQueue> focusQueue;
    std::function<FocusedInputDetector::Snapshot(double, double, bool, bool)> focusedInputProbe =
        FocusedInputDetector::hostSnapshot;
    // Resumes once every sample callback queued on the capture queue before it has run.
    Platform::Task<void> captureQueueBarrier();

    // ---- operations of later parts: declared, doing nothing until their part ----
    void startSharing(bool forAssistance);
    Platform::Task<void> startCodeConnection();
    bool canStartCodeConnection() const;
    // Tears hosting down; `sleeping` keeps the wish to host for the wake.
    Platform::Task<void> stopHosting(std::string status, bool sleeping, bool deleteRoute);
    void stopAccountPublication();
    void cancelBackgroundRecovery();
    // Sets `sharing` and runs its change effects.
    void setSharing(bool on);
    void setScreenCaptureVerified(bool verified);
    void setCaptureActive(bool active);
    // PRETTY_HOSTNAME of machine-info, else the host name, else "Mac".
    static std::string displayName(const std::optional<std::string>& machineInfo,
                                   const std::optional<std::string>& hostName);
    static std::string localDisplayName();
    void startAccountPublication();
    void configureAccountConnection();
    static Platform::Task<void> publishAccountRoute(std::weak_ptr<AgentModel> model, UUID id);
    // The account connection's room came back after a failure of its connection: a rooms service that
    // restarted may have lost the published route with it, so the route is sent again with the same room.
    void confirmAccountRoute();
    static Platform::Task<void> republishAccountRoute(std::weak_ptr<AgentModel> model, UUID id);
    // The same publication, sharing on, signed in with that user and device.
    bool accountPublicationIsCurrent(const UUID& id, const std::string& userId, const std::string& deviceId) const;
    // The account base URL's absolute text with "direct" appended as one more path component.
    static std::string accountRoomServer(const std::string& baseURL);
    // Sharing, the route published and its connection running, control allowed.
    bool acceptsAccountConnections() const;
    void updateActivityAssertion();
    void updateLocalNetworkWake();
    void updateMonitorContinuity();
    void scheduleIdleCaptureStop();
    void stopWindowCaptures();
    // Re-derives what the viewer may do and tells it (the ready record).
    void refreshSessionPermissions(std::optional<std::uint32_t> rejectedMonitorID = std::nullopt);
    void sendSessionReady(std::optional<std::uint32_t> rejectedMonitorID = std::nullopt);
    // The grant rule: without an active grant key everything is allowed; with
    // one, its grant's flag decides, and a key without a grant allows nothing.
    bool grantAllows(bool SessionCapabilities::*flag) const;
    // Read and write as handed to the file engine.
    std::pair<bool, bool> effectiveFilePermissions() const;
    // A virtual game pad can be made here (UHID, else uinput).
    static bool nativeGamepadSupported();
    void restoreFilePreferences();
    void saveFilePermissions();
    void setAllowFileRead(bool v);
    void setAllowFileWrite(bool v);
    // The first-run setup's check that file sharing is fully on.
    bool fileSharingConfigured();
    // Opens the folder safely and makes the file engine over it; false when it does not open.
    bool setFileRoot(const std::filesystem::path& folder);
    void setCurtain(bool enabled, double expiresAt, bool trusted);
    void handleWillSleep();
    void handleDidWake();
    void handleScreensDidSleep();
    void handleScreensDidWake();
    void handleScreenParametersChanged();
    void displayConfigurationChanged();
    void onHostNetworkRestored();
    void scheduleBackgroundRecoveryTimer();
    void backgroundRecoveryCheck();
    static Platform::Task<void> verifyBackgroundNetwork(std::weak_ptr<AgentModel> model, UUID id, std::string userId,
                                                        std::string deviceId, UUID generation);
    void scheduleFrameRecoveryCheck();
    void reconcileDisplayChange(UUID generation);
    Platform::Task<void> refreshAccountState();
    // No session, viewer session, manual connection or running saved
    // connection, and nothing busy: the game-pad update check may run.
    static bool refreshAccountStateIsHostIdle(const std::weak_ptr<AgentModel>& model);
    // The presence the account service is to list: sharing or the wish to host,
    // with a credential that is still valid and needs no re-authentication.
    bool accountPresenceWanted() const;
    void updatePermissionRestartReadiness();
    void endAssistance(std::optional<std::string> status);
    void endSession(const std::string& message);
    void onApplicationActivated();

    // ---- viewer acceptance (code and same-account connections) ----
    // May the host take a code connection now.
    bool assistanceAvailable() const;
    // May the pending code request be approved now (permissions read first).
    bool assistanceApprovalAllowed();
    // May this Mac open a connection to another computer as a viewer now.
    bool canConnectAsViewer() const;
    // May the host take a same-account connection now.
    bool accountConnectionAvailable() const;
    // `manual` and the code connection's pending request are both absent or the same object.
    bool manualMatchesPending() const;
    void approveCodeRequest(bool registerDevice);
    // Approves the hello that waits (`pendingName`): unsupported here, since
    // nothing makes a hello wait yet; says so once and changes nothing.
    void approvePendingHello();
    void rejectCodeRequest();
    // POST /v1/direct/hosts/self/check {"viewerKey": Base64}; false when gone, not sharing, signed out or refused.
    static Platform::Task<bool> accountCheck(std::weak_ptr<AgentModel> model, Bytes viewerKey);
    void revokeAllApprovals();
    void stopCodeConnection();
    // The signed same-account curtain command.
    static Platform::Task<CurtainCommand::Result> curtainCommand(std::weak_ptr<AgentModel> model, bool enabled,
                                                                 std::int64_t expiresAt);
    // onSession, onPeer and onFailure of a code (account false) or same-account connection.
    void installManualClosures(const Connection& connection, bool account);
    void onPeerReady(const std::shared_ptr<SessionPeer>& peer);
    // Ends the live session with the status text and an optional failure code.
    void endSession(const std::string& message, std::optional<std::string> failureCode);
    // Seconds until the session ends by itself (its end under way, or its viewer silent); none without a session.
    std::optional<double> sessionEndsWithin() const;

    // ---- peer attachment ----
    void attachPeer(const std::shared_ptr<NativePeer>& peer);
    // The model's session exists and its peer is this very peer.
    bool isCurrentPeer(const NativePeer* peer) const;
    std::shared_ptr<NativePeer> currentPeer() const;
    void checkLockState();
    void sendFileSessionStatus();
    void startFileSession(const std::shared_ptr<NativePeer>& peer);
    void updateEmbeddedCursor(const std::shared_ptr<NativePeer>& peer);
    void peerConnectionChanged(const std::shared_ptr<NativePeer>& peer, Platform::WebRTC::PeerConnectionState state);
    std::optional<DisplayGeometry> displayWindowGeometry(std::uint32_t displayID) const;
    static bool sendGamepadStatus(const std::weak_ptr<NativePeer>& peer, const RemoteGamepadStatus& status);
    QualityDecision currentQualityDecision() const;
    void applyQualityToStream(const QualityDecision& decision, const std::shared_ptr<NativePeer>& peer);
    static Platform::Task<void> stopCaptureForFilesOnly(std::shared_ptr<AgentModel> model, std::weak_ptr<NativePeer> peer);
    Platform::ScopedTimer iceRestartTimer;

    // ---- control messages, viewer input, clipboard and host pointer ----
    // Where the dispatcher sends a control message of the session's peer.
    enum class ControlRoute {
        dropped, screenSharing, fileHeartbeat, curtain, retryCapture, unlock, liveLockInput, rebootRecovery,
        selectDisplay, displayFit, sessionSignal, input, clipboardRequest, clipboardText, quality, fixedVideo,
        qualitySettings, advancedVideo, endSession, s1Report,
    };
    // The entry checks, both gates and each case's own conditions, in that order.
    ControlRoute controlRoute(const NativePeer* peer, const ControlMessage& message, bool viaPointerFast) const;
    void handleViewerInput(const InputEvent& event, const std::shared_ptr<NativePeer>& peer, bool viaPointerFast);
    void startHostPointerTimer(const std::shared_ptr<NativePeer>& peer);
    void hostPointerTick(const std::weak_ptr<NativePeer>& peer);
    void clearCursorUpdateToken(UUID token);
    void handleClipboardRequest(UUID requestID);
    void handleClipboardText(const std::string& text);
    void answerRebootRecovery(UUID requestID, const std::shared_ptr<NativePeer>& peer);
    // Handlers of the dispatcher's routes.
    void handleScreenSharingRequest(const ScreenSharingRequest& request, const std::shared_ptr<NativePeer>& peer);
    void handleQualityProfile(QualityProfile profile, const std::shared_ptr<NativePeer>& peer);
    void handleQualitySettings(const QualitySettings& settings, const std::shared_ptr<NativePeer>& peer);
    void handleFixedVideoRequest(const QualitySettings& settings, const std::shared_ptr<NativePeer>& peer);
    void handleAdvancedVideoRequest(const MacAdvancedVideoRequest& request, const std::shared_ptr<NativePeer>& peer);
    void handleViewerEndSession(UUID sessionID, const std::shared_ptr<NativePeer>& peer);
    // A connection failure while the viewer's end is being confirmed: the
    // viewer closes its side once it has read the confirmation, so that loss
    // ends the session as the viewer asked. False when no end is pending.
    bool endAsViewerAsked();
    void receiveReportEntry(const S1ReportEntry& entry, const std::shared_ptr<NativePeer>& peer);
    void handleUnlockRequest(const std::string& password, const std::shared_ptr<NativePeer>& peer);
    void handleLiveLockInput(const LiveLockInput& input, const std::shared_ptr<NativePeer>& peer);
    // The viewer display fit after the debouncer.
    Platform::Task<void> handleDisplayFitRequest(DisplayFitRequest request, std::shared_ptr<NativePeer> peer);
    // The host's text clipboard; none: the clipboard is unsupported here.
    std::shared_ptr<Platform::Pasteboard> pasteboard;
    // From now on each text another program copies on this computer goes to
    // a viewer allowed the clipboard, as a clipboardText of its own.
    void watchPasteboard();
    void sendClipboardChange(const std::string& text);

    // ---- session operations of later parts: members that do nothing (predicates false) until then ----
    void onControl(const std::shared_ptr<NativePeer>& peer, const ControlMessage& message, bool viaPointerFast);
    void onPeerMetrics(const std::shared_ptr<NativePeer>& peer, const StreamMetrics& sample);
    void onRemoteClick(const std::shared_ptr<NativePeer>& peer, DisplayGeometry::Point point, bool a, bool b);
    void onTextFocusRefresh(const std::shared_ptr<NativePeer>& peer);
    void onHostVideoUnavailable(const std::shared_ptr<NativePeer>& peer);
    // The peer's encoder-policy request, answered through `completion`.
    void onZorvikStreamEncoderPolicy(const std::shared_ptr<NativePeer>& peer, bool softwareEncoder,
                                     ZorvikStreamAdaptiveQuality::Output output, std::function<void(bool)> completion);
    // The pump gave up: that engine detached, the owner asked to resume from the viewer.
    void onFilePumpBlocked(const std::weak_ptr<FileTransferEngine>& engine);
    Platform::Task<void> embeddedCursorTask(std::weak_ptr<NativePeer> peer, UUID token);
    Platform::Task<void> applyCaptureQuality(std::weak_ptr<NativePeer> peer, UUID generation, QualityDecision decision);
    // The decision the capture and the stream follow now: the fixed one, else
    // the adaptive tier made plain and limited by the encoder cadence.
    QualityDecision decisionInForce() const;
    // The running capture's change to a decision: the capture manager's own
    // unless set (the X stream takes every configuration, so a test sets one
    // that refuses).
    std::function<Platform::Task<void>(std::shared_ptr<CaptureManager>, QualityDecision)> captureQualityChange;
    Platform::Task<void> changeCaptureQuality(const QualityDecision& decision);

    // ---- fixed and advanced video ----
    // What a fixed-video application holds from its acceptance.
    struct FixedVideoApplication {
        UUID sessionID, requestID, captureGeneration, requestEpoch;
        QualitySettings request;
        std::optional<QualitySettings> previousCustomQuality;
        QualityProfile previousQuality = QualityProfile::automatic;
        QualityDecision previousDecision;
    };
    static Platform::Task<void> applyFixedVideo(std::weak_ptr<AgentModel> model, std::weak_ptr<NativePeer> peer,
                                                FixedVideoApplication application);
    void fixedVideoConfigured(const std::shared_ptr<NativePeer>& peer, const FixedVideoApplication& application,
                              const QualityDecision& decision, const ZorvikStreamFixedConfiguration& configuration);
    // The application's session, peer, request, capture and epoch are still current and nothing bars it.
    bool fixedVideoIsCurrent(const NativePeer* peer, const FixedVideoApplication& application) const;
    // The encoder change of an advanced-video request; the peer's own unless set
    // (a test scripts what no healthy encoder answers).
    std::function<void(NativePeer&, std::optional<bool>, std::optional<MacVideoQueueTuning>, bool,
                       std::function<void(MacAdvancedVideoResult)>)>
        advancedVideoChange;
    static void advancedVideoReply(std::weak_ptr<AgentModel> model, std::weak_ptr<NativePeer> peer,
                                   const MacAdvancedVideoRequest& request, const MacAdvancedVideoResult& answer);
    void applyQualityDecision(const std::shared_ptr<NativePeer>& peer);
    void updateAudioCapture();
    bool audioStreamingAllowed() const;
    bool remoteUnlockAllowed() const;
    void startViewerPresenceTimer();
    void stopFailedCapture(const std::shared_ptr<NativePeer>& peer, UUID generation);
    void discardFinderPhotoReceiver();

    // ---- host predicates and display-fit bookkeeping the session work reads ----
    // Least forms until their own host-model work fills them in place
    // (AgentModelLeastForms.cpp).
    // The viewer may browse the whole Mac.
    bool macFileReadAllowed() const;
    bool clipboardAllowed() const;
    // The viewer may read from / write to the shared folder.
    bool fileReadAllowed() const;
    bool fileWriteAllowed() const;
    // The session still owes its initial display fit.
    bool needsInitialDisplayFit() const;
    // New fit generation, the debouncer's waiting task cancelled, no pending fit.
    void cancelDisplayFitRequests();
    // The viewer may see the screen now (not files-only, sharing, capture proven, unlocked, permissions, control).
    bool screenStreamingAllowed() const;
    // The displays' power state lets capture run.
    bool displayPowerAllowsCapture() const;
    // Runs a monitor selection or display fit that waited for a capture change.
    void schedulePendingDisplayChange();

    // ---- display selection, display fit and extra-display captures ----
    static Platform::Task<void> applyMonitorSelection(std::weak_ptr<AgentModel> model, std::uint32_t id,
                                                      std::weak_ptr<NativePeer> peer);
    static Platform::Task<void> applyDisplayFitRequest(std::weak_ptr<AgentModel> model, DisplayFitRequest request,
                                                       std::weak_ptr<NativePeer> peer);
    // The switch itself, run as the capture operation after the previous one.
    static Platform::Task<void> runMonitorSelection(std::weak_ptr<AgentModel> model, std::weak_ptr<NativePeer> peer,
                                                    std::uint32_t current, std::uint32_t requested);
    // Brings the window captures in step with the displays and the viewer's wish.
    void updateWindowCaptures(const std::shared_ptr<NativePeer>& peer);
    // Ids of the started window captures, ascending.
    std::vector<std::uint32_t> readyWindowDisplayIDs() const;
    void stopWindowCapture(const std::shared_ptr<WindowCapture>& windowCapture);
    static void onWindowCaptureFailed(std::weak_ptr<AgentModel> model, std::weak_ptr<WindowCapture> windowCapture,
                                      std::uint32_t id);

    // ---- capture start ----
    void startCapture(const std::shared_ptr<NativePeer>& peer, bool displayTransition);
    void sendPreVideoStatus();
    // The physical display behind a display id: the fit's mirror, else the display it mirrors, else itself.
    std::uint32_t physicalDisplayID(std::uint32_t displayID, const Platform::X11::DisplaySnapshot& snapshot) const;
    std::optional<std::uint32_t> refreshUserMainDisplay(const std::vector<Platform::ScreenCapture::Display>& displays,
                                                        const Platform::X11::DisplaySnapshot& snapshot);
    // The monitor choices offered to the viewer; logs "monitor_choices …".
    std::vector<RemoteDisplay> monitorChoices(const std::vector<Platform::ScreenCapture::Display>& displays);
    std::optional<std::uint32_t> chooseCaptureDisplay(const std::vector<Platform::ScreenCapture::Display>& displays);
    bool captureAttemptIsCurrent(const UUID& sessionID, const NativePeer* peer) const;
    // The capture manager's commit check: the attempt is still current; binds the capture to the peer.
    bool prepareCaptureStart(const UUID& sessionID, const std::shared_ptr<NativePeer>& peer, bool verify);
    void bindCaptureToPeer(const std::shared_ptr<NativePeer>& peer);
    void updateReferenceCapture(const std::shared_ptr<NativePeer>& peer);
    // A decision outside stream mode and user tuning, limited by the encoder cadence.
    QualityDecision plainDecision(QualityDecision decision) const;
    // A changed ceiling restarts the adaptive controller from its top tier (thermal limit kept).
    void resetAdaptiveCeiling(const QualityDecision& ceiling);

    // ---- the capture operation ----
    static Platform::Task<void> captureOperationBody(std::shared_ptr<AgentModel> model, std::weak_ptr<NativePeer> peer,
                                                     const void* peerID, bool displayTransition, double queuedAt);
    Platform::Task<void> runCaptureOperation(std::weak_ptr<NativePeer> peer, bool displayTransition, double queuedAt);
    // The session check (files-only counts) or the peer check (it does not).
    bool captureSessionCheck(const NativePeer* peer, bool filesOnlyMatters) const;
    Platform::Task<void> stopCaptureForRestart();
    Platform::Task<void> initialDisplayFit(std::shared_ptr<NativePeer> peer, std::optional<std::uint32_t>& prepared,
                                           std::optional<std::uint32_t>& fallback, bool& finished);
    void handleCaptureFailure(const std::weak_ptr<NativePeer>& peer, std::exception_ptr error);
    void finishCaptureAttempt(const void* peerID, const std::weak_ptr<NativePeer>& peer);
    // The stream on a display for the session's peer; the inventory it ran from, and whether the fallback was used.
    Platform::Task<std::pair<std::vector<Platform::ScreenCapture::Display>, bool>> startCaptureStream(
        std::uint32_t displayID, std::optional<std::vector<Platform::ScreenCapture::Display>> displays,
        std::shared_ptr<NativePeer> peer, std::optional<std::uint32_t> fallbackDisplayID, bool displayTransition);
    Platform::Task<void> streamAttempt(std::uint32_t displayID, std::vector<Platform::ScreenCapture::Display> list,
                                       std::shared_ptr<NativePeer> peer, UUID sessionID, bool verify, std::string stage);
    // Restores a fitted display that failed to capture; true when it was restored (recovery work: false until then).
    Platform::Task<bool> rollBackFittedCapture(UUID sessionID, std::shared_ptr<NativePeer> peer);
    void installCaptureCallbacks();
    bool captureCallbacksInstalled = false;
    // The newest start of sharing; a stale start clears `busy` only while it is still the newest.
    std::optional<UUID> sharingStartToken;
    // A capture stream stopped with an error (main actor).
    void handleCaptureStopped(std::exception_ptr error, UUID generation);
    static Platform::Task<void> restartCaptureTask(std::shared_ptr<AgentModel> model, std::weak_ptr<NativePeer> peer,
                                                   UUID generation);
    // Display reconciliation after a stopped stream (display-change work: false until then).
    Platform::Task<bool> reconcileDisplayConfiguration(std::optional<UUID> stoppedGeneration);
    // Ends the session and stops capture with the status (teardown work: the request is recorded until then).
    Platform::Task<void> stopSharing(std::string status);
    std::vector<std::string> stopSharingRequests;

    // ---- capture re-targeting, viewer display fit and capture recovery ----
    // Moves capture onto a display for the session's peer; true when that display is now captured.
    Platform::Task<bool> retargetCapture(std::uint32_t displayID, std::shared_ptr<NativePeer> peer, bool renewTrack,
                                         std::optional<std::uint32_t> rollbackDisplayID,
                                         std::optional<std::uint32_t> rejectedMonitorID, bool continuityRecovery,
                                         std::optional<std::uint32_t> fallbackDisplayID, bool displayTransition);
    // The viewer display fit (the default `applyViewerDisplayFit`).
    static Platform::Task<void> runDisplayFit(std::shared_ptr<AgentModel> model, std::shared_ptr<NativePeer> peer,
                                              UUID fitGeneration, UUID sessionID, DisplayFitRequest request,
                                              std::optional<DisplayGeometry> geometry);
    bool isDisplayFitCurrent(const NativePeer* peer, const UUID& sessionID, const UUID& generation) const;
    void reportCaptureFailure(const std::shared_ptr<NativePeer>& peer);
    Platform::Task<void> recoverFittedCapture(std::uint32_t lost, std::shared_ptr<NativePeer> peer,
                                              std::optional<std::uint32_t> preserved);
    static Platform::Task<void> captureRestartOperation(std::weak_ptr<AgentModel> model, std::weak_ptr<NativePeer> peer,
                                                        std::uint32_t captured, std::optional<std::uint32_t> preserved,
                                                        std::optional<UUID> stoppedGeneration,
                                                        std::vector<Platform::ScreenCapture::Display> displays,
                                                        UUID entryGeneration);
    static Platform::Task<void> stopFailedCaptureOperation(std::weak_ptr<AgentModel> model, std::weak_ptr<NativePeer> peer,
                                                           UUID generation);

    // ---- display changes, frame recovery and the own stream's capture policy ----
    void cancelFrameRecoveryCheck();
    static Platform::Task<void> frameRecoveryCheckOperation(std::weak_ptr<AgentModel> model, std::weak_ptr<NativePeer> peer,
                                                            UUID token, UUID outputGeneration, std::uint64_t completed);
    void resumeAfterDisplayChange();
    Platform::Task<void> applyZorvikStreamCapturePolicy(bool softwareEncoder, ZorvikStreamAdaptiveQuality::Output output,
                                                        std::shared_ptr<NativePeer> peer);

    // ---- remote unlock, live lock input and S1 reports ----
    // Typing on the lock screen (stand-in until the lock-screen work).
    std::shared_ptr<LockScreenTyping> lockScreenTyping;
    bool canStartLiveLockInput(const NativePeer* peer) const;
    static Platform::Task<void> unlockWithPassword(std::weak_ptr<AgentModel> model, std::weak_ptr<NativePeer> peer,
                                                   std::shared_ptr<std::string> password);
    static void acknowledgeReportEntry(bool saved, std::weak_ptr<AgentModel> model, std::weak_ptr<NativePeer> peer,
                                       const S1ReportEntry& entry);

private:
    static Platform::Task<void> startSharingTask(std::weak_ptr<AgentModel> model, UUID generation, bool forAssistance,
                                                 UUID token);
    static Platform::Task<void> codeConnectionTask(std::weak_ptr<AgentModel> model);
    static Platform::Task<void> curtainOperationTask(std::optional<Platform::SharedTask<void>> previous,
                                                     std::weak_ptr<AgentModel> model, UUID generation, double expiresAt,
                                                     bool trusted, bool enabled);
    static Platform::Task<void> stopHostingTask(std::weak_ptr<AgentModel> model, std::string status, bool sleeping,
                                                bool deleteRoute);
    explicit AgentModel(Environment environment);
    void construct();
    void constructBody();
    Platform::UserDefaults& defaults() const;
    KeychainSessionStore& keychain() const;
    std::shared_ptr<SavedConnection> makeConnection(bool assistance, std::optional<std::string> storage);
    SavedConnection::Services connectionServices() const;
    void installPartClosures();
    void registerObservers();
    bool isUsingStandby(std::uint32_t displayID) const;
    void storePreferences(const Preferences& preferences);

    P<MacFirstSetupState> firstSetup_{changes};
    bool allowControl_ = false;
    bool allowClipboard_ = false;
    bool unattended_ = false;
    bool startSharingOnLaunch_ = true;
    bool keepMacAwake_ = true;
    bool allowLocalNetworkWake_ = true;
    bool maintainMonitorContinuity_ = true;
    bool curtainOnConnect_ = false;
    bool allowMacFileRead_ = true;
    std::int64_t idleCaptureMinutes_ = 5;
};

} // namespace Kaldrevian
