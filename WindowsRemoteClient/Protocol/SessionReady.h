/*
 * Carries the ready record between JSON text and C++ and reduces a received one to a single
 * decision. Each wireFields table ties a JSON key to a member, and the Codec specialization uses
 * its own read order so that a missing required key is reported first. The decoded record answers
 * questions about itself: plausible time and sizes, consistent rights, agreement with the
 * requested mode. WindowsReadyIntake::judge puts those answers together with the viewer's state
 * and returns Drop, Fail or Take. It only borrows its input and reports what to do, so the caller
 * has to carry out the result and keep the keyboard pair for the next record.
 */
#pragma once
// The PC's ready record: the video track, its monitors, the shared display's
// geometry, the rights granted and one version key per optional feature.
#include "WindowsRemoteClient/Protocol/AdvancedVideo.h"
#include "WindowsRemoteClient/Protocol/StreamOffer.h"
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Kaldrevian/Protocol/DisplayGeometry.h"
#include "Kaldrevian/Protocol/RemoteDisplay.h"
#include "Kaldrevian/Protocol/SessionReady.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace WindowsRemoteClient {
// Declared ahead of its definition because the Codec specialization below names it, and a
// specialization must be declared before anything would instantiate the general template for this
// type.
struct SessionReady;
}
// The five required keys are read first, in the order the protocol names them.
template <> struct Kaldrevian::Wire::Codec<WindowsRemoteClient::SessionReady> {
    static Json encode(const WindowsRemoteClient::SessionReady& r);
    // Throws DecodingError on a missing required key or a value of the wrong type. With
    // hostTimestampMS missing and s1ReportVersion malformed, the error names hostTimestampMS,
    // although s1ReportVersion stands first in the table.
    static WindowsRemoteClient::SessionReady decode(const Json& v);
};

namespace WindowsRemoteClient {

// Nested inside SessionReady under an optional key. Optional there means the key may be absent; a
// present but malformed object still fails the decode of the whole ready.
struct WindowsAdvancedVideoCapabilities {
    std::string codec;
    std::string pixelFormat;
    std::string adapter;
    std::optional<std::string> encoderName;
    WindowsAdvancedVideoFields fields;
    WindowsAdvancedVideoConfiguration configuration;

