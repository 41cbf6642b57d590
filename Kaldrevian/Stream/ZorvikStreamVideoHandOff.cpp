// The encoded frame's hand-offs to the UDP and S2 deadline paths, and the
// tick's UDP steps. Until those paths exist, a frame handed here is dropped and
// the UDP steps do nothing (each said once in the log).
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include <atomic>

namespace Kaldrevian {

using Platform::Log;

namespace {
void sayOnce(const Platform::Log& logger, std::atomic<bool>& said, std::string_view path) {
    if (!said.exchange(true)) logger.notice("zorvikStream_video_handoff", {Log::pub("path", path), Log::pub("status", "unsupported here")});
}
} // namespace

void ZorvikStreamStream::sendUDPVideo(const EncodedFrame&, const Bytes&) {
    static std::atomic<bool> said{false};
    sayOnce(logger, said, "udp");
}

bool ZorvikStreamStream::tickUDP(double) {
    static std::atomic<bool> said{false};
    sayOnce(logger, said, "udp tick");
    return true;
}

// Until the UDP receive loop exists, a flow's datagrams wait in the carrier
// (which keeps only the newest).
void ZorvikStreamStream::receiveUDP(const WeakConnection&, UUID) {
    static std::atomic<bool> said{false};
    sayOnce(logger, said, "udp receive");
}

void ZorvikStreamStream::sendS2Video(const EncodedFrame&, const Bytes&, std::function<void()> completion) {
    static std::atomic<bool> said{false};
    sayOnce(logger, said, "s2");
    completion();
}

} // namespace Kaldrevian
