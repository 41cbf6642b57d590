/*
 * Answers the viewer's questions from plain data and turns its requests into text, so viewer code
 * can run with no PC and no network. The controller creates one session and hands out that same
 * object for its whole life; the session is also its own file-transfer connection. Getters read
 * public fields, while a request such as setCurtain appends a line to the call list and leaves
 * those fields alone. A test therefore closes the loop itself: it reads the recorded line, changes
 * the fields, then calls publish() to tell the listeners. Disconnect completions, chroma choices
 * and file messages pass through callbacks that the test runs or supplies.
 */
#pragma once
// A scripted Windows-PC session and controller for the viewer's tests: it
// stands in for the Windows client, which is a later deliverable. Every call
// is recorded as one line of text; the state a test sets is what it reads.
#include "Kaldrevian/Viewer/WindowsClientInterface.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace Testing {

// Requests are recorded, not carried out: setCurtain(true) adds "setCurtain true", yet
// curtainActive() stays false until state.curtainActive is set. A reader of calls matches the
// lines word for word, so a changed space or argument order changes the outcome of such a
// comparison. Getters and the file-transfer methods add no line.
class ScriptedWindowsSession : public Kaldrevian::WindowsRemoteSession, public Kaldrevian::WindowsTransferConnection {
public:
    using Mods = std::set<std::uint16_t>;
    // The defaults describe a session that is still connecting: no picture, displays or geometry
    // yet, though input is already allowed. The flags are independent and nothing checks their
    // combination, so canToggleCurtain can be true while curtainOffered is false.
    struct State {
        bool screenModeChanging = false;
        std::optional<std::string> failure;
        std::string statusText = "연결 중";
        bool isActive = false, hasFirstFrame = false, screenLocked = false;
        std::optional<std::string> screenModeNotice, connectionDiagnosis, displayFitNotice;
        bool videoConfigurationPending = false;
        std::optional<std::string> inputSourceName, inputSourceLanguage, inputSourceNotice;
        bool hasFileSession = false, canChangeSessionMode = false, wantsScreen = true, sessionModeChangePending = false;
        std::vector<Kaldrevian::WindowsRemoteDisplay> displays;
        std::optional<Kaldrevian::DisplayGeometry> geometry;
        bool inputAllowed = true, supportsAutomaticVideo = false, supportsDisplayFit = false, supportsDesktopScale = false,
             supportsScaleWithoutFit = false;
        std::optional<Kaldrevian::WindowsDesktopScaleChoice> confirmedDesktopScale;
        Kaldrevian::WindowsVideoSettings videoSettings{1920, 60, 10'000'000, std::nullopt};
        std::optional<std::string> videoSettingsNotice;
        Kaldrevian::WindowsAutomaticVideoLimits automaticVideoLimits{2560, 60, 20'000'000};
        std::vector<std::int64_t> automaticResolutionChoices, offeredBitrates;
        bool supportsDesktopInput = false;
        int keyboardVersion = 0;
        bool canConfigureVideo = false, canConfigureAutomaticVideo = false;
        std::vector<std::int64_t> frameRateChoices;
        bool curtainOffered = false, canUseCurtain = false, canToggleCurtain = false, curtainActive = false;
        std::optional<bool> curtainRequested;
        std::optional<std::string> curtainNotice;
        bool canChangeChroma = false;
        Kaldrevian::WindowsScreenModeControlsState screenModeControls;
        // Handed over once, during bindPointer. This class does not push a later change to a
        // receiver that is already bound.
        std::optional<Platform::Bytes> cursor;
    };
    // Writing a field notifies nobody. Set all the fields that belong together first and call
    // publish() once, so listeners do not see a half-changed session.
    State state;
    // Kept in order of arrival and not cleared here. To check a single step, clear it or note its
    // size beforehand.
    std::vector<std::string> calls;
    // Completions of disconnect requests, run by the test.
    std::vector<std::function<void()>> pendingDisconnects;

    // Announces the state a test has set.
    void publish() { changes.notify(); }
    // The set is sorted, so the text does not depend on the order of pressing: 17 then 16 still
    // gives "{16,17}", and no modifiers give "{}". The doubled braces in the format are literal
    // ones.
    static std::string text(const Mods& m) { return fmt::format("{{{}}}", fmt::join(m, ",")); }
    // Keeps a missing coordinate ("none") apart from a real zero.
    static std::string text(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "none"; }

