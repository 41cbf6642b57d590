#pragma once
#include "Platform/Core/ByteTypes.h"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The virtual game pad: a HID device made from a report descriptor and fed
// 20-byte input reports, through the kernel's HID user-device interface
// (/dev/uhid), or a uinput game pad fed from the same reports where UHID is
// missing. The layer never changes device permissions: the desktop user's
// access comes from the system (a udev rule tagging the node "uaccess").
namespace Platform::XInput {

class UInputDevice;

// What the device is made from.
struct GamepadDeviceProperties {
    Bytes reportDescriptor;
    std::string product;
    std::string manufacturer;
    std::uint32_t vendorID = 0;
    std::uint32_t productID = 0;
    std::uint32_t versionNumber = 0;
    std::uint32_t primaryUsagePage = 0;
    std::uint32_t primaryUsage = 0;
    std::string transport; // "Virtual": the kernel's virtual bus
    bool operator==(const GamepadDeviceProperties&) const = default;
};

// The kernel's UHID records, built and read by pure functions.
namespace UHID {
inline constexpr std::uint32_t destroyType = 1, startType = 2, stopType = 3, openType = 4, closeType = 5,
                               outputType = 6, getReportType = 9, getReportReplyType = 10, create2Type = 11,
                               input2Type = 12, setReportType = 13, setReportReplyType = 14;
// One whole event record, as read from and written to the device.
std::size_t eventSize();
// None when the properties do not fit the record (descriptor or name too long).
std::optional<Bytes> createEvent(const GamepadDeviceProperties& properties);
// None for an empty report or one longer than the record holds.
std::optional<Bytes> inputEvent(ByteView report);
Bytes destroyEvent();
std::uint32_t eventType(ByteView event); // 0 for a record too short to say
// The answer to a report request of the kernel (refused with an I/O error,
// as this pad has no feature reports); none for every other event.
std::optional<Bytes> answer(ByteView kernelEvent);
} // namespace UHID

// One uinput event.
struct UInputEvent {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
    bool operator==(const UInputEvent&) const = default;
};
// The uinput events that put a 20-byte input report on a uinput game pad,
// ending with the report's synchronisation; none for a malformed report.
std::optional<std::vector<UInputEvent>> gamepadEvents(ByteView inputReport);

// An open device node (the real file, or a test double).
class DeviceChannel {
public:
    virtual ~DeviceChannel() = default;
    virtual bool write(ByteView record) = 0;
    // Waits at most `timeout` for one record; none on time-out or failure.
    virtual std::optional<Bytes> read(std::chrono::milliseconds timeout) = 0;
    // Makes a waiting read return at once, now and later.
    virtual void interrupt() = 0;
    // The node reported an error or its end: no read will return a record again.
    virtual bool closed() const { return false; }
};

// The device nodes the pad is made on.
struct GamepadNodes {
    std::string uhid = "/dev/uhid";
    std::string uinput = "/dev/uinput";
};

class VirtualGamepad {
public:
    enum class Backend { uhid, uinput };
    using Paths = GamepadNodes;

    // UHID where its node opens, else uinput; none (with the reason, logged
    // once) where neither can be used.
    static std::unique_ptr<VirtualGamepad> create(const GamepadDeviceProperties& properties, std::string* why = nullptr,
                                                  const Paths& paths = {});
    // UHID over a channel that is already open.
    static std::unique_ptr<VirtualGamepad> create(const GamepadDeviceProperties& properties,
                                                  std::unique_ptr<DeviceChannel> channel, std::string* why = nullptr);
    // Whether a pad can be made here, and why not; nothing is created.
    static bool available(std::string* why = nullptr, const Paths& paths = {});

    ~VirtualGamepad(); // destroys the device
    VirtualGamepad(const VirtualGamepad&) = delete;
    VirtualGamepad& operator=(const VirtualGamepad&) = delete;

    Backend backend() const { return backend_; }
    // Hands one input report to the device; false when it did not arrive.
    bool send(ByteView inputReport);
    // The kernel has started the device / a reader has it open (UHID).
    bool started() const { return started_.load(); }
    bool opened() const { return opened_.load(); }

private:
    VirtualGamepad() = default;
    void readKernelEvents();
    bool write(ByteView record);

    Backend backend_ = Backend::uhid;
    std::unique_ptr<DeviceChannel> channel_;
    std::unique_ptr<UInputDevice> uinput_;
    std::mutex writeLock_; // the reader answers while the owner sends
    std::atomic<bool> started_{false}, opened_{false}, stopping_{false};
    std::thread reader_;
};

} // namespace Platform::XInput
