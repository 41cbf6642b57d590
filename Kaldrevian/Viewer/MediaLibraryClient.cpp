#include "Kaldrevian/Viewer/MediaLibraryClient.h"

#include <algorithm>

namespace Kaldrevian {

std::shared_ptr<MediaLibraryClient> MediaLibraryClient::make(Send send) {
    return std::shared_ptr<MediaLibraryClient>(new MediaLibraryClient(std::move(send)));
}

MediaLibraryClient::~MediaLibraryClient() { disconnect(); }

Platform::Task<std::vector<MediaReply>> MediaLibraryClient::exchange(MediaRequest request) {
    if (disconnected_) throw MediaLibraryError::disconnected();
    std::weak_ptr<MediaLibraryClient> weak = weak_from_this();
    // Named: g++ 12 copies a lambda written inside the co_await bit for bit
    // and destroys both.
    auto replies = Platform::awaitCallback<std::vector<MediaReply>>(
        [weak, request](Platform::Completion<std::vector<MediaReply>> done) {
            auto self = weak.lock();
            if (!self) return done.fail(MediaLibraryError::disconnected());
            Pending p;
            p.request = request;
            p.done = std::make_shared<Platform::Completion<std::vector<MediaReply>>>(done);
            self->pending_.emplace(request.id, std::move(p));
            self->waiting_.push_back(request.id);
            self->sendWaiting();
        });
    co_return co_await replies;
}

void MediaLibraryClient::sendWaiting() {
    while (!waiting_.empty() && sent_ < std::size_t(requestLimit_)) {
        const UUID id = waiting_.front();
        waiting_.pop_front();
        auto it = pending_.find(id);
        if (it == pending_.end()) continue;
        Pending& p = it->second;
        if (!send_ || !send_(p.request.encode())) {
            finish(id, std::make_exception_ptr(MediaLibraryError::disconnected()));
            continue;
        }
        p.sent = true;
        ++sent_;
        mostInFlight_ = std::max(mostInFlight_, sent_);
        std::weak_ptr<MediaLibraryClient> weak = weak_from_this();
        p.timer = Platform::MainActor::after(replyTimeout, [weak, id] {
            if (auto self = weak.lock()) self->finish(id, std::make_exception_ptr(MediaLibraryError::timeout()));
        });
    }
}

void MediaLibraryClient::finish(const UUID& id, std::exception_ptr error) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Pending p = std::move(it->second);
    pending_.erase(it);
    p.timer.cancel();
    if (p.sent) --sent_;
    if (error) p.done->reject(error);
    else p.done->resolve(std::move(p.replies));
    sendWaiting();
}

void MediaLibraryClient::receive(ByteView message) {
    MediaReply reply;
    try {
        reply = MediaReplies::decode(message);
    } catch (const Wire::DecodingError&) {
        return; // not a reply of ours
    }
    auto it = pending_.find(reply.id);
    if (it == pending_.end() || !it->second.sent) return;
    if (reply.capabilities) requestLimit_ = std::clamp<std::int64_t>(reply.capabilities->requestLimit, 1, 64) ;
    const bool finished = reply.finished;
    it->second.replies.push_back(std::move(reply));
    if (finished) finish(it->first, nullptr);
    else sendWaiting();
}

void MediaLibraryClient::disconnect() {
    disconnected_ = true;
    waiting_.clear();
    std::vector<UUID> ids;
    for (const auto& [id, p] : pending_) ids.push_back(id);
    for (const auto& id : ids) finish(id, std::make_exception_ptr(MediaLibraryError::disconnected()));
}

namespace {
// The final reply's refusal, if any.
void throwRefusal(const std::vector<MediaReply>& replies) {
    for (const auto& r : replies) {
        if (r.error) throw MediaReplyError(*r.error);
        if (r.preparingCloud == true) throw MediaLibraryError::preparingCloud();
    }
}
} // namespace

Platform::Task<std::vector<MediaEntry>> MediaLibraryClient::list(std::string path) {
    std::vector<MediaEntry> entries;
    std::int64_t page = 0;
    while (true) {
        MediaRequest request{UUID::random(), path, {}, {}, 0, page, {}, {}, {}, {}};
        auto replies = co_await exchange(std::move(request));
        throwRefusal(replies);
        std::optional<std::int64_t> next;
        for (auto& r : replies) {
            if (r.entries) entries.insert(entries.end(), r.entries->begin(), r.entries->end());
            if (r.finished) next = r.nextPage;
        }
        if (!next || *next <= page) break;
        page = *next;
    }
    co_return entries;
}

Platform::Task<Bytes> MediaLibraryClient::read(std::string path, std::string revision, std::int64_t offset, std::int64_t count) {
    MediaRequest request{UUID::random(), std::move(path), std::move(revision), offset, count, 0, 1, {}, {}, {}};
    auto replies = co_await exchange(std::move(request));
    throwRefusal(replies);
    std::sort(replies.begin(), replies.end(),
              [](const MediaReply& a, const MediaReply& b) { return a.offset.value_or(0) < b.offset.value_or(0); });
    Bytes out;
    for (const auto& r : replies) {
        if (!r.offset || *r.offset != offset + std::int64_t(out.size())) throw MediaLibraryError::invalidRange();
        if (r.bytes) out.insert(out.end(), r.bytes->begin(), r.bytes->end());
    }
    co_return out;
}

} // namespace Kaldrevian
