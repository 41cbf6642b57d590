#pragma once
// The controller of one viewer window's connection to a Windows PC: it carries
// one attempt at a time from its route to its stop and publishes the state the
// views read. One class spread over files by concern (lifecycle, video modes,
// failure texts, routes, hello, ...). Main actor only, except where a member
// says otherwise.
#include "WindowsRemoteClient/Protocol/ComparisonRecords.h"
#include "WindowsRemoteClient/Protocol/DisplayConfiguration.h"
#include "WindowsRemoteClient/Protocol/InputClock.h"
#include "WindowsRemoteClient/Protocol/InputSender.h"
#include "WindowsRemoteClient/Protocol/PhysicalKey.h"
#include "WindowsRemoteClient/Protocol/ReportSender.h"
#include "WindowsRemoteClient/Protocol/S2Control.h"
#include "WindowsRemoteClient/Protocol/SenderVideoTiming.h"
#include "WindowsRemoteClient/Protocol/SessionModes.h"
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/StatusRecords.h"
#include "WindowsRemoteClient/Protocol/StreamOffer.h"
#include "WindowsRemoteClient/Protocol/TextFocus.h"
#include "WindowsRemoteClient/Protocol/VideoSettings.h"
#include "WindowsRemoteClient/Session/AudioOutputState.h"
#include "WindowsRemoteClient/Session/Clipboard.h"
#include "WindowsRemoteClient/Session/Curtain.h"
#include "WindowsRemoteClient/Session/VideoConfiguration.h"
#include "WindowsRemoteClient/Settings/AutomaticQuality.h"
#include "WindowsRemoteClient/Settings/VideoPreferences.h"
#include "WindowsRemoteClient/Signalling/AccountAccess.h"
#include "WindowsRemoteClient/Signalling/ConnectionLatencyOverlay.h"
#include "WindowsRemoteClient/Signalling/SessionPeer.h"
#include "WindowsRemoteClient/Signalling/WindowsPairing.h"

#include "Kaldrevian/Diagnostics/ConnectionHealthMonitor.h"
#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Kaldrevian/Protocol/RemoteGamepad.h"
#include "Kaldrevian/Protocol/SessionStatus.h"
#include "Kaldrevian/Protocol/StreamMetrics.h"
#include "Kaldrevian/Viewer/WindowsClientInterface.h" // WindowsDesktopScaleChoice

#include "Platform/Core/Log.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Task.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform {
class DispatchQueue;
class UserDefaults;
namespace WebRTC {
class RemoteVideoTrack;
}
} // namespace Platform

namespace WindowsRemoteClient {

class AuthenticatedSession;
class SignalConnection;
// Owned by the account route, the pairing-code route and the display series;
// the viewer holds them by pointer until their classes are built.
class WindowsCloudSession;
class WindowsCodeSession;
class WindowsCodeRoute;
class ZorvikStreamDisplay;
class WindowsLocalNetworkPath;
class NativePeer;

class WindowsViewer : public std::enable_shared_from_this<WindowsViewer> {
    struct Private {};

public:
    // Everything the viewer reads of the machine, so tests run in virtual time
    // on a scratch defaults file.
    struct Environment {
        Platform::UserDefaults* defaults = nullptr; // required
        // Seconds: uptime (CLOCK_MONOTONIC), wall (since 1970), continuous (CLOCK_BOOTTIME).
        std::function<double()> uptime;
        std::function<double()> wall;
        std::function<double()> continuous;
        // The main display's refresh rate in Hz; none without a display.
        std::function<std::optional<double>()> screenRefreshRate;
        std::function<bool()> lowPowerMode;
        // Whether this machine decodes HEVC 4:4:4; runs on the utility queue.
        std::function<bool()> decode444Probe;
        Platform::Log log{"com.telvorani.kaldrevian.windows", "SessionLifetime"};
        // Makes the WebRTC peer of an accepted hello (the Windows peer on webrtcbin).
        WindowsSessionPeerFactory peerFactory;
        // The account service's host, which the account route's signal URL
        // must name, and the roots its socket accepts (the system's when none).
        std::string accountServiceHost;
        std::optional<Platform::Web::TLSTrust> accountTrust;
        // Switches the one playback device the PCs' sound plays through:
        // enabled, restart, and a completion told the error text of a failed
        // start, on any thread. None: not switchable here.
        std::function<void(bool, bool, std::function<void(const std::optional<std::string>&)>)> remotePlayback;

