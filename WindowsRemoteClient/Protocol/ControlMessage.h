#pragma once
// The Windows control-message enumeration: one key naming the case, its
// values under "_0" (and "_1"). A separate type from the Mac protocol's
// enumeration; 47 cases.
#include "WindowsRemoteClient/Protocol/ComparisonRecords.h"
#include "WindowsRemoteClient/Protocol/DisplayConfiguration.h"
#include "WindowsRemoteClient/Protocol/InputClock.h"
#include "WindowsRemoteClient/Protocol/InputEvent.h"
#include "WindowsRemoteClient/Protocol/Quality.h"
#include "WindowsRemoteClient/Protocol/S2Control.h"
#include "WindowsRemoteClient/Protocol/SenderVideoTiming.h"
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/SettingsRecords.h"
#include "WindowsRemoteClient/Protocol/StatusRecords.h"

#include "Kaldrevian/Protocol/DisplayGeometry.h"
#include "Kaldrevian/Protocol/LiveLockInput.h"
#include "Kaldrevian/Protocol/RemoteGamepad.h"
#include "Kaldrevian/Protocol/S1Report.h"
#include "Kaldrevian/Protocol/SignalRecords.h"

#include <array>
#include <string_view>
#include <variant>

// A case with one value under "_0" (scalars get an initialiser of their own:
// a default member initialiser in the first case would stop the variant
// from being default-constructible inside the unfinished class).
#define WINDOWS_CONTROL_CASE_INIT(Name, key, Type, init)                                          \
    struct Name {                                                                                 \
        Type _0 = init;                                                                           \
        static auto wireFields() { return std::tuple{::Kaldrevian::Wire::field("_0", &Name::_0)}; } \
        ZORVIK_WIRE_CASE(Name, key)                                                               \
    };
#define WINDOWS_CONTROL_CASE(Name, key, ...)                                                      \
    struct Name {                                                                                 \
        __VA_ARGS__ _0;                                                                           \
        static auto wireFields() { return std::tuple{::Kaldrevian::Wire::field("_0", &Name::_0)}; } \
        ZORVIK_WIRE_CASE(Name, key)                                                               \
    };

