#pragma once
// The video-settings, sound-output, permission, clipboard and display-fit
// records the Windows control messages carry.
#include "WindowsRemoteClient/Protocol/AdvancedVideo.h"
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Kaldrevian/Protocol/SessionReady.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace WindowsRemoteClient {

struct WindowsAutomaticQuality {
    UUID sessionID;
    UUID epoch;
    std::int64_t longEdge = 0;
    std::int64_t bitrate = 0;
    std::int64_t fps = 0;
    // One of the automatic long edges, 1 to 400 Mbit/s, 15 to 120 frames per second.
    bool isValid() const;
    static auto wireFields() {
        using Q = WindowsAutomaticQuality;
        using Wire::field;
        return std::tuple{field("sessionID", &Q::sessionID), field("epoch", &Q::epoch), field("longEdge", &Q::longEdge),
                          field("bitrate", &Q::bitrate), field("fps", &Q::fps)};
    }
    WINDOWS_WIRE_RECORD(WindowsAutomaticQuality)
};

struct WindowsAutomaticFeedback {
    UUID sessionID;
    UUID epoch;
    std::uint64_t sequence = 0;
    std::int64_t decodeUS = 0;
    std::int64_t periodUS = 0;
    std::optional<std::uint64_t> videoBytes;
    static auto wireFields() {
        using F = WindowsAutomaticFeedback;
        using Wire::field;
        return std::tuple{field("sessionID", &F::sessionID), field("epoch", &F::epoch),   field("sequence", &F::sequence),
                          field("decodeUS", &F::decodeUS),   field("periodUS", &F::periodUS), field("videoBytes", &F::videoBytes)};
    }
    WINDOWS_WIRE_RECORD(WindowsAutomaticFeedback)
};

struct WindowsConfigure {
    UUID requestID;
    UUID epoch;
    std::optional<std::uint32_t> displayID;
    std::int64_t longEdge = 0;
    std::int64_t fps = 0;
    std::int64_t bitrate = 0;
    std::optional<bool> automatic;
    std::optional<std::int64_t> automaticMaxLongEdge;
    std::optional<bool> fixedVideo;
    std::optional<WindowsAdvancedVideoRequest> advancedVideo;
    static auto wireFields() {
        using C = WindowsConfigure;
        using Wire::field;
        return std::tuple{field("requestID", &C::requestID),
                          field("epoch", &C::epoch),
                          field("displayID", &C::displayID),
                          field("longEdge", &C::longEdge),
                          field("fps", &C::fps),
                          field("bitrate", &C::bitrate),
                          field("automatic", &C::automatic),
                          field("automaticMaxLongEdge", &C::automaticMaxLongEdge),
                          field("fixedVideo", &C::fixedVideo),
                          field("advancedVideo", &C::advancedVideo)};
    }
    WINDOWS_WIRE_RECORD(WindowsConfigure)
};

// The PC's answer to a display-fit or video-configuration request that needed
// no new stream: "unchanged", "rejected" or "cancelled" with its detail.
struct WindowsConfigurationResult {
    UUID sessionID;
    UUID requestID;
    UUID requestEpoch;
    UUID epoch;
    std::string kind;   // "displayFit" or "video"
    std::string status; // "unchanged", "rejected" or "cancelled"
    std::string result;
    std::optional<bool> fixedVideo;
    std::optional<std::int64_t> appliedLongEdge;
    std::optional<std::int64_t> appliedFPS;
    std::optional<std::int64_t> appliedBitrate;
    std::optional<WindowsAdvancedVideoResult> advancedVideo;
    std::optional<WindowsAdvancedVideoConfiguration> windowsAdvancedVideoConfiguration;

    // The kind ("displayFit" or "video"), status and result texts form an
    // accepted combination.
    static bool isValidDisplayFitOutcome(std::string_view kind, std::string_view status, std::string_view result);
    bool isValidDisplayFitOutcome() const { return isValidDisplayFitOutcome(kind, status, result); }

    static auto wireFields() {
        using R = WindowsConfigurationResult;
        using Wire::field;
        return std::tuple{field("sessionID", &R::sessionID),
                          field("requestID", &R::requestID),
                          field("requestEpoch", &R::requestEpoch),
                          field("epoch", &R::epoch),
                          field("kind", &R::kind),
                          field("status", &R::status),
                          field("result", &R::result),
                          field("fixedVideo", &R::fixedVideo),
                          field("appliedLongEdge", &R::appliedLongEdge),
                          field("appliedFPS", &R::appliedFPS),
                          field("appliedBitrate", &R::appliedBitrate),
                          field("advancedVideo", &R::advancedVideo),
                          field("windowsAdvancedVideoConfiguration", &R::windowsAdvancedVideoConfiguration)};
    }
    WINDOWS_WIRE_RECORD(WindowsConfigurationResult)
};

struct WindowsAudioOutputStatus {
    UUID sessionID;
    UUID epoch;
    bool available = false;
    bool active = false;
    std::optional<std::string> notice;
    static auto wireFields() {
        using A = WindowsAudioOutputStatus;
        using Wire::field;
        return std::tuple{field("sessionID", &A::sessionID), field("epoch", &A::epoch), field("available", &A::available),
                          field("active", &A::active), field("notice", &A::notice)};
    }
    WINDOWS_WIRE_RECORD(WindowsAudioOutputStatus)
};

struct WindowsPermissions;

// What the permissions rules read of the session.
struct WindowsPermissionsContext {
    UUID sessionID;
    std::uint64_t lastSequence = 0; // of the last update taken; 0 for none
    const SessionReady* ready = nullptr;
    bool sessionModesNegotiated = false;
};

enum class WindowsPermissionsVerdict {
    drop,          // changes nothing and is not answered
    take,          // the whole update
    takeFilesOnly, // negotiated modes and no ready stored: the file rights, resume version and sequence only
};

// The verdict on an update and what the controller does with a taken one.
struct WindowsPermissionsJudgement {
    WindowsPermissionsVerdict verdict = WindowsPermissionsVerdict::drop;
    // take: the capabilities and game-pad flags go into the kept ready, and
    // the sound-output state takes that ready again.
    bool updatesReady = false;
    // take, clipboard withdrawn: end the clipboard exchange without a notice
    // and clear the received text.
    bool withdrawsClipboard = false;
    // take, control withdrawn: releaseAll before the ready update, heartbeat
    // after it, and cancel a pending raise of the curtain.
    bool withdrawsControl = false;
    // take and takeFilesOnly: the sequence advances, the file rights and the
    // resume version are replaced.
    bool takesFiles = false;
};

struct WindowsPermissions {
    static constexpr std::uint64_t maxSequence = 9'007'199'254'740'991; // 2^53 - 1

    // Every rule is tested before anything is taken.
    static WindowsPermissionsJudgement judge(const WindowsPermissions& update, const WindowsPermissionsContext& context);
    // The kept ready with this update's capabilities and game-pad flags.
    void applyTo(SessionReady& ready) const;

    UUID sessionID;
    std::uint64_t sequence = 0;
    Kaldrevian::SessionCapabilities capabilities;
    bool windowsNativeGamepadAvailable = false;
    bool windowsKeyboardMouseGamepadAvailable = false;
    std::optional<std::int64_t> windowsFileTransferResumeVersion;
    static auto wireFields() {
        using P = WindowsPermissions;
        using Wire::field;
        return std::tuple{field("sessionID", &P::sessionID),
                          field("sequence", &P::sequence),
                          field("capabilities", &P::capabilities),
                          field("windowsNativeGamepadAvailable", &P::windowsNativeGamepadAvailable),
                          field("windowsKeyboardMouseGamepadAvailable", &P::windowsKeyboardMouseGamepadAvailable),
                          field("windowsFileTransferResumeVersion", &P::windowsFileTransferResumeVersion)};
    }
    WINDOWS_WIRE_RECORD(WindowsPermissions)
};

struct WindowsClipboardResult {
    UUID id;
    std::string status;
    static auto wireFields() {
        return std::tuple{Wire::field("id", &WindowsClipboardResult::id), Wire::field("status", &WindowsClipboardResult::status)};
    }
    WINDOWS_WIRE_RECORD(WindowsClipboardResult)
};

// The viewer's display-fit request to a PC.
struct DisplayFitRequest {
    UUID epoch;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool enabled = false;
    std::optional<Kaldrevian::DesktopUIScale> uiScale;
    std::optional<UUID> requestID;
    std::optional<bool> scaleWithoutFit;
    static auto wireFields() {
        using R = DisplayFitRequest;
        using Wire::field;
        return std::tuple{field("epoch", &R::epoch),     field("width", &R::width),         field("height", &R::height),
                          field("enabled", &R::enabled), field("uiScale", &R::uiScale),     field("requestID", &R::requestID),
                          field("scaleWithoutFit", &R::scaleWithoutFit)};
    }
    WINDOWS_WIRE_RECORD(DisplayFitRequest)
};

} // namespace WindowsRemoteClient
