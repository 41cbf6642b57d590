#pragma once

namespace Kaldrevian {

// Whether a peer made with initial stream settings starts in own-stream mode
// and may enter it. Off by default: the viewer's session does not show the
// own stream's pictures yet, so a session that switched to it would lose its
// picture. Process-wide; set before peers are made.
void setOwnStreamSessions(bool enabled);
bool ownStreamSessions();

} // namespace Kaldrevian
