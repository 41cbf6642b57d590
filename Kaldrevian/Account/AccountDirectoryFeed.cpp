/*
 * Runs the directory connections on behalf of its consumers. The first subscribe spawns run, which
 * asks supports and then calls connectAndReceive for each connection; that loop applies snapshots
 * and wakes the consumers, while a separate keepAlive task watches the same connection. The
 * generation ties them together: stop replaces it, and a coroutine that finds another value after
 * an await gives up its work. When a connection ends, its error goes back to run, which either
 * tries again or calls stop.
 */
#include "Kaldrevian/Account/AccountDirectoryFeed.h"

#include "Platform/Core/Log.h"
#include "Platform/Web/HTTPSClient.h"

namespace Kaldrevian {

using Platform::CancellationError;
using Platform::Duration;
using Platform::Task;
using Platform::UUID;

namespace {

const Platform::Log& log() {
    static const Platform::Log l("Quorrelix", "directory");
    return l;
}

Duration uptime() { return Platform::Clock::current().uptime(); }

} // namespace

// The state of one connection, shared by its receive loop and keep-alive.
// Its times are on the monotonic clock, so a wall-clock step neither hides a
// dead connection nor drops a healthy one.
struct AccountDirectoryFeed::Connection {
    std::shared_ptr<AccountDirectorySocket> socket;
    AccountDirectorySequence sequence;
    Duration connectedAt{}, lastReceivedAt{}, lastSentAt{};
    std::exception_ptr keepAliveFailure;
    Platform::TaskHandle keepAlive;
};

// The feed has to live in a shared_ptr, since subscribe and the coroutines take weak or shared
// pointers to it. disconnected may be empty; the other callbacks are called without a check.
std::shared_ptr<AccountDirectoryFeed> AccountDirectoryFeed::make(Supports supports, Connect connect, Apply apply,
                                                                 Disconnected disconnected) {
    auto feed = std::make_shared<AccountDirectoryFeed>();
    feed->supports = std::move(supports);
    feed->connect = std::move(connect);
    feed->apply = std::move(apply);
    feed->disconnected = std::move(disconnected);
    return feed;
}

// Rethrows the error to sort it by type. Refused upgrades, invalid snapshots, cancellation and a
// null error are final.
bool AccountDirectoryFeed::isRetryableDirectoryError(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const Platform::Web::URLError& e) {
        using U = Platform::Web::URLError;
        return e.code() == U::networkConnectionLost || e.code() == U::timedOut || e.code() == U::cannotConnectToHost ||
               e.code() == -1009; // notConnectedToInternet
    } catch (const AccountDirectoryFailure& f) {
        switch (f.kind()) {
        case AccountDirectoryFailure::Kind::server:
            return f.reason() == "directory_expired" || f.reason() == "account_directory_unavailable";
        case AccountDirectoryFailure::Kind::disconnected:
        case AccountDirectoryFailure::Kind::expired: return true;
        default: return false;
        }
    } catch (...) {
        return false;
    }
}

void AccountDirectoryFeed::yieldToAll(Update u) {
    for (auto& [id, producer] : consumers) producer.yield(u);
}

void AccountDirectoryFeed::subscribe(Channel::Producer continuation, UUID id) {
    consumers[id] = continuation;
    // The termination handler holds a weak pointer, so a stored producer does not keep the feed
    // alive.
    std::weak_ptr<AccountDirectoryFeed> weak = weak_from_this();
    continuation.onTermination([weak, id] {
        if (auto feed = weak.lock()) feed->unsubscribe(id);
    });
    // A late subscriber learns at once that a list is already applied, and then shares the run in
    // progress.
    if (hasSnapshot) continuation.yield(Update::snapshot);
    if (task) return;
    generation = UUID::random();
    task = Platform::spawn(run(weak, generation));
}

void AccountDirectoryFeed::unsubscribe(UUID id) {
    consumers.erase(id);
    if (consumers.empty()) stop(std::make_exception_ptr(CancellationError()));
}

