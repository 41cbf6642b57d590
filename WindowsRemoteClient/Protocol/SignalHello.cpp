/*
 * Builds the viewer's signalling hello and checks the one the PC sends back. makeHelloRequest
 * gathers the choices and device readings, buildViewerHello fills the session part and lays the
 * Windows keys over it, and WindowsHelloCheck::check compares the PC's hello with the same
 * requested mode. Both directions go through requestedModeFor, so the mode sent and the mode
 * expected cannot drift apart. The check reports what was negotiated in its Result and refuses by
 * throwing.
 */
#include "WindowsRemoteClient/Protocol/SignalHello.h"

#include "Platform/Core/Settings.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Session/PowerProfile.h"
#include "Platform/X11/ScreenRefresh.h"

#include <algorithm>
#include <cmath>

namespace WindowsRemoteClient {

namespace {
bool signalHelloIsTrue(const std::optional<bool>& b) { return b.value_or(false); }
bool isOneOf(std::int64_t v, std::initializer_list<std::int64_t> allowed) {
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}
} // namespace

bool SignalHello::acceptsSessionModes(std::string_view mode, bool required) const {
    // An unset optional also differs from 1, so a PC that leaves the version out is refused when
    // session modes are required.
    if (required && windowsSessionModesVersion != 1) return false;
    // Absent and 0 both mean no session modes, and the PC must then not claim either support flag.
    // Version 1 needs both flags and a stream mode; any other version is refused.
    if (!windowsSessionModesVersion || *windowsSessionModesVersion == 0)
        return !signalHelloIsTrue(supportsFileSessions) && !signalHelloIsTrue(supportsSessionModes);
    if (*windowsSessionModesVersion == 1)
        return isStreamVideoMode(mode) && signalHelloIsTrue(supportsFileSessions) && signalHelloIsTrue(supportsSessionModes);
    return false;
}

bool isStreamVideoMode(std::string_view mode) {
    return mode == "s2" || mode == "testS" || mode == "sillWebRTC" || mode == "realtimeHEVC";
}

std::string requestedModeFor(std::string_view productMode) {
    if (productMode == "s2") return "sillWebRTC";
    if (productMode == "testS") return "realtimeHEVC";
    return std::string(productMode);
}

SignalHello makeHello(const UUID& sessionID, const Bytes& publicKey, const UUID& nonce, std::string_view clientName,
                      std::optional<std::int64_t> storedEdge, const HelloSigner& signer) {
    SignalHello h;
    h.sessionID = sessionID;
    h.publicKey = publicKey;
    h.nonce = nonce;
    h.name = Platform::UnicodeText::prefixCharacters(clientName, 80);
    h.supportsLockedSession = true;
    h.supportsFileSessions = true;
    h.supportsSessionModes = true;
    h.supportsCurtain = true;
    h.supportsEmbeddedCursor = false;
    // An empty signer skips the edge just as a missing or unlisted edge does; 2000, for example,
    // is never signed.
    if (storedEdge && isOneOf(*storedEdge, {960, 1280, 1920, 2560, 3840}) && signer) {
        try {
            SignalBody body{sessionID, std::string(kInitialVideoEdgeKind), nonce, 0, std::string(kInitialVideoEdgeKind),
                            Platform::toBytes(std::to_string(*storedEdge))};
            Bytes bytes = Wire::encode(body);
            // Sign before the move below: the signature covers exactly the bytes that are sent,
            // and moving them first would leave the signer without its input.
            Bytes signature = signer(bytes);
            h.windowsInitialVideoEdge = SignedSignal{std::move(bytes), std::move(signature)};
        } catch (const std::exception&) {
            // The edge is only a hint for the first picture: without it the PC picks its own.
            h.windowsInitialVideoEdge.reset();
        }
    }
    return h;
}

std::int64_t windowsHelloFrameRate(std::int64_t modeFPS, std::int64_t screenMaximum, bool lowPowerMode) {
    // The lowest limit is rounded down to a step: mode 120 on a 90 Hz screen gives 60. Mode 120 on
    // a 144 Hz screen in low power also gives 60, and a 50 Hz screen gives 30.
    const std::int64_t cap = std::min({modeFPS, screenMaximum, std::int64_t(lowPowerMode ? 60 : 120)});
    if (cap >= 120) return 120;
    if (cap >= 60) return 60;
    return 30;
}

std::int64_t WindowsHelloRequest::frameRate() const {
    const std::string mode = requestedMode();
    // A rate of 0 (as virtual screens report) counts as no main display.
    std::int64_t display = 60;
    // The finite test comes first because llround has no defined result for NaN or infinity. 59.94
    // rounds to 60, so such a screen still reaches the 60 step.
    if (mainDisplayRefreshHz && std::isfinite(*mainDisplayRefreshHz) && std::llround(*mainDisplayRefreshHz) > 0)
        display = std::llround(*mainDisplayRefreshHz);
    std::int64_t preferred = display;
    // Stored limits replace the screen rate as the preference, but the screen still caps the
    // result: a stored 120 on a 60 Hz screen gives 60. Without stored limits, a 120 Hz screen also
    // gets 60 here.
    if (mode == "sillWebRTC" || mode == "realtimeHEVC" || supportsAutomaticVideo)
        preferred = storedLimits ? storedLimits->fps : 60;
    return windowsHelloFrameRate(preferred, display, lowPowerMode);
}

std::optional<std::int64_t> WindowsHelloRequest::initialVideoEdge() const {
    const std::string mode = requestedMode();
    if (initialFilesOnly || (mode != "realtimeHEVC" && mode != "sillWebRTC")) return std::nullopt;
    // A stored edge is passed on unchecked; makeHello drops it if it is not an allowed one.
    return storedLimits ? storedLimits->longEdge : 2560;
}

std::optional<std::string> WindowsHelloRequest::chromaPreference() const {
    // Tests the product mode, not the wire mode, and needs both the decoder and the user's
    // setting. Otherwise the key stays unset.
    if ((productMode == "s2" || productMode == "sillWebRTC") && canDecode444 && chromaDefault == "444")
        return std::string("444");
    return std::nullopt;
}

void WindowsHelloRequest::apply(SignalHello& h) const {
    const std::string mode = requestedMode();
    const bool stream = isStreamVideoMode(mode);
    // Overwrites flags that makeHello set to true, so apply must run after it.
    h.supportsLockedSession = false;
    h.supportsCurtain = false;
    h.supportsEmbeddedCursor = false;
    h.supportsFileSessions = stream;
    h.supportsSessionModes = stream;
    // Outside the stream modes the key is left out, even for a files-only start.
    h.filesOnly = stream ? std::optional<bool>(initialFilesOnly) : std::nullopt;
    h.windowsVideoMode = mode;
    h.windowsVideoFPS = frameRate();
    h.windowsKeyboardVersion = 2;
    h.windowsKeyboardExtensionVersion = 1;
    h.windowsSessionModesVersion = stream ? std::optional<std::int64_t>(1) : std::nullopt;
    h.windowsViewerActivityVersion = 1;
    h.windowsConfigurationVersion = 1;
    h.windowsInteractionVersion = 1;
    h.windowsCurtainVersion = 1;
    h.windowsVideoStatisticsVersion = 1;
    h.windowsMediaVersion = 1;
    h.windowsFileTransferVersion = 1;
    h.windowsStableConfigurationVersion = 1;
    h.windowsAutomaticVideoSettingsVersion = 2;
    h.windowsS2Version = productMode == "s2" ? std::optional<std::int64_t>(1) : std::nullopt;
    h.windowsChromaPreference = chromaPreference();
    const bool realtime = mode == "realtimeHEVC";
    h.windowsRealtimeHEVCSettingsVersion = realtime ? std::optional<std::int64_t>(1) : std::nullopt;
    h.windowsRealtimeKeyframeDeadlineVersion = realtime ? std::optional<std::int64_t>(1) : std::nullopt;
}

WindowsHelloEnvironment WindowsHelloEnvironment::system() { return withDefaults(Platform::UserDefaults::standard()); }

WindowsHelloEnvironment WindowsHelloEnvironment::withDefaults(Platform::UserDefaults& defaults) {
    WindowsHelloEnvironment e;
    e.mainDisplayRefreshHz = [] { return Platform::X11::primaryRefreshRate(); };
    e.lowPowerMode = [] { return Platform::Session::lowPowerMode(); };
    // Holds a reference to the defaults, which must outlive this environment and every copy of it.
    e.userDefaultString = [&defaults](std::string_view key) { return defaults.string(key); };
    return e;
}

WindowsHelloRequest makeHelloRequest(std::string productMode, bool initialFilesOnly,
                                     std::optional<WindowsAutomaticLimits> storedLimits, bool supportsAutomaticVideo,
                                     bool canDecode444, const WindowsHelloEnvironment& env) {
    WindowsHelloRequest r;
    r.productMode = std::move(productMode);
    r.initialFilesOnly = initialFilesOnly;
    r.storedLimits = storedLimits;
    r.supportsAutomaticVideo = supportsAutomaticVideo;
    r.canDecode444 = canDecode444;
    // Any source may be an empty function; its field then keeps the request's default, and the
    // sources are read once, here.
    if (env.mainDisplayRefreshHz) r.mainDisplayRefreshHz = env.mainDisplayRefreshHz();
    if (env.lowPowerMode) r.lowPowerMode = env.lowPowerMode();
    if (env.userDefaultString) r.chromaDefault = env.userDefaultString("viewer.chroma");
    return r;
}

SignalHello buildViewerHello(const UUID& sessionID, const Bytes& publicKey, const UUID& nonce,
                             const WindowsHelloRequest& request, const HelloSigner& signer) {
    SignalHello h = makeHello(sessionID, publicKey, nonce, kViewerClientName, request.initialVideoEdge(), signer);
    request.apply(h);
    return h;
}

// Identity, mode and session-mode support are tested before the version rules, and the route
// decides which error a failure raises. A caller must look at ignored first, because an ignored
// result leaves the other fields at their defaults.
WindowsHelloCheck::Result WindowsHelloCheck::check(const Input& in) {
    const SignalHello& pc = in.pc;
    const std::string requested = requestedModeFor(in.productMode);
    // A hello without a mode counts as "standard", which matches only a viewer that requested
    // "standard".
    const std::string pcMode = pc.windowsVideoMode.value_or("standard");
    const bool modesOK = pc.acceptsSessionModes(requested, in.initialFilesOnly);
    const bool lan = in.route == WindowsSignalRoute::localNetwork;
    if (lan) {
        if (pc.name != kPCName || !modesOK || signalHelloIsTrue(pc.supportsCurtain)) throw PairingError::invalid();
        // The local network reports a differing mode as its own error; the relay routes below fold
        // it into the pairing error.
        if (pcMode != requested) throw HelloModeError();
        if (pc.publicKey != in.knownKey || pc.sessionID != in.sessionID) throw IdentityError::wrongSession();
        // On this route a second hello is refused even when it is identical to the held one.
        if (in.held) throw IdentityError::wrongSession();
    } else {
        if (pc.name != kPCName || pc.publicKey != in.knownKey || pc.sessionID != in.sessionID || !modesOK ||
            signalHelloIsTrue(pc.supportsCurtain) || pcMode != requested)
            throw PairingError::invalid();
        if (in.held) {
            const SignalHello& h = *in.held;
            // The session ID already matched above, so nonce, key and these three versions decide
            // whether this is a repeat. A new nonce alone makes it a wrong session.
            if (h.nonce == pc.nonce && h.publicKey == pc.publicKey && h.windowsS2Version == pc.windowsS2Version &&
                h.windowsRealtimeHEVCSettingsVersion == pc.windowsRealtimeHEVCSettingsVersion &&
                h.windowsRealtimeKeyframeDeadlineVersion == pc.windowsRealtimeKeyframeDeadlineVersion) {
                Result ignored;
                ignored.ignored = true;
                return ignored;
            }
            throw IdentityError::wrongSession();
        }
    }
    Result r;
    // The version rules, in order.
    if (!pc.windowsS2Version) {
        r.s2Accepted = false;
        // A missing S2 version does not end the connection: "s2" and "sillWebRTC" ask for the same
        // wire mode, so the session goes on with a notice.
        if (in.productMode == "s2") r.notice = kS2FallbackNotice;
    } else {
        // An S2 contract the viewer did not ask for is a video-mode mismatch
        // (the PC kept an earlier session's mode), not a wrong link.
        if (*pc.windowsS2Version != 1 || in.productMode != "s2") throw HelloModeError();
        r.s2Accepted = true;
    }
    if (pcMode != requested) throw PairingError::invalid();
    const auto& settings = pc.windowsRealtimeHEVCSettingsVersion;
    const auto& deadline = pc.windowsRealtimeKeyframeDeadlineVersion;
    // A deadline version is valid only beside settings version 1 in realtime mode. Since unset
    // settings also differ from 1, a deadline without settings raises the pairing error here,
    // before the unsupported error below is reached.
    if (deadline && (requested != "realtimeHEVC" || settings != 1 || *deadline != 1)) throw PairingError::invalid();
    if (requested == "realtimeHEVC") {
        if (!settings) throw VideoError::realtimeHEVCUnsupported();
        if (*settings != 1) throw PairingError::invalid();
        r.realtimeHEVCSettingsAccepted = true;
        // The deadline is optional: settings 1 without it is accepted, with this flag false.
        r.realtimeKeyframeDeadlineAccepted = deadline == 1;
    } else if (settings) {
        throw PairingError::invalid();
    }
    // False when the PC sent no version or 0, which passes the earlier check only if the start was
    // not files-only.
    r.sessionModesNegotiated = pc.windowsSessionModesVersion == 1;
    // The session takes only a 32-byte key equal to the one the route knows.
    if (pc.publicKey.size() != 32 || pc.publicKey != in.knownKey) throw IdentityError::wrongSession();
    return r;
}

} // namespace WindowsRemoteClient
