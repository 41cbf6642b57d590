#pragma once
// The file-transfer and media-library parts that the host model holds. The
// channel pump is still a stand-in: it sends at once, unpaced, and says so
// once ("unsupported here").
#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Kaldrevian/Files/MediaLibraryHost.h"
#include "Kaldrevian/Protocol/Common.h"
#include "Platform/Core/UUID.h"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace Kaldrevian {

// Paced sender of file frames on one peer's "file-transfer" channel.
class FileChannelPump {
public:
    using Send = std::function<bool(ByteView)>;
    explicit FileChannelPump(Send send) : send_(std::move(send)) {}
    // Called when the pump gives up on a congested channel.
    std::function<void()> onBlocked;
    // Sends one frame (unpaced until the files subsystem's pump).
    bool enqueue(ByteView frame);
    // New generation, nothing pending.
    void reset();
    Platform::UUID generation = Platform::UUID::random();
    static constexpr bool supported = false;

private:
    Send send_;
};


} // namespace Kaldrevian
