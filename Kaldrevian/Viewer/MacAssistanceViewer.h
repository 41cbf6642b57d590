#pragma once
// The one session controller of the viewer: connects to another computer,
// holds every piece of state of that one remote session and publishes what
// the viewer's windows show. Lives on the main actor.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/CodeAccess/ManualConnection.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/QualityProfile.h"
#include "Kaldrevian/Protocol/RemoteDisplay.h"
#include "Kaldrevian/Protocol/SessionReady.h"
#include "Kaldrevian/Protocol/SessionStatus.h"
#include "Kaldrevian/Protocol/DisplayGeometry.h"
#include "Kaldrevian/Protocol/InputEvent.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Kaldrevian/Diagnostics/ConnectionHealthMonitor.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Viewer/ViewerPieces.h"
#include "Kaldrevian/Viewer/WindowsClientInterface.h"
#include "Kaldrevian/ViewerInput/RemoteInputRequest.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Task.h"
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Platform {
class UserDefaults;
}
namespace Platform::Secrets {
class Store;
}
namespace Platform::Video {
class PixelBuffer;
}

namespace Kaldrevian {

struct QuickUnlockStores;

struct MacAssistanceViewerServices {
    // For both rendezvous connections (stores, identity, network, connection maker).
    SavedConnection::Services transport;
    Platform::UserDefaults* defaults = nullptr;        // the standard defaults when empty
    OperationalDiagnostics* diagnostics = nullptr;     // the shared instance when empty
    std::optional<std::filesystem::path> cacheHome;    // Platform::Files::cacheHome() when empty
    std::function<std::string()> localName;            // Platform::prettyHostName("Mac") when empty
    // Quick-unlock passwords: the Secret Service, and the file keychain they
    // move out of (both the standard ones when empty).
    Platform::Secrets::Store* quickUnlockSecrets = nullptr;
    Platform::Keychain::Store* quickUnlockFileKeychain = nullptr;
    std::function<bool()> lowPowerMode;                          // power-profiles-daemon when empty
    std::function<std::optional<double>()> mainScreenRefresh;    // the primary XRandR output when empty
};

// Also the file-transfer engine's connection over a Mac session.
class MacAssistanceViewer : public std::enable_shared_from_this<MacAssistanceViewer>, public WindowsTransferConnection {
public:
    using Services = MacAssistanceViewerServices;
    using Flow = OperationalDiagnostics::Flow;
    using PeerState = Platform::WebRTC::PeerConnectionState;
    static constexpr const char* accountRouteAccount = "direct-mac-account-viewer-route-v1";

    // The account service's answer to the account-route request.
    struct Route {
        std::string room, token, hostKey, name;
        static auto wireFields() {
            return std::tuple{Wire::field("room", &Route::room), Wire::field("token", &Route::token),
                              Wire::field("hostKey", &Route::hostKey), Wire::field("name", &Route::name)};
        }
        static Route decode(ByteView json);
    };

    // Owned by a shared pointer (tasks keep it alive while they run).
    static std::shared_ptr<MacAssistanceViewer> make(Services services = {});
    explicit MacAssistanceViewer(Services services = {});
    // The host model's form: the rooms client's services for both connections.
    explicit MacAssistanceViewer(SavedConnection::Services transportServices);
    MacAssistanceViewer(const MacAssistanceViewer&) = delete;
    MacAssistanceViewer& operator=(const MacAssistanceViewer&) = delete;

    Platform::ChangeNotifier changes;

    // ---- connection objects and account ----
    std::shared_ptr<SavedConnection> transport;
    std::shared_ptr<SavedConnection> accountTransport;
    std::shared_ptr<SavedConnection> activeTransport;
    std::optional<std::string> accountOwner;
    std::weak_ptr<CloudAccount> activeAccount;
    std::optional<CloudDevice> connectedMac;

