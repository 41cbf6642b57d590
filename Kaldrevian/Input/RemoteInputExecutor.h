#pragma once
#include "Kaldrevian/Input/RemoteGamepadExecutor.h"
#include "Kaldrevian/Protocol/DisplayGeometry.h"
#include "Kaldrevian/Protocol/InputEvent.h"
#include "Kaldrevian/Protocol/InputGate.h"
#include "Kaldrevian/Protocol/SessionStatus.h"
#include "Kaldrevian/Protocol/ZorvikStreamScrollState.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/XInput/SyntheticEvent.h"
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Platform::XInput {
class XTestInjector;
}
namespace Platform::Session {
class LockStateService;
}
namespace Platform::X11 {
struct ActiveWindow;
}

namespace Kaldrevian {

// A point in the host's global display coordinates.
using GlobalPoint = DisplayGeometry::Point;

// Keys and modifiers held in one virtual-machine guest process; an entry
// exists while a key is pressed there.
struct GuestShortcutKeys {
    // Held keys: a non-modifier key with the modifier flags it was pressed
    // with (minus modifiers the guest holds as keys), a modifier with none.
    std::map<std::uint16_t, std::uint64_t> pressed;
    std::set<std::uint16_t> owned; // modifiers this executor pressed in the guest
    std::uint64_t active = 0;      // the modifier flags in effect there

    struct Modifier {
        std::uint64_t flag;
        std::vector<std::pair<std::uint16_t, std::uint64_t>> sides; // (key code, device bit), left first
    };
    // control, option, shift, command, function; built once.
    static const std::vector<Modifier>& modifiers();
    // 59, 62, 58, 61, 56, 60, 55, 54, 63.
    static const std::vector<std::uint16_t>& modifierCodes();
    static bool isModifier(std::uint16_t code);
    static std::uint64_t flags(const std::set<std::uint16_t>& codes);
    bool operator==(const GuestShortcutKeys&) const = default;
};

// Replays the viewer's input on the host as tagged system events, behind the
// session's input gate. Lives on the main actor.
class RemoteInputExecutor : public std::enable_shared_from_this<RemoteInputExecutor> {
public:
    using Event = Platform::XInput::SyntheticEvent;

    // Written into the source user-data field of every injected event.
    static constexpr std::int64_t injectedEventTag = injectedInputEventTag;

    // The executor's only paths to the operating system.
    struct Services {
        // True when the event reached the system.
        std::function<bool(const Event&)> deliver;
        std::function<void(const Event&, std::int32_t)> deliverToProcess;
        // The process of the active window when it is a virtual-machine viewer.
        std::function<std::optional<std::int32_t>()> frontmostGuestProcess;
        std::function<bool(std::uint16_t)> hardwareKeyDown;
        std::function<bool()> sessionCanPost;
        std::function<bool()> inputAccess;
        std::function<std::optional<GlobalPoint>()> cursorPosition;
        std::function<std::optional<std::string>()> toggleInputSource;
        struct InputSource { std::string id, name, language; };
        std::function<std::optional<InputSource>()> inputSourceSnapshot;
        std::function<void(std::uint32_t&)> declareUserActivity;
        std::function<void(std::uint32_t)> releaseUserActivity;
        std::function<void(double, std::function<void()>)> scheduleClick;
        // Read directly for the readiness log, not through the callbacks.
        std::function<bool()> systemAccessibility;
        std::function<bool()> systemPostAccess;
    };
    // Services over the X server of $DISPLAY (XTEST) and the console lock
    // state of logind; posting is not possible without a display or while
    // the screen is locked.
    static Services defaultServices();
    // displayName: the X server whose layout groups are the input sources
    // and whose active window may be a guest's ($DISPLAY when empty).
    static Services defaultServices(std::shared_ptr<Platform::XInput::XTestInjector> injector,
                                    std::shared_ptr<Platform::Session::LockStateService> lockState,
                                    const std::string& displayName = {});

    // Without a game-pad executor one is made over the same services.
    static std::shared_ptr<RemoteInputExecutor> make(std::shared_ptr<RemoteGamepadExecutor> gamepad, Services services);
    // The WM_CLASS classes of virtual-machine viewer windows, in the order they are compared.
    static const std::vector<std::string>& guestWindowClasses();
    // The active window's process when the window is a guest viewer's.
    static std::optional<std::int32_t> guestProcess(const std::optional<Platform::X11::ActiveWindow>& active);
    // The game-pad executor's services from the input executor's: the same
    // posting, pointer and post-access tests, so the pad obeys the same lock.
    static RemoteGamepadExecutor::Services gamepadServices(const Services& services);

    void beginSession(const UUID& sessionID, const DisplayGeometry& geometry, bool allowControl);
    void endSession();
    void handle(const InputEvent& event, bool pointerChannel);
    void releaseAll(bool endingSession);

    void recordDiagnostic(const std::string& key);
    void postTagged(std::optional<Event> event);
    static std::uint64_t eventFlags(const InputEvent& event);
    std::optional<DisplayGeometry> eventGeometry(const InputEvent& event) const;
    GlobalPoint targetPoint(const InputEvent& event, const std::optional<DisplayGeometry>& geometry) const;

    // Watchdog body, exposed for the owner's and the tests' use.
    void watchdogCheck(double nowUptime);
    void watchdogTick();