    bool screenModeChanging() const override { return state.screenModeChanging; }
    std::optional<std::string> failure() const override { return state.failure; }
    // A failure hides statusText for as long as it is set, even if its text is empty; resetting it
    // brings the former status back.
    std::string statusText() const override { return state.failure.value_or(state.statusText); }
    bool isActive() const override { return state.isActive; }
    bool hasFirstFrame() const override { return state.hasFirstFrame; }
    bool screenLocked() const override { return state.screenLocked; }
    std::optional<std::string> screenModeNotice() const override { return state.screenModeNotice; }
    std::optional<std::string> connectionDiagnosis() const override { return state.connectionDiagnosis; }
    std::optional<std::string> displayFitNotice() const override { return state.displayFitNotice; }
    bool videoConfigurationPending() const override { return state.videoConfigurationPending; }
    std::optional<std::string> inputSourceName() const override { return state.inputSourceName; }
    std::optional<std::string> inputSourceLanguage() const override { return state.inputSourceLanguage; }
    std::optional<std::string> inputSourceNotice() const override { return state.inputSourceNotice; }
    bool hasFileSession() const override { return state.hasFileSession; }
    bool canChangeSessionMode() const override { return state.canChangeSessionMode; }
    bool wantsScreen() const override { return state.wantsScreen; }
    bool sessionModeChangePending() const override { return state.sessionModeChangePending; }
    void requestScreen(bool share) override { calls.push_back(fmt::format("requestScreen {}", share)); }
    // The completion is held back, so a test can look at the viewer while the disconnect is still
    // under way and then finish it. Two requests leave two entries, and an entry may be an empty
    // function, which must not be invoked.
    void disconnect(std::function<void()> completion) override {
        calls.push_back("disconnect");
        pendingDisconnects.push_back(std::move(completion));
    }

    std::shared_ptr<void> makeVideoSurface() override {
        calls.push_back("makeVideoSurface");
        // The int is only an opaque token with an address of its own. Each call replaces the
        // remembered surface, so one made earlier is recorded as "other" from then on, even while
        // its holder keeps it alive.
        surface = std::make_shared<int>(0);
        return surface;
    }
    void attachRenderer(const std::shared_ptr<void>& s) override {
        // Compares the pointers, not what they point to. Before the first makeVideoSurface the
        // remembered pointer is null, so a null argument counts as "surface".
        calls.push_back(s == surface ? "attachRenderer surface" : "attachRenderer other");
    }
    void detachSurface(const std::shared_ptr<void>& s) override {
        calls.push_back(s == surface ? "detachSurface surface" : "detachSurface other");
    }
    void placeVideo(const std::shared_ptr<void>& s, QQuickItem*) override {
        calls.push_back(s == surface ? "placeVideo surface" : "placeVideo other");
    }
    // Both callbacks run before this returns, so they must not rely on the binding id, which the
    // caller does not have yet. They are not stored. A second bind replaces the id and makes the
    // first one stale.
    Kaldrevian::UUID bindPointer(std::function<void(std::optional<Kaldrevian::DisplayGeometry::Point>)> pointer,
                                 std::function<void(const std::optional<Platform::Bytes>&)> cursorReceiver) override {
        calls.push_back("bindPointer");
        pointerBinding = Kaldrevian::UUID::random();
        if (pointer) pointer(std::nullopt);
        if (cursorReceiver) cursorReceiver(state.cursor);
        return *pointerBinding;
    }
    // The id is compared but not cleared: releasing the same binding twice records "current"
    // twice. With no binding made yet, the empty optional equals no id and the line says "stale".
    void releasePointerBinding(const Kaldrevian::UUID& binding) override {
        calls.push_back(binding == pointerBinding ? "releasePointerBinding current" : "releasePointerBinding stale");
    }
    std::vector<Kaldrevian::WindowsRemoteDisplay> displays() const override { return state.displays; }
    std::optional<Kaldrevian::DisplayGeometry> geometry() const override { return state.geometry; }
    std::pair<std::int64_t, std::int64_t> pixelSize() const override {
        // Without a geometry the size is still non-zero, so a caller that divides width by height
        // gets 16/9 and not a division by zero.
        if (!state.geometry) return {16, 9};
        return {state.geometry->pixelWidth, state.geometry->pixelHeight};
    }