    // ---- thumbnails ----
    Platform::Published<std::map<std::string, ScreenThumbnail>> thumbnails{changes};
    ScreenThumbnailStore thumbnailStore;
    std::optional<std::string> thumbnailOwner;
    Platform::TaskHandle thumbnailTask;
    bool thumbnailSaved = false;

    // ---- extra monitor windows ----
    MacMonitorWindows displayWindows;
    bool primaryMonitorClosed = false;
    std::function<void()> reopenPrimaryMonitor;
    std::map<std::uint32_t, std::shared_ptr<NativePeer::RemoteVideoTrack>> displayTracks;
    std::set<std::uint32_t> readyWindowIDs;
    bool supportsDisplayWindows = false;

    // ---- lock screen and unlock ----
    Platform::Published<bool> unlockPending{changes, false};
    Platform::Published<bool> unlockPreparing{changes, false};
    Platform::Published<std::optional<std::string>> unlockNotice{changes};
    Platform::TaskHandle automaticUnlockTask, unlockTimeout;
    bool automaticUnlockAttempted = false;

    // ---- Windows PC session ----
    std::shared_ptr<WindowsConnectionController> windowsController;
    std::optional<WindowsAccountBridge> windowsBridge;
    std::shared_ptr<void> windowsObservation;
    Platform::TaskHandle windowsTask;
    std::shared_ptr<void> windowsSurface;
    MacRemoteWorkspaceSize windowsWorkspace;
    std::optional<WindowsDesktopScaleChoice> windowsRequestedScale, lastConfirmedWindowsScale;
    std::optional<DisplayFitSelection> windowsFit;
    std::optional<UUID> windowsFitEpoch;
    bool windowsStarted = false;
    std::optional<UUID> windowsPointerBinding;

    // ---- input ----
    Platform::Published<DesktopInputProfile> inputProfile{changes};
    Platform::Published<UUID> inputRevision{changes, UUID::random()};
    Platform::Published<std::optional<std::string>> localInputSourceNotice{changes};
    MacRemoteInputSourceSelector localInputSourceSelector;
    Platform::Published<std::optional<RemoteInputSourceStatus>> inputSourceStatus{changes};
    std::optional<std::string> inputProfileKey;
    std::optional<std::uint64_t> sourceRequestSequence;
    std::optional<int> desktopInputVersion;
    bool middleMouseSupported = false;
    bool inputSourceSupported = false;
    KeyModifiers desktopModifiers{};

    // ---- picture ----
    std::shared_ptr<MacAssistanceRenderer> renderer = MacAssistanceRenderer::make();

    // ---- session state ----
    Platform::Published<bool> presented{changes, false};
    Platform::Published<std::string> name{changes, "다른 Mac"};
    Platform::Published<std::string> status{changes, "10자리 코드로 연결을 요청하세요."};
    Platform::Published<std::optional<std::string>> connectionNotice{changes};
    // The counters behind the last failure's notice, for the log and a statistics view only.
    std::optional<std::string> connectionFailureDetail;
    Platform::Log connectionLogger{"com.telvorani.kaldrevian.agent", "MacViewerConnection"};
    Platform::Published<bool> hasVideo{changes, false};
    Platform::Published<bool> networkSlow{changes, false};
    Platform::Published<std::optional<std::string>> connectionDiagnosis{changes};
    ConnectionHealthMonitor connectionHealth;
    Platform::Published<bool> canControl{changes, false};
    Platform::Published<bool> screenLocked{changes, false};
    std::optional<PreVideoSessionStatus> preVideoStatus;
    Platform::Published<std::vector<RemoteDisplay>> displays{changes};
    Platform::Published<std::uint32_t> selectedDisplay{changes, 0};
    Platform::Published<ViewerCursor> cursor{changes};
    std::optional<HostCursorAppearance> cursorAppearance;
    std::uint64_t cursorSequence = 0;
    std::function<bool()> canConnect = [] { return true; };
    Platform::Published<SessionCapabilities> fileCapabilities{changes, viewOnlyCapabilities()};
    std::optional<UUID> fileBinding;
    std::function<void(bool)> invalidateFiles;
    std::shared_ptr<AuthenticatedSession> session;
    std::shared_ptr<ManualConnection> connection;
    std::vector<std::shared_ptr<void>> observations;
    Platform::ScopedTimer heartbeat;
    Platform::TaskHandle firstFrameDeadline;
    // The wait for the host's answer to the user's end.
    Platform::TaskHandle disconnectGrace;
    std::optional<DisplayGeometry> geometry;
    std::optional<std::string> readyTrack, frameTrack, presentationTrack;
    Platform::Published<bool> videoRetryAvailable{changes, false};
    bool controlGranted = false;
    std::uint64_t sequence = 0;
    DesktopInputDelivery inputDelivery;
    double clockOffsetMS = 0;
    UUID generation = UUID::random();
    std::shared_ptr<NativePeer::RemoteAudioTrack> audio;
    ReceiveLatencyPolicy audioPolicy = ReceiveLatencyPolicy::standard; // the playout the track plays through
    bool audioEnabled = false;
    bool ending = false;
    bool stopping = false;

