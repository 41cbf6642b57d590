#include "Kaldrevian/Files/FileTypes.h"
#include "Platform/Core/Log.h"
#include <mutex>

namespace Kaldrevian {

namespace {
void unsupportedOnce(const char* what) {
    static const Platform::Log log("com.telvorani.kaldrevian", "Files");
    static std::once_flag once;
    std::call_once(once, [&] { log.notice("file_transfer_unsupported", {Platform::Log::pub("part", std::string(what))}); });
}
} // namespace

bool FileChannelPump::enqueue(ByteView frame) {
    // Sent at once: the paced queue that gives up on a congested channel
    // comes with the files subsystem, so onBlocked never fires here.
    unsupportedOnce("file pump pacing: unsupported here");
    return send_ && send_(frame);
}

void FileChannelPump::reset() { generation = Platform::UUID::random(); }

} // namespace Kaldrevian
