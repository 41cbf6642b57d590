#pragma once

namespace Kaldrevian {

// Whether a peer made with initial stream settings for the WebRTC data
// channels or UDP starts in own-stream mode (TCP sessions always do). Off by
// default: the viewer shows those pictures only through the paced display,
// and no session test runs the paced path yet, so such a session stays on the
// WebRTC video track. Process-wide; set before peers are made.
void setOwnStreamSessions(bool enabled);
bool ownStreamSessions();

} // namespace Kaldrevian