    // The order here is the order in which the keys are written, so moving an entry changes the
    // encoded bytes.
    static auto wireFields() {
        using A = WindowsAdvancedVideoCapabilities;
        using Wire::field;
        return std::tuple{field("codec", &A::codec), field("pixelFormat", &A::pixelFormat), field("adapter", &A::adapter),
                          field("encoderName", &A::encoderName), field("fields", &A::fields),
                          field("configuration", &A::configuration)};
    }
    WINDOWS_WIRE_RECORD(WindowsAdvancedVideoCapabilities)
};

// The keyboard contract a record declares, absent counting as 0.
struct WindowsKeyboardPair {
    std::int64_t version = 0;
    std::int64_t extension = 0;
    // Compares both numbers, so a record that omits the two keys equals one that writes 0 for
    // both. The intake relies on this when it compares a later record with the session's pair.
    bool operator==(const WindowsKeyboardPair&) const = default;
};

// The five members that are not optional are the required keys. The rest keep "absent" apart from
// 0 or false, and that difference matters: a missing screenLocked is refused where false is
// accepted. A new key needs both a member here and an entry in wireFields.
struct SessionReady {
    std::optional<std::int64_t> s1ReportVersion;
    // Milliseconds since 1970, kept as a double because the key takes any number, such as
    // 1800000000000.5. It may differ from the viewer's clock by up to 86,400,000 ms either way,
    // that bound included.
    double hostTimestampMS = 0;
    // From 1 to 100 bytes, counted in bytes and not characters. It is also the identity that the
    // intake compares with the held offer and the retired tracks.
    std::string videoTrackID;
    // At most 32 entries; an empty list is accepted.
    std::vector<Kaldrevian::RemoteDisplay> displays;
    // Its epoch tells the intake whether held input still belongs to the same geometry: a
    // different epoch from the current record's leads to releaseAll.
    Kaldrevian::DisplayGeometry geometry;
    // A right can depend on a version key further down. For example, clipboard needs
    // windowsInteractionVersion 1 and fileWrite needs windowsFileTransferVersion 1; otherwise the
    // record is unusable. The view right must be granted.
    Kaldrevian::SessionCapabilities capabilities;
    // Must be present and false for the record to be usable; JSON null reads as absent and is
    // therefore refused.
    std::optional<bool> screenLocked;
    std::optional<bool> supportsSessionEnd;
    std::optional<std::int64_t> desktopInputVersion;
    std::optional<bool> supportsGamepad;
    // Versions above 2 or below 0 are refused. Extension 1 goes with version 2, so the pair (1, 1)
    // is unusable while (2, 1) and (2, 0) are usable.
    std::optional<std::int64_t> windowsKeyboardVersion;
    std::optional<std::int64_t> windowsKeyboardExtensionVersion;
    std::optional<std::int64_t> windowsSessionModesVersion;
    std::optional<std::int64_t> windowsViewerActivityVersion;
    std::optional<std::int64_t> windowsConfigurationVersion;
    std::optional<std::int64_t> windowsInteractionVersion;
    std::optional<std::int64_t> windowsCurtainVersion;
    std::optional<std::int64_t> windowsAudioControlVersion;
    std::optional<std::int64_t> windowsAudioOutputVersion;
    std::optional<bool> windowsAudioOutputAvailable;
    std::optional<std::int64_t> windowsVideoStatisticsVersion;
    std::optional<std::int64_t> windowsMediaVersion;
    std::optional<std::int64_t> windowsFileTransferVersion;
    std::optional<std::int64_t> windowsFileTransferResumeVersion;
    std::optional<std::int64_t> windowsTextFocusVersion;
    // A list of whole numbers: one element such as 30.5 fails the decode of the whole record.
    std::optional<std::vector<std::int64_t>> windowsVideoFrameRates;
    std::optional<std::vector<std::int64_t>> windowsVideoBitrates;
    std::optional<std::int64_t> windowsInputClockVersion;
    std::optional<std::int64_t> windowsFrameTimingVersion;
    std::optional<std::int64_t> windowsAutomaticVideoVersion;
    std::optional<std::int64_t> windowsAutomaticVideoSettingsVersion;
    std::optional<std::int64_t> windowsBitrateAutoOnlyVersion;
    std::optional<std::int64_t> windowsAdvancedVideoVersion;
    std::optional<std::int64_t> windowsAdvancedTransportVersion;
    std::optional<std::int64_t> windowsComparisonVersion;
    std::optional<std::int64_t> windowsComparisonPersistentVersion;
    std::optional<WindowsAdvancedVideoCapabilities> windowsAdvancedVideo;
    std::optional<std::int64_t> windowsFixedVideoVersion;
    // The long edge and the bitrate below are matched against fixed values, not used as free
    // limits: 3840 can yield a ceiling, 2560 yields none.
    std::optional<std::int64_t> windowsAutomaticVideoMaxLongEdge;
    std::optional<std::int64_t> windowsAutomaticVideoMaxBitrate;
    std::optional<std::int64_t> windowsAutomaticVideoFeedbackVersion;
    std::optional<std::int64_t> windowsS2Version;
    std::optional<std::int64_t> windowsPenVersion;
    std::optional<std::int64_t> windowsChromaVersion;
    std::optional<std::int64_t> windowsRealtimeHEVCSettingsVersion;
    std::optional<std::int64_t> windowsRealtimeKeyframeDeadlineVersion;
    std::optional<bool> windowsNativeGamepadAvailable;
    std::optional<bool> windowsKeyboardMouseGamepadAvailable;
    std::optional<std::int64_t> windowsDisplayFitVersion;
    std::optional<std::int64_t> windowsDesktopScaleVersion;
    std::optional<bool> supportsMiddleMouse;
    std::optional<bool> supportsInputSourceToggle;
    std::optional<bool> supportsImmediateClicks;
    std::optional<bool> supportsDisplayFit;
    std::optional<bool> supportsDesktopScale;
    std::optional<bool> supportsVideoTiming;
    std::optional<bool> supportsMediaLibrary;
    std::optional<bool> supportsCurtain;
    std::optional<bool> embeddedCursor;
    std::optional<bool> curtainActive;
    std::optional<bool> macFileRead;
    std::optional<Kaldrevian::InitialDisplayFitResult> preparedDisplayFit;

    // The plausibility check, against the viewer's wall clock in ms since 1970.
    bool isValid(double viewerNowMS) const;
    bool isValid() const; // against the installed clock
    // Separate from isValid: this one asks whether the rights, their version keys and the lock
    // state agree, and it needs no clock. A record must pass both to be taken.
    bool isUsable() const;
    // Folds absent keys into 0, so the result can be compared directly with the pair fixed earlier
    // in the session.
    WindowsKeyboardPair keyboardPair() const { return {windowsKeyboardVersion.value_or(0), windowsKeyboardExtensionVersion.value_or(0)}; }
    // (long edge, bitrate) of the automatic video for the requested mode.
    std::optional<std::pair<std::int64_t, std::int64_t>> automaticVideoCeiling(std::string_view mode) const;
    // Whether the record fits the requested mode under the hellos' agreed contracts.
    bool fitsMode(std::string_view mode, bool hevcSettingsAccepted, bool deadlineAccepted) const;
    // The S2 contract: windowsS2Version 1 exactly when S2 was accepted.
    bool matchesS2Contract(bool s2Accepted) const;

