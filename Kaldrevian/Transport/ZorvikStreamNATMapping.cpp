#include "Kaldrevian/Transport/ZorvikStreamNATMapping.h"
#include "Kaldrevian/Protocol/NetworkAddress.h"
#include "Platform/Core/RunLoop.h"
#include <arpa/inet.h>

namespace Kaldrevian {

ZorvikStreamMappingQueue ZorvikStreamMappingQueue::mainActor() {
    return {[](std::function<void()> f) { Platform::MainActor::post(std::move(f)); },
            [](std::chrono::milliseconds d, std::function<void()> f) -> std::function<void()> {
                auto handle = Platform::MainActor::after(d, std::move(f));
                return [handle]() mutable { handle.cancel(); };
            }};
}

ZorvikStreamMappingQueue ZorvikStreamMappingQueue::of(Platform::TimerQueue& queue) {
    return {[&queue](std::function<void()> f) { queue.async(std::move(f)); },
            [&queue](std::chrono::milliseconds d, std::function<void()> f) -> std::function<void()> {
                auto id = queue.after(d, std::move(f));
                return [&queue, id] { queue.cancel(id); };
            }};
}

ZorvikStreamPortMappingService systemPortMappingService() {
    return [](const Platform::Net::PortMapping::Request& request, Platform::Net::PortMapping::Executor executor,
              Platform::Net::PortMapping::Reply reply) -> std::shared_ptr<void> {
        return Platform::Net::PortMapping::create(request, std::move(executor), std::move(reply));
    };
}

ZorvikStreamNATMapping::ZorvikStreamNATMapping(ZorvikStreamPortMappingService service) : service_(std::move(service)) {}

ZorvikStreamNATMapping::~ZorvikStreamNATMapping() { cancel(); }

void ZorvikStreamNATMapping::cancelTimeout() {
    if (timeout) timeout();
    timeout = nullptr;
}

void ZorvikStreamNATMapping::cancel() {
    cancelTimeout();
    callback = nullptr;
    reference.reset();
}

void ZorvikStreamNATMapping::start(std::uint16_t port, ZorvikStreamMappingQueue queue, bool udp, Callback cb) {
    cancel();
    callback = std::move(cb);
    internalPort = port;
    mappingProtocol = udp ? protocolUDP : protocolTCP;
    Platform::Net::PortMapping::Request request;
    request.protocol = mappingProtocol;
    request.internalPort = port;
    request.externalPort = 0;
    request.lifetime = leaseSeconds;
    request.interfaceIndex = 0;
    std::weak_ptr<ZorvikStreamNATMapping> weak = weak_from_this();
    if (service_) reference = service_(request, queue.async, [weak](const Platform::Net::PortMappingReply& reply) {
        if (auto self = weak.lock()) self->replied(reply);
    });
    if (!reference) {
        auto report = callback;
        cancel();
        if (report) report(std::nullopt, ZorvikStreamNATStatus::unavailable);
        return;
    }
    timeout = queue.after(timeoutDelay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        auto report = self->callback;
        self->timeout = nullptr;
        self->cancel();
        if (report) report(std::nullopt, ZorvikStreamNATStatus::unavailable);
    });
}

void ZorvikStreamNATMapping::replied(const Platform::Net::PortMappingReply& reply) {
    cancelTimeout();
    if (!callback) return;
    auto report = callback; // the callback stays installed for later replies
    if (reply.error != 0) {
        report(std::nullopt, reply.error == Platform::Net::PortMapping::errorDoubleNAT ? ZorvikStreamNATStatus::doubleNAT
                                                                                         : ZorvikStreamNATStatus::unavailable);
        return;
    }
    char text[16] = {};
    in_addr a{htonl(reply.externalAddress)};
    bool written = ::inet_ntop(AF_INET, &a, text, sizeof text) != nullptr;
    if ((reply.protocol & mappingProtocol) != 0 && reply.internalPort == internalPort && reply.lifetime != 0 && written) {
        if (reply.externalPort > 1023 && isPublicAddress(text)) {
            report(ZorvikStreamTCPCandidate{text, reply.externalPort, ZorvikStreamTCPCandidate::Kind::natMapping}, ZorvikStreamNATStatus::mapped);
        } else {
            report(std::nullopt, ZorvikStreamNATStatus::noPublicAddress);
        }
        return;
    }
    report(std::nullopt, ZorvikStreamNATStatus::unavailable);
}

} // namespace Kaldrevian