        // The installed clocks, the primary XRandR output, power-profiles-daemon.
        static Environment standard(Platform::UserDefaults& defaults);
    };

    static std::shared_ptr<WindowsViewer> make(Environment environment);
    WindowsViewer(Private, Environment environment);
    // Releases stored values only: the owner stops the session first.
    ~WindowsViewer();
    WindowsViewer(const WindowsViewer&) = delete;
    WindowsViewer& operator=(const WindowsViewer&) = delete;

    Platform::ChangeNotifier changes;

    // ---- Reports and connection quality
    S1ReportSender s1ReportSender;
    Platform::Published<bool> networkSlow{changes, false};
    Platform::Published<std::optional<std::string>> connectionDiagnosis{changes};
    Platform::Published<std::string> latencySummary{changes};
    ConnectionLatencyOverlay latencyOverlay;
    std::optional<std::pair<Kaldrevian::StreamMetrics, double>> latencyReceiver;
    struct LatencyDecode {
        double milliseconds = 0;
        double at = 0;
        std::string trackID;
    };
    std::optional<LatencyDecode> latencyDecode;
    Kaldrevian::ConnectionHealthMonitor connectionHealth;
    std::shared_ptr<WindowsLocalNetworkPath> localNetworkPath; // made by the failure series
    WindowsVideoStatistics videoStatistics;
    Platform::Published<std::string> metrics{changes};
    Platform::Published<std::string> receivedResolution{changes, "—"};

    // ---- Video mode and stream
    WindowsVideoPreferences videoPreferences;
    std::optional<std::string> modePreferenceKey;
    bool restoringVideoMode = false;
    bool explicitVideoModeSelection = false;
    double explicitVideoModeRevision = 0; // wall seconds
    std::optional<Bytes> anonymousPublicKey;
    Platform::Published<std::string> realtimeStatus{changes};
    Platform::Published<std::string> videoMode{changes};
    Platform::Published<bool> canDecode444{changes, false};
    Platform::Published<std::optional<std::string>> zorvikStreamTrackID{changes};
    std::shared_ptr<ZorvikStreamDisplay> zorvikStreamDisplay; // made by the display series
    std::optional<WindowsZorvikStreamOffer> zorvikStreamOffer;
    std::set<std::string> retiredVideoTracks;
    std::string requestedMode = "standard";
    std::string requestedProductMode = "standard";
    bool s2Accepted = false;
    bool realtimeHEVCSettingsAccepted = false;
    bool realtimeKeyframeDeadlineAccepted = false;
    Platform::Published<std::optional<std::string>> videoTransportNotice{changes};
    std::optional<double> lastKeyframeRequest; // wall seconds; none: the distant past
    Platform::Published<std::shared_ptr<Platform::WebRTC::RemoteVideoTrack>> track{changes};
    Platform::Published<bool> firstFrame{changes, false};
    std::optional<double> lastFrame; // wall seconds; none: the distant past

    // ---- Video comparison: the published slots are those of the state.
    Platform::Published<WindowsComparisonState> comparison{changes};
    struct ComparisonNetwork {
        double at = 0;
        std::string route;
        std::optional<double> roundTripMS;
    };
    std::optional<ComparisonNetwork> comparisonNetwork;
    std::optional<UUID> videoComparisonOwner;

    // ---- Video settings and automatic quality
    Platform::Published<WindowsVideoSettings> videoSettings{changes, defaultVideoSettings()};
    Platform::Published<bool> videoSettingsFailed{changes, false};
    Platform::Published<std::optional<std::string>> videoSettingsNotice{changes};
    std::optional<WindowsPendingVideoConfiguration> pendingVideoConfiguration;
    std::optional<WindowsVideoSettings> desiredVideoSettings;
    std::optional<WindowsVideoSettings> fixedVideoBaseline;
    Platform::Published<bool> fixedVideoRequested{changes, false};
    Platform::Published<std::optional<std::string>> fixedVideoNotice{changes};
    bool videoPreferencesRestored = false;
    Platform::Published<bool> userAutomaticBitrate{changes, true};
    Platform::Published<WindowsAutomaticVideoLimits> automaticVideoLimits{changes, WindowsVideoPreferences::defaultLimits};
    Platform::Published<std::optional<std::string>> automaticVideoStatus{changes};
    WindowsAutomaticFeedbackState automaticFeedback;
    Platform::TaskHandle videoConfigurationTask;
    std::optional<WindowsPendingAdvancedVideo> pendingAdvancedVideo;
    Platform::Published<std::optional<std::string>> advancedVideoNotice{changes};

