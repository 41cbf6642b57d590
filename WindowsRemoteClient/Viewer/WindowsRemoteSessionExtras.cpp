// The facade's further read-outs and forwards: statistics, cache keys, the
// media library, thumbnails, the game pad, the scroll step, the picture limit
// and the end.
#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"
#include "Platform/Core/Bytes.h"

#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/NativePeer.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"

#include "Kaldrevian/Protocol/WireCoding.h"

#include <algorithm>

namespace WindowsRemoteClient {

namespace {

// Both size limits are inclusive: a message of exactly this many bytes still goes, and one byte
// more is refused.
constexpr std::size_t kMaxGamepadJSON = 4'096;
constexpr std::size_t kMaxMediaMessage = 8'192;
constexpr double kScrollStep = 40;

} // namespace

std::string RemoteSession::cacheKeyText(ByteView key) {
    // These keys name files and folders of the media and thumbnail caches,
    // where base64's "/" splits a path and "+" and "=" collide: base64url, unpadded.
    std::string text = Platform::base64Encode(key);
    // The bytes fb ff bf encode to "+/+/" and leave here as "-_-_".
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    while (!text.empty() && text.back() == '=') text.pop_back();
    // A single byte ff gives "/w==", which ends as "_w". An empty key gives an empty text, which
    // is why the loop asks empty() before back().
    return text;
}

std::pair<std::string, std::map<std::string, double>> RemoteSession::latencySnapshot() { return viewer_->latencySnapshot(); }

std::string RemoteSession::mediaHostKey() const {
    // The account device's id wins over the PC's public key, and the fixed text is used when
    // neither is known.
    if (const auto& device = *viewer_->accountDevice) return device->id;
    if (auto key = hostPublicKey()) return cacheKeyText(*key);
    return "windows-session";
}

// The first matching check decides, so their order is part of the result. A usable library is
// asked first, so a lock does not hide it, and a lock is asked before ending, so a locked PC reads
// as locked while the session closes.
RemoteSession::MediaAccessState RemoteSession::mediaAccessState() const {
    const WindowsViewer& v = *viewer_;
    const SessionReady* r = v.readyRecord();
    const auto& modes = *v.sessionModes;
    if (v.canUseMediaLibrary()) return MediaAccessState::available;
    if (*v.hostLocked || (r && r->screenLocked == std::optional<bool>(true)) || (modes.fileStatus && modes.fileStatus->locked))
        return MediaAccessState::locked;
    // An unset canConnect counts as a refusal. It must be tested before the call, because calling
    // an empty std::function throws.
    if (*v.ending || v.failure.get().has_value() || !v.canConnect || !v.canConnect()) return MediaAccessState::disconnected;
    if (!*v.connected) return *v.reconnecting ? MediaAccessState::connecting : MediaAccessState::disconnected;
    // Reached only while the library is not usable, so the right to read files means "still
    // connecting" here, not "available".
    const auto readable = [&] { return v.canReadFiles() ? MediaAccessState::connecting : MediaAccessState::permissionRequired; };
    if (modes.hasFileStatus()) return readable();
    if (!r) return MediaAccessState::connecting;
    // The version must be exactly 1 and the offer an explicit true. Version 2, or an offer left
    // out, falls through to updateRequired.
    if (r->windowsMediaVersion == 1 && r->supportsMediaLibrary == std::optional<bool>(true)) return readable();
    return MediaAccessState::updateRequired;
}

std::string RemoteSession::mediaStateKey() const {
    std::string key = viewer_->session ? viewer_->session->sessionID().uuidString() : std::string();
    // The text changes when the session is replaced or when the library's usability flips, so
    // comparing two keys shows either change. Without a session the part before the colon is
    // empty.
    return key + (canUseMediaLibrary() ? ":ready" : ":unavailable");
}

bool RemoteSession::sendMediaMessage(ByteView message) {
    if (message.size() > kMaxMediaMessage || !canUseMediaLibrary()) return false;
    // Media goes only through a NativePeer. With another kind of peer, or no session, the pointer
    // is null and the send reports false.
    auto peer = viewer_->session ? std::dynamic_pointer_cast<NativePeer>(viewer_->session->peer()) : nullptr;
    return peer && peer->sendMedia(message);
}

UUID RemoteSession::bindMedia(std::function<void(const Bytes&)> receiver, std::function<void()> invalidated) {
    auto& v = *viewer_;
    const UUID binding = UUID::random();
    // A second bind replaces the first without calling its invalidated callback. The fresh id is
    // what lets unbindMedia tell the two owners apart.
    v.mediaBinding = binding;
    v.mediaReceiver = std::move(receiver);
    v.mediaInvalidated = std::move(invalidated);
    return binding;
}

void RemoteSession::unbindMedia(const UUID& binding) {
    auto& v = *viewer_;
    if (v.mediaBinding != binding) return;
    v.mediaBinding.reset();
    v.mediaReceiver = nullptr;
    v.mediaInvalidated = nullptr;
}

std::optional<UUID> RemoteSession::beginMediaPlayback() {
    if (!canUseMediaLibrary()) return std::nullopt;
    // Each start replaces the token, so a late end from an earlier playback no longer matches and
    // leaves the current one alone.
    viewer_->mediaPlaybackToken = UUID::random();
    return viewer_->mediaPlaybackToken;
}

void RemoteSession::endMediaPlayback(const UUID& token) {
    if (viewer_->mediaPlaybackToken == token) viewer_->mediaPlaybackToken.reset();
}

std::optional<std::string> RemoteSession::thumbnailKey() const {
    const WindowsViewer& v = *viewer_;
    const SessionReady* r = v.readyRecord();
    const auto& device = *v.accountDevice;
    // An unknown lock state refuses the key just as a locked screen does, while mediaAccessState
    // lets an unknown state pass.
    if (!*v.connected || v.backgrounded || !*v.firstFrame || !r || r->screenLocked != std::optional<bool>(false) || !v.canConnect ||
        !v.canConnect() || !device || !v.session)
        return std::nullopt;
    // The session id makes this key differ from session to session; accountDeviceThumbnailKey
    // leaves it out and needs no connection.
    return v.session->sessionID().uuidString() + ":" + device->id + ":" + cacheKeyText(device->publicKey);
}

std::optional<std::string> RemoteSession::accountDeviceThumbnailKey() const {
    const auto& device = *viewer_->accountDevice;
    if (!device) return std::nullopt;
    return "windows:" + device->id + ":" + cacheKeyText(device->publicKey);
}

Platform::Video::PixelBufferRef RemoteSession::thumbnailFrame() const {
    const WindowsViewer& v = *viewer_;
    const auto track = v.activeVideoTrackID();
    if (track && v.zorvikStreamDisplay)
        if (auto picture = v.zorvikStreamDisplay->thumbnailImage(*track)) return picture;
    // The renderer is asked when there is no stream display or it has no picture for this track.
    // Without an active track the result is empty.
    if (auto view = currentRenderer(); view && track) return view->thumbnail(*track);
    return {};
}

bool RemoteSession::sendGamepadPacket(ByteView json) {
    // The size is checked before decoding, so an oversized text is never parsed.
    if (json.size() > kMaxGamepadJSON) return false;
    try {
        return viewer_->sendGamepad(Kaldrevian::RemoteGamepadPacket::decode(json));
    } catch (const Kaldrevian::Wire::DecodingError&) {
        return false; // not a packet: nothing to send
    }
}

std::optional<Bytes> RemoteSession::gamepadStatusJSON() const {
    const auto& status = *viewer_->gamepadStatus;
    if (!status) return std::nullopt;
    return status->encode();
}

bool RemoteSession::preserveGamepadDuringInputRelease() const { return viewer_->preserveGamepadDuringInputRelease; }

void RemoteSession::setPreserveGamepadDuringInputRelease(bool preserve) { viewer_->preserveGamepadDuringInputRelease = preserve; }

void RemoteSession::scrollStep(bool up) {
    if (!viewer_->inputAllowed() || !viewer_->supportsWindowsKeyboard()) return;
    // No modifier held: a plain wheel step.
    sendScroll({}, 0, up ? kScrollStep : -kScrollStep);
}

void RemoteSession::setPictureLimit(int limit) {
    // Without a stream display the limit is dropped, not kept for a later one.
    if (viewer_->zorvikStreamDisplay) viewer_->zorvikStreamDisplay->setPictureLimit(limit);
}

void RemoteSession::end() {
    // The facade's own screen-mode state is cleared first, then the viewer stops.
    resetScreenModeState();
    viewer_->stop("requested");
}

} // namespace WindowsRemoteClient
