#pragma once
#include <functional>
// The view over the remote picture in every viewer window: it keeps the
// picture's rectangle and turns the local keyboard, pointer and scroll into
// remote input through the viewer. Toolkit-free: an item of the window's
// toolkit feeds it plain events and does what it asks of the window.
#include "Kaldrevian/ViewerInput/DesktopKeyOwnership.h"
#include "Kaldrevian/ViewerInput/DesktopTextComposition.h"
#include "Kaldrevian/ViewerInput/MacAssistanceWindowControls.h"
#include "Kaldrevian/ViewerInput/RemoteInputTarget.h"
#include "Platform/XInput/ViewInput.h"
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Kaldrevian {

// The point kept for the length of one scroll gesture and its momentum.
struct MacScrollAnchor {
    std::optional<NormalizedPoint> anchor;
    std::optional<NormalizedPoint> update(std::optional<ZorvikStreamScrollPhase> phase,
                                          std::optional<NormalizedPoint> point);
};

class MacAssistanceInputView : public Platform::XInput::ViewInputSink,
                               public std::enable_shared_from_this<MacAssistanceInputView> {
public:
    using ViewRect = Platform::XInput::ViewRect;
    using Window = Platform::XInput::ViewInputWindow;

    static std::shared_ptr<MacAssistanceInputView> make(std::weak_ptr<RemoteInputTarget> viewer,
                                                        std::shared_ptr<MacAssistanceWindowControls> controls,
                                                        std::optional<std::uint32_t> monitorID = std::nullopt);
    ~MacAssistanceInputView() override;

    // The item under the view; null detaches (teardown of the window).
    void setWindow(Window* window);
    Window* window() const { return window_; }

    // ---- the declarative host's updates ----
    void setAspect(double aspect);
    void setDisplayMode(InputViewDisplayMode mode);
    double aspect() const { return aspect_; }
    InputViewDisplayMode displayMode() const { return displayMode_; }
    const ViewRect& videoRect() const { return videoRect_; }
    void syncInputState();
    void releaseAllInput();
    // Grabs or lets go of the keyboard by focus, the window controls and the system-keys mode.
    void updateKeyboardGrab();
    void discardComposition();

    // ---- the sink ----
    bool keyEquivalent(const Platform::XInput::ViewKeyEvent& event) override;
    void keyDown(const Platform::XInput::ViewKeyEvent& event) override;
    void keyUp(const Platform::XInput::ViewKeyEvent& event) override;
    void flagsChanged(const Platform::XInput::ViewFlagsEvent& event) override;
    bool windowKeyUp(const Platform::XInput::ViewKeyEvent& event) override;
    void mouseButton(const Platform::XInput::ViewPointerEvent& event, bool pressed) override;
    void mouseMotion(const Platform::XInput::ViewPointerEvent& event) override;
    void scroll(const Platform::XInput::ViewScrollEvent& event) override;
    void relativeMotion(double deltaX, double deltaY, std::uint64_t modifiers) override;
    void windowChanged(bool hasWindow) override;
    void layout() override;
    void windowBecameKey() override;
    void windowRedrawNeeded() override;
    void windowChangedState(WindowChange change) override;
    void focusLost() override;

    // ---- the text input client (text input "local") ----
    bool acceptsInputMethod() const override;
    void setMarkedText(const std::string& text, Platform::XInput::ViewTextRange selected,
                       Platform::XInput::ViewTextRange replacement) override;
    void insertText(const std::string& text, Platform::XInput::ViewTextRange replacement) override;
    Platform::XInput::ViewTextState textState() const override;
    Platform::XInput::ViewRect candidateRect() const override;
    // A command of the key being interpreted ("deleteBackward:", "noop:", ...).
    void doCommandBySelector(const std::string& selector);
    // The marked text goes to the remote as final text.
    void commitComposition();
    void applyTextEdit(const DesktopTextComposition::Edit& edit);
    // The key bindings' stand-in: the command a key without text stands for.
    static std::string keyCommand(std::uint16_t keyCode);
    const DesktopTextComposition& composition() const { return composition_; }

    // ---- keyboard ----
    void finishKeyUp(const Platform::XInput::ViewKeyEvent& event);
    bool handleLocalShortcut(const Platform::XInput::ViewKeyEvent& event);
    bool handleRemoteApplicationSwitch(const Platform::XInput::ViewKeyEvent& event);
    bool systemKeysGoRemote() const;
    void sendKeyDown(const Platform::XInput::ViewKeyEvent& event, std::optional<std::string> text);
    void sendKeyUp(std::uint16_t keyCode);
    void tapKey(std::uint16_t keyCode, int count);
    static bool isModifierKeyCode(std::uint16_t keyCode);

    // ---- pointer ----
    std::optional<NormalizedPoint> normalizedPoint(double x, double y, bool allowOutside) const;
    KeyModifiers remoteModifiers(std::uint64_t eventModifiers) const;
    static std::optional<ZorvikStreamScrollPhase> scrollPhase(const Platform::XInput::ViewScrollEvent& event);

    // ---- focus ----
    void scheduleInitialKeyboardFocus();
    void takeInitialKeyboardFocus();

    // State read by tests and the window glue.
    bool relativeCaptured() const { return relativeCaptured_; }
    bool keyboardFocusGranted() const { return initialKeyboardFocusGranted_; }
    const std::set<std::uint16_t>& heldKeys() const { return heldKeys_; }
    const std::set<int>& pointerButtons() const { return pointerButtons_; }
    std::optional<std::uint32_t> monitorID() const { return monitorID_; }
    const std::shared_ptr<MacAssistanceWindowControls>& windowControls() const { return controls_; }

private:
    MacAssistanceInputView(std::weak_ptr<RemoteInputTarget> viewer, std::shared_ptr<MacAssistanceWindowControls> controls,
                           std::optional<std::uint32_t> monitorID);
    void send(InputKind kind, std::optional<NormalizedPoint> point, KeyModifiers modifiers,
              std::optional<std::uint16_t> key = std::nullopt, std::optional<std::string> text = std::nullopt,
              double dx = 0, double dy = 0, std::optional<std::int64_t> clickCount = std::nullopt,
              std::optional<std::int64_t> button = std::nullopt, bool relative = false,
              std::optional<ZorvikStreamScrollPhase> phase = std::nullopt);
    void handleMouseButton(int button, bool pressed, const Platform::XInput::ViewPointerEvent& event);
    void endRelativeCapture();
    bool desktopInput(const RemoteInputTarget& viewer) const;
    // Text may be composed here now: not given back, a viewer with control, text input "local".
    bool textInputAllowed() const;
    // The key the input method passed on: its printable text is inserted, else its command runs.
    void interpretKeyEvent(const Platform::XInput::ViewKeyEvent& event);
    // Commits the marked text and tells the input method to drop its own.
    void commitAndDiscardComposition();

    std::weak_ptr<RemoteInputTarget> viewer_;
    std::shared_ptr<MacAssistanceWindowControls> controls_;
    Window* window_ = nullptr;
    double aspect_ = 16.0 / 9.0;
    InputViewDisplayMode displayMode_ = InputViewDisplayMode::normal;
    ViewRect videoRect_;
    MacScrollAnchor scrollAnchor_;
    std::set<std::uint16_t> commandKeys_;
    std::set<int> rightButtonSources_;
    std::set<std::uint16_t> heldKeys_;
    DesktopKeyOwnership ownership_;
    DesktopTextComposition composition_;
    std::optional<Platform::XInput::ViewKeyEvent> commandEvent_; // the key inside its interpretation
    bool interpretingComposition_ = false;
    std::set<int> pointerButtons_;
    bool captured_ = false;
    bool relativeCaptured_ = false;
    std::optional<UUID> inputRevision_;
    std::optional<UUID> inputEpoch_;
    bool sourceToggleHeld_ = false;
    std::set<std::uint16_t> localKeys_;
    std::set<std::uint16_t> modifierUsed_;
    bool switchingRemoteApplication_ = false;
    bool initialKeyboardFocusGranted_ = false;
    bool initialKeyboardFocusScheduled_ = false;
    std::optional<std::uint32_t> monitorID_;
};

} // namespace Kaldrevian
