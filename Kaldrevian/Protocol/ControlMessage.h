/*
 * Models each control message as a variant of small case structs, each pairing a payload with its
 * wire key. A message is built by putting a case into value; encode() then writes
 * {"key":{fields}}, and decode() turns such bytes back into the matching case. The variant index
 * links the parts: codingKey() casts it to CodingKeys, which in turn selects the wire key and the
 * send channel. Variant, CodingKeys and the switch in sendChannel() therefore have to change
 * together. Receivers pick out a payload with get().
 */
#pragma once
#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Kaldrevian/Protocol/DisplayGeometry.h"
#include "Kaldrevian/Protocol/InputEvent.h"
#include "Kaldrevian/Protocol/LiveLockInput.h"
#include "Kaldrevian/Protocol/MacAdvancedVideo.h"
#include "Kaldrevian/Protocol/QualityProfile.h"
#include "Kaldrevian/Protocol/QualitySettings.h"
#include "Kaldrevian/Protocol/RebootRecoveryReply.h"
#include "Kaldrevian/Protocol/RemoteGamepad.h"
#include "Kaldrevian/Protocol/RemoteInputClock.h"
#include "Kaldrevian/Protocol/S1Report.h"
#include "Kaldrevian/Protocol/S2Feedback.h"
#include "Kaldrevian/Protocol/SenderVideoTiming.h"
#include "Kaldrevian/Protocol/SessionReady.h"
#include "Kaldrevian/Protocol/SessionStatus.h"
#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Kaldrevian/Protocol/WireCoding.h"
#include "Kaldrevian/Protocol/ZorvikStreamOffer.h"
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace Kaldrevian {

// The peer's data channels that carry control messages.
enum class ControlChannel { controlReliable, pointerFast, clipboard };
// The views point at string literals, so they stay valid for the whole run. A value outside the
// enum gives an empty view.
std::string_view channelLabel(ControlChannel channel); // "control-reliable", "pointer-fast", "clipboard"

// The one message type host and viewer exchange once their peer connection
// stands: exactly one case with its payload, coded as a one-key object.
struct ControlMessage {
    // Largest encoded message a data channel or stream control frame carries.
    static constexpr std::size_t maxEncodedBytes = 32768;

    // The pattern for the cases below: a wrapper struct with positional payload members _0 and,
    // where needed, _1. The wrapper makes each case a distinct type even where two share a payload
    // type.
    struct InputSourceStatus {
        ::Kaldrevian::RemoteInputSourceStatus _0;
        // Pairs each JSON member name with the struct member it fills. The strings are part of the
        // wire format, so changing one breaks peers that still use the old name. A plain member
        // must be present when reading, while a std::optional one may be missing or null.
        static auto wireFields() { return std::tuple{Wire::field("_0", &InputSourceStatus::_0)}; }
        // The second argument becomes the case's wireKey, which the key table in
        // ControlMessage.cpp collects.
        ZORVIK_WIRE_CASE(InputSourceStatus, "inputSourceStatus")
    };
    struct GamepadStatus {
        ::Kaldrevian::RemoteGamepadStatus _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &GamepadStatus::_0)}; }
        ZORVIK_WIRE_CASE(GamepadStatus, "gamepadStatus")
    };
    // Payload types are written with the full ::Kaldrevian:: path because several cases share
    // their payload's name. Inside this struct a bare ZorvikStreamOffer would mean the struct
    // itself, which is still incomplete.
    struct ZorvikStreamOffer {
        ::Kaldrevian::ZorvikStreamOffer _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &ZorvikStreamOffer::_0)}; }
        // The one case whose wire key is not its own name with a lower-case first letter.
        // lookup("zorvikStreamOffer") finds nothing, while lookup("sillOffer") finds this case.
        ZORVIK_WIRE_CASE(ZorvikStreamOffer, "sillOffer")
    };
    // Received only. It has the same payload type as ScreenSharingChanged, so the wire key alone
    // tells the two apart.
    struct ScreenSharing {
        ::Kaldrevian::ScreenSharingRequest _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &ScreenSharing::_0)}; }
        ZORVIK_WIRE_CASE(ScreenSharing, "screenSharing")
    };
    // The sending counterpart of ScreenSharing: sendChannel() gives controlReliable here and
    // nothing there.
    struct ScreenSharingChanged {
        ::Kaldrevian::ScreenSharingRequest _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &ScreenSharingChanged::_0)}; }
        ZORVIK_WIRE_CASE(ScreenSharingChanged, "screenSharingChanged")
    };
    struct Curtain {
        ::Kaldrevian::CurtainRequest _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Curtain::_0)}; }
        ZORVIK_WIRE_CASE(Curtain, "curtain")
    };
    struct CurtainStatus {
        ::Kaldrevian::CurtainStatus _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &CurtainStatus::_0)}; }
        ZORVIK_WIRE_CASE(CurtainStatus, "curtainStatus")
    };
    struct FileStatus {
        ::Kaldrevian::FileSessionStatus _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &FileStatus::_0)}; }
        ZORVIK_WIRE_CASE(FileStatus, "fileStatus")
    };
    // One of several cases that hold just a UUID. Their separate wrapper types are what let get()
    // tell them apart, as std::get_if by type needs a type that occurs once in the variant.
    struct FileHeartbeat {
        ::Kaldrevian::UUID _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &FileHeartbeat::_0)}; }
        ZORVIK_WIRE_CASE(FileHeartbeat, "fileHeartbeat")
    };
    // Goes out on pointerFast whatever it holds, unlike Input, where the event kind decides.
    struct HostPointer {
        ::Kaldrevian::HostPointerPosition _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &HostPointer::_0)}; }
        ZORVIK_WIRE_CASE(HostPointer, "hostPointer")
    };
    struct SessionStatus {
        ::Kaldrevian::PreVideoSessionStatus _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &SessionStatus::_0)}; }
        ZORVIK_WIRE_CASE(SessionStatus, "sessionStatus")
    };
    struct RetryCapture {
        ::Kaldrevian::UUID _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &RetryCapture::_0)}; }
        ZORVIK_WIRE_CASE(RetryCapture, "retryCapture")
    };
    struct Ready {
        ::Kaldrevian::SessionReady _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Ready::_0)}; }
        ZORVIK_WIRE_CASE(Ready, "ready")
    };
    // The default matters only for a case built without a value. When reading, a missing _0 is an
    // error and does not become false.
    struct LockState {
        bool _0 = false;
        static auto wireFields() { return std::tuple{Wire::field("_0", &LockState::_0)}; }
        ZORVIK_WIRE_CASE(LockState, "lockState")
    };
    struct Unlock {
        std::string _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Unlock::_0)}; }
        ZORVIK_WIRE_CASE(Unlock, "unlock")
    };
    // Received only; RebootRecoveryReply is the case sent in the other direction.
    struct RebootRecoveryRequest {
        ::Kaldrevian::UUID _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &RebootRecoveryRequest::_0)}; }
        ZORVIK_WIRE_CASE(RebootRecoveryRequest, "rebootRecoveryRequest")
    };
    struct RebootRecoveryReply {
        ::Kaldrevian::RebootRecoveryReply _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &RebootRecoveryReply::_0)}; }
        ZORVIK_WIRE_CASE(RebootRecoveryReply, "rebootRecoveryReply")
    };
    struct LiveLockInput {
        ::Kaldrevian::LiveLockInput _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &LiveLockInput::_0)}; }
        ZORVIK_WIRE_CASE(LiveLockInput, "liveLockInput")
    };
    // Carries no payload and is written as {"changingDisplay":{}}. The value must still be an
    // object when read: true or null fails, while members inside the object are ignored.
    struct ChangingDisplay {
        ZORVIK_WIRE_CASE(ChangingDisplay, "changingDisplay")
    };
    // Accepts the full unsigned 32-bit range, 0 to 4294967295. Reading -1 or 4294967296 fails and
    // does not wrap.
    struct SelectDisplay {
        std::uint32_t _0 = 0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &SelectDisplay::_0)}; }
        ZORVIK_WIRE_CASE(SelectDisplay, "selectDisplay")
    };
    struct DisplayFit {
        ::Kaldrevian::DisplayFitRequest _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &DisplayFit::_0)}; }
        ZORVIK_WIRE_CASE(DisplayFit, "displayFit")
    };
    // The only case that mixes a positional member with a named one. The explicit default keeps a
    // case built without arguments from holding an indeterminate enum value.
    struct DisplayFitResult {
        ::Kaldrevian::DisplayFitResult _0 = ::Kaldrevian::DisplayFitResult::unavailable;
        // Left out of the JSON when empty; on reading, both a missing member and null give
        // nullopt.
        std::optional<::Kaldrevian::UUID> requestID;
        static auto wireFields() { return std::tuple{Wire::field("_0", &DisplayFitResult::_0), Wire::field("requestID", &DisplayFitResult::requestID)}; }
        ZORVIK_WIRE_CASE(DisplayFitResult, "displayFitResult")
    };
    struct SessionSignal {
        ::Kaldrevian::SignedSignal _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &SessionSignal::_0)}; }
        ZORVIK_WIRE_CASE(SessionSignal, "sessionSignal")
    };
    // The one case whose channel depends on its payload: sendChannel() looks at _0.kind.
    struct Input {
        ::Kaldrevian::InputEvent _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &Input::_0)}; }
        ZORVIK_WIRE_CASE(Input, "input")
    };
    // Received only; ClipboardText is the sendable clipboard case and has a channel of its own.
    struct ClipboardRequest {
        ::Kaldrevian::UUID _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &ClipboardRequest::_0)}; }
        ZORVIK_WIRE_CASE(ClipboardRequest, "clipboardRequest")
    };
    // Both members are required. An empty _1 is valid text, but leaving _1 out is a decoding
    // error.
    struct ClipboardText {
        ::Kaldrevian::UUID _0;
        std::string _1;
        static auto wireFields() { return std::tuple{Wire::field("_0", &ClipboardText::_0), Wire::field("_1", &ClipboardText::_1)}; }
        ZORVIK_WIRE_CASE(ClipboardText, "clipboardText")
    };
    // Received only, whereas QualitySettings is sent on controlReliable.
    struct Quality {
        ::Kaldrevian::QualityProfile _0 = ::Kaldrevian::QualityProfile{};
        static auto wireFields() { return std::tuple{Wire::field("_0", &Quality::_0)}; }
        ZORVIK_WIRE_CASE(Quality, "quality")
    };
    struct QualitySettings {
        ::Kaldrevian::QualitySettings _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &QualitySettings::_0)}; }
        ZORVIK_WIRE_CASE(QualitySettings, "qualitySettings")
    };
    struct FixedVideoResult {
        ::Kaldrevian::FixedVideoResult _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &FixedVideoResult::_0)}; }
        ZORVIK_WIRE_CASE(FixedVideoResult, "fixedVideoResult")
    };
    struct MacAdvancedVideoRequest {
        ::Kaldrevian::MacAdvancedVideoRequest _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &MacAdvancedVideoRequest::_0)}; }
        ZORVIK_WIRE_CASE(MacAdvancedVideoRequest, "macAdvancedVideoRequest")
    };
    struct MacAdvancedVideoResult {
        ::Kaldrevian::MacAdvancedVideoResult _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &MacAdvancedVideoResult::_0)}; }
        ZORVIK_WIRE_CASE(MacAdvancedVideoResult, "macAdvancedVideoResult")
    };
    struct FocusedTextInput {
        bool _0 = false;
        static auto wireFields() { return std::tuple{Wire::field("_0", &FocusedTextInput::_0)}; }
        ZORVIK_WIRE_CASE(FocusedTextInput, "focusedTextInput")
    };
    // An empty _0 is a valid message of its own, written as {"focusedTextRegion":{}}. Code that
    // gets this case must test _0 before using the region.
    struct FocusedTextRegion {
        std::optional<::Kaldrevian::RemoteTextRegion> _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &FocusedTextRegion::_0)}; }
        ZORVIK_WIRE_CASE(FocusedTextRegion, "focusedTextRegion")
    };
    struct VideoTiming {
        ::Kaldrevian::SenderVideoTiming _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &VideoTiming::_0)}; }
        ZORVIK_WIRE_CASE(VideoTiming, "videoTiming")
    };
    struct EndSession {
        ::Kaldrevian::UUID _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &EndSession::_0)}; }
        ZORVIK_WIRE_CASE(EndSession, "endSession")
    };
    struct SessionEnded {
        ::Kaldrevian::UUID _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &SessionEnded::_0)}; }
        ZORVIK_WIRE_CASE(SessionEnded, "sessionEnded")
    };
    // Received only; S1ReportAck is the matching case that can be sent.
    struct S1ReportEntry {
        ::Kaldrevian::S1ReportEntry _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &S1ReportEntry::_0)}; }
        ZORVIK_WIRE_CASE(S1ReportEntry, "s1ReportEntry")
    };
    struct S1ReportAck {
        ::Kaldrevian::S1ReportAck _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &S1ReportAck::_0)}; }
        ZORVIK_WIRE_CASE(S1ReportAck, "s1ReportAck")
    };
    struct S2Feedback {
        ::Kaldrevian::S2Feedback _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &S2Feedback::_0)}; }
        ZORVIK_WIRE_CASE(S2Feedback, "s2Feedback")
    };
    struct InputClock {
        ::Kaldrevian::RemoteInputClock::Exchange _0;
        static auto wireFields() { return std::tuple{Wire::field("_0", &InputClock::_0)}; }
        ZORVIK_WIRE_CASE(InputClock, "inputClock")
    };

    // Alternatives in wire order.
    using Variant = std::variant<InputSourceStatus, GamepadStatus, ZorvikStreamOffer, ScreenSharing, ScreenSharingChanged, Curtain, CurtainStatus, FileStatus, FileHeartbeat, HostPointer, SessionStatus, RetryCapture, Ready, LockState, Unlock, RebootRecoveryRequest, RebootRecoveryReply, LiveLockInput, ChangingDisplay, SelectDisplay, DisplayFit, DisplayFitResult, SessionSignal, Input, ClipboardRequest, ClipboardText, Quality, QualitySettings, FixedVideoResult, MacAdvancedVideoRequest, MacAdvancedVideoResult, FocusedTextInput, FocusedTextRegion, VideoTiming, EndSession, SessionEnded, S1ReportEntry, S1ReportAck, S2Feedback, InputClock>;
    // A default-built message would hold the first alternative, InputSourceStatus, as the variant
    // has no empty case.
    Variant value;

    // The wire keys in wire order.
    enum class CodingKeys {
        // The order must match Variant name for name, because codingKey() casts the index
        // directly. ZorvikStreamOffer is alternative 2 and zorvikStreamOffer is enumerator 2. The
        // size assertion in ControlMessage.cpp counts the alternatives alone, so a swapped pair
        // here would still compile and give messages the wrong route.
        inputSourceStatus, gamepadStatus, zorvikStreamOffer, screenSharing, screenSharingChanged, curtain, curtainStatus, fileStatus, fileHeartbeat, hostPointer, sessionStatus, retryCapture, ready, lockState, unlock, rebootRecoveryRequest, rebootRecoveryReply, liveLockInput, changingDisplay, selectDisplay, displayFit, displayFitResult, sessionSignal, input, clipboardRequest, clipboardText, quality, qualitySettings, fixedVideoResult, macAdvancedVideoRequest, macAdvancedVideoResult, focusedTextInput, focusedTextRegion, videoTiming, endSession, sessionEnded, s1ReportEntry, s1ReportAck, s2Feedback, inputClock,
    };
    // Gives the exact JSON key for a case, and throws std::out_of_range for a value that is no
    // enumerator.
    static std::string_view wireKey(CodingKeys key);
    // The inverse of wireKey(); text that is not exactly a wire key, including empty text, gives
    // nullopt.
    static std::optional<CodingKeys> lookup(std::string_view text);
    // Works by position alone, so it is correct only while CodingKeys and Variant share one order.
    CodingKeys codingKey() const { return CodingKeys(value.index()); }

    // The channel this system sends the message on; nothing for the cases it
    // only ever receives.
    std::optional<ControlChannel> sendChannel() const;

    // Returns null when another case is held. The pointer refers into this message, so it must not
    // be used after the message is destroyed or value changes to another case.
    template <class C> const C* get() const { return std::get_if<C>(&value); }

    // Fails with Wire::EncodingError on a non-finite number.
    Bytes encode() const;
    // Fails with Wire::DecodingError.
    static ControlMessage decode(ByteView json);
    // Compares the held case first and then its payload, so two cases with equal payloads still
    // differ: ScreenSharing never equals ScreenSharingChanged. Every case type needs its own
    // equality for this to compile.
    bool operator==(const ControlMessage&) const = default;
};

} // namespace Kaldrevian
