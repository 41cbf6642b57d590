#pragma once
// The Windows signalling hello: the first message of each side on every
// signalling route, its envelope, how the viewer builds its own and how it
// checks the PC's.
#include "WindowsRemoteClient/Protocol/Errors.h"
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include "Kaldrevian/Protocol/SignalRecords.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Platform {
class UserDefaults;
}

namespace WindowsRemoteClient {

using Kaldrevian::SignalBody;
using Kaldrevian::SignedSignal;

// The name the viewer gives itself, and the one the PC must give.
inline constexpr std::string_view kViewerClientName = "Zorvik iPhone";
inline constexpr std::string_view kPCName = "Zorvik Windows";
inline constexpr std::string_view kInitialVideoEdgeKind = "windows-initial-video-edge";

struct SignalHello : Kaldrevian::SignalHelloCommon {
    std::optional<std::string> windowsVideoMode;
    std::optional<std::int64_t> windowsVideoFPS;
    std::optional<std::int64_t> windowsKeyboardVersion;
    std::optional<std::int64_t> windowsKeyboardExtensionVersion;
    std::optional<std::int64_t> windowsSessionModesVersion;
    std::optional<std::int64_t> windowsViewerActivityVersion;
    std::optional<std::int64_t> windowsConfigurationVersion;
    std::optional<std::int64_t> windowsInteractionVersion;
    std::optional<std::int64_t> windowsCurtainVersion;
    std::optional<std::int64_t> windowsVideoStatisticsVersion;
    std::optional<std::int64_t> windowsMediaVersion;
    std::optional<std::int64_t> windowsFileTransferVersion;
    std::optional<std::int64_t> windowsStableConfigurationVersion;
    std::optional<std::int64_t> windowsAutomaticVideoSettingsVersion;
    std::optional<std::int64_t> windowsS2Version;
    std::optional<std::string> windowsChromaPreference;
    std::optional<std::int64_t> windowsRealtimeHEVCSettingsVersion;
    std::optional<std::int64_t> windowsRealtimeKeyframeDeadlineVersion;
    std::optional<SignedSignal> windowsInitialVideoEdge;

    // The session-mode check on a PC's hello; required for a files-only start.
    bool acceptsSessionModes(std::string_view mode, bool required) const;

    static auto wireFields() {
        using H = SignalHello;
        using Wire::field;
        return std::tuple_cat(
            std::tuple{
                field("windowsVideoMode", &H::windowsVideoMode),
                field("windowsVideoFPS", &H::windowsVideoFPS),
                field("windowsKeyboardVersion", &H::windowsKeyboardVersion),
                field("windowsKeyboardExtensionVersion", &H::windowsKeyboardExtensionVersion),
                field("windowsSessionModesVersion", &H::windowsSessionModesVersion),
                field("windowsViewerActivityVersion", &H::windowsViewerActivityVersion),
                field("windowsConfigurationVersion", &H::windowsConfigurationVersion),
                field("windowsInteractionVersion", &H::windowsInteractionVersion),
                field("windowsCurtainVersion", &H::windowsCurtainVersion),
                field("windowsVideoStatisticsVersion", &H::windowsVideoStatisticsVersion),
                field("windowsMediaVersion", &H::windowsMediaVersion),
                field("windowsFileTransferVersion", &H::windowsFileTransferVersion),
                field("windowsStableConfigurationVersion", &H::windowsStableConfigurationVersion),
                field("windowsAutomaticVideoSettingsVersion", &H::windowsAutomaticVideoSettingsVersion),
                field("windowsS2Version", &H::windowsS2Version),
                field("windowsChromaPreference", &H::windowsChromaPreference),
                field("windowsRealtimeHEVCSettingsVersion", &H::windowsRealtimeHEVCSettingsVersion),
                field("windowsRealtimeKeyframeDeadlineVersion", &H::windowsRealtimeKeyframeDeadlineVersion),
            },
            Kaldrevian::SignalHelloCommon::wireFields(),
            std::tuple{
                field("windowsInitialVideoEdge", &H::windowsInitialVideoEdge),
            });
    }
    WINDOWS_WIRE_RECORD(SignalHello)
};

// The signalling envelope, read and written by the Windows rules.
struct SignalMessage : Kaldrevian::SignalEnvelope<SignalMessage, SignalHello> {
    WINDOWS_WIRE_RECORD(SignalMessage)
};

// The modes of the viewer's choice and of the wire.
bool isStreamVideoMode(std::string_view mode);
// "s2" asks for "sillWebRTC", "testS" for "realtimeHEVC", any other name for itself.
std::string requestedModeFor(std::string_view productMode);

// Signs the exact bytes; may throw.
using HelloSigner = std::function<Bytes(ByteView)>;

// The part of the hello the authenticated session fills. The initial edge is
// signed only when it is one of the five allowed edges; a failure to write or
// sign it leaves the key out.
SignalHello makeHello(const UUID& sessionID, const Bytes& publicKey, const UUID& nonce, std::string_view clientName,
                      std::optional<std::int64_t> storedEdge, const HelloSigner& signer);

// The PC's stored automatic video limits (long edge, frame rate, bit rate).
struct WindowsAutomaticLimits {
    std::int64_t longEdge = 2560;
    std::int64_t fps = 60;
    std::int64_t bitrate = 10'000'000;
};

// The frame rate the hello asks for: 120, 60 or 30, never above the mode, the
// screen or the power cap, and 30 even when those are lower.
std::int64_t windowsHelloFrameRate(std::int64_t modeFPS, std::int64_t screenMaximum, bool lowPowerMode);

// What the viewer's Windows keys are computed from.
struct WindowsHelloRequest {
    std::string productMode = "standard";
    bool initialFilesOnly = false;
    // The PC's stored limits; none when the PC has no preference key.
    std::optional<WindowsAutomaticLimits> storedLimits;
    bool supportsAutomaticVideo = false;
    bool canDecode444 = false;
    std::optional<double> mainDisplayRefreshHz; // none: no main display
    bool lowPowerMode = false;
    std::optional<std::string> chromaDefault; // "viewer.chroma"