namespace WindowsRemoteClient {

struct ControlMessage {
    WINDOWS_CONTROL_CASE(ReportEntry, "s1ReportEntry", Kaldrevian::S1ReportEntry)
    WINDOWS_CONTROL_CASE(ReportAck, "s1ReportAck", Kaldrevian::S1ReportAck)
    WINDOWS_CONTROL_CASE(Comparison, "windowsComparison", WindowsComparisonRequest)
    WINDOWS_CONTROL_CASE(ComparisonResult, "windowsComparisonResult", WindowsComparisonResult)
    WINDOWS_CONTROL_CASE(ComparisonInterrupted, "windowsComparisonInterrupted", WindowsComparisonInterrupted)
    WINDOWS_CONTROL_CASE(ClockProbe, "inputClockProbe", WindowsInputClockProbe)
    WINDOWS_CONTROL_CASE(ClockSample, "inputClockSample", WindowsInputClockSample)
    WINDOWS_CONTROL_CASE(AutomaticQuality, "windowsAutomaticQuality", WindowsAutomaticQuality)
    WINDOWS_CONTROL_CASE(AutomaticFeedback, "windowsAutomaticFeedback", WindowsAutomaticFeedback)
    WINDOWS_CONTROL_CASE(S2Control, "windowsS2Control", WindowsS2Control)
    WINDOWS_CONTROL_CASE(InputSourceStatus, "inputSourceStatus", Kaldrevian::RemoteInputSourceStatus)
    WINDOWS_CONTROL_CASE(ViewerActivity, "viewerActivity", WindowsViewerActivity)
    WINDOWS_CONTROL_CASE(GamepadStatus, "gamepadStatus", Kaldrevian::RemoteGamepadStatus)
    WINDOWS_CONTROL_CASE(ScreenSharing, "screenSharing", ScreenSharingRequest)
    WINDOWS_CONTROL_CASE(ScreenSharingChanged, "screenSharingChanged", ScreenSharingRequest)
    WINDOWS_CONTROL_CASE(Curtain, "curtain", Kaldrevian::CurtainRequest)
    WINDOWS_CONTROL_CASE(CurtainState, "curtainStatus", Kaldrevian::CurtainStatus)
    WINDOWS_CONTROL_CASE(AudioOutputStatus, "windowsAudioOutputStatus", WindowsAudioOutputStatus)
    WINDOWS_CONTROL_CASE(FileStatus, "fileStatus", FileSessionStatus)
    WINDOWS_CONTROL_CASE(FileHeartbeat, "fileHeartbeat", UUID)
    WINDOWS_CONTROL_CASE(HostPointer, "hostPointer", HostPointerPosition)
    WINDOWS_CONTROL_CASE(SessionStatus, "sessionStatus", PreVideoSessionStatus)
    WINDOWS_CONTROL_CASE(RetryCapture, "retryCapture", UUID)
    WINDOWS_CONTROL_CASE(Ready, "ready", SessionReady)
    WINDOWS_CONTROL_CASE_INIT(LockState, "lockState", bool, false)
    WINDOWS_CONTROL_CASE(Unlock, "unlock", std::string)
    WINDOWS_CONTROL_CASE(LiveLock, "liveLockInput", Kaldrevian::LiveLockInput)
    struct ChangingDisplay {
        ZORVIK_WIRE_CASE(ChangingDisplay, "changingDisplay")
    };
    WINDOWS_CONTROL_CASE_INIT(SelectDisplay, "selectDisplay", std::uint32_t, 0)
    WINDOWS_CONTROL_CASE(DisplayFit, "displayFit", DisplayFitRequest)
    WINDOWS_CONTROL_CASE_INIT(FitResult, "displayFitResult", Kaldrevian::DisplayFitResult, Kaldrevian::DisplayFitResult::failed)
    WINDOWS_CONTROL_CASE(DisplayConfiguration, "windowsDisplayConfiguration", WindowsDisplayConfiguration)
    WINDOWS_CONTROL_CASE(ConfigurationResult, "windowsConfigurationResult", WindowsConfigurationResult)
    WINDOWS_CONTROL_CASE(Configure, "windowsConfigure", WindowsConfigure)
    WINDOWS_CONTROL_CASE(Permissions, "windowsPermissions", WindowsPermissions)
    WINDOWS_CONTROL_CASE(ClipboardResult, "windowsClipboardResult", WindowsClipboardResult)
    WINDOWS_CONTROL_CASE(SessionSignal, "sessionSignal", Kaldrevian::SignedSignal)
    WINDOWS_CONTROL_CASE(Input, "input", InputEvent)
    WINDOWS_CONTROL_CASE(ClipboardRequest, "clipboardRequest", UUID)
    struct ClipboardText {
        UUID _0;
        std::string _1;
        static auto wireFields() { return std::tuple{Wire::field("_0", &ClipboardText::_0), Wire::field("_1", &ClipboardText::_1)}; }
        ZORVIK_WIRE_CASE(ClipboardText, "clipboardText")
    };
    WINDOWS_CONTROL_CASE_INIT(Quality, "quality", QualityProfile, QualityProfile::autoProfile)
    WINDOWS_CONTROL_CASE(Settings, "qualitySettings", QualitySettings)
    WINDOWS_CONTROL_CASE_INIT(FocusedTextInput, "focusedTextInput", bool, false)
    // An absent region is written as {} and read from {} or a null "_0".
    WINDOWS_CONTROL_CASE(FocusedTextRegion, "focusedTextRegion", std::optional<Kaldrevian::RemoteTextRegion>)
    WINDOWS_CONTROL_CASE(VideoTiming, "videoTiming", SenderVideoTiming)
    WINDOWS_CONTROL_CASE(EndSession, "endSession", UUID)
    WINDOWS_CONTROL_CASE(SessionEnded, "sessionEnded", UUID)

    using Variant = std::variant<ReportEntry, ReportAck, Comparison, ComparisonResult, ComparisonInterrupted, ClockProbe,
                                 ClockSample, AutomaticQuality, AutomaticFeedback, S2Control, InputSourceStatus, ViewerActivity,
                                 GamepadStatus, ScreenSharing, ScreenSharingChanged, Curtain, CurtainState, AudioOutputStatus,
                                 FileStatus, FileHeartbeat, HostPointer, SessionStatus, RetryCapture, Ready, LockState, Unlock,
                                 LiveLock, ChangingDisplay, SelectDisplay, DisplayFit, FitResult, DisplayConfiguration,
                                 ConfigurationResult, Configure, Permissions, ClipboardResult, SessionSignal, Input,
                                 ClipboardRequest, ClipboardText, Quality, Settings, FocusedTextInput, FocusedTextRegion,
                                 VideoTiming, EndSession, SessionEnded>;
    Variant value;

    template <class C> const C* as() const { return std::get_if<C>(&value); }
    std::string_view caseKey() const {
        return std::visit([](const auto& c) { return std::remove_cvref_t<decltype(c)>::wireKey; }, value);
    }
    // The 47 case keys, in declaration order.
    static const std::array<std::string_view, 47>& caseKeys();
    WINDOWS_WIRE_RECORD(ControlMessage)
};

} // namespace WindowsRemoteClient
