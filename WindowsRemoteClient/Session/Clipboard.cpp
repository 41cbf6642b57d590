/*
 * Runs a single clipboard exchange from request to answer, refusal or time-out. begin sends a
 * message and records its id, receive matches answers against that id, and expire ends the
 * exchange if none came. They all end it through finish, which frees the slot for the next begin.
 */
#include "WindowsRemoteClient/Session/Clipboard.h"

#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Localization.h"

namespace WindowsRemoteClient {

using Platform::localized;

WindowsClipboard::WindowsClipboard() = default;

WindowsClipboard::~WindowsClipboard() { timeout_.cancel(); }

// Counts bytes, not characters: 5,334 three-byte characters make 16,002 bytes and are refused.
bool WindowsClipboard::acceptsText(std::string_view text) {
    return utf8Bytes(text) <= maxTextBytes && text.find('\0') == std::string_view::npos;
}

std::optional<UUID> WindowsClipboard::begin(const std::optional<std::string>& t, bool mayUse, const Send& send) {
    if (!mayUse) {
        notice = localized("PC에서 복사·붙여넣기를 허용해 주세요.");
        return std::nullopt;
    }
    // Checked after the permission, so a forbidden call still changes the notice during an
    // exchange, while a permitted one leaves it alone.
    if (busy) return std::nullopt;
    if (t && !acceptsText(*t)) {
        notice = localized("보낼 수 있는 텍스트 크기를 넘었거나 지원하지 않는 문자가 있어요.");
        return std::nullopt;
    }
    const UUID id = UUID::random();
    const ControlMessage message = t ? ControlMessage{ControlMessage::ClipboardText{id, *t}}
                                     : ControlMessage{ControlMessage::ClipboardRequest{id}};
    // Sending comes before any state is stored, so a refused send leaves nothing pending to undo.
    if (!send || !send(message)) {
        notice = localized("클립보드를 전송하지 못했어요. 잠시 후 다시 시도해 주세요.");
        return std::nullopt;
    }
    pending_ = Pending{id, !t};
    busy = true;
    notice = std::nullopt;
    timeout_.cancel();
    timeout_ = Platform::spawn(expire(self_, id));
    return id;
}

Platform::Task<void> WindowsClipboard::expire(std::weak_ptr<WindowsClipboard*> clipboard, UUID id) {
    co_await Platform::sleepOnContinuousClock(Platform::seconds(6));
    auto self = clipboard.lock();
    if (!self) co_return;
    WindowsClipboard& c = **self;
    // The id check keeps a leftover time-out from ending a later exchange.
    if (c.pending_ && c.pending_->id == id) c.finish(localized("클립보드 응답이 없어요. 다시 시도해 주세요."));
}

void WindowsClipboard::finish(const std::optional<std::string>& n) {
    timeout_.cancel();
    timeout_ = {};
    pending_.reset();
    busy = false;
    notice = n;
}

void WindowsClipboard::receive(const ControlMessage& message, bool mayUse) {
    if (!mayUse || !pending_) return;
    if (const auto* r = message.as<ControlMessage::ClipboardResult>()) {
        if (r->_0.id != pending_->id) return;
        const std::string& s = r->_0.status;
        if (s == "ok") {
            // For a fetch, "ok" is not the end: the text arrives in its own message, and the
            // time-out keeps running until then.
            if (!pending_->reading) finish(localized("PC에 클립보드를 보냈어요."));
        } else if (s == "denied") {
            finish(localized("PC에서 복사·붙여넣기를 허용해 주세요."));
        } else if (s == "busy") {
            finish(localized("PC 클립보드가 사용 중이에요. 다시 시도해 주세요."));
        } else if (s == "invalid" || s == "tooLarge") {
            finish(localized("이 텍스트는 전송할 수 없어요."));
        } else if (s == "unavailable") {
            finish(localized("PC 클립보드를 사용할 수 없어요."));
        }
        // Any other status: the request waits for its answer or its time-out.
        return;
    }
    if (const auto* t = message.as<ControlMessage::ClipboardText>()) {
        if (t->_0 != pending_->id || !pending_->reading) return;
        if (!acceptsText(t->_1)) {
            finish(localized("받은 클립보드 텍스트를 표시할 수 없어요."));
            return;
        }
        std::string received = t->_1;
        // Ends the exchange first, so observers see the old notice gone before the new text
        // appears.
        finish(std::nullopt);
        text = std::move(received);
    }
}

} // namespace WindowsRemoteClient
