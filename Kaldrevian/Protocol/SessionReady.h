#pragma once
#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Kaldrevian/Protocol/DisplayGeometry.h"
#include "Kaldrevian/Protocol/RemoteDisplay.h"
#include "Kaldrevian/Protocol/WireCoding.h"
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kaldrevian {

// What a viewer may do in a session; also stored as the host's account grants.
struct SessionCapabilities {
    bool view = false;
    bool control = false;
    bool audio = false;
    bool clipboard = false;
    bool fileRead = false;
    bool fileWrite = false;

    static auto wireFields() {
        using C = SessionCapabilities;
        using Wire::field;
        return std::tuple{field("view", &C::view), field("control", &C::control), field("audio", &C::audio),
                          field("clipboard", &C::clipboard), field("fileRead", &C::fileRead), field("fileWrite", &C::fileWrite)};
    }
    ZORVIK_WIRE_RECORD(SessionCapabilities)
};

// The host's statement of what it shows and offers, sent as `ready`.
struct SessionReady {
    double hostTimestampMS = currentWallMS();
    std::string videoTrackID;
    std::vector<RemoteDisplay> displays;
    DisplayGeometry geometry;
    SessionCapabilities capabilities;
    std::optional<bool> screenLocked;
    std::optional<std::string> hostAudioRoutingNotice;
    std::optional<bool> supportsSessionEnd;
    std::optional<std::int64_t> desktopInputVersion;
    std::optional<bool> supportsGamepad;
    std::optional<bool> supportsNativeGamepad;
    std::optional<bool> supportsImmediateClicks;
    std::optional<bool> supportsMiddleMouse;
    std::optional<bool> supportsInputSourceToggle;
    std::optional<bool> supportsDisplayFit;
    std::optional<bool> supportsDesktopScale;
    std::optional<bool> supportsVideoTiming;
    std::optional<bool> supportsLowLatencyQuality;
    std::optional<bool> supportsExperimentalLatency;
    std::optional<bool> supportsExperimentalPerformance;
    std::optional<bool> supportsZorvikStreamMode;
    std::optional<bool> supportsZorvikStreamTransports;
    std::optional<bool> supportsMediaLibrary;
    std::optional<bool> supportsCurtain;
    std::optional<std::int64_t> rebootRecoveryVersion;
    std::optional<bool> embeddedCursor;
    std::optional<bool> curtainActive;
    std::optional<bool> macFileRead;
    std::optional<InitialDisplayFitResult> preparedDisplayFit;
    std::optional<std::uint32_t> currentDisplayID;
    std::optional<std::uint32_t> rejectedMonitorID;
    std::optional<bool> supportsExistingDesktopFit;
    std::optional<bool> supportsDisplayFitRequestID;
    std::optional<double> monitorFrameFloor;
    std::optional<std::int64_t> macAdvancedVideoVersion;
    std::optional<std::int64_t> macAdvancedQueueVersion;
    std::optional<bool> finderPhotoPaste;
    std::optional<bool> finderFilePaste;
    std::optional<bool> pencilTablet;
    std::optional<std::vector<std::uint32_t>> windowDisplayIDs;
    std::optional<std::int64_t> s1ReportVersion;

    // The receiver's check, against its own wall clock.
    bool isValid() const;
    bool isValid(double receiverNowMS) const;
    static double currentWallMS();

    static auto wireFields() {
        using R = SessionReady;
        using Wire::field;
        return std::tuple{
            field("hostTimestampMS", &R::hostTimestampMS), field("videoTrackID", &R::videoTrackID),
            field("displays", &R::displays), field("geometry", &R::geometry), field("capabilities", &R::capabilities),
            field("screenLocked", &R::screenLocked), field("hostAudioRoutingNotice", &R::hostAudioRoutingNotice),
            field("supportsSessionEnd", &R::supportsSessionEnd), field("desktopInputVersion", &R::desktopInputVersion),
            field("supportsGamepad", &R::supportsGamepad), field("supportsNativeGamepad", &R::supportsNativeGamepad),
            field("supportsImmediateClicks", &R::supportsImmediateClicks), field("supportsMiddleMouse", &R::supportsMiddleMouse),
            field("supportsInputSourceToggle", &R::supportsInputSourceToggle),
            field("supportsDisplayFit", &R::supportsDisplayFit), field("supportsDesktopScale", &R::supportsDesktopScale),
            field("supportsVideoTiming", &R::supportsVideoTiming),
            field("supportsLowLatencyQuality", &R::supportsLowLatencyQuality),
            field("supportsExperimentalLatency", &R::supportsExperimentalLatency),
            field("supportsExperimentalPerformance", &R::supportsExperimentalPerformance),
            field("supportsSillMode", &R::supportsZorvikStreamMode),
            field("supportsSillTransports", &R::supportsZorvikStreamTransports),
            field("supportsMediaLibrary", &R::supportsMediaLibrary), field("supportsCurtain", &R::supportsCurtain),
            field("rebootRecoveryVersion", &R::rebootRecoveryVersion), field("embeddedCursor", &R::embeddedCursor),
            field("curtainActive", &R::curtainActive), field("macFileRead", &R::macFileRead),
            field("preparedDisplayFit", &R::preparedDisplayFit), field("currentDisplayID", &R::currentDisplayID),
            field("rejectedMonitorID", &R::rejectedMonitorID),
            field("supportsExistingDesktopFit", &R::supportsExistingDesktopFit),
            field("supportsDisplayFitRequestID", &R::supportsDisplayFitRequestID),
            field("monitorFrameFloor", &R::monitorFrameFloor), field("macAdvancedVideoVersion", &R::macAdvancedVideoVersion),
            field("macAdvancedQueueVersion", &R::macAdvancedQueueVersion), field("finderPhotoPaste", &R::finderPhotoPaste),
            field("finderFilePaste", &R::finderFilePaste), field("pencilTablet", &R::pencilTablet),
            field("windowDisplayIDs", &R::windowDisplayIDs), field("s1ReportVersion", &R::s1ReportVersion),
        };
    }
    ZORVIK_WIRE_RECORD(SessionReady)
};

// The display a viewer regards as selected.
std::optional<std::uint32_t> resolveDisplayID(std::optional<std::uint32_t> preferred, std::uint32_t fallback,
                                              const std::vector<RemoteDisplay>& displays);
// The display the host captures.
std::optional<std::uint32_t> chooseCaptureDisplayID(const std::vector<std::uint32_t>& ids, std::optional<std::uint32_t> preferred,
                                                    std::optional<std::uint32_t> fallback, std::optional<std::uint32_t> excluded);

} // namespace Kaldrevian
