#pragma once
// The video configuration requests the viewer sends to a PC, and the
// judgement of the PC's answer to an advanced setting. Pure functions over
// the records; the controller sends, waits and shows.
#include "WindowsRemoteClient/Protocol/DisplayConfiguration.h"
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/SettingsRecords.h"
#include "WindowsRemoteClient/Protocol/VideoSettings.h"

#include <optional>
#include <string>
#include <string_view>

namespace WindowsRemoteClient {

// An advanced setting sent and not yet answered.
struct WindowsPendingAdvancedVideo {
    UUID id;    // the request's requestID
    UUID epoch; // the request's epoch
    WindowsAdvancedVideoRequest request;
    double started = 0; // uptime seconds
};

// The encoder description the PC announced in its ready record; none unless
// it announced advanced video version 1.
std::optional<WindowsAdvancedVideoCapabilities> announcedAdvancedVideo(const SessionReady& ready);

// The viewer may ask the PC for this value of this parameter: it holds a
// description, the parameter is one of the encoder's four or the PC also
// announced the advanced transport, and the description allows the value.
bool mayRequestAdvancedVideo(const SessionReady& ready, const std::optional<WindowsAdvancedVideoCapabilities>& capabilities,
                             std::string_view field, std::int64_t value);

enum class WindowsAdvancedVideoAnswer {
    pending,       // the answer of another request
    broken,        // the exchange broke
    screenChanged, // the display moved on: the description is dropped
    basisDiffers,  // the PC's basis for the settings differs: the description is dropped
    confirmed,
    notApplied,
};

struct WindowsAdvancedVideoJudgement {
    WindowsAdvancedVideoAnswer answer = WindowsAdvancedVideoAnswer::pending;
    // The description the viewer holds from now on when the answer renewed it
    // (its fields and configuration, the encoder's words kept); none when it
    // keeps its copy or drops it.
    std::optional<WindowsAdvancedVideoCapabilities> capabilities;
};

// What the configuration result means for the pending advanced setting,
// given the session, the current ready record and the description held.
WindowsAdvancedVideoJudgement judgeAdvancedVideoAnswer(const WindowsConfigurationResult& result, const UUID& sessionID,
                                                       const SessionReady& ready,
                                                       const WindowsPendingAdvancedVideo& pending,
                                                       const std::optional<WindowsAdvancedVideoCapabilities>& capabilities);

// Why a configuration request was not built.
enum class WindowsConfigureRefusal {
    invalidSettings,       // the settings fail the preset lists
    unknownDisplay,        // the display is not one the ready record lists
    fixedVideoUnsupported, // fixed video would be sent and the PC does not announce it
    noAdvancedVideo,       // no encoder description is held
    notAllowed,            // the description does not allow the value
    bitrateTooHigh,        // the configuration in force is above 30 Mbit/s
    noAutomaticLongEdge,   // automatic quality without its long-edge ceiling
};

// The user's text for a refusal; none where the viewer says nothing.
std::optional<std::string> refusalNotice(WindowsConfigureRefusal refusal);

// A built request, or why there is none.
struct WindowsConfigureBuild {
    std::optional<WindowsConfigure> request;
    std::optional<WindowsConfigureRefusal> refusal;
};

// What the viewer knows besides the ready record when it asks for settings.
struct WindowsSettingsRequestContext {
    std::string mode;                          // the requested video mode
    bool realtimeHEVCSettingsAccepted = false; // the PC's realtime settings were accepted
    bool fixedVideoBaseline = false;           // a fixed-video baseline exists
    bool fixedVideoWanted = false;             // the user's fixed-video wish
    bool videoConfigurable = false;            // video may be configured now
    bool userAutomaticBitrate = true;          // the user's automatic-bitrate switch
    bool automaticVideoActive = false;
    std::optional<WindowsAutomaticVideoLimits> automaticLimits; // the current, fitted limits
};

// The request for the settings the user applied.
WindowsConfigureBuild settingsRequest(const WindowsVideoSettings& settings, const SessionReady& ready,
                                      const WindowsSettingsRequestContext& context, const UUID& requestID = UUID::random());

// The request that changes one advanced parameter and echoes the
// configuration in force from the held description.
WindowsConfigureBuild advancedRequest(const WindowsAdvancedVideoRequest& change, const SessionReady& ready,
                                      const std::optional<WindowsAdvancedVideoCapabilities>& capabilities,
                                      const UUID& requestID = UUID::random());

// The pending record of a sent settings request.
WindowsPendingVideoConfiguration pendingConfiguration(const WindowsConfigure& request, double started);

} // namespace WindowsRemoteClient
