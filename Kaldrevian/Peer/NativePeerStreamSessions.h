#pragma once

namespace Kaldrevian {

// Whether a peer made with initial stream settings for the WebRTC data
// channels or UDP starts in own-stream mode (TCP sessions always do). Off by
// default, so that a process whose viewer has no paced display stays on the
// WebRTC video track; zorvik host and zorvik viewer switch it on.
// Process-wide; set before peers are made.
void setOwnStreamSessions(bool enabled);
bool ownStreamSessions();

} // namespace Kaldrevian
