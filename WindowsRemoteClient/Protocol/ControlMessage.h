#pragma once
// The Windows control-message enumeration: one key naming the case, its
// record under "_0". A separate type from the Mac protocol's enumeration.
#include "WindowsRemoteClient/Protocol/DisplayConfiguration.h"
#include "WindowsRemoteClient/Protocol/InputClock.h"
#include "WindowsRemoteClient/Protocol/InputEvent.h"
#include "WindowsRemoteClient/Protocol/Quality.h"
#include "WindowsRemoteClient/Protocol/S2Control.h"
#include "WindowsRemoteClient/Protocol/SessionReady.h"

#include <variant>

namespace WindowsRemoteClient {

struct ControlMessage {
    struct Ready {
        SessionReady _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Ready::_0)}; }
        ZORVIK_WIRE_CASE(Ready, "ready")
    };
    struct DisplayConfiguration {
        WindowsDisplayConfiguration _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &DisplayConfiguration::_0)}; }
        ZORVIK_WIRE_CASE(DisplayConfiguration, "windowsDisplayConfiguration")
    };
    struct Quality {
        QualityProfile _0 = QualityProfile::autoProfile;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Quality::_0)}; }
        ZORVIK_WIRE_CASE(Quality, "quality")
    };
    struct Settings {
        QualitySettings _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Settings::_0)}; }
        ZORVIK_WIRE_CASE(Settings, "qualitySettings")
    };
    struct ClockProbe {
        WindowsInputClockProbe _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &ClockProbe::_0)}; }
        ZORVIK_WIRE_CASE(ClockProbe, "inputClockProbe")
    };
    struct ClockSample {
        WindowsInputClockSample _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &ClockSample::_0)}; }
        ZORVIK_WIRE_CASE(ClockSample, "inputClockSample")
    };
    struct S2Control {
        WindowsS2Control _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &S2Control::_0)}; }
        ZORVIK_WIRE_CASE(S2Control, "windowsS2Control")
    };
    struct Input {
        InputEvent _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Input::_0)}; }
        ZORVIK_WIRE_CASE(Input, "input")
    };
    using Variant = std::variant<Ready, DisplayConfiguration, Quality, Settings, ClockProbe, ClockSample, S2Control, Input>;
    Variant value;

    template <class C> const C* as() const { return std::get_if<C>(&value); }
    std::string_view caseKey() const {
        return std::visit([](const auto& c) { return std::remove_cvref_t<decltype(c)>::wireKey; }, value);
    }
    WINDOWS_WIRE_RECORD(ControlMessage)
};

} // namespace WindowsRemoteClient