    // Keys are encoded in this order, and the round trip test compares the bytes. A member left
    // out of this table is neither written nor read, and since unknown keys are skipped, decoding
    // raises no error about it.
    static auto wireFields() {
        using R = SessionReady;
        using Wire::field;
        return std::tuple{
            field("s1ReportVersion", &R::s1ReportVersion),
            field("hostTimestampMS", &R::hostTimestampMS),
            field("videoTrackID", &R::videoTrackID),
            field("displays", &R::displays),
            field("geometry", &R::geometry),
            field("capabilities", &R::capabilities),
            field("screenLocked", &R::screenLocked),
            field("supportsSessionEnd", &R::supportsSessionEnd),
            field("desktopInputVersion", &R::desktopInputVersion),
            field("supportsGamepad", &R::supportsGamepad),
            field("windowsKeyboardVersion", &R::windowsKeyboardVersion),
            field("windowsKeyboardExtensionVersion", &R::windowsKeyboardExtensionVersion),
            field("windowsSessionModesVersion", &R::windowsSessionModesVersion),
            field("windowsViewerActivityVersion", &R::windowsViewerActivityVersion),
            field("windowsConfigurationVersion", &R::windowsConfigurationVersion),
            field("windowsInteractionVersion", &R::windowsInteractionVersion),
            field("windowsCurtainVersion", &R::windowsCurtainVersion),
            field("windowsAudioControlVersion", &R::windowsAudioControlVersion),
            field("windowsAudioOutputVersion", &R::windowsAudioOutputVersion),
            field("windowsAudioOutputAvailable", &R::windowsAudioOutputAvailable),
            field("windowsVideoStatisticsVersion", &R::windowsVideoStatisticsVersion),
            field("windowsMediaVersion", &R::windowsMediaVersion),
            field("windowsFileTransferVersion", &R::windowsFileTransferVersion),
            field("windowsFileTransferResumeVersion", &R::windowsFileTransferResumeVersion),
            field("windowsTextFocusVersion", &R::windowsTextFocusVersion),
            field("windowsVideoFrameRates", &R::windowsVideoFrameRates),
            field("windowsVideoBitrates", &R::windowsVideoBitrates),
            field("windowsInputClockVersion", &R::windowsInputClockVersion),
            field("windowsFrameTimingVersion", &R::windowsFrameTimingVersion),
            field("windowsAutomaticVideoVersion", &R::windowsAutomaticVideoVersion),
            field("windowsAutomaticVideoSettingsVersion", &R::windowsAutomaticVideoSettingsVersion),
            field("windowsBitrateAutoOnlyVersion", &R::windowsBitrateAutoOnlyVersion),
            field("windowsAdvancedVideoVersion", &R::windowsAdvancedVideoVersion),
            field("windowsAdvancedTransportVersion", &R::windowsAdvancedTransportVersion),
            field("windowsComparisonVersion", &R::windowsComparisonVersion),
            field("windowsComparisonPersistentVersion", &R::windowsComparisonPersistentVersion),
            field("windowsAdvancedVideo", &R::windowsAdvancedVideo),
            field("windowsFixedVideoVersion", &R::windowsFixedVideoVersion),
            field("windowsAutomaticVideoMaxLongEdge", &R::windowsAutomaticVideoMaxLongEdge),
            field("windowsAutomaticVideoMaxBitrate", &R::windowsAutomaticVideoMaxBitrate),
            field("windowsAutomaticVideoFeedbackVersion", &R::windowsAutomaticVideoFeedbackVersion),
            field("windowsS2Version", &R::windowsS2Version),
            field("windowsPenVersion", &R::windowsPenVersion),
            field("windowsChromaVersion", &R::windowsChromaVersion),
            field("windowsRealtimeHEVCSettingsVersion", &R::windowsRealtimeHEVCSettingsVersion),
            field("windowsRealtimeKeyframeDeadlineVersion", &R::windowsRealtimeKeyframeDeadlineVersion),
            field("windowsNativeGamepadAvailable", &R::windowsNativeGamepadAvailable),
            field("windowsKeyboardMouseGamepadAvailable", &R::windowsKeyboardMouseGamepadAvailable),
            field("windowsDisplayFitVersion", &R::windowsDisplayFitVersion),
            field("windowsDesktopScaleVersion", &R::windowsDesktopScaleVersion),
            field("supportsMiddleMouse", &R::supportsMiddleMouse),
            field("supportsInputSourceToggle", &R::supportsInputSourceToggle),
            field("supportsImmediateClicks", &R::supportsImmediateClicks),
            field("supportsDisplayFit", &R::supportsDisplayFit),
            field("supportsDesktopScale", &R::supportsDesktopScale),
            field("supportsVideoTiming", &R::supportsVideoTiming),
            field("supportsMediaLibrary", &R::supportsMediaLibrary),
            field("supportsCurtain", &R::supportsCurtain),
            field("embeddedCursor", &R::embeddedCursor),
            field("curtainActive", &R::curtainActive),
            field("macFileRead", &R::macFileRead),
            field("preparedDisplayFit", &R::preparedDisplayFit),
        };
    }
    // Supplies the encode() and decode() members that callers use on the record.
    WINDOWS_WIRE_RECORD(SessionReady)
};

// The contracts the PC's hello granted for this session.
struct WindowsVideoAcceptance {
    // Compared in both directions: S2 accepted but absent from the ready is a mismatch, and so is
    // S2 granted in the ready without having been accepted.
    bool s2Accepted = false;
    bool realtimeHEVCSettingsAccepted = false;
    // A ready that carries windowsRealtimeKeyframeDeadlineVersion 1 while this is false is refused
    // as a settings mismatch.
    bool realtimeKeyframeDeadlineAccepted = false;
};

// Where the session modes stand when a ready arrives.
struct WindowsSessionModeState {
    // Once true, a ready without windowsSessionModesVersion 1 is dropped, as is one that arrives
    // while the screen is neither on nor asked for, or while video is paused after a failure.
    bool negotiated = false;
    bool screenOnOrAsked = true;
    bool videoPausedAfterFailure = false;
};

// The viewer's steps for taking a received ready, as one pure decision.
struct WindowsReadyIntake {
    // Used when the record does not fit the requested mode or the accepted contracts.
    static constexpr const char* settingsMismatch = "컴퓨터의 영상 설정 규격이 일치하지 않습니다.";
    // Used for a record that is invalid or unusable, and for one whose keyboard pair differs from
    // the session's.
    static constexpr const char* sharingUnchecked = "컴퓨터 공유 상태를 확인하지 못했습니다.";
    // Used when the held offer names a different track from the record.
    static constexpr const char* videoSessionMismatch = "영상 세션 정보가 일치하지 않습니다.";

