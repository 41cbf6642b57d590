#pragma once
#include "Kaldrevian/Input/RemoteGamepadHIDDelivery.h"
#include "Kaldrevian/Protocol/InputEvent.h"
#include "Kaldrevian/Protocol/RemoteGamepad.h"
#include "Platform/Core/ByteTypes.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/XInput/SyntheticEvent.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace Platform::XInput {
class VirtualGamepad;
}

namespace Kaldrevian {

// Written into the source user-data field of every event host input injects.
inline constexpr std::int64_t injectedInputEventTag = 0x5A4F52564B494E4A; // "ZORVKINJ"

// What the game-pad executor needs of the development helper bridge: 12-byte
// compact reports in, a user-facing failure text out.
class GamepadHelperBridge {
public:
    virtual ~GamepadHelperBridge() = default;
    // True only when the whole report reached the helper.
    virtual bool send(Platform::ByteView report) = 0;
    virtual std::optional<std::string> failure() const = 0;
    virtual void stop() = 0;
};

namespace GamepadBridgeTexts {
inline constexpr const char* unavailable = "개발용 가상 패드를 사용할 수 없습니다. Mac의 개발용 패드 설치·프로필을 확인하세요.";
inline constexpr const char* outdated = "이 Mac의 게임패드 도우미가 구버전입니다. 연결을 종료하면 조르빅이 이 Mac 전용 도우미 업데이트를 "
                                        "확인합니다. 잠시 뒤 다시 연결해 주세요.";
} // namespace GamepadBridgeTexts

// Plays the viewer's game pad on the host: as reports of a virtual HID game
// pad (or through the development helper where no device can be made), or as
// keys and mouse look. Lives on the main actor.
class RemoteGamepadExecutor : public std::enable_shared_from_this<RemoteGamepadExecutor> {
public:
    using Event = Platform::XInput::SyntheticEvent;

    struct Services {
        std::function<double()> clock; // seconds of uptime
        // Posting at all is possible (the accessibility-trust check).
        std::function<bool()> trusted;
        // The session may post now (unlocked screen): the tick's second check.
        std::function<bool()> sessionCanPost;
        // Posts one event; true when it reached the system.
        std::function<bool(const Event&)> deliver;
        std::function<std::optional<std::pair<double, double>>()> cursorPosition;
        // Makes the virtual game pad; null (with the reason) when it cannot.
        std::function<std::unique_ptr<Platform::XInput::VirtualGamepad>(std::string& why)> makeDevice;
        std::function<std::shared_ptr<GamepadHelperBridge>()> makeBridge;
        // Whether this host may make the device, asked at every game-pad session start.
        std::function<bool()> virtualHIDEntitlement;
        // Whether the owner's development helper is installed (the bridge is tried only then).
        std::function<bool()> helperInstalled;
        // The device nodes the default device and permission check use (empty: /dev/uhid, /dev/uinput).
        std::string uhidNode, uinputNode;
    };

    // Status texts shown to the viewer.
    static constexpr const char* preparingText = "가상 게임패드 준비 중…";
    static constexpr const char* deliveringText = "가상 패드에 입력 전달 중 · 게임의 인식 여부는 게임 설정에서 확인하세요.";
    static constexpr const char* delayedText = "지연된 게임패드 입력을 해제했습니다. 연결이 회복되면 새 입력부터 전달합니다.";
    static constexpr const char* keyboardText = "키보드·마우스 입력 전달 중";
    static constexpr const char* deviceNotCreatedText =
        "가상 게임패드를 만들지 못했습니다. 호스트의 가상 패드 권한·구성을 확인하거나 키보드·마우스 모드를 선택하세요.";
    // Neither device node may be opened and no helper is installed: the fix is the README's udev rule.
    static constexpr const char* devicePermissionText =
        "호스트에 가상 게임패드를 만들 권한이 없습니다. 호스트에 udev 규칙 KERNEL==\"uhid\", TAG+=\"uaccess\"를 설치하거나"
        "(README 참고) 키보드·마우스 모드를 선택하세요.";
    static constexpr const char* reportRefusedText = "Mac이 게임패드 입력을 받지 못했습니다. 게임패드 모드를 다시 시작하세요.";

    static constexpr double tickInterval = 1.0 / 60;
    static constexpr double maxStep = 0.05;
    static constexpr double lookSpeed = 900; // points per second at full deflection
    static constexpr double staleAfter = 0.5;

    // Empty members fall back: uptime, always trusted and allowed, posting
    // nowhere, the virtual pad of this machine, the development bridge.
    explicit RemoteGamepadExecutor(Services services = {});
    virtual ~RemoteGamepadExecutor();

    virtual void handle(const InputEvent& event);
    virtual void releaseAll();
    virtual void endSession();
    std::function<void(const RemoteGamepadStatus&)> onStatus;

    // Whether this process can make a virtual HID device now (the uhid node,
    // else the uinput node, opens for writing); the reason when it cannot.
    static bool hasVirtualHIDEntitlement(const std::string& uhid, const std::string& uinput, std::string* why = nullptr);

    static std::set<PadKey> pressedKeys(const PadMapping& mapping, const RemoteGamepadState& state);
    static std::optional<std::uint16_t> keyCode(PadKey key);

    // One step of the 1/60 s timer (public for the tests' direct steps).
    void tick();
    void applyKeys(const std::set<PadKey>& next);
    void postKey(PadKey key, bool down);
    void deliverNative(double now);
    bool sendReport(const RemoteGamepadState& state);
    void reportStatus(const InputEvent& event, const RemoteGamepadPacket& packet, bool available, const std::string& message);
    void releaseHeldInput();

    // ---- state, in order ----
    bool source = true; // the private event source exists
    Services services;
    std::function<void(const Event&)> eventSink;               // tests: events go here instead of being posted
    std::function<bool(Platform::ByteView)> reportSink;        // tests: reports go here instead of helper or device
    std::unique_ptr<Platform::XInput::VirtualGamepad> device;
    std::shared_ptr<GamepadHelperBridge> developmentBridge;
    std::set<PadKey> keys;
    std::optional<RemoteGamepadPacket> lastPacket;
    std::optional<PadOutput> activeOutput;
    RemoteGamepadHIDDelivery nativeDelivery;
    std::optional<InputEvent> nativeEvent;
    bool nativeReady = false;
    bool nativeDelayed = false;
    std::optional<bool> requiresDevelopmentBridgeValue; // computed at the session's first use
    double lastReceived = 0;
    double lastTick = 0;
    Platform::TimerHandle timer;
    bool timerRunning = false;
    std::optional<std::string> failure;
    std::optional<std::string> previousStatus;
    Platform::Log logger{"com.telvorani.kaldrevian.agent", "Gamepad"};

    bool requiresDevelopmentBridge();

private:
    void stopTimer();
    std::pair<double, double> pointerLocation() const;
    void deliver(Event event);
};

} // namespace Kaldrevian