    // ---- Display fit
    Platform::Published<std::optional<std::string>> displayFitNotice{changes};
    Platform::TaskHandle displayFitRetry;
    std::optional<double> lastDisplayFitAt; // wall seconds; none: the distant past
    std::optional<Kaldrevian::DisplayFitSelection> desiredDisplayFit;
    Platform::Published<std::optional<Kaldrevian::WindowsDesktopScaleChoice>> confirmedDesktopScale{changes};
    bool explicitFitPending = false;
    bool lastFitMatched = false;
    bool correctedAspect = false;
    std::optional<Kaldrevian::DisplayFitSelection> lastDisplayFit;
    std::optional<WindowsPendingDisplayFit> pendingDisplayFit;
    bool preservingFitDuringCaptureRecovery = false;

    // ---- Session modes, files and media
    Platform::Published<WindowsSessionModes> sessionModes{changes};
    bool initialFilesOnly = false;
    std::optional<std::string> fileStorageOwner;
    std::optional<std::int64_t> fileResumeVersion;
    std::optional<Kaldrevian::SessionCapabilities> fileCapabilities;
    std::function<void(const Bytes&)> filesReceiver;
    std::function<void(bool)> filesInvalidated;
    std::optional<UUID> filesBinding;
    std::function<void(const Bytes&)> mediaReceiver;
    std::function<void()> mediaInvalidated;
    std::optional<UUID> mediaBinding;
    std::optional<UUID> mediaPlaybackToken;

    // ---- Side features
    Platform::Published<WindowsAudioOutputState> audioOutput{changes};
    WindowsCurtain curtain;
    WindowsClipboard clipboard;
    std::uint64_t permissionsSequence = 0;
    Platform::Published<std::optional<WindowsTextFocusHint>> textFocusHint{changes};
    WindowsTextFocusPolicy textFocusPolicy;
    Platform::Published<bool> muted{changes, false};
    Platform::Published<std::optional<std::string>> audioNotice{changes};

    // ---- Connection and lifecycle
    Platform::Published<std::string> status{changes};
    Platform::Published<std::optional<std::string>> connectionHint{changes};
    Platform::Published<std::string> connectionName{changes};
    // The owner's hook for the support report of a failure.
    std::function<void(const std::string&)> localFailure;
    std::vector<std::string> supportSteps;
    double supportStart = 0; // uptime seconds
    std::string supportTag;
    std::optional<std::string> supportSignal;
    // Read-only for the views: setFailure is the one writer.
    Platform::Published<std::optional<std::string>> failure{changes};
    Platform::Published<std::optional<std::string>> failureDiagnostic{changes};
    Platform::Published<bool> connected{changes, false};
    Platform::Published<bool> hostLocked{changes, false};
    Platform::Published<bool> reconnecting{changes, false};
    Platform::Published<bool> interactive{changes, true};
    bool backgrounded = false;
    std::function<void(bool)> onScreenIntent;
    std::function<void(WindowsRemoteOutcome)> outcomeObserver;
    std::function<void()> onForegroundTransportRecovery;
    std::optional<double> foregroundRecoveryUntil; // wall seconds; none: the distant past
    WindowsViewerActivityDelivery activityDelivery;
    bool needsForegroundReconnect = false;
    bool keepScreenAwake = true;
    Platform::Published<std::optional<SessionReady>> ready{changes};
    std::shared_ptr<WindowsCloudSession> cloud;
    std::shared_ptr<WindowsCodeSession> codeCloud;
    Platform::Published<std::shared_ptr<const WindowsAccountDevice>> accountDevice{changes};
    std::shared_ptr<SignalConnection> transport;
    std::shared_ptr<AuthenticatedSession> session;
    UUID generation;
    Platform::ScopedTimer timer;
    std::uint64_t sequence = 0;
    Platform::Published<bool> ending{changes, false};
    Platform::TaskHandle endTask;
    // Every completion handed to endSession while it waits, called once each
    // at the stop, in order.
    std::vector<std::function<void()>> endCompletions;
    std::optional<double> foregroundResumedAt; // wall seconds; none: the distant past
    double started = 0;                        // wall seconds
    std::function<bool()> canConnect;
    bool ownsIdleTimer = false;
    bool previousIdleTimer = false;
    bool hasPeer = false;
    Platform::Log lifecycleLog;

