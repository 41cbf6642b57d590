#pragma once
#include "Kaldrevian/Protocol/RemoteGamepad.h"
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/Published.h"
#include "Platform/Core/RunLoop.h"
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A viewer's game-pad preferences, its keyboard pad and its send queue.
namespace Kaldrevian {

enum class PadControlKind { gamepad, keyboard };
constexpr auto wireRawValues(PadControlKind) {
    using K = PadControlKind;
    return std::array<std::pair<K, std::string_view>, 2>{{{K::gamepad, "gamepad"}, {K::keyboard, "keyboard"}}};
}

enum class KeyboardPadOrientation { landscape, portrait };
constexpr auto wireRawValues(KeyboardPadOrientation) {
    using O = KeyboardPadOrientation;
    return std::array<std::pair<O, std::string_view>, 2>{{{O::landscape, "landscape"}, {O::portrait, "portrait"}}};
}

struct PadPosition {
    double x = 0;
    double y = 0;
    static auto wireFields() { return std::tuple{Wire::field("x", &PadPosition::x), Wire::field("y", &PadPosition::y)}; }
    ZORVIK_WIRE_RECORD(PadPosition)
};

struct PadLayoutCustomization {
    std::set<std::string> hidden;
    std::map<std::string, double> sizes;
    static auto wireFields() {
        return std::tuple{Wire::field("hidden", &PadLayoutCustomization::hidden),
                          Wire::field("sizes", &PadLayoutCustomization::sizes)};
    }
    ZORVIK_WIRE_RECORD(PadLayoutCustomization)
};

struct KeyboardPadControl {
    enum class Kind { key, wasd, arrows, mouseLook, mouseLeft, mouseRight };
    friend constexpr auto wireRawValues(Kind) {
        return std::array<std::pair<Kind, std::string_view>, 6>{{{Kind::key, "key"},
                                                                 {Kind::wasd, "wasd"},
                                                                 {Kind::arrows, "arrows"},
                                                                 {Kind::mouseLook, "mouseLook"},
                                                                 {Kind::mouseLeft, "mouseLeft"},
                                                                 {Kind::mouseRight, "mouseRight"}}};
    }
    enum class Shape { circle, rounded };
    friend constexpr auto wireRawValues(Shape) {
        return std::array<std::pair<Shape, std::string_view>, 2>{{{Shape::circle, "circle"}, {Shape::rounded, "rounded"}}};
    }

    UUID id = UUID::random();
    Kind kind = Kind::key;
    std::uint16_t keyCode = 0; // macOS virtual key code
    std::string name;
    Shape shape = Shape::circle;
    double size = 0;
    double opacity = 0;
    PadPosition landscape;
    PadPosition portrait;
    std::optional<double> landscapeSize;
    std::optional<double> portraitSize;

    static auto wireFields() {
        using C = KeyboardPadControl;
        using Wire::field;
        return std::tuple{field("id", &C::id),           field("kind", &C::kind),
                          field("keyCode", &C::keyCode), field("name", &C::name),
                          field("shape", &C::shape),     field("size", &C::size),
                          field("opacity", &C::opacity), field("landscape", &C::landscape),
                          field("portrait", &C::portrait), field("landscapeSize", &C::landscapeSize),
                          field("portraitSize", &C::portraitSize)};
    }
    ZORVIK_WIRE_RECORD(KeyboardPadControl)
};

struct KeyboardPadLayout {
    std::vector<KeyboardPadControl> controls;
    double deadzone = 0.12;
    double sensitivity = 0.65;
    bool invertY = false;
    std::optional<std::set<KeyboardPadOrientation>> customizedOrientations;
    std::optional<double> landscapeControlScale;
    std::optional<double> portraitControlScale;

    static auto wireFields() {
        using L = KeyboardPadLayout;
        using Wire::field;
        return std::tuple{field("controls", &L::controls),
                          field("deadzone", &L::deadzone),
                          field("sensitivity", &L::sensitivity),
                          field("invertY", &L::invertY),
                          field("customizedOrientations", &L::customizedOrientations),
                          field("landscapeControlScale", &L::landscapeControlScale),
                          field("portraitControlScale", &L::portraitControlScale)};
    }
    ZORVIK_WIRE_RECORD(KeyboardPadLayout)
};

struct PadPreferences {
    std::optional<PadControlKind> controlKind;
    std::optional<KeyboardPadLayout> keyboardLayout;
    PadOutput output = PadOutput::native;
    PadMapping mapping;
    double opacity = 0.65;
    double scale = 1.0;
    double deadzone = 0.12;
    bool floatingStick = false;
    bool haptics = true;
    bool hideWithController = true;
    bool playStationSymbols = false;
    std::map<std::string, PadPosition> positions;
    std::optional<PadLayoutCustomization> layout;

    static auto wireFields() {
        using P = PadPreferences;
        using Wire::field;
        return std::tuple{field("controlKind", &P::controlKind),
                          field("keyboardLayout", &P::keyboardLayout),
                          field("output", &P::output),
                          field("mapping", &P::mapping),
                          field("opacity", &P::opacity),
                          field("scale", &P::scale),
                          field("deadzone", &P::deadzone),
                          field("floatingStick", &P::floatingStick),
                          field("haptics", &P::haptics),
                          field("hideWithController", &P::hideWithController),
                          field("playStationSymbols", &P::playStationSymbols),
                          field("positions", &P::positions),
                          field("layout", &P::layout)};
    }
    ZORVIK_WIRE_RECORD(PadPreferences)
};

// A viewer's packets waiting to be sent.
struct RemoteGamepadDelivery {
    struct Pending {
        RemoteGamepadPacket packet;
        double created = 0;
        bool operator==(const Pending&) const = default;
    };
    std::vector<Pending> pending;
    bool overflow = false;
    bool operator==(const RemoteGamepadDelivery&) const = default;
};

// The viewer's game controller as its controller source knows it; the
// viewer-input subsystem defines it.
class GameController;

// A viewer's game-controller source. Its behaviour belongs to the viewer;
// these are its fields, in order.
class RemoteGamepadController {
public:
    Platform::ChangeNotifier changes;

    Platform::Published<std::optional<std::string>> controllerName{changes};
    Platform::Published<bool> paused{changes, false};
    Platform::Published<bool> recovering{changes, false};
    Platform::Published<std::optional<std::string>> notice{changes};
    std::shared_ptr<GameController> selected;
    std::function<void()> previousHandler; // the controller's value-changed handler before ours
    std::shared_ptr<void> previousQueue;   // the queue that handler ran on
    std::optional<Platform::TimerHandle> timer;
    std::vector<std::shared_ptr<void>> observers;
    std::function<bool(const RemoteGamepadPacket&)> send;
    std::function<bool()> permitted;
    RemoteGamepadState touch;
    RemoteGamepadState hardware;
    RemoteGamepadState last;
    double lastSent = 0;
    bool needsNeutral = false;
    RemoteGamepadDelivery delivery;
    std::function<double()> clock;
    std::function<bool()> isActive;
    bool schedulesTimer = false;
    std::function<void()> touchFeedback;
    PadPreferences preferences;
};

} // namespace Kaldrevian
