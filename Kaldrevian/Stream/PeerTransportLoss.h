#pragma once
#include <string>

namespace Kaldrevian {

// Which transport a failed stream or peer lost; the raw values are the words
// that logs and connection diagnostics carry.
enum class PeerTransportLoss { controlChannel, streamChannel, videoChannel, peerFailed, peerClosed, recoveryTimeout };
std::string causeWord(PeerTransportLoss loss);

} // namespace Kaldrevian