    // ---- video settings and display fit ----
    Platform::Published<QualityProfile> quality{changes, QualityProfile::s2};
    Platform::Published<int> customLongEdge{changes, 2560};
    Platform::Published<int> customFPS{changes, 60};
    Platform::Published<int> customBitrate{changes, 10'000'000};
    Platform::Published<ZorvikStreamStutterTest> stutterTest{changes, ZorvikStreamStutterTest::pacedBacklog};
    Platform::Published<DesktopDisplayMode> displayMode{changes, DesktopDisplayMode::edgeFill};
    Platform::Published<DesktopUIScale> desktopScale{changes, DesktopUIScale::large};
    Platform::Published<bool> windowsOriginalDesktopSize{changes, true};
    Platform::Published<bool> supportsDisplayFit{changes, false};
    Platform::Published<bool> supportsDesktopScale{changes, false};
    Platform::Published<bool> supportsLowLatencyQuality{changes, false};
    Platform::Published<bool> supportsExperimentalLatency{changes, false};
    Platform::Published<bool> supportsExperimentalPerformance{changes, false};
    Platform::Published<bool> supportsZorvikStreamMode{changes, false};
    Platform::Published<std::optional<std::string>> displayFitNotice{changes};
    // Told of each display-fit answer to this viewer's own request.
    std::function<void(DisplayFitResult)> onDisplayFitResult;
    Platform::Published<bool> fittingDisplay{changes, false};
    std::optional<std::string> preferenceHostID;
    MacRemoteWorkspaceSize workspaceSize;
    std::optional<DesktopDisplayMode> connectionDisplayMode;
    bool displayFitWasRequested = false;
    std::optional<DisplayFitSelection> lastFit;
    Platform::TaskHandle fitTask;
    std::optional<DisplayFitSelection> queuedFit;
    Platform::TaskHandle fitTimeout;
    bool fitResultReceived = false;
    std::optional<UUID> fitRequestID;
    bool hostEchoesFitID = false;
    std::function<void(const ReceivePolicyWorkspace&)> reconnectForReceivePolicy;
    // This attempt is already the one reconnect a receive-path mismatch gets.
    bool receivePolicyReconnected = false;
    std::optional<ReceivePolicyWorkspace> receivePolicyWorkspace;

    // ---- diagnostics ----
    std::optional<Flow> localViewerFlow;

    // ---- the controller (this file's operations) ----
    void bindAccount(const std::shared_ptr<CloudAccount>& account);
    void observeTransport(const std::shared_ptr<SavedConnection>& transport);

