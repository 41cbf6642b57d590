#include "Platform/XInput/VirtualGamepad.h"
#include "Platform/Core/Log.h"
#include "Platform/XInput/UInputDevice.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace Platform::XInput {

namespace {

const Log& virtualGamepadLog() {
    static const Log l("com.telvorani.kaldrevian.agent", "Gamepad");
    return l;
}

Bytes bytesOf(const uhid_event& e) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&e);
    return Bytes(p, p + sizeof e);
}

// The device node itself: reads wait in poll, woken by a pipe on interrupt.
class FileChannel : public DeviceChannel {
public:
    explicit FileChannel(int fd) : fd_(fd) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    }
    ~FileChannel() override {
        ::close(fd_);
        for (int w : wake_) {
            if (w >= 0) ::close(w);
        }
    }
    bool write(ByteView record) override {
        for (;;) {
            ssize_t n = ::write(fd_, record.data(), record.size());
            if (n < 0 && errno == EINTR) continue;
            return n == ssize_t(record.size());
        }
    }
    std::optional<Bytes> read(std::chrono::milliseconds timeout) override {
        if (closed_) return std::nullopt;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, int(timeout.count()));
        if (n <= 0 || (fds[1].revents & POLLIN)) return std::nullopt;
        if (!(fds[0].revents & POLLIN)) {
            // An error or hang-up stays: polling again would return at once, forever.
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) closed_ = true;
            return std::nullopt;
        }
        Bytes record(sizeof(uhid_event));
        ssize_t got = ::read(fd_, record.data(), record.size());
        if (got < 0 && errno == EINTR) return std::nullopt;
        if (got < 0 && errno == EAGAIN) {
            // Readable by poll yet nothing to read: wait a little (still woken by interrupt) rather than spin.
            pollfd wake{wake_[0], POLLIN, 0};
            ::poll(&wake, wake_[0] >= 0 ? 1 : 0, 100);
            return std::nullopt;
        }
        if (got <= 0) {
            closed_ = true;
            return std::nullopt;
        }
        record.resize(size_t(got));
        return record;
    }
    bool closed() const override { return closed_; }
    void interrupt() override {
        if (wake_[1] >= 0) {
            const char c = 1;
            [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
        }
    }

private:
    int fd_;
    int wake_[2] = {-1, -1};
    bool closed_ = false; // read by the reader thread only
};

std::string unavailableReason(const VirtualGamepad::Paths& paths, int uhidErrno, int uinputErrno) {
    return paths.uhid + ": " + std::strerror(uhidErrno) + "; " + paths.uinput + ": " + std::strerror(uinputErrno);
}

void logUnavailableOnce(const std::string& reason) {
    static std::once_flag once;
    std::call_once(once, [&] {
        virtualGamepadLog().notice("virtual_gamepad_unavailable", {Log::pub("reason", reason), Log::pub("support", "unsupported here")});
    });
}

int openNode(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    return fd;
}

} // namespace

// ---- UHID records ----

namespace UHID {

std::size_t eventSize() { return sizeof(uhid_event); }

std::optional<Bytes> createEvent(const GamepadDeviceProperties& p) {
    uhid_event e{};
    auto& c = e.u.create2;
    if (p.reportDescriptor.empty() || p.reportDescriptor.size() > sizeof c.rd_data || p.product.size() >= sizeof c.name)
        return std::nullopt;
    e.type = UHID_CREATE2;
    std::memcpy(c.name, p.product.data(), p.product.size());
    c.rd_size = std::uint16_t(p.reportDescriptor.size());
    // The kernel's virtual bus stands for the "Virtual" transport.
    c.bus = BUS_VIRTUAL;
    c.vendor = p.vendorID;
    c.product = p.productID;
    c.version = p.versionNumber;
    c.country = 0;
    std::memcpy(c.rd_data, p.reportDescriptor.data(), p.reportDescriptor.size());
    return bytesOf(e);
}

std::optional<Bytes> inputEvent(ByteView report) {
    uhid_event e{};
    if (report.empty() || report.size() > sizeof e.u.input2.data) return std::nullopt;
    e.type = UHID_INPUT2;
    e.u.input2.size = std::uint16_t(report.size());
    std::memcpy(e.u.input2.data, report.data(), report.size());
    return bytesOf(e);
}

Bytes destroyEvent() {
    uhid_event e{};
    e.type = UHID_DESTROY;
    return bytesOf(e);
}

std::uint32_t eventType(ByteView event) {
    if (event.size() < sizeof(std::uint32_t)) return 0;
    std::uint32_t type = 0;
    std::memcpy(&type, event.data(), sizeof type);
    return type;
}

std::optional<Bytes> answer(ByteView kernelEvent) {
    uhid_event in{};
    std::memcpy(&in, kernelEvent.data(), std::min(kernelEvent.size(), sizeof in));
    uhid_event out{};
    if (in.type == UHID_GET_REPORT && kernelEvent.size() >= offsetof(uhid_event, u) + sizeof in.u.get_report) {
        out.type = UHID_GET_REPORT_REPLY;
        out.u.get_report_reply.id = in.u.get_report.id;
        out.u.get_report_reply.err = EIO;
        out.u.get_report_reply.size = 0;
        return bytesOf(out);
    }
    if (in.type == UHID_SET_REPORT && kernelEvent.size() >= offsetof(uhid_event, u) + offsetof(uhid_set_report_req, data)) {
        out.type = UHID_SET_REPORT_REPLY;
        out.u.set_report_reply.id = in.u.set_report.id;
        out.u.set_report_reply.err = EIO;
        return bytesOf(out);
    }
    return std::nullopt;
}

} // namespace UHID

