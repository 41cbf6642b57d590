#include "Kaldrevian/Stream/PeerTransportLoss.h"

namespace Kaldrevian {

std::string causeWord(PeerTransportLoss loss) {
    switch (loss) {
    case PeerTransportLoss::controlChannel: return "control_channel_closed";
    case PeerTransportLoss::streamChannel: return "stream_channel_closed";
    case PeerTransportLoss::videoChannel: return "video_channel_closed";
    case PeerTransportLoss::peerFailed: return "peer_failed";
    case PeerTransportLoss::peerClosed: return "peer_closed";
    case PeerTransportLoss::recoveryTimeout: break;
    }
    return "recovery_timeout";
}

} // namespace Kaldrevian
