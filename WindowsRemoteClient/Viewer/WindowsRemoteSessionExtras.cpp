// The facade's further read-outs and forwards: statistics, cache keys,
// thumbnails, the game pad, the scroll step, the picture limit and the end.
#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"
#include "WindowsRemoteClient/Video/StreamDisplay.h"

#include "Kaldrevian/Protocol/WireCoding.h"

#include <algorithm>

namespace WindowsRemoteClient {

namespace {

constexpr std::size_t kMaxGamepadJSON = 4'096;
constexpr double kScrollStep = 40;

} // namespace

std::string RemoteSession::cacheKeyText(ByteView key) {
    // These keys name files and folders of the media and thumbnail caches,
    // where base64's "/" splits a path and "+" and "=" collide: base64url, unpadded.
    std::string text = Platform::base64Encode(key);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::pair<std::string, std::map<std::string, double>> RemoteSession::latencySnapshot() { return viewer_->latencySnapshot(); }

std::string RemoteSession::mediaHostKey() const {
    if (const auto& device = *viewer_->accountDevice) return device->id;
    if (auto key = hostPublicKey()) return cacheKeyText(*key);
    return "windows-session";
}

std::optional<std::string> RemoteSession::thumbnailKey() const {
    const WindowsViewer& v = *viewer_;
    const SessionReady* r = v.readyRecord();
    const auto& device = *v.accountDevice;
    if (!*v.connected || v.backgrounded || !*v.firstFrame || !r || r->screenLocked != std::optional<bool>(false) || !v.canConnect ||
        !v.canConnect() || !device || !v.session)
        return std::nullopt;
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
    if (auto view = currentRenderer(); view && track) return view->thumbnail(*track);
    return {};
}

bool RemoteSession::sendGamepadPacket(ByteView json) {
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
    if (viewer_->zorvikStreamDisplay) viewer_->zorvikStreamDisplay->setPictureLimit(limit);
}

void RemoteSession::end() {
    resetScreenModeState();
    viewer_->stop("requested");
}

} // namespace WindowsRemoteClient