    // ---- session wiring and end ----
    void adoptPeer(const std::shared_ptr<SessionPeer>& peer, const std::weak_ptr<ManualConnection>& from);
    void handleConnectionFailure(const std::string& message, const std::weak_ptr<ManualConnection>& from);
    void wireSession(const std::shared_ptr<NativePeer>& peer);
    void handleUnexpectedEnd(const Platform::Json::Value& report, const std::weak_ptr<NativePeer>& from,
                             const std::function<void(const OperationalDiagnostics::EventRecord&)>& sink);
    void armFirstFrameDeadline();
    void handleHostEnded();
    void finishSession(const std::string& notice);
    // failure false: an end the user's own choice asked for (a settings change
    // that needs a new connection) leaves no failure log and no network notes.
    void finishSession(const std::string& notice, bool failure);
    // The session's peer as the viewer's peer type, when there is one.
    std::shared_ptr<NativePeer> currentPeer() const;

    // ---- connect routes ----
    void connect(const CloudDevice& device, const std::shared_ptr<CloudAccount>& account,
                 std::optional<ReceivePolicyWorkspace> workspace = std::nullopt);
    void connectWithCode(const std::string& code, std::optional<CodeMac> codeMac = std::nullopt,
                         std::optional<ReceivePolicyWorkspace> workspace = std::nullopt);
    void disconnect();
    void forgetDevice(std::string id); // by value: ending the session frees the connected Mac's id
    void monitorWindowClosed(std::optional<std::uint32_t> displayID);
    void adoptSession(const std::shared_ptr<AuthenticatedSession>& session, const std::string& hostName,
                      const std::weak_ptr<ManualConnection>& from);
    ReceiveLatencyPolicy receiveLatencyPolicy(const Bytes& hostKey) const;
    void handlePeerConnectionState(PeerState state, const std::weak_ptr<NativePeer>& from);
    // The adoption of a connection the active transport hands over.
    void prepareManualConnection(const SavedConnection::Connection& connection,
                                 const std::weak_ptr<SavedConnection>& from);

    // The peer's own-stream presentation: no longer awaiting its first
    // picture; started when the host is ready and the stream is not shown
    // yet; a shown picture noted.
    void forgetOwnStreamPresentation(const std::shared_ptr<NativePeer>& peer);
    void beginOwnStreamPresentation(const std::shared_ptr<NativePeer>& peer);
    void notePresentedFrame(const std::shared_ptr<NativePeer>& peer, const std::string& trackID);
    void setRemoteAudioEnabled(bool enabled);
    // Brings an extra monitor window of that display to the front; false when none shows it.
    bool showMonitorWindow(std::uint32_t id);
    void refreshMonitorWindows();
    void loadVideoPreferences(std::optional<std::string> hostID);
    void reloadThumbnails(const std::shared_ptr<CloudAccount>& account);
    void updateVideoPresence();
    void clearUnlockPending();
    void heartbeatTick();
    void handleControl(const ControlMessage& message, bool viaPointerFast, const std::weak_ptr<NativePeer>& from);
    void controlChannelReady(const std::weak_ptr<NativePeer>& from);

    // ---- video attach and presentation (MacAssistanceViewerAttach.cpp) ----
    // Each handler acts only for the session's present peer (compared by identity).
    void handleMetrics(const StreamMetrics& metrics, const std::weak_ptr<NativePeer>& from);
    void handleStreamStart(const std::string& trackID, const std::weak_ptr<NativePeer>& from);
    void handleStreamEnd(const std::weak_ptr<NativePeer>& from);
    void handleVideoTrack(std::shared_ptr<NativePeer::RemoteVideoTrack> track, const std::weak_ptr<NativePeer>& from);
    void handleDisplayTrack(std::uint32_t id, std::shared_ptr<NativePeer::RemoteVideoTrack> track,
                            const std::weak_ptr<NativePeer>& from);
    void handleAudioTrack(std::shared_ptr<NativePeer::RemoteAudioTrack> track, const std::weak_ptr<NativePeer>& from);
    void handleDecoderFailure(const std::string& message, const std::weak_ptr<NativePeer>& from);
    void handleStreamFailure(const std::string& message, const std::weak_ptr<NativePeer>& from);
    void resetPreVideo(const std::shared_ptr<NativePeer>& peer);
    void refreshVideoSurface();
    // Installs the renderer's stream-display slots for this peer.
    void wireStreamDisplay(const std::shared_ptr<NativePeer>& peer);
    void reopenPrimaryIfNeeded();
    static constexpr const char* connectingVideoText = "화면 연결 중…";
    int ownStreamFPS(const std::shared_ptr<NativePeer>& peer) const;