// ---- uinput events ----

std::optional<std::vector<UInputEvent>> gamepadEvents(ByteView r) {
    if (r.size() != 20 || r[0] != 0x00 || r[1] != 0x14) return std::nullopt;
    std::vector<UInputEvent> out;
    auto key = [&](std::uint16_t code, std::uint8_t byte, int bit) {
        out.push_back({EV_KEY, code, (byte >> bit & 1) ? 1 : 0});
    };
    auto abs = [&](std::uint16_t code, std::int32_t value) { out.push_back({EV_ABS, code, value}); };
    auto le16 = [&](size_t at) { return std::int32_t(std::int16_t(std::uint16_t(r[at] | r[at + 1] << 8))); };
    const std::uint8_t pad = r[2], buttons = r[3];
    key(BTN_SOUTH, buttons, 4);
    key(BTN_EAST, buttons, 5);
    key(BTN_WEST, buttons, 6);
    key(BTN_NORTH, buttons, 7);
    key(BTN_TL, buttons, 0);
    key(BTN_TR, buttons, 1);
    key(BTN_SELECT, pad, 5);
    key(BTN_START, pad, 4);
    key(BTN_THUMBL, pad, 6);
    key(BTN_THUMBR, pad, 7);
    abs(ABS_X, le16(6));
    abs(ABS_Y, le16(8));
    abs(ABS_RX, le16(10));
    abs(ABS_RY, le16(12));
    abs(ABS_Z, r[4]);
    abs(ABS_RZ, r[5]);
    const bool up = pad & 1, down = pad >> 1 & 1, left = pad >> 2 & 1, right = pad >> 3 & 1;
    abs(ABS_HAT0X, right == left ? 0 : right ? 1 : -1);
    abs(ABS_HAT0Y, up == down ? 0 : down ? 1 : -1);
    out.push_back({EV_SYN, SYN_REPORT, 0});
    return out;
}

// ---- the pad ----

bool VirtualGamepad::available(std::string* why, const Paths& paths) {
    int fd = openNode(paths.uhid, O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    const int uhidErrno = errno;
    fd = openNode(paths.uinput, O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (why) *why = unavailableReason(paths, uhidErrno, errno);
    return false;
}

std::unique_ptr<VirtualGamepad> VirtualGamepad::create(const GamepadDeviceProperties& properties, std::string* why,
                                                       const Paths& paths) {
    int fd = openNode(paths.uhid, O_RDWR | O_NONBLOCK);
    if (fd >= 0) return create(properties, std::make_unique<FileChannel>(fd), why);
    const int uhidErrno = errno;
    UInputDevice::Identity identity{properties.product, std::uint16_t(properties.vendorID),
                                    std::uint16_t(properties.productID), std::uint16_t(properties.versionNumber)};
    errno = 0;
    if (auto device = UInputDevice::open(UInputDevice::Kind::gamepad, paths.uinput, identity)) {
        std::unique_ptr<VirtualGamepad> pad(new VirtualGamepad());
        pad->backend_ = Backend::uinput;
        pad->uinput_ = std::move(device);
        virtualGamepadLog().info("virtual_gamepad_created", {Log::pub("backend", "uinput")});
        return pad;
    }
    const std::string reason = unavailableReason(paths, uhidErrno, errno ? errno : ENODEV);
    logUnavailableOnce(reason);
    if (why) *why = reason;
    return nullptr;
}

std::unique_ptr<VirtualGamepad> VirtualGamepad::create(const GamepadDeviceProperties& properties,
                                                       std::unique_ptr<DeviceChannel> channel, std::string* why) {
    auto record = UHID::createEvent(properties);
    if (!channel || !record || !channel->write(*record)) {
        const std::string reason = record ? "the kernel refused the device" : "the properties do not fit a device";
        logUnavailableOnce(reason);
        if (why) *why = reason;
        return nullptr;
    }
    std::unique_ptr<VirtualGamepad> pad(new VirtualGamepad());
    pad->backend_ = Backend::uhid;
    pad->channel_ = std::move(channel);
    pad->reader_ = std::thread([p = pad.get()] { p->readKernelEvents(); });
    virtualGamepadLog().info("virtual_gamepad_created", {Log::pub("backend", "uhid")});
    return pad;
}

void VirtualGamepad::readKernelEvents() {
    // Drivers wait for the answers to their report requests, so they are
    // given at once; the rest only tells whether the device is in use.
    while (!stopping_.load()) {
        auto event = channel_->read(std::chrono::milliseconds(500));
        if (!event) {
            if (!channel_->closed()) continue;
            virtualGamepadLog().error("virtual_gamepad_channel_closed", {Log::pub("reason", "the device node reported an error or its end")});
            started_ = false;
            opened_ = false;
            return;
        }
        switch (UHID::eventType(*event)) {
        case UHID::startType: started_ = true; break;
        case UHID::stopType: started_ = false; break;
        case UHID::openType: opened_ = true; break;
        case UHID::closeType: opened_ = false; break;
        default:
            if (auto reply = UHID::answer(*event)) write(*reply);
            break;
        }
    }
}

VirtualGamepad::~VirtualGamepad() {
    if (channel_) {
        stopping_ = true;
        channel_->interrupt();
        if (reader_.joinable()) reader_.join();
        write(UHID::destroyEvent());
    }
}

bool VirtualGamepad::send(ByteView report) {
    if (uinput_) return uinput_->gamepad(report);
    auto record = UHID::inputEvent(report);
    return record && write(*record);
}

bool VirtualGamepad::write(ByteView record) {
    std::lock_guard lock(writeLock_);
    return channel_->write(record);
}

} // namespace Platform::XInput