void AccountDirectoryFeed::stop(std::exception_ptr error) {
    // Replaced before anything else, so a coroutine of the old run that resumes later sees that it
    // is out of date.
    generation = UUID::random();
    if (task) task->cancel();
    task.reset();
    if (socket) socket->close();
    socket.reset();
    // Consumers are moved out before any is finished. If finishing one runs its termination
    // handler, unsubscribe would otherwise erase from the map being walked.
    auto taken = std::move(consumers);
    consumers.clear();
    if (hasSnapshot) {
        hasSnapshot = false;
        if (disconnected) disconnected();
    }
    for (auto& [id, producer] : taken) producer.finish(error);
}

Task<void> AccountDirectoryFeed::run(std::weak_ptr<AccountDirectoryFeed> weak, UUID generation) {
    {
        auto self = weak.lock();
        if (!self) co_return;
        bool supported = false;
        std::exception_ptr failure;
        try {
            supported = co_await self->supports();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (self->generation == generation) self->stop(failure);
            co_return;
        }
        if (self->generation != generation || co_await Platform::isCancelled()) co_return;
        if (!supported) {
            // The update goes out first because stop empties the consumers. The null error marks
            // an end that is not a failure.
            self->yieldToAll(Update::unsupported);
            self->stop(nullptr);
            co_return;
        }
    }
    // Counts over the whole run: at most three connections.
    int attempt = 0;
    for (;;) {
        auto self = weak.lock();
        if (!self) co_return;
        const std::exception_ptr error = co_await self->connectAndReceive(generation);
        if (self->generation != generation || co_await Platform::isCancelled()) co_return;
        if (self->socket) self->socket->close();
        self->socket.reset();
        // The applied list is reported as lost before the pause, not only once the retries run
        // out.
        if (self->hasSnapshot) {
            self->hasSnapshot = false;
            if (self->disconnected) self->disconnected();
        }
        // attempt is 0, 1 and 2 for the three connections, with pauses of 1 s after the first and
        // 3 s after the second. A failure of the third ends the run even if its error could be
        // retried.
        if (attempt == 2 || !isRetryableDirectoryError(error)) {
            self->stop(error);
            co_return;
        }
        // Held across the pause, this pointer would keep an abandoned feed alive until the sleep
        // ended.
        self.reset();
        bool cancelled = false;
        try {
            co_await Platform::sleep(Platform::seconds(attempt == 0 ? 1 : 3));
        } catch (const CancellationError&) {
            cancelled = true;
        }
        self = weak.lock();
        if (!self) co_return;
        if (cancelled) {
            if (self->generation == generation) self->stop(std::make_exception_ptr(CancellationError()));
            co_return;
        }
        if (self->generation != generation || co_await Platform::isCancelled()) co_return;
        ++attempt;
        log().info("directory_reconnecting", {Platform::Log::pub("attempt", attempt)});
    }
}