    // ---- Pointer, keyboard, input clock and game pad
    WindowsHostPointerState hostPointer;
    std::function<void(const std::optional<NormalizedPoint>&)> onHostPointer;
    std::function<void(const std::optional<HostCursorAppearance>&)> onHostCursor;
    double clockOffset = 0;
    WindowsInputClock inputClock;
    Platform::Published<bool> inputClockAvailable{changes, false};
    Platform::Published<bool> gamepadClockAvailable{changes, false};
    // The keys pressed through sendKey whose release has not gone, with the
    // scan each was sent with: the sender's record.
    const std::map<WindowsPhysicalKey, std::optional<WindowsScanCode>>& physicalKeys() const { return inputSender.heldKeys(); }
    std::optional<WindowsKeyboardContract> negotiatedKeyboard;
    Platform::Published<std::set<std::uint16_t>> keyboardModifiers{changes};
    Platform::Published<std::optional<Kaldrevian::RemoteGamepadStatus>> gamepadStatus{changes};
    std::map<std::string, std::int64_t> gamepadDeliveryCounts;
    double lastGamepadDeliveryLog = 0;
    bool preserveGamepadDuringInputRelease = false;
    Platform::Published<std::optional<Kaldrevian::RemoteInputSourceStatus>> desktopSourceStatus{changes};
    std::optional<std::uint64_t> sourceRequestSequence;
    // Builds, stamps and sends the input events.
    WindowsInputSender inputSender;
    // A text too long to send: shown while the session goes on.
    Platform::Published<std::optional<std::string>> inputNotice{changes};

    // ---- Input gate and clock (WindowsViewerInputGate.cpp)
    // Bits of the gate mask; 4096 and 8192 are the caller's two flags.
    enum GateBit : unsigned {
        gateEnding = 1, gateNotInteractive = 2, gateClock = 4, gateScreenChange = 8, gateDisplayFit = 16,
        gateVideoConfiguration = 32, gateCannotConnect = 64, gateNotConnected = 128, gateNoFirstFrame = 256,
        gateVideoAdmission = 512, gateTrackMismatch = 1024, gateNoControl = 2048, gateFirstFlag = 4096,
        gateSecondFlag = 8192,
    };
    bool inputAllowed() const;
    // Every condition, none skipped; 0 when input may go.
    unsigned inputGateMask(bool first = true, bool second = true) const;
    void logInputGate(bool first, bool second) const;
    bool supportsWindowsKeyboard() const;
    bool canSendKeyboard() const;
    bool canSendGamepad() const;
    bool gamepadInputAllowed() const;
    bool inputClockReady() const;
    bool gamepadClockReady() const;
    void refreshInputClockAvailability();
    std::int64_t inputTimestamp() const;
    void sendInputClockProbe();

    // ---- Input sending (WindowsViewerInput.cpp)
    void sendInput(InputKind kind, std::optional<NormalizedPoint> point = std::nullopt, bool preserveGamepad = false,
                   double deltaX = 0, double deltaY = 0);
    bool syncModifiers(const std::set<std::uint16_t>& target);
    void sendKey(std::uint16_t code, bool down, const std::set<std::uint16_t>& modifiers, bool keypadEnter,
                 std::optional<int> scanCode, std::optional<bool> extended);
    void sendWindowsKey(std::uint16_t code, bool keypadEnter);
    bool sendKeyEvent(std::uint16_t code, bool down, bool keypadEnter, std::optional<WindowsScanCode> scan);
    void releaseHeldKeys();
    void sendText(const std::string& text);
    // An event of the facade's own, stamped and numbered here; false when the
    // session, ready or peer is missing, the event is invalid or the send refused.
    bool sendFacadeEvent(InputEvent event, std::string_view label);
    // The event's common fields with the next sequence; none without a ready or session.
    std::optional<InputEvent> makeInputEvent(InputKind kind);
    // The keyboard contract check with the keypad-Enter condition.
    bool keyboardContractAllows(std::uint16_t code, bool keypadEnter) const;

    // ---- Quality settings (WindowsViewerQuality.cpp)
    bool supportsAutomaticVideo() const;
    bool canConfigureVideo() const;
    bool canConfigureAutomaticVideo() const;
    bool supportsAutomaticBitrateOnly() const;
    bool canChangeVideoSettings() const;
    bool supportsFixedVideo() const;
    std::vector<std::int64_t> offeredBitrates() const;
    // The mode per-PC preferences are kept under: "s2" for the product's S2, else the wire mode.
    std::string preferenceMode() const;
    void applyVideoSettings(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate,
                            std::optional<std::uint32_t> displayID, bool persist, std::optional<UUID> owner = std::nullopt);
    void sendVideoConfiguration();
    // The video branch of a configuration answer; false when the answer is another request's.
    bool handleVideoConfigurationResult(const WindowsConfigurationResult& result);
    void restoreSavedVideoSettings();