    bool inputAllowed() const override { return state.inputAllowed; }
    bool supportsAutomaticVideo() const override { return state.supportsAutomaticVideo; }
    bool supportsDisplayFit() const override { return state.supportsDisplayFit; }
    bool supportsDesktopScale() const override { return state.supportsDesktopScale; }
    bool supportsScaleWithoutFit() const override { return state.supportsScaleWithoutFit; }
    std::optional<Kaldrevian::WindowsDesktopScaleChoice> confirmedDesktopScale() const override {
        return state.confirmedDesktopScale;
    }
    // The arguments are written in the order of the signature, with "none" for no scale.
    // confirmedDesktopScale() stays as it was until a test plays the PC's confirmation.
    void requestDisplayFit(bool enabled, std::optional<std::string> scale, bool force, double width, double height) override {
        calls.push_back(fmt::format("requestDisplayFit {} {} {} {} {}", enabled, scale.value_or("none"), force, width, height));
    }
    Kaldrevian::WindowsVideoSettings videoSettings() const override { return state.videoSettings; }
    // For example 1920, 60, 10000000 and no display give "applyVideoSettings 1920 60 10000000
    // none". videoSettings() keeps its old answer, so a test can show a refused or pending change
    // as well as an accepted one.
    void applyVideoSettings(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate,
                            std::optional<std::uint32_t> displayID) override {
        calls.push_back(fmt::format("applyVideoSettings {} {} {} {}", longEdge, fps, bitrate,
                                    displayID ? std::to_string(*displayID) : "none"));
    }
    std::optional<std::string> videoSettingsNotice() const override { return state.videoSettingsNotice; }
    Kaldrevian::WindowsAutomaticVideoLimits automaticVideoLimits() const override { return state.automaticVideoLimits; }
    std::vector<std::int64_t> automaticResolutionChoices() const override { return state.automaticResolutionChoices; }
    void applyAutomaticVideoLimits(std::int64_t longEdge, std::int64_t fps, std::int64_t bitrate) override {
        calls.push_back(fmt::format("applyAutomaticVideoLimits {} {} {}", longEdge, fps, bitrate));
    }
    std::vector<std::int64_t> offeredBitrates() const override { return state.offeredBitrates; }
    bool canConfigureVideo() const override { return state.canConfigureVideo; }
    bool canConfigureAutomaticVideo() const override { return state.canConfigureAutomaticVideo; }
    std::vector<std::int64_t> frameRateChoices() const override { return state.frameRateChoices; }
    // Shares one list with offeredBitrates(); the two cannot be made to differ.
    std::vector<std::int64_t> bitrateChoices() const override { return state.offeredBitrates; }
    bool curtainOffered() const override { return state.curtainOffered; }
    bool canUseCurtain() const override { return state.canUseCurtain; }
    bool canToggleCurtain() const override { return state.canToggleCurtain; }
    bool curtainActive() const override { return state.curtainActive; }
    std::optional<bool> curtainRequested() const override { return state.curtainRequested; }
    std::optional<std::string> curtainNotice() const override { return state.curtainNotice; }
    void setCurtain(bool on) override { calls.push_back(fmt::format("setCurtain {}", on)); }
    bool canChangeChroma() const override { return state.canChangeChroma; }
    // The line is recorded before the handler runs, so a handler that looks at calls already finds
    // its own request there. Without a handler the choice is only recorded.
    void setChroma(bool yuv444) override {
        calls.push_back(fmt::format("setChroma {}", yuv444));
        if (chromaHandler) chromaHandler(yuv444);
    }
    Kaldrevian::WindowsScreenModeControlsState screenModeControls() const override { return state.screenModeControls; }
    void selectScreenMode(const std::string& mode) override { calls.push_back("selectScreenMode " + mode); }
    // What the PC does with a chroma choice, when a test plays it.
    std::function<void(bool)> chromaHandler;

