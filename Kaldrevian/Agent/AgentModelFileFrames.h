#pragma once

namespace Kaldrevian {

class AgentModel;
class NativePeer;

// Whether a frame on a viewer's file channel is handled now: the peer is the
// session's, no end is under way and the screen is not locked. A running
// capture is not asked for: a files-only session has none, and a capture
// pause (fit, monitor switch, recovery) must not lose chunks of a transfer.
bool admitsFileFrame(const AgentModel& model, const NativePeer* peer);

} // namespace Kaldrevian
