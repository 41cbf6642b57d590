/*
 * Accepts TCP connections and holds each in waiting_ until its first message arrives, then hands
 * both to onFirst_. A connection leaves the map through that message, its own end, the hello
 * deadline or the closing of the listener. The callbacks keep a weak pointer to the listener and
 * look the connection up again when they run, so a late one finds nothing and returns.
 */
#include "Kaldrevian/Rendezvous/LocalSignalListener.h"
#include "Platform/Core/Log.h"
#include "Platform/Net/Tcp.h"

namespace Kaldrevian {

namespace {
const Platform::Log& log() {
    static const Platform::Log instance("com.telvorani.kaldrevian", "LocalSignalling");
    return instance;
}
} // namespace

void LocalSignalListener::logClosed(const std::string& cause, const std::string& detail) {
    log().notice("local_signal_closed", {Platform::Log::pub("cause", cause), Platform::Log::pub("detail", detail)});
}

LocalSignalListener::LocalSignalListener(Limits limits, FirstMessage onFirst) : limits_(limits), onFirst_(std::move(onFirst)) {}

LocalSignalListener::~LocalSignalListener() { close(); }

std::shared_ptr<LocalSignalListener> LocalSignalListener::listen(const std::string& address, std::uint16_t port, Limits limits,
                                                                 FirstMessage onFirst) {
    auto self = std::make_shared<LocalSignalListener>(limits, std::move(onFirst));
    std::weak_ptr<LocalSignalListener> weak = self;
    // A strong pointer here would make a cycle: self holds the TcpListener, and its handler would
    // hold self.
    self->listener_ = Platform::Net::TcpListener::listen(address, port, [weak](std::shared_ptr<Platform::Net::TcpConnection> c) {
        auto self = weak.lock();
        if (!self) {
            c->cancel();
            return;
        }
        self->accepted(SignalConnection::make(std::move(c)));
    });
    return self;
}

// Gives 0 as long as listen has not stored a listener.
std::uint16_t LocalSignalListener::port() const { return listener_ ? listener_->port() : 0; }

void LocalSignalListener::close() {
    if (listener_) listener_->close();
    // Taken out of the field first, so a callback that runs during the loop finds no entry.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [_, w] : waiting) {
        // Detached before end, so that closing the listener does not log each connection as
        // closed.
        w.connection->onEnd = nullptr;
        w.connection->end("listener closed");
    }
}

void LocalSignalListener::accepted(std::shared_ptr<SignalConnection> connection) {
    // With a maximum of 8, the ninth connection is refused while eight wait.
    if (waiting_.size() >= limits_.maximumWaiting) {
        // Refused before anything is read: no buffer, no timer.
        connection->end("too many connections waiting");
        logClosed("too_many_waiting", "more than " + std::to_string(limits_.maximumWaiting) + " connections without a hello");
        return;
    }
    // Serves only as a map key and is not dereferenced. A shared pointer captured in the
    // connection's own callbacks would keep it alive.
    auto* key = connection.get();
    std::weak_ptr<LocalSignalListener> weak = weak_from_this();
    connection->onMessage = [weak, key](const SignalMessage& first) {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->waiting_.find(key);
        if (it == self->waiting_.end()) return;
        auto c = std::move(it->second.connection);
        self->waiting_.erase(it);
        // This may destroy the running lambda and its captures, so the lines below use only self,
        // c and first.
        c->onMessage = nullptr;
        c->onEnd = nullptr;
        if (self->onFirst_) self->onFirst_(c, first);
        else c->end("nobody takes connections");
        // The connection is still inside its own receive call.
        Platform::MainActor::post([c] {});
    };
    connection->onEnd = [weak, key](const std::string& reason) {
        auto self = weak.lock();
        // Once the connection was handed over or dropped, its end is not logged here.
        if (!self || !self->waiting_.count(key)) return;
        std::string cause = "closed";
        if (auto failure = SignalConnection::receiveFailureCause(reason))
            cause = *failure == SignalConnection::ReceiveFailure::framing ? "framing" : "json";
        logClosed(cause, reason);
        self->drop(key);
    };
    Waiting w{connection, Platform::MainActor::after(limits_.helloDeadline, [weak, key] {
                  auto self = weak.lock();
                  if (!self) return;
                  auto it = self->waiting_.find(key);
                  if (it == self->waiting_.end()) return;
                  auto c = it->second.connection;
                  // Detached first, so that end does not log a second cause or drop the entry
                  // early.
                  c->onEnd = nullptr;
                  c->end("hello deadline");
                  logClosed("hello_deadline", fmt::format("no hello within {:g} s", Platform::toSeconds(self->limits_.helloDeadline)));
                  self->drop(key);
              })};
    // The entry must be in the map before start, or a first message handled at once would find
    // none and be ignored.
    waiting_.emplace(key, std::move(w));
    connection->start();
}

void LocalSignalListener::drop(SignalConnection* key) {
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return;
    // Released after this main-actor turn: the connection may be inside its own callback.
    auto c = std::move(it->second.connection);
    waiting_.erase(it);
    // The empty task does nothing but hold c until it has run.
    Platform::MainActor::post([c] {});
}

} // namespace Kaldrevian
