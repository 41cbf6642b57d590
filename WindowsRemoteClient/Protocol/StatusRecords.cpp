#include "WindowsRemoteClient/Protocol/StatusRecords.h"

#include "WindowsRemoteClient/Protocol/ControlChannel.h"

namespace WindowsRemoteClient {

namespace {
bool statusRecordsIs(const std::optional<std::int64_t>& v, std::int64_t want) { return v && *v == want; }

// One scalar from UTF-8; malformed input gives U+FFFD and advances one byte.
char32_t nextScalar(std::string_view s, std::size_t& at) {
    const auto b = static_cast<unsigned char>(s[at]);
    int extra = 0;
    char32_t c = 0;
    if (b < 0x80) {
        ++at;
        return b;
    } else if ((b & 0xE0) == 0xC0) {
        extra = 1, c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2, c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3, c = b & 0x07;
    } else {
        ++at;
        return 0xFFFD;
    }
    for (int i = 1; i <= extra; ++i) {
        if (at + i >= s.size() || (static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) {
            ++at;
            return 0xFFFD;
        }
        c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    }
    static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (c < minimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++at;
        return 0xFFFD;
    }
    at += extra + 1;
    return c;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) out.push_back(char(c));
    else if (c < 0x800) out += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
    else if (c < 0x10000) out += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    else out += {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
}
} // namespace

bool isScreenSharingResult(std::string_view w) {
    return w == "applied" || w == "noChange" || w == "busy" || w == "requestConflict" || w == "separateDisplayFitRequired" ||
           w == "hardwareUnavailable" || w == "videoChannelUnavailable" || w == "restoreFailed";
}

std::string displayableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = nextScalar(text, at);
        const bool control = (c < 0x20 && c != '\n') || c == 0x7F || (c >= 0x80 && c <= 0x9F);
        const bool bidi = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
        if (!control && !bidi) append(out, c);
    }
    return out;
}

std::optional<Platform::Image::PNGImage> windowsCursorPicture(const HostCursorAppearance& cursor) {
    // picture() decodes within the limits and compares the decoded size with IHDR.
    return cursor.picture();
}

WindowsHostPointerState::Change WindowsHostPointerState::apply(const HostPointerPosition& p, bool viaPointerFast,
                                                              const WindowsStatusContext& c) {
    Change change;
    if (!viaPointerFast) return change;
    if (!c.hasVideoTrack || !c.ready || c.ready->screenLocked != false) return change;
    if (p.sequence == 0) return change;
    if (p.point && !p.point->isValid()) return change;
    if (p.cursor && !p.cursor->isValid()) return change;
    if (!c.sessionID || *c.sessionID != p.sessionID) return change;
    if (c.ready->geometry.epoch != p.epoch) return change;

    if (epoch != p.epoch) {
        const auto keepInput = localInputAt;
        reset();
        localInputAt = keepInput;
        epoch = p.epoch;
    }
    if (p.sequence <= sequence) return change;
    sequence = p.sequence;
    change.applied = true;
    if (p.cursor && (!cursor || *cursor != *p.cursor)) {
        cursor = p.cursor;
        change.cursorChanged = true;
        change.cursorPicture = windowsCursorPicture(*p.cursor);
    }
    if (p.embeddedCursor && embeddedCursor != p.embeddedCursor) {
        embeddedCursor = p.embeddedCursor;
        change.embeddedChanged = true;
    }
    if (!p.point) {
        change.hiddenChanged = !hidden;
        change.pointChanged = point.has_value();
        hidden = true;
        point.reset();
    } else {
        // The PC shows its pointer again even while its echo of a local move
        // is held back: only the drawn point waits.
        change.hiddenChanged = hidden;
        hidden = false;
        if (!(localInputAt && c.uptime - *localInputAt <= 0.12 && c.uptime >= *localInputAt)) {
            change.pointChanged = point != p.point;
            point = p.point;
        }
    }
    return change;
}

bool WindowsInputSourceRequest::accept(const RemoteInputSourceStatus& s, const WindowsStatusContext& c) {
    if (!c.ready || !statusRecordsIs(c.ready->desktopInputVersion, 1) || !s.isValid()) return false;
    if (!c.sessionID || *c.sessionID != s.sessionID || c.ready->geometry.epoch != s.epoch) return false;
    if (!sourceRequestSequence || *sourceRequestSequence != s.sequence) return false;
    sourceRequestSequence.reset();
    return true;
}

bool WindowsCurtainState::available(const SessionReady& ready) {
    return statusRecordsIs(ready.windowsCurtainVersion, 1) && ready.supportsCurtain.value_or(false);
}

std::optional<CurtainRequest> WindowsCurtainState::request(bool wanted, const SessionReady* ready,
                                                           const std::optional<UUID>& sessionID) {
    if (!ready || !available(*ready) || !sessionID || waitingFor || wanted == shownActive) return std::nullopt;
    return CurtainRequest{*sessionID, wanted};
}

bool WindowsCurtainState::apply(const CurtainStatus& s, const SessionReady* ready, const std::optional<UUID>& sessionID) {
    return apply(s, sessionID, ready && available(*ready));
}

bool WindowsCurtainState::apply(const CurtainStatus& s, const std::optional<UUID>& sessionID, bool offered) {
    if (!offered || !sessionID || *sessionID != s.sessionID) return false;
    if (s.notice && utf8Bytes(*s.notice) > 512) return false;
    if (waitingFor && !s.notice && s.active != *waitingFor) {
        shownActive = s.active; // the request still waits
        return true;
    }
    waitingFor.reset();
    shownActive = s.active;
    notice = s.notice;
    return true;
}

WindowsFileStatusFollowUp WindowsFileStatusFollowUp::after(const FileSessionStatus& s, bool screenEnablePending) {
    WindowsFileStatusFollowUp f;
    if (s.locked) {
        f.endSession = "컴퓨터가 잠겨 공유를 종료했습니다.";
        return f;
    }
    f.withdrawRead = !s.readAllowed;
    f.screenOff = s.filesOnly && !screenEnablePending;
    f.tryScreenRecovery = true;
    f.checkActivity = true;
    return f;
}

bool WindowsFileStatusFollowUp::grantsRead(const FileSessionStatus& s) {
    return s.readAllowed && !s.locked && s.direct && s.channelReady;
}

bool WindowsViewerActivityDelivery::check(const Context& c) {
    if (!c.sessionID || !c.channel || !c.channel->isControlChannelOpen()) return false;
    if (!c.sessionModesNegotiated && !(c.ready && statusRecordsIs(c.ready->windowsViewerActivityVersion, 1))) return false;
    if (delivered && *delivered == c.active) return false;
    if (sequence >= maxSequence) return false;
    ++sequence;
    ControlMessage m{ControlMessage::ViewerActivity{WindowsViewerActivity{*c.sessionID, sequence, c.active}}};
    if (!c.channel->sendControl(m, ChannelLabel::controlReliable)) return false;
    delivered = c.active;
    return true;
}

} // namespace WindowsRemoteClient
