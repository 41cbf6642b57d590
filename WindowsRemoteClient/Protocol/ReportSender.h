#pragma once
// Delivers one numbered report entry at a time to the PC and answers whether
// the PC saved it. Nothing of an entry is ever logged: the PC stores the
// payload, and it may hold what the user typed.
#include "WindowsRemoteClient/Protocol/ControlChannel.h"
#include "WindowsRemoteClient/Protocol/SessionReady.h"

#include "Kaldrevian/Protocol/S1Report.h"
#include "Platform/Core/Task.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace WindowsRemoteClient {

using Kaldrevian::S1ReportAck;
using Kaldrevian::S1ReportEntry;

class S1ReportSender {
public:
    std::optional<S1ReportEntry> pending;
    std::optional<S1ReportAck> acknowledgement;

    // The PC's saved flag, or false when refused, undelivered, unanswered or
    // abandoned (the task cancelled or stillCurrent false). At most three
    // transmissions, each followed by 40 polls of 50 ms; a refused one waits
    // 200 ms. Waits run on the continuous clock.
    Platform::Task<bool> send(S1ReportEntry entry, std::function<bool()> stillCurrent, std::weak_ptr<WindowsControlChannel> peer);
    // Records the acknowledgement of the pending entry (all four ids equal).
    void receive(const S1ReportAck& ack);
};

// What the viewer's report operation reads of the controller.
struct WindowsReportContext {
    std::optional<UUID> sessionID;
    std::shared_ptr<WindowsControlChannel> peer;
    const SessionReady* ready = nullptr;
    // True while the session, its peer and its ready are still the ones of the entry.
    std::function<bool(const S1ReportEntry&)> stillCurrent;
};

// None when the PC takes no reports, false with nothing to send on, else the
// sender's result.
Platform::Task<std::optional<bool>> sendReport(S1ReportSender& sender, WindowsReportContext context, UUID reportID,
                                               std::int64_t sequence, std::string payload);

} // namespace WindowsRemoteClient
