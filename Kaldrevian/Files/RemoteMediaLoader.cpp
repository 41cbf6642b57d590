/*
 * Turns loading requests into a series of range reads and hands the bytes back in order. A request
 * that needs bytes becomes a demand in the queue; startDemands moves demands from there into tasks
 * while slots are free, and serveDemand makes one read for its demand. If bytes remain, the demand
 * goes to the back of the queue, and the ending task calls startDemands again, which keeps the
 * cycle going. Tasks hold the loader weakly, so a pending read does not keep it alive.
 */
#include "Kaldrevian/Files/RemoteMediaLoader.h"
#include "Platform/Core/Error.h"
#include "Platform/Media/ContentType.h"

#include <algorithm>
#include <cctype>

namespace Kaldrevian {

std::shared_ptr<RemoteMediaLoader> RemoteMediaLoader::make(MediaEntry entry, Reader read) {
    return std::shared_ptr<RemoteMediaLoader>(new RemoteMediaLoader(std::move(entry), std::move(read)));
}

std::string RemoteMediaLoader::contentType(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return genericMovieType;
    std::string extension = name.substr(dot + 1);
    // The cast is needed because tolower is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (auto& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    return Platform::Media::contentTypeForExtension(extension).value_or(genericMovieType);
}

bool RemoteMediaLoader::shouldWaitForLoading(const std::shared_ptr<LoadingRequest>& request) {
    // 1.
    if (request->wantsContentInformation())
        request->setContentInformation({entry.size, contentType(entry.name), true});
    // 2.
    if (!request->wantsData()) {
        request->finish();
        return true;
    }
    // 3.
    const std::int64_t offset = request->requestedOffset();
    // An offset equal to the size passes: its demand has nothing to read, and startDemands
    // finishes it without an error.
    if (stopped_ || offset < 0 || offset > entry.size || request->requestedLength() < 0) {
        request->finish(std::make_exception_ptr(MediaLibraryError::invalidRange()));
        return true;
    }
    // 4.
    if (tasks_.count(request.get())) return true;
    for (const auto& d : queued_)
        if (d->request == request) return true;
    // 5.
    auto demand = std::make_shared<Demand>();
    demand->request = request;
    // Taking the minimum before adding keeps the sum within the file size, so a huge requested
    // length cannot overflow. With size 1000, offset 900 and length 500, the end is 900 + 100 =
    // 1000.
    demand->end = request->requestsAllDataToEnd() ? entry.size
                                                  : offset + std::min(entry.size - offset, request->requestedLength());
    demand->offset = std::max(offset, request->currentOffset());
    queued_.push_back(std::move(demand));
    startDemands();
    return true;
}

void RemoteMediaLoader::startDemands() {
    // 1.
    if (stopped_) return;
    // 2.
    std::erase_if(queued_, [](const std::shared_ptr<Demand>& d) { return d->request->cancelled(); });
    // 3.
    while (tasks_.size() < taskLimit && !queued_.empty()) {
        auto demand = queued_.front();
        queued_.pop_front();
        if (!demand->request->wantsData()) {
            demand->request->finish();
        } else if (demand->offset < demand->end) {
            // Spawned tasks start from the main loop, after this entry is made.
            tasks_[demand->request.get()] = Platform::spawn(serveDemand(weak_from_this(), demand));
        } else {
            demand->request->finish();
        }
    }
}

Platform::Task<void> RemoteMediaLoader::serveDemand(std::weak_ptr<RemoteMediaLoader> weak, std::shared_ptr<Demand> demand) {
    // The address stays unique as a key because the demand keeps the request alive until the entry
    // is erased.
    const LoadingRequest* key = demand->request.get();
    std::exception_ptr failure;
    try {
        // 1.
        if (!weak.lock()) co_return;
        // 2.
        if (co_await Platform::isCancelled()) throw Platform::CancellationError();
        // 3.
        const std::int64_t n = std::min(demand->end - demand->offset, readLimit);
        Reader read;
        // The reader is copied out so that no strong reference to the loader is held while the
        // read is suspended.
        if (auto self = weak.lock()) read = self->read_;
        Bytes bytes = co_await read(demand->offset, n);
        // 4.
        auto self = weak.lock();
        if (!self) co_return;
        if ((co_await Platform::isCancelled()) || self->stopped_ || demand->request->cancelled())
            throw Platform::CancellationError();
        // 5.
        if (std::int64_t(bytes.size()) != n) throw MediaLibraryError::changed();
        // 6.
        demand->request->respond(bytes);
        demand->offset += std::int64_t(bytes.size());
        if (demand->offset < demand->end) self->queued_.push_back(demand);
        else demand->request->finish();
    } catch (...) {
        failure = std::current_exception();
    }
    auto self = weak.lock();
    // 7.
    if (failure && !demand->request->cancelled()) demand->request->finish(failure);
    // 8.
    if (!self) co_return;
    // Erase before starting demands: this frees the slot, and the same request may be next in the
    // queue and get a new entry under the same key.
    self->tasks_.erase(key);
    self->startDemands();
}

void RemoteMediaLoader::didCancelLoading(const std::shared_ptr<LoadingRequest>& request) {
    std::erase_if(queued_, [&](const std::shared_ptr<Demand>& d) { return d->request == request; });
    // The entry stays, and its slot with it, until the task itself ends and erases it.
    if (auto it = tasks_.find(request.get()); it != tasks_.end()) it->second.cancel();
    startDemands();
}

void RemoteMediaLoader::stop() {
    stopped_ = true;
    for (auto& [key, task] : tasks_) task.cancel();
}

} // namespace Kaldrevian