    bool supportsDesktopInput() const override { return state.supportsDesktopInput; }
    int keyboardVersion() const override { return state.keyboardVersion; }
    void releaseAllInput() override { calls.push_back("releaseAllInput"); }
    // The result is fixed, so a failed modifier sync cannot be played through this class.
    bool syncModifiers(const Mods& m) override {
        calls.push_back("syncModifiers " + text(m));
        return true;
    }
    // Key codes are written in decimal: vk 0x43 with modifier 0x11 gives "sendShortcut 67 {17}
    // false".
    void sendShortcut(std::uint16_t vk, const Mods& m, bool extended) override {
        calls.push_back(fmt::format("sendShortcut {} {} {}", vk, text(m), extended));
    }
    // A single left-hand example of the layout: button 0, pressed, one click, no modifiers, not
    // relative, at 0.5 and 0.25 gives "sendMouseButton 0 down 1 {} false 0.5 0.25".
    void sendMouseButton(int button, bool pressed, std::int64_t clickCount, const Mods& m, bool relative, double x,
                         double y) override {
        calls.push_back(fmt::format("sendMouseButton {} {} {} {} {} {} {}", button, pressed ? "down" : "up", clickCount, text(m),
                                    relative, x, y));
    }
    void sendPointerMove(const Mods& m, double dx, double dy) override {
        calls.push_back(fmt::format("sendPointerMove {} {} {}", text(m), dx, dy));
    }
    void toggleInputSource(bool toggle) override { calls.push_back(fmt::format("toggleInputSource {}", toggle)); }
    void sendPointerAction(PointerAction action, std::optional<double> x, std::optional<double> y, const Mods& m) override {
        // Indexed by the enum's numeric value, so the names must follow the order of PointerAction
        // from zero. A new action needs its name here too, or the index runs past the array.
        static const char* names[] = {"move", "down", "up", "click", "rightClick"};
        calls.push_back(fmt::format("sendPointerAction {} {} {} {}", names[int(action)], text(x), text(y), text(m)));
    }
    void sendScroll(const Mods& m, double dx, double dy) override {
        calls.push_back(fmt::format("sendScroll {} {} {}", text(m), dx, dy));
    }
    // Scan code and extended flag are optional, and "extended=none" (not given) differs from
    // "extended=false" (given as false). Example: "sendKey 13 down {} keypad=true scan=28
    // extended=true".
    void sendKey(std::uint16_t vk, bool pressed, const Mods& m, bool keypadEnter, std::optional<int> scanCode,
                 std::optional<bool> extended) override {
        calls.push_back(fmt::format("sendKey {} {} {} keypad={} scan={} extended={}", vk, pressed ? "down" : "up", text(m),
                                    keypadEnter, scanCode ? std::to_string(*scanCode) : "none",
                                    extended ? (*extended ? "true" : "false") : "none"));
    }
    void sendText(const std::string& t) override { calls.push_back("sendText " + t); }

    // Refers to this same object, so the connection lives exactly as long as the session, and a
    // test sets the file part on the session directly.
    WindowsTransferConnection& transferConnection() override { return *this; }
    // The file part: no files until a test grants them; a test plays the
    // PC's end through sendsToPC and deliverFromPC.
    bool transferFiles = false, readFiles = false, writeFiles = false, clipboard = false;
    std::optional<Platform::Bytes> pcKey;
    // Part of the transfer key, so a test can change it as a permission change would.
    int permissionsGeneration = 0;
    // The PC's end for outgoing messages. Its return value becomes the result of sendFileMessage,
    // so returning false plays a send that failed.
    std::function<bool(const Platform::Bytes&)> sendsToPC;
    // Empty whenever no file binding is active; set and cleared together with fileInvalidation and
    // fileBinding.
    std::function<void(const Platform::Bytes&)> fileReceiver;
    std::function<void(bool)> fileInvalidation;
    std::optional<Kaldrevian::UUID> fileBinding;
    // Every bind counts, but an unbind counts only when its id is the current one. Bind, bind
    // again, then unbind both ids: 2 binds and 1 unbind.
    int fileBinds = 0, fileUnbinds = 0;
    // A message that arrives while nothing is bound is dropped, not queued for the next receiver.
    void deliverFromPC(const Platform::Bytes& message) {
        if (fileReceiver) fileReceiver(message);
    }
    bool canTransferFiles() const override { return transferFiles; }
    // transferFiles is the master switch: with it off, readFiles and writeFiles have no effect.
    // The clipboard does not depend on it.
    bool canReadFiles() const override { return transferFiles && readFiles; }
    bool canWriteFiles() const override { return transferFiles && writeFiles; }
    bool canUseClipboard() const override { return clipboard; }
    bool supportsFileResume() const override { return false; }
    std::optional<std::string> fileStorageKey() const override { return std::nullopt; }
    // Built from the effective rights, not the raw flags. With transfer and read granted it is
    // "windows:true:true:false:0". Setting writeFiles while transferFiles is off leaves the key
    // alone, whereas raising permissionsGeneration changes it even when the rights stay equal.
    std::string transferStateKey() const override {
        return fmt::format("windows:{}:{}:{}:{}", canTransferFiles(), canReadFiles(), canWriteFiles(), permissionsGeneration);
    }
    std::optional<Platform::Bytes> remotePublicKey() const override { return pcKey; }
    // Stops at the first missing condition, so sendsToPC is not called without the transfer grant,
    // and an unset sendsToPC gives false instead of throwing.
    bool sendFileMessage(const Platform::Bytes& message) override {
        return transferFiles && sendsToPC && sendsToPC(message);
    }
    // A new bind takes over from the former one without calling its invalidate callback. The
    // former id no longer matches, so a late unbind by the old owner cannot remove the new
    // receiver.
    Kaldrevian::UUID bindFileReceiver(std::function<void(const Platform::Bytes&)> onMessage, std::function<void(bool)> invalidate) override {
        ++fileBinds;
        fileBinding = Kaldrevian::UUID::random();
        fileReceiver = std::move(onMessage);
        fileInvalidation = std::move(invalidate);
        return *fileBinding;
    }
    void unbindFileReceiver(const Kaldrevian::UUID& binding) override {
        // An unknown, stale or repeated id changes nothing and calls nothing.
        if (!fileBinding || *fileBinding != binding) return;
        ++fileUnbinds;
        fileBinding.reset();
        fileReceiver = nullptr;
        // Runs last, with the binding already cleared, so the callback may bind again at once
        // without losing the new receiver. The exchange empties the member first, which keeps a
        // second unbind from calling it again.
        if (auto callback = std::exchange(fileInvalidation, nullptr)) callback(true);
    }

