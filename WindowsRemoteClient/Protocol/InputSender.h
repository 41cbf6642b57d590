#pragma once
// The viewer's input senders for a Windows PC: they build each event, stamp
// it, keep the PC's held modifiers and keys in line, and hand it to the
// control channel.
#include "WindowsRemoteClient/Protocol/ControlChannel.h"
#include "WindowsRemoteClient/Protocol/InputClock.h"
#include "WindowsRemoteClient/Protocol/InputEvent.h"
#include "WindowsRemoteClient/Protocol/PhysicalKey.h"
#include "WindowsRemoteClient/Protocol/SessionReady.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace WindowsRemoteClient {

enum class WindowsSendOutcome { sent, dropped, endSession };

struct WindowsSendResult {
    WindowsSendOutcome outcome = WindowsSendOutcome::sent;
    // The text the session ends with, or a notice to show with a drop.
    std::optional<std::string> text;
    // Why an event was held back ("clock_pending", "refused", …).
    std::optional<std::string> reason;
    bool operator==(const WindowsSendResult&) const = default;
};

// The Mac playback device's two flags, read together under the device's lock.
class WindowsPlaybackFlagsReader {
public:
    virtual ~WindowsPlaybackFlagsReader() = default;
    struct Flags {
        bool enabled = false;
        bool playbackReady = false;
    };
    virtual Flags read() const = 0;
};

// The text-focus policy's slot in the pointer-action sender.
class WindowsTextFocusHints {
public:
    virtual ~WindowsTextFocusHints() = default;
    virtual bool wantsHints(InputKind kind) const = 0;
    virtual void arm(InputKind kind) = 0; // after an event asking for hints was sent
    virtual void clear() = 0;
};

// What the senders read of the viewer controller's session.
struct WindowsInputSession {
    const SessionReady* ready = nullptr;
    std::optional<UUID> sessionID;
    WindowsControlChannel* channel = nullptr; // the peer
    const WindowsInputClock* clock = nullptr;
};

// The viewer's state the heartbeat's audio flags depend on.
struct WindowsHeartbeatState {
    bool muted = false;
    bool background = false;
    bool ending = false;
    bool reconnecting = false;
    bool audioOutputIsolationRequested = false; // the user's request
};

struct WindowsScanCode {
    std::int64_t code = 0;
    bool extended = false;
};

namespace WindowsInputText {
inline constexpr const char* inputStopped = "입력 전송이 멈춰 연결을 종료했습니다.";
inline constexpr const char* keyboardStopped = "키보드 입력 전송이 멈춰 연결을 종료했습니다.";
inline constexpr const char* modifierLiftFailed = "수정키 해제에 실패해 연결을 종료했습니다.";
inline constexpr const char* modifierPressFailed = "수정키 전송에 실패해 연결을 종료했습니다.";
inline constexpr const char* keyReleaseStopped = "키 해제 전송이 멈춰 연결을 종료했습니다.";
inline constexpr const char* textStopped = "텍스트 입력 전송이 멈춰 연결을 종료했습니다.";
inline constexpr const char* textTooLong = "한 번에 8KB 이하의 텍스트를 입력해 주세요.";
} // namespace WindowsInputText

class WindowsInputSender {
public:
    using Modifiers = std::set<std::uint16_t>; // the wanted Windows modifier keys: 16, 17, 18, 91

    void setSession(const WindowsInputSession& session) { session_ = session; }
    // A new connection attempt: the counter and clock offset start at 0, nothing is held.
    void startAttempt();
    // An applied ready record: offset = its hostTimestampMS minus wall ms now.
    void takeClockOffset(double hostTimestampMS, double wallMS) { clockOffset_ = hostTimestampMS - wallMS; }
    double clockOffset() const { return clockOffset_; }
    void setTextFocusHints(WindowsTextFocusHints* hints) { textFocus_ = hints; }
    void setPlaybackFlagsReader(const WindowsPlaybackFlagsReader* reader) { playback_ = reader; }
    void setInputSourceRequestPending(bool pending) { inputSourceRequestPending_ = pending; }