    // ---- Automatic video (WindowsViewerAutomaticVideo.cpp)
    std::vector<std::int64_t> automaticLongEdgeChoices() const;
    void applyAutomaticVideoLimits(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate,
                                   std::optional<UUID> owner = std::nullopt);
    void setAutomaticBitrate(bool on);
    void handleAutomaticQuality(const WindowsAutomaticQuality& quality);
    void sendAutomaticFeedback();

    // ---- Advanced and fixed video, comparison (WindowsViewerAdvancedVideo.cpp)
    // The encoder description of a ready record of advanced video version 1.
    std::optional<WindowsAdvancedVideoCapabilities> advancedVideoCapabilities() const;
    void sendAdvancedVideoSetting(const std::string& field, std::int64_t value);
    // Every configuration answer: the advanced setting's, then the quality
    // request's, then the display fit's; one matching nothing is ignored.
    void handleConfigurationResult(const WindowsConfigurationResult& result, const UUID& sessionID);
    void applyFixedVideo(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate, std::optional<std::uint32_t> displayID,
                         std::optional<UUID> owner = std::nullopt);
    void restoreOriginalVideo(std::optional<UUID> owner = std::nullopt);
    void cancelPendingVideoChange(const UUID& owner);
    // The answer to a pin or a restore; `accepted` is the PC's own verdict.
    void checkFixedVideoAnswer(const WindowsPendingVideoConfiguration& asked, bool accepted, std::optional<bool> fixedVideo,
                               std::optional<std::int64_t> appliedLongEdge, std::optional<std::int64_t> appliedFPS,
                               std::optional<std::int64_t> appliedBitrate);
    bool canCompareVideo() const;
    void clearComparisonRequest(const UUID& requestID);
    struct ComparisonStreamSample {
        UUID offerID;
        std::uint64_t bytes = 0, frames = 0;
        double uptime = 0;
    };
    std::optional<ComparisonStreamSample> comparisonStreamSample() const;

    // ---- Display fit and UI scale (WindowsViewerDisplayFit.cpp)
    void setDisplayFit(bool enabled, std::optional<std::string> uiScale, bool explicitRequest, double width, double height);
    void sendDisplayFit();
    // The display-fit branch of a configuration answer; false when the answer is another request's.
    bool handleDisplayFitResult(const WindowsConfigurationResult& result);
    void confirmDesktopScale(bool enabled, std::optional<Kaldrevian::DesktopUIScale> uiScale, Kaldrevian::DisplayFitResult result,
                             bool resetOnFailure);

    // ---- The PC's pointer and cursor (WindowsViewerHostPointer.cpp)
    void handleHostPointer(const HostPointerPosition& position, bool fromPointerFast);
    void resetHostPointer();

    // ---- Lifecycle (WindowsViewerLifecycle.cpp)
    // Ends and resets the current attempt; always makes a new generation.
    void stop(const std::string& reason);
    // The user's end: with a PC that acknowledges, waits up to 2 s for its
    // sessionEnded; otherwise stops at once. Each completion runs once, at the stop.
    void endSession(std::function<void()> completion);
    void startSupportRecord(const std::string& route);
    void recordSupportStep(const std::string& step);
    // The only writer of `failure`: a changed text with a support record
    // running gives one "failed category=" step and one report to localFailure.
    void setFailure(const std::optional<std::string>& text);
    void setFailureDiagnostic(const std::optional<std::string>& text);
    // The report entry's outcome: 0 without a session, a peer or a ready; 2
    // when the PC does not speak report version 1; otherwise 1 when the PC
    // saved the entry and 3 when it was not delivered or not saved.
    Platform::Task<int> submitS1Report(UUID reportID, std::int64_t sequence, std::string payload);
    // "viewer.automaticKeyboard"; true when never written.
    bool automaticKeyboardEnabled() const;
    // The kept ready record, if any.
    const SessionReady* readyRecord() const { return ready.get() ? &*ready.get() : nullptr; }
    // The control channel of the current session's peer, if it has one.
    std::shared_ptr<WindowsControlChannel> controlChannel() const;
    const Environment& environment() const { return environment_; }