    // ---- host status, ready record and first frame ----
    void applySessionStatus(const PreVideoSessionStatus& status, const std::shared_ptr<NativePeer>& from);
    void applyReady(const SessionReady& ready, const std::shared_ptr<NativePeer>& from);
    // The renderer's frame callback: a frame of this track is on screen.
    void handleFramePresented(const std::string& trackID);
    void scheduleThumbnailCapture();
    static Platform::Task<void> captureThumbnailAfterDelay(std::weak_ptr<MacAssistanceViewer> viewer, UUID generation,
                                                           std::weak_ptr<CloudAccount> account, std::string userID,
                                                           CloudDevice mac);
    void completeDisplayFit();
    // A Windows session's cursor (JSON of a HostCursorAppearance) and its change hop.
    void applyWindowsCursor(const std::optional<Bytes>& json);
    static void scheduleWindowsSessionUpdate(std::weak_ptr<MacAssistanceViewer> viewer, UUID generation);
    static constexpr const char* lockedEndText = "상대 Mac이 잠겨 연결을 종료했어요.";
    static constexpr const char* signalRefusedText = "화면 연결을 확인하지 못했어요. 새 코드로 다시 연결해 주세요.";
    static constexpr const char* invalidReadyText = "Mac 화면 정보가 유효하지 않아요.";

    // ---- video retry and screen thumbnails (MacAssistanceViewerThumbnails.cpp) ----
    void retryVideo();
    // The picture on screen now: the own stream's while it shows, else the
    // renderer's displayed WebRTC frame.
    std::shared_ptr<const Platform::Video::PixelBuffer> shownPicture() const;
    // The capture work item (thumbnail queue): converts, then saves on the main actor.
    static void captureThumbnail(std::shared_ptr<const Platform::Video::PixelBuffer> frame,
                                 std::weak_ptr<MacAssistanceViewer> viewer, std::weak_ptr<CloudAccount> account,
                                 UUID generation, std::string owner, CloudDevice mac);
    void saveThumbnail(const std::shared_ptr<CloudAccount>& account, const UUID& generation, const std::string& owner,
                       const CloudDevice& mac, std::optional<Platform::Image::RGBAImage> image);

    // ---- input to the host ----
    void sendInputEvent(const RemoteInputRequest& request);
    void releaseRemoteInput();
    void sendReleaseAll();
    void syncModifiers(KeyModifiers modifiers);
    void switchRemoteApplication();
    // Effective support, whatever the stored flags say.
    bool middleMouseAvailable() const;
    bool inputSourceAvailable() const;
    bool desktopInputAvailable() const;
    // The input view's names for the two sends.
    void sendInput(const RemoteInputRequest& request) { sendInputEvent(request); }
    void syncDesktopModifiers(KeyModifiers modifiers) { syncModifiers(modifiers); }
    // "pointer-fast" for pointer motion, "control-reliable" for the rest.
    static bool sendInputMessage(const InputEvent& event, NativePeer& peer);
    static const char* inputChannel(InputKind kind);

