#include "Platform/Net/DnsServiceRegistration.h"
#include "Platform/Core/Error.h"
#include "Platform/Core/RunLoop.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

namespace Platform::Net {

namespace {
// What the main actor shares with the replies posted to it.
struct Delivery {
    DnsServiceRegistration::Reply reply;
    bool cancelled = false; // main actor only
};
} // namespace

struct DnsServiceRegistration::Impl {
    Service service;
    std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
    AvahiThreadedPoll* poll = nullptr;
    // Touched on the poll's thread while it runs, and on the main actor once it is stopped.
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    bool finished = false; // a failure was reported: nothing follows

    void post(std::optional<std::string> error) {
        if (finished) return;
        if (error) finished = true;
        MainActor::post([d = delivery, error = std::move(error)] {
            if (d->cancelled || !d->reply) return;
            auto reply = d->reply; // a reply may cancel, which drops the closure
            reply(error);
        });
    }
    void fail(const std::string& what, int code) { post(what + ": " + avahi_strerror(code)); }

    // Adds and commits the one service unless it is in the group already.
    void publish(AvahiClient* c) {
        if (finished) return;
        if (!group) {
            group = avahi_entry_group_new(c, onGroup, this);
            if (!group) return fail("the entry group cannot be made", avahi_client_errno(c));
        }
        if (!avahi_entry_group_is_empty(group)) return;
        // No alternative name is ever taken: a conflict is the caller's to handle.
        int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                      service.name.c_str(), service.type.c_str(),
                                                      service.domain.c_str(), nullptr, service.port, nullptr);
        if (rc < 0) return fail(rc == AVAHI_ERR_COLLISION ? "the name is taken" : "the service cannot be added", rc);
        rc = avahi_entry_group_commit(group);
        if (rc < 0) return fail("the service cannot be committed", rc);
    }

    static void onClient(AvahiClient* c, AvahiClientState state, void* data) {
        auto* self = static_cast<Impl*>(data);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING: self->publish(c); break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The responder renames or re-announces its host: its records go
            // and the service is added again once it runs.
            if (self->group) avahi_entry_group_reset(self->group);
            break;
        case AVAHI_CLIENT_FAILURE: self->fail("the responder failed", avahi_client_errno(c)); break;
        case AVAHI_CLIENT_CONNECTING: break;
        }
    }

    static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
        auto* self = static_cast<Impl*>(data);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: self->post(std::nullopt); break;
        case AVAHI_ENTRY_GROUP_COLLISION: self->fail("the name is taken", AVAHI_ERR_COLLISION); break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->fail("the registration failed", avahi_client_errno(avahi_entry_group_get_client(g)));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING: break;
        }
    }

    static void onStart(AvahiTimeout*, void* data) {
        auto* self = static_cast<Impl*>(data);
        int error = 0;
        // The state callback runs inside this call already (running: publish).
        self->client = avahi_client_new(avahi_threaded_poll_get(self->poll), AvahiClientFlags(0), onClient, self, &error);
        if (!self->client) self->fail("no responder", error);
    }

    void stop() {
        if (!poll) return;
        avahi_threaded_poll_stop(poll); // joins its thread: no callback runs after it
        // Freed on its own while connected, so the daemon withdraws the
        // service before this returns (the client's free disconnects first).
        if (group) avahi_entry_group_free(group);
        if (client) avahi_client_free(client);
        client = nullptr;
        group = nullptr;
        avahi_threaded_poll_free(poll);
        poll = nullptr;
    }
};

DnsServiceRegistration::DnsServiceRegistration(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<DnsServiceRegistration> DnsServiceRegistration::start(Service service, Reply reply) {
    auto impl = std::make_unique<Impl>();
    impl->service = std::move(service);
    impl->delivery->reply = std::move(reply);
    impl->poll = avahi_threaded_poll_new();
    if (!impl->poll) throw Error("the DNS-SD thread cannot be made");
    timeval now{};
    avahi_elapse_time(&now, 0, 0);
    const AvahiPoll* api = avahi_threaded_poll_get(impl->poll);
    if (!api->timeout_new(api, &now, Impl::onStart, impl.get()) || avahi_threaded_poll_start(impl->poll) < 0) {
        avahi_threaded_poll_free(impl->poll);
        impl->poll = nullptr;
        throw Error("the DNS-SD thread cannot be started");
    }
    return std::make_shared<DnsServiceRegistration>(std::move(impl));
}

DnsServiceRegistration::~DnsServiceRegistration() { cancel(); }

void DnsServiceRegistration::cancel() {
    impl_->delivery->cancelled = true;
    impl_->delivery->reply = nullptr;
    impl_->stop();
}

const DnsServiceRegistration::Service& DnsServiceRegistration::service() const { return impl_->service; }

} // namespace Platform::Net