    // ---- Failure texts (WindowsViewerFailureText.cpp): pure.
    static std::string failureCategory(std::string_view message);
    static std::string failureText(std::string_view message);
    // Bearer tokens, URLs with credentials or a query, and runs of 32 or more
    // base64 or hexadecimal characters become "<redacted>".
    static std::string redactedEvidence(std::string_view text);

    // ---- Video modes (WindowsViewerVideoModes.cpp)
    // How the views write videoMode: the explicit choice is remembered.
    void setVideoMode(const std::string& mode);
    void saveVideoModeSelection();
    void restoreVideoMode();
    void applyRequestedVideoMode();
    std::optional<std::string> preferenceHostKey() const;
    std::optional<std::string> activeVideoTrackID() const;
    std::vector<std::int64_t> offeredFrameRates() const;
    // Any thread: publishes canDecode444 on the main actor if the viewer is still there.
    void reportDecode444Support(bool supported);
    // The main display's rate rounded; 60 without one or at 0.
    std::int64_t screenMaximumFPS() const;
    // The account device's public key, set with accountDevice by the account
    // route (the device record is that route's); keys the per-PC preferences.
    std::optional<Bytes> accountDeviceKey;

    static WindowsVideoSettings defaultVideoSettings() { return {2560, 60, 10'000'000, std::nullopt}; }
    static WindowsSessionModes initialSessionModes() { return {}; }
    // The four lines with nothing measured.
    static std::string emptyLatencySummary();

    // ---- Routes (WindowsViewerRoutes.cpp)
    // The pairing-link route: stops any attempt, then connects to the PC the
    // link names over TLS 1.2 with its pre-shared key. Never throws; a refusal
    // shows in `failure`. The link and its key are not kept.
    void connectPairingLink(const std::string& link);
    // The same from an already read pairing (its address rule already
    // applied, or deliberately not: the tests' loopback double).
    void connectPairing(const WindowsPairing& pairing);
    // The account route: signalling through the account service.
    void connectAccount(const WindowsAccountAccess& access, const WindowsAccountDevice& device);
    // The pairing-code route: signalling through the relay room of the code.
    // Every refusal releases the room.
    void connectCode(const WindowsCodeRoute& route);
    // A files-only start needs an own-stream mode; false after refusing.
    bool checkFilesOnlyMode();
    void refuse(const std::string& text);
    void refuseWithError(const std::exception& error);

    // ---- Hello and peer (WindowsViewerHello.cpp)
    std::int64_t requestedFrameRate() const;
    std::optional<std::int64_t> requestedInitialVideoEdge() const;
    std::optional<std::string> chromaPreference() const;
    // The viewer's hello for this attempt, from the session's common part.
    SignalHello makeViewerHello(AuthenticatedSession& session) const;
    void attachPeer(const std::shared_ptr<WindowsSessionPeer>& peer, UUID generation);
    bool canRecoverSignal(UUID generation) const;
    void filesChannelReady();
    void mediaChannelReady();
    enum class ChannelFeature { files, media };
    void routeChannelData(ChannelFeature feature, const Bytes& data, UUID generation);
    // ---- Stream intake (WindowsViewerStream.cpp)
    // The peer's video callbacks and the display's, for the attempt of `generation`.
    void installStreamIntake(const std::shared_ptr<NativePeer>& peer, UUID generation);
    void acceptStreamOffer(const WindowsZorvikStreamOffer& offer, const std::weak_ptr<NativePeer>& peer, UUID generation);
    void restartStreamForConfiguration(const WindowsZorvikStreamOffer& offer, const std::shared_ptr<NativePeer>& peer,
                                       const std::string& trackID);
    // At most one signal per 0.5 s; a request inside that is dropped.
    void requestKeyframe(UUID generation);
    void sendS2Feedback(std::uint64_t retired, std::uint64_t received, bool waiting, bool recovery, UUID generation,
                        const std::weak_ptr<NativePeer>& peer);
    bool needsVideoChannel() const;
    void videoChannelClosed(UUID generation);
    void receiveVideoTrack(std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> track, UUID generation);
    // Main actor halves of the receiver's and the display's thread callbacks.
    void streamDataFailed(const std::string& trackID, UUID generation);
    void showRealtimeStatus(const std::string& text, std::uint64_t assembled, std::uint64_t lost, const std::string& trackID);
    void streamFramePresented(int width, int height, const std::string& trackID, UUID generation);
    void streamDisplayFailed(const std::string& text, const UUID& epoch, UUID generation);
    void streamMeasuredNeedsKeyframe(const UUID& epoch, UUID generation);
    void streamNeedsKeyframe(UUID generation);
    // The session's WebRTC peer, if it has one.
    std::shared_ptr<NativePeer> nativePeer() const;
    // The report sender's delivery predicate.
    bool canDeliverReport(const S1ReportEntry& entry, const std::shared_ptr<WindowsControlChannel>& peer) const;

