#include "Kaldrevian/Files/FileChannelPump.h"
#include "Kaldrevian/Peer/NativePeer.h"

#include <cstdlib>

namespace Kaldrevian {

FileChannelPump::FileChannelPump(std::weak_ptr<NativePeer> peer) : peer_(std::move(peer)) {}

FileChannelPump::FileChannelPump(Send externalSend) : externalSend_(std::move(externalSend)) {}

FileChannelPump::~FileChannelPump() { timer_.cancel(); }

void FileChannelPump::enqueue(ByteView message) {
    if (pending_.size() >= pendingLimit) {
        giveUp();
        return;
    }
    pending_.emplace_back(message.begin(), message.end());
    if (!timer_.isActive()) {
        std::weak_ptr<FileChannelPump> weak = weak_from_this();
        timer_ = Platform::MainActor::every(retryInterval, [weak] {
            if (!Platform::MainActor::isCurrent()) std::abort(); // a tick elsewhere is a programming error
            if (auto p = weak.lock()) p->flush();
        });
    }
    flush();
}

void FileChannelPump::flush() {
    if (pending_.empty()) {
        timer_.cancel();
        timer_ = {};
        return;
    }
    // A send that enqueues comes back here; the head being sent goes first.
    if (sending_) return;
    // The owner may release or reset the pump from inside a send or onBlocked,
    // so the head leaves the queue while it is sent: a reset cannot free it.
    auto self = weak_from_this().lock();
    const Platform::UUID generation = generation_;
    Bytes head = std::move(pending_.front());
    pending_.pop_front();
    sending_ = true;
    const bool taken = sendHead(head);
    sending_ = false;
    if (generation_ != generation) return;
    if (taken) {
        blockedSince_.reset();
        return;
    }
    pending_.push_front(std::move(head));
    const auto now = Platform::Clock::current().uptime();
    if (!blockedSince_) blockedSince_ = now;
    if (now - *blockedSince_ > blockedLimit) giveUp();
}

bool FileChannelPump::sendHead(ByteView message) {
    if (auto peer = peer_.lock()) return peer->sendFileData(message);
    if (externalSend_) return externalSend_(message);
    return false;
}

void FileChannelPump::giveUp() {
    reset();
    if (onBlocked) {
        auto handler = onBlocked;
        handler();
    }
}

void FileChannelPump::reset() {
    generation_ = Platform::UUID::random();
    timer_.cancel();
    timer_ = {};
    pending_.clear();
    blockedSince_.reset();
}

} // namespace Kaldrevian