    // ---- state (owner-visible) ----
    std::shared_ptr<RemoteGamepadExecutor> gamepad;
    bool source = true; // the private event source exists
    std::set<std::uint16_t> keys;
    std::vector<int> buttons;
    GlobalPoint lastPoint;
    std::uint64_t pulseGeneration = 0;
    std::optional<InputEvent> pulseEvent;
    std::vector<InputEvent> pulseQueue;
    std::optional<InputEvent> pulseMove;
    struct PendingPointer { std::uint64_t sequence; GlobalPoint point; bool operator==(const PendingPointer&) const = default; };
    std::optional<PendingPointer> pendingPointer;
    std::uint64_t confirmedPointerSequence = 0;
    ZorvikStreamScrollState zorvikStreamScroll;
    GlobalPoint zorvikStreamScrollPoint;
    std::optional<InputGate> gate;
    std::function<std::optional<DisplayGeometry>(std::uint32_t)> displayWindowGeometry;
    std::optional<DisplayGeometry> geometry;
    double lastActivity = 0; // uptime seconds: a stepped wall clock must not hold or free input
    Platform::TimerHandle watchdog;
    std::map<std::int32_t, GuestShortcutKeys> guestKeyboards;
    bool reportsUserActivity = false;
    std::uint32_t userActivityID = 0;
    double lastUserActivity = -std::numeric_limits<double>::infinity();
    std::function<void(const RemoteInputSourceStatus&)> onInputSourceStatus;
    std::function<void(GlobalPoint, bool, bool)> onRemoteClick;
    std::function<void()> onTextFocusRefresh;
    std::function<void(bool, bool)> onAudioPlaybackReady;
    std::function<void()> onControlAvailabilityChanged;
    bool sessionAllowsControl = false;
    bool enabled = false;
    Platform::Log logger{"com.telvorani.kaldrevian.agent", "RemoteInput"};
    std::map<std::string, int> diagnostics;
    double lastDiagnosticAt = 0;
    std::int64_t penID = 0x5A4B;
    bool penInRange = false;
    Services services;

    // ---- routes ----
    void postMouseEvent(int type, std::uint64_t flags, std::int64_t clickState, const std::optional<PencilSample>& pen,
                        const std::optional<NormalizedPoint>& point, std::optional<int> button,
                        std::optional<std::pair<double, double>> delta, GlobalPoint location);
    void setPenProximity(bool inRange, GlobalPoint location);
    void cancelPulse();
    void startPulse(const InputEvent& click, bool isSecondClick);
    void postScrollOutputs(const std::vector<ZorvikStreamScrollState::Output>& outputs, GlobalPoint location, std::uint64_t flags);
    void postKeyEvent(std::uint16_t keyCode, bool down, std::uint64_t flags, const std::optional<std::u16string>& text,
                      bool repeat, std::optional<std::int32_t> process);
    // The guest keyboard path; false when no guest takes the key.
    bool routeGuestKey(std::uint16_t keyCode, bool down, std::uint64_t flags, const std::optional<std::string>& text);
    void applyGuestKey(std::uint16_t keyCode, bool down, std::uint64_t flags, GuestShortcutKeys& record,
                       const std::function<bool(std::uint16_t)>& hardwareKeyDown, const std::set<std::uint16_t>& hostHeld,
                       std::int32_t process);
    bool isHostHeld(std::uint16_t keyCode, const std::set<std::uint16_t>& hostHeld) const;
    void postKeyToProcess(std::uint16_t keyCode, bool down, std::uint64_t flags, bool repeat, std::int32_t process);
    bool toggleGuestInputSource(std::int32_t process, bool controlSpace);
    struct KeyStep {
        std::uint16_t keyCode;
        bool down;
        std::uint64_t flags;
        bool operator==(const KeyStep&) const = default;
    };
    std::vector<KeyStep> guestInputSourceChord() const;
    void guestInputSourceRoute(const InputEvent& event, std::int32_t process);

private:
    RemoteInputExecutor(std::shared_ptr<RemoteGamepadExecutor> gamepad, Services services);
    void dispatch(const InputEvent& event, bool pointerChannel);
    void buttonRoute(const InputEvent& event, GlobalPoint target, std::uint64_t flags);
    void clickRoute(const InputEvent& event);
    void motionRoute(const InputEvent& event, GlobalPoint target, std::uint64_t flags, const DisplayGeometry& geometry);
    void scrollRoute(const InputEvent& event, GlobalPoint target, std::uint64_t flags);
    void keyDownRoute(const InputEvent& event, std::uint64_t flags);
    void keyUpRoute(const InputEvent& event, std::uint64_t flags);
    void textRoute(const InputEvent& event);
    void inputSourceRoute(const InputEvent& event);
    void finishPulse(std::uint64_t generation, int button, bool right, GlobalPoint location, InputEvent click,
                     std::int64_t clickState, bool isSecondClick);
    void resumePulse(std::uint64_t generation, InputEvent click, bool isSecondClick);
    void postProximityLeave(GlobalPoint location);
    std::optional<Event> makeEvent(int type, GlobalPoint location) const;
    void fillPen(Event& e, const PencilSample& pen, const std::optional<NormalizedPoint>& point) const;
    GlobalPoint previousLocation() const;
    double now() const;
};

} // namespace Kaldrevian