    std::shared_ptr<void> surface;
    // Empty until the first bindPointer, then the latest id, even after it has been released.
    std::optional<Kaldrevian::UUID> pointerBinding;
};

// Connection attempts are noted and go nowhere: none of them changes the session, which exists
// from construction. A test that wants a connected session sets the session's state itself.
class ScriptedWindowsController : public Kaldrevian::WindowsConnectionController {
public:
    // The failure callback is only stored here. A test calls localFailure to play an error raised
    // on the viewer's own side.
    explicit ScriptedWindowsController(std::function<void(const std::string&)> failure)
        : localFailure(std::move(failure)), session_(std::make_shared<ScriptedWindowsSession>()) {}
    Kaldrevian::WindowsViewer& viewer() override { return viewer_; }
    const std::shared_ptr<Kaldrevian::WindowsRemoteSession>& remoteSession() const override { return session_; }
    // The device goes to connected, not to calls; the account access is neither kept nor recorded.
    void connectAccount(const Kaldrevian::WindowsAccountAccess&, const Kaldrevian::WindowsAccountDevice& device) override {
        connected.push_back(device);
    }
    void connectPairingLink(const std::string&) override { calls.push_back("connectPairingLink"); }
    void connectCodeRoom(const std::string&) override { calls.push_back("connectCodeRoom"); }
    void scenePhaseChanged(Kaldrevian::WindowsScenePhase phase) override {
        // Indexed by the phase's numeric value, so the order must match WindowsScenePhase.
        static const char* names[] = {"active", "inactive", "background"};
        calls.push_back(std::string("scenePhaseChanged ") + names[int(phase)]);
    }
    void endByUser() override { calls.push_back("endByUser"); }
    // Counted apart from endByUser, which does not call it, so a test can tell the two ways of
    // ending from each other.
    void end() override { ++ended; }

    // The cast holds because the constructor always makes a ScriptedWindowsSession and session_ is
    // not reassigned. Keep that true if another session type is ever added.
    ScriptedWindowsSession& session() { return static_cast<ScriptedWindowsSession&>(*session_); }
    std::function<void(const std::string&)> localFailure;
    std::vector<Kaldrevian::WindowsAccountDevice> connected;
    // Links and room texts are secrets: only that a call came is recorded.
    std::vector<std::string> calls;
    int ended = 0;

private:
    Kaldrevian::WindowsViewer viewer_;
    std::shared_ptr<Kaldrevian::WindowsRemoteSession> session_;
};

} // namespace Testing
