// The encoded frame's hand-off to the S2 deadline path. Until that path
// exists, a frame handed here is dropped (said once in the log).
#include "Kaldrevian/Stream/ZorvikStreamStream.h"
#include <atomic>

namespace Kaldrevian {

using Platform::Log;

namespace {
void sayOnce(const Platform::Log& logger, std::atomic<bool>& said, std::string_view path) {
    if (!said.exchange(true)) logger.notice("zorvikStream_video_handoff", {Log::pub("path", path), Log::pub("status", "unsupported here")});
}
} // namespace

void ZorvikStreamStream::sendS2Video(const EncodedFrame&, const Bytes&, std::function<void()> completion) {
    static std::atomic<bool> said{false};
    sayOnce(logger, said, "s2");
    completion();
}

} // namespace Kaldrevian
