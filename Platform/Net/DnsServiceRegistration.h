#pragma once
// One DNS-SD service registered with the local mDNS responder (the Avahi
// daemon on the system bus). Every reply is delivered on the main actor;
// after cancel() (or release) none is.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Platform::Net {

class DnsServiceRegistration {
public:
    struct Service {
        std::string name;   // instance name; never renamed on a conflict
        std::string type;   // "_name._tcp"
        std::string domain; // "local"
        std::uint16_t port = 0;
    };
    // Absent: the registration is established. A text: it failed (a name
    // conflict, no responder, the responder failed); nothing follows it.
    using Reply = std::function<void(const std::optional<std::string>& error)>;

    // Starts registering on any interface and protocol, without a host name
    // and without a TXT record. The connection to the responder is made on
    // the registration's own thread, so a slow bus never holds the caller.
    static std::shared_ptr<DnsServiceRegistration> start(Service service, Reply reply);
    ~DnsServiceRegistration(); // withdraws the service
    DnsServiceRegistration(const DnsServiceRegistration&) = delete;
    DnsServiceRegistration& operator=(const DnsServiceRegistration&) = delete;

    // Withdraws the service; idempotent, from the main actor.
    void cancel();
    const Service& service() const;

    struct Impl;
    explicit DnsServiceRegistration(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace Platform::Net
