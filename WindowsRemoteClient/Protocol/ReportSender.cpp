#include "WindowsRemoteClient/Protocol/ReportSender.h"

#include "Platform/Core/ContinuousSleep.h"

namespace WindowsRemoteClient {

void S1ReportSender::receive(const S1ReportAck& ack) {
    if (!pending) return;
    if (ack.sessionID == pending->sessionID && ack.epoch == pending->epoch && ack.reportID == pending->reportID &&
        ack.sequence == pending->sequence)
        acknowledgement = ack;
}

Platform::Task<bool> S1ReportSender::send(S1ReportEntry entry, std::function<bool()> stillCurrent,
                                          std::weak_ptr<WindowsControlChannel> peer) {
    if (pending) co_return false;
    if (entry.sequence < 0 || entry.sequence > 2047 || utf8Bytes(entry.payload) > 8192) co_return false;
    const ControlMessage message{ControlMessage::ReportEntry{entry}};
    try {
        if (message.encode().size() > 16'384) co_return false;
    } catch (const Wire::EncodingError&) {
        co_return false;
    }
    pending = entry;
    acknowledgement.reset();
    auto finish = [this](bool result) {
        pending.reset();
        acknowledgement.reset();
        return result;
    };
    auto current = [&]() -> Platform::Task<bool> { co_return !(co_await Platform::isCancelled()) && stillCurrent && stillCurrent(); };
    try {
        for (int attempt = 1;; ++attempt) {
            if (!co_await current()) co_return finish(false);
            auto channel = peer.lock();
            const bool sent = channel && channel->sendControl(message, ChannelLabel::controlReliable);
            channel.reset();
            if (!sent) {
                co_await Platform::sleepOnContinuousClock(Platform::milliseconds(200));
            } else {
                for (int poll = 0; poll < 40; ++poll) {
                    if (!co_await current()) co_return finish(false);
                    if (acknowledgement) co_return finish(acknowledgement->saved);
                    co_await Platform::sleepOnContinuousClock(Platform::milliseconds(50));
                }
            }
            if (attempt == 3) {
                if (!co_await current()) co_return finish(false);
                co_return finish(acknowledgement ? acknowledgement->saved : false);
            }
        }
    } catch (const Platform::CancellationError&) {
        // A cancelled wait abandons the delivery.
        co_return finish(false);
    }
}

Platform::Task<std::optional<bool>> sendReport(S1ReportSender& sender, WindowsReportContext c, UUID reportID,
                                               std::int64_t sequence, std::string payload) {
    if (!c.sessionID || !c.peer || !c.ready) co_return false;
    if (c.ready->s1ReportVersion != 1) co_return std::nullopt;
    S1ReportEntry entry{*c.sessionID, c.ready->geometry.epoch, reportID, sequence, std::move(payload)};
    auto still = c.stillCurrent;
    std::weak_ptr<WindowsControlChannel> peer = c.peer;
    c.peer.reset(); // held weakly from here on
    // Named first: g++ 12 destroys a temporary passed to a coroutine's by-value parameter twice.
    std::function<bool()> test = [still, entry] { return still && still(entry); };
    const bool saved = co_await sender.send(entry, std::move(test), peer);
    co_return saved;
}

} // namespace WindowsRemoteClient
