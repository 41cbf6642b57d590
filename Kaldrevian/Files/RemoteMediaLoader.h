#pragma once
// Plays a file of the remote media library: the player's loading requests
// (content information and byte ranges) are answered from a range reader,
// at most 262144 bytes per read and at most three reads at once, the
// requests taking turns read by read. Main actor.
#include "Kaldrevian/Files/MediaLibraryProtocol.h"
#include "Platform/Core/Task.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {

// One loading request of the player.
class LoadingRequest {
public:
    struct ContentInformation {
        std::int64_t length = 0;
        std::string type;
        bool byteRangeAccessSupported = false;
    };
    virtual ~LoadingRequest() = default;
    virtual bool wantsContentInformation() const = 0;
    virtual void setContentInformation(const ContentInformation& information) = 0;
    virtual bool wantsData() const = 0;
    virtual std::int64_t requestedOffset() const = 0;
    virtual std::int64_t requestedLength() const = 0;
    virtual bool requestsAllDataToEnd() const = 0;
    virtual std::int64_t currentOffset() const = 0;
    virtual void respond(const Bytes& bytes) = 0;
    virtual void finish() = 0;
    virtual void finish(std::exception_ptr error) = 0;
    virtual bool cancelled() const = 0;
};

class RemoteMediaLoader : public std::enable_shared_from_this<RemoteMediaLoader> {
public:
    using Reader = std::function<Platform::Task<Bytes>(std::int64_t offset, std::int64_t count)>;
    static constexpr std::size_t taskLimit = 3;
    static constexpr std::int64_t readLimit = 262144;
    // The player's own type detection decides a file of no known type.
    static constexpr const char* genericMovieType = "video/*";

    static std::shared_ptr<RemoteMediaLoader> make(MediaEntry entry, Reader read);
    RemoteMediaLoader(const RemoteMediaLoader&) = delete;
    RemoteMediaLoader& operator=(const RemoteMediaLoader&) = delete;

    // Always true: the request is answered now or later.
    bool shouldWaitForLoading(const std::shared_ptr<LoadingRequest>& request);
    void didCancelLoading(const std::shared_ptr<LoadingRequest>& request);
    // Refuses new requests; the running reads end with a cancellation error.
    void stop();

    // The MIME type of the name's lower-cased extension, or the generic movie type.
    static std::string contentType(const std::string& name);

    const MediaEntry entry;
    std::size_t runningReads() const { return tasks_.size(); }
    std::size_t queuedDemands() const { return queued_.size(); }

private:
    struct Demand {
        std::shared_ptr<LoadingRequest> request;
        std::int64_t end = 0;
        std::int64_t offset = 0;
    };
    RemoteMediaLoader(MediaEntry e, Reader read) : entry(std::move(e)), read_(std::move(read)) {}
    void startDemands();
    static Platform::Task<void> serveDemand(std::weak_ptr<RemoteMediaLoader> weak, std::shared_ptr<Demand> demand);

    Reader read_;
    std::deque<std::shared_ptr<Demand>> queued_;
    bool stopped_ = false;
    std::map<const LoadingRequest*, Platform::TaskHandle> tasks_;
};

} // namespace Kaldrevian