    // ---- Windows PCs ----
    struct WindowsDesktopFailure : Platform::Error {
        WindowsDesktopFailure() : Platform::Error("noLongerRegistered") {}
        std::string localizedDescription() const override;
    };
    void connectWindows(const CloudDevice& device, const std::shared_ptr<CloudAccount>& account);
    // A PC on the local network by the pairing link it showed, and a PC
    // through the relay room it opened (its JSON record). Neither is kept.
    void connectWindowsLink(const std::string& link);
    void connectWindowsRoom(const std::string& roomText);
    // The public key a pairing link names; empty when it names none.
    static Bytes windowsPairingKey(const std::string& link);
    // Mirrors the Windows session into the viewer's published state.
    void applyWindowsSessionState();
    void saveConfirmedWindowsScale(const std::optional<WindowsDesktopScaleChoice>& confirmed);
    // The Windows viewer's permission to go on.
    static bool windowsAccountIsCurrent(const std::weak_ptr<MacAssistanceViewer>& viewer,
                                        const std::weak_ptr<CloudAccount>& account, const std::string& owner);
    void sendWindowsInput(const RemoteInputRequest& request);
    // The Windows halves of the video settings and the display fit.
    void saveWindowsDisplayMode();
    std::vector<std::int64_t> windowsLongEdgeChoices() const;
    std::vector<std::int64_t> windowsBitrateChoices() const;
    std::optional<std::string> windowsVideoSettingsNotice() const;
    void sendWindowsVideoSettings();
    void requestWindowsDisplayFit(bool force);
    void selectWindowsDesktopScale(std::optional<std::string> preset);
    void selectWindowsDisplay(std::uint32_t id);
    double windowsAspectRatio() const;
    std::optional<UUID> windowsGeometryEpoch() const;

    // ---- files with a Mac host ----
    bool canTransferFiles() const override;
    // A Mac host's files may be copied: the same rule.
    bool canCopyFiles() const { return canTransferFiles(); }
    // "viewer.labs.filePaste" (or this run's choice), read now.
    bool filePasteOn() const { return filePasteEnabled(); }
    // The stored switch itself, whatever this run chose. Setting it publishes
    // a change, so the screen's menu follows at once.
    bool filePasteSetting() const;
    void setFilePasteSetting(bool on);
    bool canReadFiles() const override;
    bool canWriteFiles() const override;
    bool canUseClipboard() const override;
    bool supportsFileResume() const override;
    std::optional<std::string> fileStorageKey() const override;
    std::string transferStateKey() const override;
    std::optional<Bytes> remotePublicKey() const override;
    bool sendFileMessage(const Bytes& message) override;
    UUID bindFileReceiver(std::function<void(const Bytes&)> onMessage, std::function<void(bool)> invalidate) override;
    void unbindFileReceiver(const UUID& binding) override;
    // The gate of each file message from the host.
    static void deliverFileMessage(const std::weak_ptr<MacAssistanceViewer>& viewer, const std::weak_ptr<NativePeer>& from,
                                   const UUID& binding, const std::function<void(const Bytes&)>& onMessage,
                                   const Bytes& message);

    // ---- the host's media library ----
    // The host's last file-session status of this session.
    std::optional<FileSessionStatus> fileSessionStatus;
    std::optional<UUID> mediaBinding;
    std::function<void()> invalidateMedia;
    // The peer's "media-library" messages go to onMessage while bound;
    // invalidate runs when the session ends.
    UUID bindMediaClient(std::function<void(const Bytes&)> onMessage, std::function<void()> invalidate);
    void unbindMediaClient(const UUID& binding);
    bool sendMediaMessage(ByteView message);

    // ---- input sources and the input profile ----
    // Switches (toggle) or describes the input source of whichever side composes text.
    void requestInputSource(bool toggle);
    void requestRemoteInputSource(bool toggle);
    std::string inputSourceLabel() const;
    // Command-Escape down and up to a Mac host (its game overlay); nothing without a session, a peer that is not
    // recovering, control and a geometry.
    void sendGameOverlayKeys();
    // The keyboard-and-mouse sheet's input-source line (InputSourceStatusText.h); empty when nothing is known.
    std::string inputSourceStatusText() const;
    // Ignored when the profile is not sound or no computer is connected.
    void applyInputProfile(const DesktopInputProfile& profile);
    // Selects the stored profile of that computer for the account owner.
    void loadInputProfile(const std::string& identifier);

    // ---- heartbeat ----
    void sendHeartbeat();