    // ---- Status and statistics texts (WindowsViewerStatistics.cpp)
    void refreshLatencySummary();
    // The summary and the latency display's rows (label to milliseconds).
    std::pair<std::string, std::map<std::string, double>> latencySnapshot();
    // The peer's once-a-second metrics, for the attempt of `generation`.
    void receiveMetrics(const Kaldrevian::StreamMetrics& metrics, UUID generation);

    // ---- Game-pad sending (WindowsViewerGamepad.cpp)
    // True when the packet was handed to the data channel; every call counts one reason.
    bool sendGamepad(const Kaldrevian::RemoteGamepadPacket& packet);
    void recordGamepadDelivery(const std::string& reason, bool native);
    void flushGamepadDeliveryLog(bool force);

    // ---- First frame, background and the tick (WindowsViewerTick.cpp)
    bool setBackgrounded(bool value);
    void restartForegroundClocks();
    void applyInteractive();
    void frameRendered(const std::string& trackID);
    void tick(UUID generation);

    // ---- Failures and recovery (WindowsViewerFailure.cpp)
    // Ends the attempt of `generation`: outcome, support step, the
    // "session_failure" line (detail private), diagnostic lines, a stop with
    // "failure", the user text and "연결 종료". A stale generation changes nothing.
    // `shownAsIs`: the detail is one of the viewer's own texts, shown unchanged.
    void fail(const std::string& detail, UUID generation, bool policyDenied, WindowsRemoteOutcome outcome, unsigned site,
              bool shownAsIs = false);
    // True when a picture time-out fired.
    bool checkTimeouts(double now);
    // True when the session goes on with files only.
    bool keepFilesAfterVideoLoss(const std::string& text, WindowsRemoteOutcome outcome);
    void resetVideoKeepingFiles(bool keepDisplayFit);
    // After the session modes took the files-only fall-back: the video reset,
    // then the outcome once, the support step and the screen-off notice.
    void continueWithFilesOnly(const WindowsModeAction& fallBack);
    // The WebRTC peer-connection state: 0 new ... 5 closed.
    void peerStateChanged(int state);
    void showPlaybackFailure(UUID generation, const std::string& errorText);
    // What the session-modes flow members read of this attempt.
    WindowsModeContext modeContext() const;

    // ---- Control messages (WindowsViewerDispatch.cpp)
    // Every message the PC's peer delivers off the data channels, for the
    // attempt of `generation`; replies go through `peer`.
    void handleControlMessage(const ControlMessage& message, bool fromPointerFast, UUID generation,
                              const std::weak_ptr<WindowsControlChannel>& peer);
    // The message's session is the current one; never without a session.
    bool isCurrentSession(const UUID& sessionID) const;
    // The message's epoch is the kept ready's; never without a ready.
    bool isCurrentEpoch(const UUID& epoch) const;
    static bool gamepadStatusIsValid(const Kaldrevian::RemoteGamepadStatus& status);

    // ---- Session modes, permissions and text focus (WindowsViewerSessionModes.cpp)
    // The PC's messages of the current session (`sessionID`).
    void handleFileStatus(const FileSessionStatus& status, const UUID& sessionID);
    void handleScreenSharingAnswer(const ScreenSharingRequest& answer, const UUID& sessionID);
    void handlePermissions(const WindowsPermissions& update, const UUID& sessionID);
    void handleAudioOutputStatus(const WindowsAudioOutputStatus& status, const UUID& sessionID);
    bool acceptsTextFocusHints() const;
    void handleTextFocusHint(bool editable);
    // True when a viewerActivity was handed to the peer.
    bool sendViewerActivity();
    bool sendClipboardMessage(const ControlMessage& message);
    // The clipboard model's send, holding the viewer weakly.
    WindowsClipboard::Send clipboardSend();