    std::string requestedMode() const { return requestedModeFor(productMode); }
    std::int64_t frameRate() const;
    std::optional<std::int64_t> initialVideoEdge() const;
    std::optional<std::string> chromaPreference() const;
    // Sets the 18 Windows keys, the support flags and filesOnly.
    void apply(SignalHello& hello) const;
};

// Where the display rate, Low Power Mode and the user defaults come from.
struct WindowsHelloEnvironment {
    std::function<std::optional<double>()> mainDisplayRefreshHz;
    std::function<bool()> lowPowerMode;
    std::function<std::optional<std::string>(std::string_view key)> userDefaultString;
    static WindowsHelloEnvironment system();
    // The system's display and power, with the given user defaults.
    static WindowsHelloEnvironment withDefaults(Platform::UserDefaults& defaults);
};

WindowsHelloRequest makeHelloRequest(std::string productMode, bool initialFilesOnly,
                                     std::optional<WindowsAutomaticLimits> storedLimits, bool supportsAutomaticVideo,
                                     bool canDecode444, const WindowsHelloEnvironment& environment);

// The viewer's whole hello, as sent.
SignalHello buildViewerHello(const UUID& sessionID, const Bytes& publicKey, const UUID& nonce,
                             const WindowsHelloRequest& request, const HelloSigner& signer);

enum class WindowsSignalRoute { localNetwork, account, code };

// The checks on the PC's hello before the session takes it. Refusals throw
// PairingError, IdentityError, HelloModeError or VideoError.
struct WindowsHelloCheck {
    struct Input {
        const SignalHello& pc;
        WindowsSignalRoute route = WindowsSignalRoute::localNetwork;
        std::string productMode;
        bool initialFilesOnly = false;
        const Bytes& knownKey; // the PC key the route knows; required on every route
        UUID sessionID;
        const SignalHello* held = nullptr; // the PC hello the session already holds
    };
    struct Result {
        bool ignored = false; // an identical repeat on a relay route
        bool s2Accepted = false;
        bool realtimeHEVCSettingsAccepted = false;
        bool realtimeKeyframeDeadlineAccepted = false;
        bool sessionModesNegotiated = false;
        std::optional<std::string> notice;
    };
    static Result check(const Input& input);
};

inline constexpr const char* kS2FallbackNotice = "이 PC는 일반 모드 업데이트가 필요해 최고화질 방식으로 연결해요.";

} // namespace WindowsRemoteClient
