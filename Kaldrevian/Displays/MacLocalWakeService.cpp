/*
 * Turns a 32-byte public key into a service name and advertises it over DNS service discovery, on
 * a port whose listener drops each connection it accepts. Configuring derives the name, binds the
 * listener, then registers the name and port from a later main-actor task. The service counts as
 * advertised only once the registration replies without error. Failures at the listener or
 * registration step tear everything down before the owner's notice callback runs.
 */
#include "Kaldrevian/Displays/MacLocalWakeService.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/LogOnce.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Net/DnsServiceRegistration.h"
#include "Platform/Net/Tcp.h"

#include <fmt/format.h>

namespace Kaldrevian {

// Hashes the label followed by the key and writes the first 24 digest bytes as 48 hex digits. With
// the 7-character prefix the name is 55 characters, under the 63-byte limit of a DNS label. The
// same key gives the same name, so another holder of the key can compute it.
std::optional<std::string> localWakeServiceName(Platform::ByteView key) {
    if (key.size() != 32) return std::nullopt;
    static constexpr std::string_view label = "zorvik-local-wake-v1\n";
    Platform::Bytes input(label.begin(), label.end());
    input.insert(input.end(), key.begin(), key.end());
    const auto digest = Platform::Crypto::sha256(input);
    std::string name = "zorvik-";
    for (std::size_t i = 0; i < 24; ++i) name += fmt::format("{:02x}", digest[i]);
    return name;
}

namespace {
const Platform::Log& macLocalWakeServiceLog() {
    static const Platform::Log l("com.telvorani.kaldrevian.agent", "LocalWake");
    return l;
}
} // namespace

// Held by shared_ptr so that pending callbacks can keep weak references and do nothing once it is
// gone.
struct MacLocalWakeService::State : std::enable_shared_from_this<State> {
    MacLocalWakeService* owner = nullptr;
    std::shared_ptr<Platform::Net::TcpListener> listener;
    std::shared_ptr<Platform::Net::DnsServiceRegistration> registration;
    std::uint64_t registrationID = 0; // replies of an earlier registration are stale
    std::optional<std::string> name;
    bool advertised = false;

    void notice(const std::optional<std::string>& text) {
        if (auto f = owner->onNotice) f(text);
    }

    void fail(std::string_view step, const std::string& why) {
        // A missing mDNS daemon fails every start and reconfiguration alike: a terminal hears of it once.
        const auto level = Platform::firstOccurrence("local_wake_failed " + std::string(step) + " " + why)
                               ? Platform::Log::Level::error
                               : Platform::Log::Level::notice;
        macLocalWakeServiceLog().log(level, "local_wake_failed",
                                     {Platform::Log::pub("step", std::string(step)), Platform::Log::pub("error", why)});
        // Stopping comes before the notice, so a callback that configures again starts from
        // cleared state and its new listener is not torn down here.
        stop();
        notice(Platform::localized(failureText));
    }

    void stop() {
        if (registration) registration->cancel();
        registration.reset();
        // Makes replies still in flight stale. If registration 2 is pending, this moves the
        // counter to 3 and the next registration takes 4, so a late reply carrying 2 fails the
        // comparison.
        ++registrationID;
        if (listener) listener->close();
        listener.reset();
        name.reset();
        advertised = false;
    }

    void configure(Platform::ByteView key) {
        auto next = localWakeServiceName(key);
        if (!next) {
            stop();
            return;
        }
        // The same key with a live listener keeps its port and registration. After a failure both
        // name and listener are cleared, so the same key tries again.
        if (name == next && listener) return;
        stop();
        name = next;
        auto closeAtOnce = [](std::shared_ptr<Platform::Net::TcpConnection> connection) { connection->cancel(); };
        // Every address of both families; where IPv6 is off, IPv4 alone.
        std::string why;
        for (const char* any : {"::", "0.0.0.0"}) {
            try {
                // Port 0 lets the system choose a free port, which is read back from the listener
                // before registering.
                listener = Platform::Net::TcpListener::listen(any, 0, closeAtOnce);
                break;
            } catch (const Platform::Error& e) {
                // When both binds fail, the IPv4 error overwrites the IPv6 one and is the one
                // reported.
                why = e.what();
            }
        }
        if (!listener) return fail("listener", why);
        // The acceptor is ready once bound; the state arrives on the main actor
        // like any later one, so a stop in between makes it stale.
        std::weak_ptr<State> weakSelf = weak_from_this();
        std::weak_ptr<Platform::Net::TcpListener> weakListener = listener;
        Platform::MainActor::post([weakSelf, weakListener, n = *name] {
            auto self = weakSelf.lock();
            auto l = weakListener.lock();
            if (!self || !l) return;
            self->listenerReady(l, n);
        });
    }

    void listenerReady(const std::shared_ptr<Platform::Net::TcpListener>& l, const std::string& n) {
        // A listener that was replaced may still be alive elsewhere, so identity is checked as
        // well as lifetime.
        if (l != listener) return;
        const std::uint16_t port = l->port();
        if (port == 0) return fail("listener", "no port");
        registerService(n, port);
    }

    void registerService(const std::string& n, std::uint16_t port) {
        if (registration) return;
        const std::uint64_t id = ++registrationID;
        std::weak_ptr<State> weakSelf = weak_from_this();
        try {
            registration = Platform::Net::DnsServiceRegistration::start(
                {n, serviceType, serviceDomain, port}, [weakSelf, id](const std::optional<std::string>& error) {
                    auto self = weakSelf.lock();
                    if (!self || self->registrationID != id || !self->registration) return;
                    self->registrationReply(error);
                });
        } catch (const Platform::Error& e) {
            // A throw from the start takes the same path as an error reply, so the listener is
            // closed too.
            return fail("registration", e.what());
        }
    }

    void registrationReply(const std::optional<std::string>& error) {
        if (error) return fail("registration", *error);
        advertised = true;
        const auto& service = registration->service();
        macLocalWakeServiceLog().notice("local_wake_advertised",
                     {Platform::Log::pub("name", service.name), Platform::Log::pub("port", int(service.port))});
        notice(std::nullopt);
        if (auto f = owner->onAdvertised) f(service.name, service.port);
    }
};

MacLocalWakeService::MacLocalWakeService() : state_(std::make_shared<State>()) { state_->owner = this; }

MacLocalWakeService::~MacLocalWakeService() { state_->stop(); }

void MacLocalWakeService::configure(Platform::ByteView publicKey) {
    // The local reference keeps the state alive until the call returns.
    auto keep = state_; // a notice may reach code that drops this service
    keep->configure(publicKey);
}

void MacLocalWakeService::stop() { state_->stop(); }

// Set before the listener is bound, so a name alone does not mean the service is advertised.
const std::optional<std::string>& MacLocalWakeService::name() const { return state_->name; }

std::optional<std::uint16_t> MacLocalWakeService::listenerPort() const {
    if (!state_->listener) return std::nullopt;
    return state_->listener->port();
}

// Already true while the registration still awaits its first reply.
bool MacLocalWakeService::hasRegistration() const { return state_->registration != nullptr; }

bool MacLocalWakeService::advertised() const { return state_->advertised; }

} // namespace Kaldrevian