    // ---- video settings and quality requests ----
    void saveVideoPreferences();
    void selectQuality(QualityProfile profile);
    void selectLongEdge(int value);
    void selectFPS(int value);
    void selectBitrate(int value);
    std::vector<std::int64_t> longEdgeChoices() const;
    std::vector<std::int64_t> bitrateChoices() const;
    std::optional<std::string> videoSettingsNotice() const;
    int screenFrameRateLimit() const;
    void sendQualitySettings();
    // "viewer.display." and the host id, when one is chosen.
    std::optional<std::string> preferencePrefix() const;
    // Whether this viewer shows the own stream on the transport: over TCP it
    // does (unpaced); elsewhere only when own-stream sessions are switched on,
    // else the pictures come on the WebRTC track.
    static bool ownStreamReceiveSupported(std::optional<ZorvikStreamTransport> transport);
    // A stream choice made for this run (the command line's), kept over the
    // stored video preferences.
    std::optional<QualityProfile> pinnedQuality;
    // The file-paste lab gate for this run only (the command line's file
    // options), never written to the user defaults.
    std::optional<bool> filePasteOverride;
    // The relative pointer chosen for this run (the command line's), over the
    // computer's stored input profile; the stored profile is left as it is.
    std::optional<bool> relativeMouseChoice;

    // ---- lock screen and remote unlock ----
    void applyScreenLocked(bool locked);
    void applyHostUnlockState(const PreVideoSessionStatus& status);
    bool canSendUnlock() const;
    // The menu's gate; sendUnlock checks canSendUnlock again itself.
    bool canUnlock() const { return canSendUnlock() && !unlockPending.get(); }
    // The session may carry an unlock now, whichever host it reached.
    bool unlockSessionReady() const;
    // The session's authenticated host key is the account's listed key of connectedMac.
    bool unlockHostKeyListed() const;
    void sendUnlock();
    void scheduleAutomaticUnlock();

    // ---- display fit ----
    void updateWorkspace(const UUID& viewGeneration, double width, double height);
    std::optional<DisplayFitSelection> desiredDisplayFit() const;
    void requestDisplayFit();
    void selectDisplayMode(DesktopDisplayMode mode);
    void selectDesktopScale(DesktopUIScale scale);
    void selectDisplay(std::uint32_t id);
    std::string displayStatusText() const;
    double videoAspectRatio() const;
    // The window's one-word state: locked, connected, fitting, connecting.
    std::string statusSummary() const { return displayStatusText(); }
    std::optional<UUID> geometryEpoch() const;

    // Texts.
    static constexpr const char* endedNotice = "연결을 종료했어요.";
    static constexpr const char* firstFrameText =
        "화면을 받지 못했어요. 두 기기의 네트워크와 상대 Mac의 화면 기록 권한을 확인해 주세요.";
    static constexpr const char* peerLostText = "직접 연결이 끊겼어요. 새 코드로 다시 요청해 주세요.";
    static constexpr const char* accountChangedText = "로그인 계정이 변경되어 연결을 종료했어요.";

    // A connection failure as a person reads it: a peer's handshake counters stay
    // out of the notice (first: the notice, second: the counters when there were any).
    static std::pair<std::string, std::optional<std::string>> failureNotice(const std::string& message);

    static SessionCapabilities viewOnlyCapabilities() { return SessionCapabilities{true, false, false, false, false, false}; }
    const Services& services() const { return services_; }
    Platform::UserDefaults& defaults() const;
    OperationalDiagnostics& diagnostics() const;
    std::string viewerName() const;

