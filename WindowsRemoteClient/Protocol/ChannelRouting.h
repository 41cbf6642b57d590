#pragma once
// Where a received data-channel message goes, by its label and size, and
// which decoded control messages the viewer's dispatcher acts on.
#include "WindowsRemoteClient/Protocol/ControlMessage.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace WindowsRemoteClient {

inline constexpr const char* kInvalidControlPayload = "Invalid control payload";

struct WindowsChannelRouting {
    struct Drop {};
    // A channel with a format of its own: the bytes go on unread.
    struct Raw {
        std::string label; // "files", "file-transfer" or "media-library"
    };
    // A video channel: the stream receiver's, on the delivering thread.
    struct Video {};
    struct Clipboard {
        ControlMessage message;
    };
    struct Control {
        ControlMessage message;
        bool viaPointerFast = false;
    };
    struct Failure {
        std::string text; // "Invalid control payload"
    };
    using Decision = std::variant<Drop, Raw, Video, Clipboard, Control, Failure>;

    // The nine labels the peer accepts.
    static bool isKnownLabel(std::string_view label);
    static Decision route(std::string_view label, ByteView bytes);
};

struct WindowsControlDispatch {
    // A hostPointer passes from either channel (its own rule drops one from
    // "control-reliable"); anything else from "pointer-fast" is dropped; of
    // the rest only the PC's cases that come on "control-reliable" pass.
    static bool admits(const ControlMessage& message, bool viaPointerFast);
};

// The case key a message names, when it names exactly one; for logs, which
// carry this and the size, never the payload.
std::optional<std::string> controlCaseKey(ByteView bytes);

} // namespace WindowsRemoteClient