    std::uint64_t inputCounter() const { return counter_; }
    Modifiers heldModifiers() const; // variants counted as their generic code
    const std::map<WindowsPhysicalKey, std::optional<WindowsScanCode>>& heldKeys() const { return heldKeys_; }
    bool inputSourceRequestPending() const { return inputSourceRequestPending_; }

    // "mouseMove", "mouseDown", "mouseUp", "leftClick" or "rightClick".
    WindowsSendResult pointerAction(InputKind kind, NormalizedPoint point, const Modifiers& modifiers);
    // Button 0 primary, 1 secondary, 2 middle, 3 and 4 extra.
    WindowsSendResult mouseButton(int button, bool down, NormalizedPoint point, std::int64_t clickCount, bool relative,
                                  const Modifiers& modifiers);
    WindowsSendResult relativeMotion(double dx, double dy, const Modifiers& modifiers);
    WindowsSendResult scroll(double dx, double dy, const Modifiers& modifiers);
    WindowsSendResult inputSourceToggle();
    WindowsSendResult pen(InputKind kind, NormalizedPoint point, const WindowsPenSample& sample);
    WindowsSendResult key(std::uint16_t code, bool down, bool keypadEnter, std::optional<WindowsScanCode> scanCode,
                          const Modifiers& modifiers);
    WindowsSendResult releaseKeys();
    WindowsSendResult text(std::string_view text);
    WindowsSendResult releaseAll(bool preserveGamepad);
    WindowsSendResult heartbeat(const WindowsHeartbeatState& state);
    WindowsSendResult gamepad(const Kaldrevian::RemoteGamepadPacket& packet);

    // The rights gate: view and control, and desktop input for the desktop kinds.
    static bool rightsAllow(const SessionReady& ready, InputKind kind, bool release);

    // The viewer controller's own senders: the next number, the record it
    // keeps and one send of an event it built.
    std::uint64_t advance() { return ++counter_; }
    Modifiers& synthesizedModifiers() { return heldModifiers_; }
    const Modifiers& synthesizedModifiers() const { return heldModifiers_; }
    std::map<WindowsPhysicalKey, std::optional<WindowsScanCode>>& mutableHeldKeys() { return heldKeys_; }
    // Valid events only; false when refused (logged by kind and size).
    bool transmit(const InputEvent& event, std::string_view label);
    // The stamp of an event now: the PC's clock where it is needed and read,
    // else wall ms plus the ready's offset.
    std::int64_t stamp(bool gamepad = false) const;
    // Whether the input clock has held input back as long as it may; logs the
    // fall-back to wall time once per display epoch.

private:
    enum class Gate { ordinary, exempt, gamepad };
    struct Built {
        InputEvent event;
        std::optional<WindowsSendResult> held; // set when the event may not go
    };
    std::optional<Built> build(InputKind kind, Gate gate);
    WindowsSendResult send(Built& built, std::string_view label, bool validate, WindowsSendResult onRefusal);
    WindowsSendResult syncModifiers(const Modifiers& wanted);
    WindowsSendResult sendKey(std::uint16_t code, bool down, bool keypadEnter, std::optional<WindowsScanCode> scan,
                              const char* refusalText, Gate gate);
    bool contractAccepts(std::uint16_t code) const;

    WindowsInputSession session_;
    std::uint64_t counter_ = 0;
    double clockOffset_ = 0;
    Modifiers heldModifiers_;
    // The main and the keypad Enter are held and released apart.
    std::map<WindowsPhysicalKey, std::optional<WindowsScanCode>> heldKeys_;
    WindowsTextFocusHints* textFocus_ = nullptr;
    const WindowsPlaybackFlagsReader* playback_ = nullptr;
    bool inputSourceRequestPending_ = false;
};

} // namespace WindowsRemoteClient