    // Where the quick-unlock passwords of this viewer's Macs live.
    QuickUnlockStores quickUnlockStores() const;

private:
    static Platform::Task<void> runUnlockTimeout(std::weak_ptr<MacAssistanceViewer> self, UUID generation);
    static Platform::Task<void> runAutomaticUnlock(std::weak_ptr<MacAssistanceViewer> self, UUID generation);
    static Platform::Task<void> sendDisplayFit(std::weak_ptr<MacAssistanceViewer> self, std::weak_ptr<NativePeer> peer,
                                               UUID generation, DisplayFitSelection fit, DisplayGeometry geometry);
    static Platform::Task<void> runFitTimeout(std::weak_ptr<MacAssistanceViewer> self, UUID generation, DisplayFitSelection fit);
    bool receivePathMatches(const NativePeer& peer, std::optional<ZorvikStreamTransport> transport) const;
    void applyStreamMode(const std::shared_ptr<NativePeer>& peer, std::optional<ZorvikStreamTransport> transport);
    Bytes streamFingerprint(const std::shared_ptr<NativePeer>& peer) const;
    void clearStreamGameMode(const std::shared_ptr<NativePeer>& peer);
    // The input path to a Mac host: the peer when the session may send, steps
    // 3 to 13 of a send, the next number, and delivery with its reaction.
    std::shared_ptr<NativePeer> inputPeer() const;
    void sendHostInput(const RemoteInputRequest& request);
    std::uint64_t nextSequence();
    bool deliver(const InputEvent& event, NativePeer& peer);
    // The Windows halves.
    std::shared_ptr<WindowsRemoteSession> windowsSession() const;
    static Platform::Task<void> runWindowsConnect(WindowsAccountBridge bridge, std::weak_ptr<MacAssistanceViewer> viewer,
                                                  UUID generation, std::shared_ptr<CloudAccount> account, std::string owner,
                                                  CloudDevice device, Bytes key,
                                                  std::shared_ptr<WindowsConnectionController> controller);
    void disconnectWindows();
    // The common start of every Windows route: the running session ended,
    // the PC's settings and input profile loaded, the window presented and
    // the controller made and bound; none without a Windows client.
    std::shared_ptr<WindowsConnectionController> presentWindows(const CloudDevice& pc, std::function<bool()> mayConnect,
                                                                const std::function<void()>& setOwner);
    void connectWindowsPC(const Bytes& key, const std::function<void(WindowsConnectionController&)>& connect);
    std::function<bool()> windowsAttemptIsCurrent();
    // Starts the own stream's presentation of the peer's viewer track (when it
    // knows one) and asks for a keyframe.
    void startOwnStreamPresentation(const std::shared_ptr<NativePeer>& peer);
    bool filePasteEnabled() const;
    bool windowsDesktopInput() const;
    void releaseWindowsInput();
    void syncWindowsModifiers(KeyModifiers modifiers);
    void switchWindowsApplication();
    void toggleWindowsInputSource(bool toggle);
    // Overwrites each value the Windows session has.
    void windowsInputSourceStatus(std::optional<std::string>& name, std::optional<std::string>& language,
                                  std::optional<std::string>& notice) const;
    // Announces the end on the current peer and finishes with the ordinary notice.
    void endRunningSession();
    static Flow newFlow(Flow::Route route);
    static Platform::Task<void> runAccountRoute(std::shared_ptr<MacAssistanceViewer> self,
                                                std::shared_ptr<CloudAccount> account, CloudDevice device, UUID generation,
                                                std::string owner, Bytes key, std::string server);
    static Platform::Task<void> runCodeRoute(std::shared_ptr<MacAssistanceViewer> self, UUID generation,
                                             std::optional<CodeMac> codeMac, std::string code);
    static Platform::Task<void> runDisconnectGrace(std::weak_ptr<MacAssistanceViewer> self, UUID generation);
    static Platform::Task<void> runFirstFrameDeadline(std::weak_ptr<MacAssistanceViewer> self, UUID generation);

    // What callbacks installed during construction hold: gone with the viewer.
    struct Anchor {
        MacAssistanceViewer* viewer;
    };
    std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>(Anchor{this});
    Services services_;
    std::function<void(const OperationalDiagnostics::EventRecord&)> eventSink_;
    std::map<const SavedConnection*, std::string> lastStatus_;
};

// userId ":" deviceId of the credential.
std::string accountOwnerText(const CloudCredential& credential);

} // namespace Kaldrevian
