#pragma once
// The one object a window's views hold for a session with a Windows PC: it
// re-announces every change of its viewer (and of the viewer's curtain and
// clipboard models), turns the viewer's state into what the views read, and
// forwards what they ask. It is also the PC's file-transfer connection.
// Holds no connection logic of its own. Main actor only.
#include "WindowsRemoteClient/Viewer/WindowsScreenModes.h"
#include "WindowsRemoteClient/Viewer/WindowsViewer.h"
#include "WindowsRemoteClient/Video/VideoTouchView.h"

#include "Kaldrevian/Viewer/WindowsClientInterface.h"

#include "Platform/Core/Published.h"
#include "Platform/Core/Task.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace WindowsRemoteClient {

class RemoteSession final : public Kaldrevian::WindowsRemoteSession,
                            public Kaldrevian::WindowsTransferConnection,
                            public std::enable_shared_from_this<RemoteSession> {
    struct Private {};

public:
    using Geometry = Kaldrevian::DisplayGeometry;
    using Display = Kaldrevian::WindowsRemoteDisplay;
    struct DisplayFitIntent {
        double width = 0, height = 0;
        bool enabled = false;
        std::optional<std::string> scale;
    };
    using PointerReceiver = std::function<void(std::optional<Kaldrevian::DisplayGeometry::Point>)>;
    using CursorReceiver = std::function<void(const std::optional<Bytes>& cursorJSON)>;

    static std::shared_ptr<RemoteSession> make(std::shared_ptr<WindowsViewer> viewer);
    RemoteSession(Private, std::shared_ptr<WindowsViewer> viewer);
    ~RemoteSession() override;
    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;

    // The full facade behind the seam, for code that links the client; none
    // for another implementation of the seam.
    static RemoteSession* of(const Kaldrevian::WindowsRemoteSession& session);

    WindowsViewer& windowsViewer() const { return *viewer_; }

    // ---- Owned by the connection controller
    Platform::Published<bool> modeTransition{changes, false};
    // A reconnect waits for the window to become active again (a background
    // expiry, or a mode change that ended in the background).
    Platform::Published<bool> resumeWaiting{changes, false};
    std::function<void()> onModeReconnect;
    std::function<bool()> canReconnectMode;
    std::function<void()> onUserEnd;
    std::optional<DisplayFitIntent> displayFitIntent;

    // ---- Screen-mode workflow state
    Platform::Published<std::optional<std::string>> screenModeNoticeText{changes};
    Platform::Published<bool> screenModeChangingFlag{changes, false};
    void resetScreenModeState();

    // ---- Screen modes and chroma (WindowsScreenModes.cpp)
    // Read from the viewer's video mode; a write records the choice and
    // watches until the connection runs it, with at most one reconnect.
    WindowsScreenMode screenMode() const;
    void setScreenMode(WindowsScreenMode mode);
    // The mode the current connection was set up in.
    WindowsScreenMode appliedScreenMode() const;
    void beginScreenModeChange();
    bool canReconnectForScreenMode() const;
    bool canChangeChroma() const override;
    // "viewer.chroma" "444" or "420", then one reconnect; nothing when already stored.
    void setChroma(bool wants444) override;
    void clearSettledScreenModeNotice();

    // ---- Further read-outs and forwards (WindowsRemoteSessionExtras.cpp)
    std::pair<std::string, std::map<std::string, double>> latencySnapshot();
    // The account device's id, else the PC's key, else "windows-session".
    std::string mediaHostKey() const;
    // "<session>:<device>:<key>" while a shown, unlocked picture of an account device runs.
    std::optional<std::string> thumbnailKey() const;
    // "windows:<device>:<key>".
    std::optional<std::string> accountDeviceThumbnailKey() const;
    Platform::Video::PixelBufferRef thumbnailFrame() const;
    // A JSON game-pad packet of at most 4,096 bytes, decoded and sent.
    bool sendGamepadPacket(ByteView json);
    std::optional<Bytes> gamepadStatusJSON() const;
    bool preserveGamepadDuringInputRelease() const;
    void setPreserveGamepadDuringInputRelease(bool preserve);
    // One wheel step of 40 up or down.
    void scrollStep(bool up);
    void setPictureLimit(int limit);
    void end();
    // A key's bytes as they appear in cache keys: base64url without padding.
    static std::string cacheKeyText(ByteView key);

    // ---- The PC's media library (WindowsRemoteSessionExtras.cpp)
    enum class MediaAccessState { available, connecting, disconnected, locked, permissionRequired, updateRequired };
    MediaAccessState mediaAccessState() const;
    bool canUseMediaLibrary() const { return viewer_->canUseMediaLibrary(); }
    // "<SESSION-ID>:ready" while the library is usable, else "<SESSION-ID>:unavailable".
    std::string mediaStateKey() const;
    // At most 8,192 bytes on the media-library channel; whether it went.
    bool sendMediaMessage(ByteView message);
    UUID bindMedia(std::function<void(const Bytes&)> receiver, std::function<void()> invalidated);
    void unbindMedia(const UUID& binding);
    // A new token while the library is usable; ending clears only the matching one.
    std::optional<UUID> beginMediaPlayback();
    void endMediaPlayback(const UUID& token);

    // ---- Pointer, renderer, display fit, ending
    UUID bindPointer(PointerReceiver pointer, CursorReceiver cursor) override;
    void unbindPointer(const UUID& token);
    std::shared_ptr<VideoTouchView> makeRenderer();
    void attachRenderer(const std::shared_ptr<VideoTouchView>& view);
    void detachRenderer(const std::shared_ptr<VideoTouchView>& view);
    std::shared_ptr<VideoTouchView> currentRenderer() const { return currentVideoRenderer_.lock(); }
    void setDisplayFit(bool enabled, std::optional<std::string> scale, bool explicitRequest, double width, double height);
    void endByUser(std::function<void()> completion);

    // ---- Read-outs and predicates, each evaluated on the read
    std::string statusText() const override;
    std::optional<std::string> failure() const override;
    std::optional<std::string> connectionDiagnosis() const override;
    bool firstFrame() const;
    bool hasLiveConnection() const;
    bool screenLocked() const override;
    bool hasFileSession() const override;
    bool canChangeSessionMode() const override;
    bool wantsScreen() const override;
    bool sessionModeChangePending() const override;
    std::optional<std::string> sessionModeNotice() const;
    void setScreenSharing(bool on);
    std::vector<Display> displays() const override;
    std::optional<Geometry> geometry() const override;
    std::pair<double, double> videoPixelSize() const;
    int keyboardVersion() const override;
    bool supportsDesktopInput() const override;
    bool inputAllowed() const override;
    std::optional<std::string> inputSourceName() const override;
    std::optional<std::string> inputSourceLanguage() const override;
    std::optional<std::string> inputSourceNotice() const override;
    bool supportsDisplayFit() const override;
    bool supportsDesktopScale() const override;
    bool supportsScaleWithoutFit() const override;
    std::optional<Kaldrevian::WindowsDesktopScaleChoice> confirmedDesktopScale() const override;
    std::optional<std::string> displayFitNotice() const override;
    bool displayFitBusy() const;
    bool canConfigureVideo() const override;
    Kaldrevian::WindowsVideoSettings videoSettings() const override;
    std::optional<std::string> videoSettingsNotice() const override;
    bool videoConfigurationPending() const override;
    std::vector<std::int64_t> offeredFrameRates() const;
    std::vector<std::int64_t> offeredBitrates() const override;
    void applyVideoSettings(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate,
                            std::optional<std::uint32_t> displayID) override;
    bool supportsAutomaticVideo() const override;
    bool supportsAutomaticVideoSettings() const;
    std::vector<std::int64_t> automaticResolutionChoices() const override;
    Kaldrevian::WindowsAutomaticVideoLimits automaticVideoLimits() const override;
    void applyAutomaticVideoLimits(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate) override;
    // Quality, automatic, advanced and fixed video, comparison (WindowsRemoteSessionVideo.cpp)
    bool canChangeVideoSettings() const;
    bool videoSettingsFailed() const;
    bool supportsAutomaticBitrateOnly() const;
    bool userAutomaticBitrate() const;
    void setAutomaticBitrate(bool on);
    std::optional<std::string> automaticVideoStatus() const;
    std::optional<WindowsAdvancedVideoCapabilities> advancedVideoCapabilities() const;
    void sendAdvancedVideoSetting(const std::string& field, std::int64_t value);
    std::optional<std::string> advancedVideoNotice() const;
    bool supportsFixedVideo() const;
    void applyFixedVideo(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate, std::optional<std::uint32_t> displayID,
                         std::optional<UUID> owner = std::nullopt);
    void restoreOriginalVideo(std::optional<UUID> owner = std::nullopt);
    void cancelPendingVideoChange(const UUID& owner);
    bool fixedVideoRequested() const;
    std::optional<std::string> fixedVideoNotice() const;
    bool hasFixedVideoBaseline() const;
    bool canCompareVideo() const;
    void clearComparisonRequest(const UUID& requestID);
    std::optional<WindowsViewer::ComparisonStreamSample> comparisonStreamSample() const;
    std::optional<WindowsComparisonResult> comparisonResult() const;
    std::optional<std::string> comparisonInterrupted() const;
    bool comparisonRestoreUnconfirmed() const;
    // The network sample of a comparison, when taken at most 3 s ago.
    std::optional<WindowsViewer::ComparisonNetwork> comparisonNetworkSample() const;
    bool supportsCurtain() const;
    bool canUseCurtain() const override;
    bool canControlCurtain() const;
    bool curtainActive() const override;
    std::optional<bool> curtainRequested() const override;
    std::optional<std::string> curtainNotice() const override;
    void requestCurtain(bool on);

    // ---- The PC's sound and the clipboard exchange (WindowsRemoteSessionSound.cpp)
    bool muted() const { return viewer_->muted.get(); }
    void setMuted(bool on);
    const WindowsAudioOutputState& audioOutput() const { return viewer_->audioOutput.get(); }
    // Asks the PC to keep its own speakers silent: taken on only while the PC
    // offers it and its sound plays here; off always. Every call sends a
    // heartbeat with the value in force.
    void setPCSoundOff(bool on);
    std::optional<std::string> audioNotice() const { return viewer_->audioNotice.get(); }
    bool playsRemoteAudio() const { return viewer_->playsRemoteAudio(); }
    std::optional<std::string> clipboardText() const { return viewer_->clipboard.text.get(); }
    // The views clear or replace the received text they show.
    void setClipboardText(std::optional<std::string> text) { viewer_->clipboard.text = std::move(text); }
    std::optional<std::string> clipboardNotice() const { return viewer_->clipboard.notice.get(); }
    bool clipboardBusy() const { return viewer_->clipboard.busy.get(); }
    // Sends `text` to the PC's clipboard, or fetches the PC's when none; false when nothing was sent.
    bool beginClipboard(const std::optional<std::string>& text);

    // ---- The PC's file-transfer connection
    bool canTransferFiles() const override;
    bool canReadFiles() const override;
    bool canWriteFiles() const override;
    bool canUseClipboard() const override;
    bool supportsFileResume() const override;
    std::optional<std::string> fileStorageKey() const override;
    std::string fileTransferStateKey() const;
    std::optional<Bytes> hostPublicKey() const;
    bool sendFileMessage(const Bytes& message) override;
    UUID bindFiles(std::function<void(const Bytes&)> receiver, std::function<void(bool)> invalidated);
    void unbindFiles(const UUID& token);

    // ---- The seam's names
    bool screenModeChanging() const override { return screenModeChangingFlag.get(); }
    std::optional<std::string> screenModeNotice() const override { return screenModeNoticeText.get(); }
    bool isActive() const override { return hasLiveConnection() || resumeWaiting.get(); }
    bool hasFirstFrame() const override { return firstFrame(); }
    std::pair<std::int64_t, std::int64_t> pixelSize() const override;
    void requestScreen(bool share) override { setScreenSharing(share); }
    void disconnect(std::function<void()> completion) override { endByUser(std::move(completion)); }
    std::shared_ptr<void> makeVideoSurface() override { return makeRenderer(); }
    void attachRenderer(const std::shared_ptr<void>& surface) override;
    void detachSurface(const std::shared_ptr<void>& surface) override;
    void placeVideo(const std::shared_ptr<void>& surface, QQuickItem* parent) override;
    void releasePointerBinding(const UUID& binding) override { unbindPointer(binding); }
    void requestDisplayFit(bool enabled, std::optional<std::string> scale, bool force, double width, double height) override {
        setDisplayFit(enabled, std::move(scale), force, width, height);
    }
    bool curtainOffered() const override { return supportsCurtain(); }
    bool canToggleCurtain() const override { return canControlCurtain(); }
    void setCurtain(bool on) override { requestCurtain(on); }
    bool canConfigureAutomaticVideo() const override { return supportsAutomaticVideoSettings(); }
    std::vector<std::int64_t> frameRateChoices() const override { return offeredFrameRates(); }
    std::vector<std::int64_t> bitrateChoices() const override { return offeredBitrates(); }
    std::string transferStateKey() const override { return fileTransferStateKey(); }
    std::optional<Bytes> remotePublicKey() const override { return hostPublicKey(); }
    UUID bindFileReceiver(std::function<void(const Bytes&)> onMessage, std::function<void(bool)> invalidate) override {
        return bindFiles(std::move(onMessage), std::move(invalidate));
    }
    void unbindFileReceiver(const UUID& binding) override { unbindFiles(binding); }
    Kaldrevian::WindowsTransferConnection& transferConnection() override { return *this; }

    // ---- The screen-mode controls as the sheet reads them (WindowsRemoteSessionSheets.cpp)
    Kaldrevian::WindowsScreenModeControlsState screenModeControls() const override;
    void selectScreenMode(const std::string& mode) override;

    // ---- Input (WindowsRemoteSessionInput.cpp)
    void releaseAllInput() override;
    bool syncModifiers(const std::set<std::uint16_t>& modifierKeys) override;
    void sendShortcut(std::uint16_t virtualKey, const std::set<std::uint16_t>& modifierKeys, bool extended) override;
    void sendMouseButton(int button, bool pressed, std::int64_t clickCount, const std::set<std::uint16_t>& modifierKeys,
                         bool relative, double x, double y) override;
    void sendPointerMove(const std::set<std::uint16_t>& modifierKeys, double deltaX, double deltaY) override;
    void toggleInputSource(bool toggle) override;
    void sendPointerAction(PointerAction action, std::optional<double> x, std::optional<double> y,
                           const std::set<std::uint16_t>& modifierKeys) override;
    void sendScroll(const std::set<std::uint16_t>& modifierKeys, double deltaX, double deltaY) override;
    void sendKey(std::uint16_t virtualKey, bool pressed, const std::set<std::uint16_t>& modifierKeys, bool keypadEnter,
                 std::optional<int> scanCode, std::optional<bool> extended) override;
    void sendText(const std::string& text) override;
    // The modifier set held for a drag, from its down to its up.
    const std::optional<std::set<std::uint16_t>>& pointerRestoreModifiers() const { return pointerRestoreModifiers_; }

    // Said once per event and process: what the session cannot do here.
    static void noteNotHere(const char* event);

private:
    void subscribe();
    bool ownStreamRequested() const;
    bool readyVersionIs(std::optional<std::int64_t> SessionReady::* field, std::int64_t value) const;
    static Platform::Task<void> awaitScreenModeChange(std::weak_ptr<RemoteSession> session, UUID generation);
    void finishScreenModeChange(UUID generation);

    std::shared_ptr<WindowsViewer> viewer_;
    std::shared_ptr<void> observation_;
    std::shared_ptr<void> curtainObservation_;
    std::shared_ptr<void> clipboardObservation_;
    std::shared_ptr<VideoTouchView> madeView(const std::shared_ptr<void>& surface) const;

    std::weak_ptr<VideoTouchView> currentVideoRenderer_;
    std::vector<std::weak_ptr<VideoTouchView>> made_;
    std::optional<std::set<std::uint16_t>> pointerRestoreModifiers_;
    std::optional<UUID> pointerBinding_;
    PointerReceiver pointerReceiver_;
    CursorReceiver cursorReceiver_;
    Platform::TaskHandle screenModeTask_;
    UUID screenModeGeneration_ = UUID::random();
};

} // namespace WindowsRemoteClient
