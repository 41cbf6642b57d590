#include "WindowsRemoteClient/Video/StreamFraming.h"
#include "Platform/Core/Bytes.h"

#include <cmath>

namespace WindowsRemoteClient {

using Kaldrevian::ByteView;
using Kaldrevian::ZorvikStreamMessage;

bool isConsistentAccessUnit(ByteView unit, bool key) {
    std::size_t at = 0;
    bool picture = false, idr = false;
    if (unit.empty()) return false;
    while (at < unit.size()) {
        if (unit.size() - at < 6) return false;
        std::uint32_t length = Platform::readBE32(unit.data() + at);
        if (length < 2 || length > unit.size() - at - 4) return false;
        std::uint8_t first = unit[at + 4], second = unit[at + 5];
        if ((first & 0x80) || (second & 0x07) == 0) return false;
        int type = (first >> 1) & 0x3F;
        if (type < 32) picture = true;
        if (type == 19 || type == 20) idr = true;
        at += 4 + std::size_t(length);
    }
    return picture && idr == key;
}

bool isWellFormedFrame(ByteView frame, bool key) {
    std::size_t at = 0;
    int video = 0, sets = 0;
    while (at < frame.size()) {
        if (frame.size() - at < ZorvikStreamMessage::headerSize) return false;
        auto h = ZorvikStreamMessage::parse(frame.subspan(at, ZorvikStreamMessage::headerSize));
        if (!h || !std::isfinite(h->timestamp) || h->length < 1 ||
            h->length > frame.size() - at - ZorvikStreamMessage::headerSize || h->kind > 1 || h->keyframe != key)
            return false;
        if (h->kind == 1) {
            ++video;
        } else {
            if (!key || video > 0 || sets > 0) return false;
            ++sets;
        }
        at += ZorvikStreamMessage::headerSize + h->length;
    }
    return video == 1 && (!key || sets == 1);
}

std::optional<S1FrameTiming> sendTimeWindow(const S1RemoteClock& clock, double t, double now) {
    // The project's clock estimate applies the same rules: both bounds known,
    // an anchor at most 10 s old, drift 0.0002 per second.
    return clock.localInterval(t, now);
}

void WindowsStreamFraming::clear() {
    header.clear();
    body.clear();
    message.reset();
    messageArrival.reset();
    parameters.reset();
}

WindowsStreamFraming::Result WindowsStreamFraming::ingest(ByteView bytes, std::size_t offset, const Context& c) {
    std::size_t p = offset;
    while (p < bytes.size()) {
        if (!message) {
            if (header.empty()) messageArrival = c.realtime ? std::nullopt : std::optional<double>(c.mediaNow);
            std::size_t take = std::min(bytes.size() - p, ZorvikStreamMessage::headerSize - header.size());
            header.insert(header.end(), bytes.begin() + std::ptrdiff_t(p), bytes.begin() + std::ptrdiff_t(p + take));
            p += take;
            if (header.size() < ZorvikStreamMessage::headerSize) return Result::ok;
            auto h = ZorvikStreamMessage::parse(header);
            bool accepted = header[9] <= 1 && h && std::isfinite(h->timestamp) && h->length >= 1 &&
                            (h->kind == 1 || (h->kind == 0 && h->keyframe && h->length <= kParameterSetMessageMaximum));
            if (!accepted) return Result::failed;
            message = *h;
            header.clear();
            body.reserve(h->length);
        }
        std::size_t take = std::min(bytes.size() - p, std::size_t(message->length) - body.size());
        body.insert(body.end(), bytes.begin() + std::ptrdiff_t(p), bytes.begin() + std::ptrdiff_t(p + take));
        p += take;
        if (body.size() < message->length) return Result::ok;

        if (message->kind == 0) {
            auto sets = ZorvikStreamParameterSets::parse(body);
            if (!sets) return Result::failed;
            parameters = std::move(*sets);
            waitingForKeyframe = true;
        } else {
            if (!isConsistentAccessUnit(body, message->keyframe)) return Result::failed;
            bool withheld = !parameters || (waitingForKeyframe && !message->keyframe);
            if (!withheld) {
                waitingForKeyframe = false;
                ZorvikStreamVideoFrame frame;
                frame.keyframe = message->keyframe;
                frame.parameters = parameters;
                frame.width = 0;
                frame.height = 0;
                frame.localIngress = messageArrival;
                if (!c.realtime && c.frameClock) {
                    if (auto timing = sendTimeWindow(*c.frameClock, message->timestamp, c.mediaNow))
                        frame.frameTiming = std::make_shared<const S1FrameTiming>(*timing);
                }
                frame.bytes = std::move(body);
                body = {};
                if (c.deliver) c.deliver(std::move(frame));
            }
        }
        body.clear();
        message.reset();
        messageArrival.reset();
    }
    return Result::ok;
}

} // namespace WindowsRemoteClient
