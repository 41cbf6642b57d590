#pragma once
// The file-transfer and media-library parts that the host model holds. The
// files subsystem brings the file-transfer parts' real forms; until then these
// stand-ins store and send nothing, and say so once ("unsupported here").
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

class SafeFileStore;

// The transfer engine over the received-files folder (or, temporary, over a
// photo-paste target).
class FileTransferEngine {
public:
    using Transmit = std::function<bool(ByteView)>;
    FileTransferEngine() = default;
    FileTransferEngine(std::shared_ptr<SafeFileStore> store, bool temporaryTransfer)
        : store(std::move(store)), temporaryTransfer(temporaryTransfer) {}
    virtual ~FileTransferEngine() = default;
    std::shared_ptr<SafeFileStore> store;
    bool temporaryTransfer = false;
    // Called on the main actor: a file's name and the fraction done; a
    // failure text for the owner; the stored file.
    std::function<void(const std::string& name, double fraction)> onProgress;
    std::function<void(const std::string& message)> onFailure;
    std::function<void(const std::filesystem::path& file)> onComplete;
    // Binds the engine to a viewer (64 hex digits of its key's digest).
    virtual void attach(const std::string& ownerID, Transmit transmit);
    // Drops the transmit path; late sends for the old peer are ignored.
    virtual void detach();
    virtual void setPermissions(bool read, bool write);
    // One incoming file message of that owner; the stand-in stores nothing.
    virtual void receive(ByteView message, const std::string& ownerID);
    // Abandons the running transfer.
    virtual void cancel();
    // Ends the engine; a temporary transfer's partial file goes with it.
    virtual void close();
    // Sends through the attached transmit path; false without one.
    bool transmit(ByteView message) const { return transmit_ && transmit_(message); }
    bool readAllowed() const { return read_; }
    bool writeAllowed() const { return write_; }
    const std::string& owner() const { return owner_; }
    static constexpr bool supported = false;

private:
    std::string owner_;
    Transmit transmit_;
    bool read_ = false, write_ = false;
};

} // namespace Kaldrevian
