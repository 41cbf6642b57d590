// Files with a Mac host: the viewer as the file-transfer engine's connection,
// and the gate every file message from the host passes.
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"

#include "Platform/Core/Settings.h"

namespace Kaldrevian {

namespace {
constexpr const char* kFilePaste = "viewer.labs.filePaste";
const char* text(bool b) { return b ? "true" : "false"; }
} // namespace

// Evaluated afresh by sending, by delivery and by the state key, so a lock or the end of the
// session closes files at once. The clipboard is required along with at least one direction: read
// and write without clipboard give false, while clipboard and write alone give true.
bool MacAssistanceViewer::canTransferFiles() const {
    const auto& c = fileCapabilities.get();
    return !ending && !screenLocked && !windowsController && session && currentPeer() && c.clipboard && (c.fileRead || c.fileWrite);
}
bool MacAssistanceViewer::canReadFiles() const { return fileCapabilities->fileRead; }
bool MacAssistanceViewer::canWriteFiles() const { return fileCapabilities->fileWrite; }
bool MacAssistanceViewer::canUseClipboard() const { return fileCapabilities->clipboard; }
bool MacAssistanceViewer::supportsFileResume() const { return false; }
std::optional<std::string> MacAssistanceViewer::fileStorageKey() const { return std::nullopt; }

// Changes whenever the session, the overall gate or either direction changes. Without a session
// the identifier part is empty, so with every flag false the key is ":false:false:false".
std::string MacAssistanceViewer::transferStateKey() const {
    return (session ? session->sessionID.uuidString() : std::string()) + ":" + text(canTransferFiles()) + ":" +
           text(canReadFiles()) + ":" + text(canWriteFiles());
}

std::optional<Bytes> MacAssistanceViewer::remotePublicKey() const {
    if (!session || !session->remote()) return std::nullopt;
    return session->remote()->publicKey;
}

bool MacAssistanceViewer::filePasteEnabled() const {
    // A present override wins even when it holds false; the stored setting is read only without
    // one.
    if (filePasteOverride) return *filePasteOverride;
    return filePasteSetting();
}

bool MacAssistanceViewer::filePasteSetting() const { return defaults().boolean(kFilePaste).value_or(false); }

void MacAssistanceViewer::setFilePasteSetting(bool on) {
    // An absent setting reads as false, so the second test lets a first explicit "off" be stored.
    // Repeating a stored value neither writes nor notifies.
    if (filePasteSetting() == on && defaults().boolean(kFilePaste)) return;
    defaults().set(kFilePaste, Platform::Json::Value(on));
    changes.notify();
}

bool MacAssistanceViewer::sendFileMessage(const Bytes& message) {
    auto peer = currentPeer();
    if (!canTransferFiles() || !filePasteEnabled() || !peer) return false;
    return peer->sendFileData(message);
}

UUID MacAssistanceViewer::bindFileReceiver(std::function<void(const Bytes&)> onMessage, std::function<void(bool)> invalidate) {
    const UUID binding = UUID::random();
    // A new binding replaces the earlier one without calling its invalidate function. Without a
    // current peer the binding is still recorded and returned, but no callback is installed here.
    fileBinding = binding;
    invalidateFiles = std::move(invalidate);
    if (auto peer = currentPeer()) {
        std::weak_ptr<MacAssistanceViewer> weak = weak_from_this();
        // The callback is stored in the peer itself, so a strong pointer captured in it would keep
        // the peer alive through its own member.
        std::weak_ptr<NativePeer> weakPeer = peer;
        peer->onFile = [weak, weakPeer, binding, onMessage = std::move(onMessage)](const Bytes& message) {
            deliverFileMessage(weak, weakPeer, binding, onMessage, message);
        };
    }
    return binding;
}

void MacAssistanceViewer::unbindFileReceiver(const UUID& binding) {
    // A late unbind from a replaced receiver must not tear down the binding that took its place.
    if (fileBinding != binding) return;
    if (auto peer = currentPeer()) peer->onFile = nullptr;
    fileBinding.reset();
    invalidateFiles = nullptr;
}

void MacAssistanceViewer::deliverFileMessage(const std::weak_ptr<MacAssistanceViewer>& weak, const std::weak_ptr<NativePeer>& from,
                                             const UUID& binding, const std::function<void(const Bytes&)>& onMessage,
                                             const Bytes& message) {
    auto self = weak.lock();
    if (!self) return;
    // Only the session's present peer: a gone peer is never the current one.
    auto peer = from.lock();
    if (!peer || peer != self->currentPeer()) return;
    // A copy of an older callback can still run after a rebind; the binding it captured no longer
    // matches, nor does it after an unbind has emptied the field.
    if (self->fileBinding != binding) return;
    if (!self->canTransferFiles() || !self->filePasteEnabled()) return;
    if (onMessage) onMessage(message);
}

UUID MacAssistanceViewer::bindMediaClient(std::function<void(const Bytes&)> onMessage, std::function<void()> invalidate) {
    const UUID binding = UUID::random();
    mediaBinding = binding;
    invalidateMedia = std::move(invalidate);
    if (auto peer = currentPeer()) {
        std::weak_ptr<MacAssistanceViewer> weak = weak_from_this();
        std::weak_ptr<NativePeer> weakPeer = peer;
        // Media passes only the peer and binding checks; the file capabilities and the paste
        // setting do not apply to it.
        peer->onMedia = [weak, weakPeer, binding, onMessage = std::move(onMessage)](const Bytes& message) {
            auto self = weak.lock();
            auto from = weakPeer.lock();
            // Only the session's present peer, only the present binding.
            if (!self || !from || from != self->currentPeer() || self->mediaBinding != binding) return;
            if (onMessage) onMessage(message);
        };
    }
    return binding;
}

void MacAssistanceViewer::unbindMediaClient(const UUID& binding) {
    if (mediaBinding != binding) return;
    if (auto peer = currentPeer()) peer->onMedia = nullptr;
    mediaBinding.reset();
    invalidateMedia = nullptr;
}

bool MacAssistanceViewer::sendMediaMessage(ByteView message) {
    auto peer = currentPeer();
    // A binding is needed to send as well, so nothing goes out after an unbind even while the peer
    // stays connected.
    return !ending && peer && mediaBinding && peer->sendMediaData(message);
}

} // namespace Kaldrevian
