// Plain-text clipboard exchange with the viewer.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Protocol/ControlMessage.h"

namespace Kaldrevian {

namespace {
// Either direction; counted in UTF-8 bytes, not characters.
constexpr std::size_t clipboardLimitBytes = 16000;

bool pasteboardPresent(const std::shared_ptr<Platform::Pasteboard>& pasteboard) {
    if (pasteboard) return true;
    static bool said = false;
    if (!said) {
        said = true;
        Platform::Log("com.telvorani.kaldrevian.agent", "Clipboard")
            .notice("clipboard_unavailable", {Platform::Log::pub("state", std::string("unsupported here"))});
    }
    return false;
}
} // namespace

void AgentModel::handleClipboardRequest(UUID requestID) {
    if (!clipboardAllowed() || !pasteboardPresent(pasteboard)) return;
    std::string text;
    try {
        text = pasteboard->text().value_or(std::string());
    } catch (const std::exception&) {
        return; // too large to read is too large to send
    }
    if (text.size() > clipboardLimitBytes) return;
    auto peer = currentPeer();
    if (!peer) return;
    peer->sendControl(ControlMessage{ControlMessage::ClipboardText{requestID, std::move(text)}}, "clipboard");
}

void AgentModel::watchPasteboard() {
    if (!pasteboard) return;
    std::weak_ptr<AgentModel> weak = weak_from_this();
    pasteboard->observeChanges([weak](const std::string& text) {
        Platform::MainActor::post([weak, text] {
            if (auto m = weak.lock()) m->sendClipboardChange(text);
        });
    });
}

// The dispatcher's gates for clipboard messages hold for the host's own text too.
void AgentModel::sendClipboardChange(const std::string& text) {
    if (!clipboardAllowed() || text.size() > clipboardLimitBytes || !session || session->filesOnly) return;
    if (endingSessionID || screenLockState() == 1 || !captureActive.get()) return;
    auto peer = currentPeer();
    if (!peer) return;
    // No request asked for it: a request id of its own.
    peer->sendControl(ControlMessage{ControlMessage::ClipboardText{UUID::random(), text}}, "clipboard");
}

void AgentModel::handleClipboardText(const std::string& text) {
    if (!clipboardAllowed() || text.size() > clipboardLimitBytes || !pasteboardPresent(pasteboard)) return;
    pasteboard->clearAndWrite(text);
}

} // namespace Kaldrevian
