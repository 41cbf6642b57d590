#pragma once
#include "Kaldrevian/Protocol/ZorvikStreamTCPCandidate.h"
#include "Platform/Core/TimerQueue.h"
#include "Platform/Net/PortMapping.h"
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace Kaldrevian {

// Where the port mappings' replies, time-outs and reports run: the stream
// engine's queue, or the main actor.
struct ZorvikStreamMappingQueue {
    std::function<void(std::function<void()>)> async;
    // Schedules work; the result cancels it (harmless after it ran).
    std::function<std::function<void()>(std::chrono::milliseconds, std::function<void()>)> after;

    static ZorvikStreamMappingQueue mainActor();
    // The queue must outlive everything that uses it.
    static ZorvikStreamMappingQueue of(Platform::TimerQueue& queue);
};

// The system's port-mapping service as the mappings call it; dropping the
// handle releases the request.
using ZorvikStreamPortMappingService = std::function<std::shared_ptr<void>(
    const Platform::Net::PortMapping::Request&, Platform::Net::PortMapping::Executor, Platform::Net::PortMapping::Reply)>;
ZorvikStreamPortMappingService systemPortMappingService();

// Maps the direct listener's port on the router and reports a candidate of
// kind `natMapping` or the reason there is none. Used on its queue only.
class ZorvikStreamNATMapping : public std::enable_shared_from_this<ZorvikStreamNATMapping> {
public:
    using Callback = std::function<void(std::optional<ZorvikStreamTCPCandidate>, ZorvikStreamNATStatus)>;
    static constexpr std::uint32_t protocolUDP = 16;
    static constexpr std::uint32_t protocolTCP = 32;
    static constexpr std::chrono::milliseconds timeoutDelay{8000};
    static constexpr std::uint32_t leaseSeconds = 120;

    explicit ZorvikStreamNATMapping(ZorvikStreamPortMappingService service = systemPortMappingService());
    ~ZorvikStreamNATMapping();

    // A failed start reports `unavailable` at once, on the caller's thread.
    void start(std::uint16_t internalPort, ZorvikStreamMappingQueue queue, bool udp, Callback callback);
    // Ends the mapping without any report.
    void cancel();

    std::shared_ptr<void> reference;
    std::function<void()> timeout; // cancels the pending time-out
    Callback callback;
    std::uint16_t internalPort = 0;
    std::uint32_t mappingProtocol = protocolTCP;

private:
    void replied(const Platform::Net::PortMappingReply& reply);
    void cancelTimeout();
    ZorvikStreamPortMappingService service_;
};

} // namespace Kaldrevian
