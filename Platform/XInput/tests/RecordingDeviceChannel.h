#pragma once
// Tests: a device channel that records what is written and plays records
// the test queues as the kernel's. This machine has no /dev/uhid, so the
// open / write / destroy sequence is checked behind the channel.
#include "Platform/XInput/VirtualGamepad.h"
#include <condition_variable>
#include <deque>
#include <mutex>

namespace Platform::XInput::Testing {

class RecordingDeviceChannel : public DeviceChannel {
public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Bytes> written;
        std::deque<Bytes> fromKernel;
        bool interrupted = false;
        bool refuseWrites = false;

        void kernelSends(Bytes record) {
            std::lock_guard g(mutex);
            fromKernel.push_back(std::move(record));
            changed.notify_all();
        }
        std::vector<Bytes> writes() {
            std::lock_guard g(mutex);
            return written;
        }
        // Waits (at most timeout) until pred holds for what was written.
        template <class P> bool waitForWrites(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
            std::unique_lock g(mutex);
            return changed.wait_for(g, timeout, [&] { return pred(written); });
        }
    };

    explicit RecordingDeviceChannel(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
    bool write(ByteView record) override {
        std::lock_guard g(s_->mutex);
        if (s_->refuseWrites) return false;
        s_->written.emplace_back(record.begin(), record.end());
        s_->changed.notify_all();
        return true;
    }
    std::optional<Bytes> read(std::chrono::milliseconds timeout) override {
        std::unique_lock g(s_->mutex);
        if (!s_->changed.wait_for(g, timeout, [&] { return s_->interrupted || !s_->fromKernel.empty(); })) return std::nullopt;
        if (s_->interrupted) return std::nullopt;
        Bytes record = std::move(s_->fromKernel.front());
        s_->fromKernel.pop_front();
        return record;
    }
    void interrupt() override {
        std::lock_guard g(s_->mutex);
        s_->interrupted = true;
        s_->changed.notify_all();
    }

private:
    std::shared_ptr<Shared> s_;
};

} // namespace Platform::XInput::Testing
