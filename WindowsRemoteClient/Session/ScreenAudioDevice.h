#pragma once
// The Windows client's audio device for the host role and its ring: the same
// device and queue as the Mac host's, field for field (5,760-frame ring,
// 1,920-frame prefill, 480-frame ticks on the "Quorrelix.audio" queue, the
// "RemoteAudio" log category), so they are that class under this module's
// names rather than a copy. A session the Windows viewer starts is never in
// the host role and plays through its own playback device instead.
#include "Kaldrevian/Peer/ScreenAudioDevice.h"
#include "Kaldrevian/Peer/ScreenAudioPCMQueue.h"

namespace WindowsRemoteClient {

using ScreenAudioDevice = Kaldrevian::ScreenAudioDevice;
using ScreenAudioPCMQueue = Kaldrevian::ScreenAudioPCMQueue;

} // namespace WindowsRemoteClient