    // The reference and the two pointers are borrowed, so what they refer to must outlive the call
    // to judge.
    struct Input {
        const SessionReady& received;
        // Null means no record has been taken yet; the intake then treats the geometry as new and
        // asks for releaseAll.
        const SessionReady* current = nullptr;
        // Absent means nothing to compare with, which is not the same as {0, 0}: that value
        // demands a record whose pair is also zero.
        std::optional<WindowsKeyboardPair> keyboardPair; // fixed by the session's first record
        // When absent, the track is not compared with an offer.
        std::optional<std::string> heldOfferTrackID;
        const std::set<std::string>* retiredTracks = nullptr;
        WindowsSessionModeState modes;
        std::string requestedMode;
        WindowsVideoAcceptance accepted;
        std::optional<double> viewerNowMS; // the installed clock when absent
    };
    // The record's rights: copied only when the record is made current.
    struct Rights {
        // Rights travel inside Take alone, so a dropped or failed record has no way to hand any
        // over.
        Kaldrevian::SessionCapabilities capabilities;
        std::optional<std::int64_t> windowsFileTransferResumeVersion;
        bool operator==(const Rights&) const = default;
    };
    // The record is ignored and, unlike Fail, there is no text to show.
    struct Drop {};
    struct Fail {
        std::string text;
    };
    struct Take {
        // Set when there is no current record or its epoch differs. A repeat within the same epoch
        // leaves held input alone but still brings new rights.
        bool releaseAll = false;
        // True when the record grants control and supportsGamepad is present and true; either one
        // alone is not enough.
        bool preserveGamepad = false;         // with the releaseAll
        bool forgetInputSourceStatus = false; // with the releaseAll
        bool forgetGamepadStatus = true;
        WindowsKeyboardPair keyboardPair;     // the session's pair from now on
        Rights rights;
    };
    using Decision = std::variant<Drop, Fail, Take>;
    // Changes nothing itself, so it can be called repeatedly with the same input. The clock is the
    // one outside value it may read, and passing viewerNowMS removes even that.
    static Decision judge(const Input& input);
};

} // namespace WindowsRemoteClient