    // ---- Side features (WindowsViewerSideFeatures.cpp)
    void requestScreenSharing(bool wanted);
    void sendScreenSharingChange();
    bool canTransferFiles() const;
    bool canReadFiles() const;
    bool canUseMediaLibrary() const;
    // Names the PC-and-account pair; none without an account device.
    std::optional<std::string> fileStorageKey() const;
    bool canUseCurtain() const;
    bool canControlCurtain() const;
    void requestCurtain(bool enabled);
    bool canUseClipboard() const;
    // The peer's clipboard hook: only an answer of this attempt is taken.
    static void receiveClipboardAnswer(const ControlMessage& message, const std::weak_ptr<WindowsViewer>& viewer, UUID generation);
    bool playsRemoteAudio() const;
    // The rule playback is switched by.
    bool remotePlaybackWanted() const;
    void updateRemoteAudioPlayback(bool restart);
    void switchRemotePlayback(bool enabled, bool restart);
    // The playback device's completion, on its thread: hops to the main actor.
    static void relayPlaybackFailure(const std::optional<std::string>& error, const std::weak_ptr<WindowsViewer>& viewer,
                                     UUID generation);

    // ---- Ready and display configurations (WindowsViewerReady.cpp)
    void handleReady(const SessionReady& ready, UUID generation);
    // The PC's answer to a display-fit or video request; any other is dropped.
    void handleDisplayConfiguration(const WindowsDisplayConfiguration& configuration, UUID generation);
    // The read right in force: the PC's latest file rights, else the ready's.
    bool fileReadAllowed() const;
    bool negotiateKeyboardContract(const SessionReady& ready);
    bool preservesGamepadOnRelease() const;
    bool canWriteFiles() const;
    // `forReady`: the rights to release under, before that ready is kept.
    void sendReleaseAll(bool preserveGamepad = false, const SessionReady* forReady = nullptr);

private:
    bool beginPairingAttempt();
    void continuePairing(const WindowsPairing& pairing);
    void sendLocalHello(UUID generation, std::weak_ptr<AuthenticatedSession> session, std::weak_ptr<SignalConnection> connection);
    void receiveLocalSignal(const SignalMessage& message, UUID generation, std::weak_ptr<AuthenticatedSession> session,
                            const Bytes& pcKey);
    // The hello and message closures' guard: the same generation, the session
    // still there, and this window still allowed to connect.
    std::shared_ptr<AuthenticatedSession> guardedSession(UUID generation, const std::weak_ptr<AuthenticatedSession>& session);
    void acceptHostHello(AuthenticatedSession& session, const SignalHello& pc, WindowsSignalRoute route, const Bytes& key,
                         std::vector<WindowsICEServer> iceServers);
    void startTimer();
    void sendAccountHello(const std::vector<WindowsICEServer>& iceServers, UUID generation,
                          std::weak_ptr<AuthenticatedSession> session, std::weak_ptr<WindowsCloudSession> cloud,
                          const WindowsAccountDevice& device);
    void receiveAccountSignal(const SignalMessage& message, UUID generation, std::weak_ptr<AuthenticatedSession> session,
                              const WindowsAccountDevice& device, const std::vector<WindowsICEServer>& iceServers);
    void sendCodeHello(const std::vector<WindowsICEServer>& iceServers, UUID generation,
                       std::weak_ptr<AuthenticatedSession> session, std::weak_ptr<WindowsCodeSession> code,
                       const WindowsCodeRoute& route);
    void receiveCodeSignal(const SignalMessage& message, UUID generation, std::weak_ptr<AuthenticatedSession> session,
                           const WindowsCodeRoute& route, const std::vector<WindowsICEServer>& iceServers);
    // Fire and forget: the relay is told the room is no longer wanted.
    static void releaseRoom(const WindowsCodeRoute& route);
    void receiveRelayedSignal(const SignalMessage& message, UUID generation, std::weak_ptr<AuthenticatedSession> session,
                              WindowsSignalRoute route, const Bytes& key, const std::vector<WindowsICEServer>& iceServers,
                              unsigned site);
    void start444Probe();
    static Platform::Task<void> awaitEndAcknowledgement(std::weak_ptr<WindowsViewer> viewer, UUID generation);

    Environment environment_;
    bool playbackSwitchUnsupportedLogged_ = false;
};

namespace WindowsViewerText {
inline constexpr const char* connectStatus = "기기에 연결";
inline constexpr const char* defaultName = "컴퓨터";
inline constexpr const char* waitingRealtime = "수신 대기 중";
// The account route's refusal.
inline constexpr const char* accountCheck = "컴퓨터의 공유 상태와 현재 계정 연결을 확인해 주세요.";
inline constexpr const char* lowLatencyNotice = "저지연 HEVC · 디코딩 측정값과 연결 상태에 맞춰 화질을 조절해요.";
} // namespace WindowsViewerText

} // namespace WindowsRemoteClient