// Returns the error that ended the connection instead of throwing it, so run treats connecting,
// receiving and keep-alive failures alike.
Task<std::exception_ptr> AccountDirectoryFeed::connectAndReceive(UUID generation) {
    // Keeps the feed alive while this coroutine is suspended, since its members are used after the
    // awaits.
    auto self = shared_from_this();
    std::shared_ptr<AccountDirectorySocket> opened;
    std::exception_ptr connectFailure;
    try {
        opened = co_await connect();
    } catch (...) {
        connectFailure = std::current_exception();
    }
    if (connectFailure) co_return connectFailure;
    if (this->generation != generation || co_await Platform::isCancelled()) {
        // stop cannot reach this socket, which is not yet stored in the feed, so it is closed
        // here.
        if (opened) opened->close();
        co_return std::make_exception_ptr(CancellationError());
    }
    socket = opened;
    auto c = std::make_shared<Connection>();
    c->socket = opened;
    // Counting from the connect makes the first heartbeat due after 20 s, not at the first step.
    c->connectedAt = c->lastReceivedAt = c->lastSentAt = uptime();
    c->keepAlive = Platform::spawn(keepAlive(weak_from_this(), c, generation));

    std::exception_ptr error;
    try {
        for (;;) {
            if (this->generation != generation || co_await Platform::isCancelled()) throw CancellationError();
            const Bytes message = co_await opened->receive();
            // stop may have run during the wait, and a message from an abandoned connection must
            // not reach apply.
            if (this->generation != generation || co_await Platform::isCancelled()) throw CancellationError();
            if (message.size() > maximumDirectoryMessageBytes) throw AccountDirectoryFailure::invalidSnapshot();
            auto m = classifyDirectoryMessage(message);
            if (m.kind == AccountDirectoryMessage::Kind::heartbeat) {
                c->lastReceivedAt = uptime();
                continue;
            }
            if (m.kind == AccountDirectoryMessage::Kind::failure) throw *m.failure;
            const auto& snapshot = *m.snapshot;
            // A new connection must not continue the subscription already seen.
            if (!c->sequence.subscription && previousSubscription && snapshot.subscriptionId == *previousSubscription)
                throw AccountDirectoryFailure::invalidSnapshot();
            c->sequence.accept(snapshot, Platform::Clock::current().wallNow());
            // stop leaves this set, so the check above also holds for later runs of the same feed.
            previousSubscription = snapshot.subscriptionId;
            // The list is applied and hasSnapshot set before the consumers are woken, so the
            // update announces a list already in place. If apply throws, the connection ends and
            // nobody is woken.
            apply(snapshot);
            hasSnapshot = true;
            c->lastReceivedAt = uptime();
            yieldToAll(Update::snapshot);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // When keepAlive closes the socket, receive fails with an error of its own. The stored one,
    // such as expired, names the real cause and decides whether run retries.
    if (c->keepAliveFailure) error = c->keepAliveFailure;
    c->keepAlive.cancel();
    opened->close();
    co_return error;
}

// Wakes every 5 s, so a limit is noticed up to about 5 s after it has passed. It holds the feed
// only during the generation check.
Task<void> AccountDirectoryFeed::keepAlive(std::weak_ptr<AccountDirectoryFeed> weak, std::shared_ptr<Connection> c,
                                           UUID generation) {
    const Duration step = Platform::seconds(keepAliveStepSeconds);
    for (;;) {
        if (co_await Platform::isCancelled()) co_return;
        bool cancelled = false;
        try {
            co_await Platform::sleep(step);
        } catch (const CancellationError&) {
            cancelled = true;
        }
        if (cancelled) co_return;
        {
            auto self = weak.lock();
            if (!self || self->generation != generation) co_return;
        }
        const Duration now = uptime();
        // Expiry is tested first, then the wait for a first snapshot, then silence. Heartbeat
        // replies do not replace a first snapshot: without one the connection ends after 20 s even
        // if replies arrive. With heartbeats about 20 s apart, the 45 s of silence leave room for
        // two unanswered ones.
        std::optional<AccountDirectoryFailure> failure;
        // Only the subscription's end is a time of the service: wall clock.
        if (c->sequence.expiresAt && Platform::wallSecondsSince1970() >= double(*c->sequence.expiresAt))
            failure = AccountDirectoryFailure::expired();
        else if (!c->sequence.subscription && now - c->connectedAt >= Platform::seconds(firstSnapshotSeconds))
            failure = AccountDirectoryFailure::disconnected();
        else if (now - c->lastReceivedAt >= Platform::seconds(silenceSeconds))
            failure = AccountDirectoryFailure::disconnected();
        if (failure) {
            if (!co_await Platform::isCancelled()) {
                // Must be stored before the close, which wakes the receive loop that reads it.
                c->keepAliveFailure = std::make_exception_ptr(*failure);
                c->socket->close();
            }
            co_return;
        }
        if (now - c->lastSentAt >= Platform::seconds(heartbeatSeconds)) {
            std::exception_ptr sendFailure;
            try {
                co_await c->socket->send(directoryHeartbeatText);
            } catch (...) {
                sendFailure = std::current_exception();
            }
            if (co_await Platform::isCancelled()) co_return;
            if (sendFailure) {
                c->keepAliveFailure = sendFailure;
                c->socket->close();
                co_return;
            }
            // Taken after the send completes, so a slow send also puts off the next heartbeat.
            c->lastSentAt = uptime();
        }
    }
}

} // namespace Kaldrevian
