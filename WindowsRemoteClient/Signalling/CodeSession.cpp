/*
 * Runs one code attempt as coroutines: the room task polls the relay for the PC's approval, opens
 * the signal socket and reads from it, while a hello task repeats the viewer's hello and a sender
 * task drains the queue that send() fills. They share closed_, socket_ and pending_, and look at
 * closed_ again after a suspension, because stop() may have run meanwhile. stop() cancels the
 * tasks, closes the socket and starts a separate task that deletes the room once the room task has
 * ended.
 */
#include "WindowsRemoteClient/Signalling/CodeSession.h"
#include "WindowsRemoteClient/Signalling/RequestRedaction.h"

#include "WindowsRemoteClient/Signalling/AccountAccess.h"
#include "WindowsRemoteClient/Signalling/AccountErrors.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Web/WebSocket.h"

namespace WindowsRemoteClient {

namespace {
using SignalTexts::maximumMessageBytes;
// Wall-clock time, because the route's deadline is in Unix seconds and is compared with this
// value.
double now() { return Platform::wallSecondsSince1970(); }

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const Platform::Error& error) {
        return error.localizedDescription();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}
} // namespace

// ---- tracked tasks ----

struct WindowsCodeSession::Finished {
    bool done = false;
    std::vector<Platform::Completion<void>> waiters;
    // Sets done before resolving, so a resumed waiter already sees it, and moves the list out
    // first, so resumed code cannot change the vector being walked.
    void finish() {
        done = true;
        auto w = std::move(waiters);
        waiters.clear();
        for (auto& c : w) c.resolve();
    }
};

WindowsCodeSession::Running WindowsCodeSession::spawnTracked(Platform::Task<void> body) {
    auto finished = std::make_shared<Finished>();
    // The lambda captures nothing: parameters live in the coroutine frame, while captures would
    // die with the lambda object when this function returns.
    auto wrapper = [](Platform::Task<void> t, std::shared_ptr<Finished> f) -> Platform::Task<void> {
        std::exception_ptr error;
        try {
            co_await std::move(t);
        } catch (...) {
            error = std::current_exception();
        }
        f->finish();
        // Rethrown after finish(), so waiters are released on failure too and the error still
        // reaches the log handler.
        if (error) std::rethrow_exception(error);
    };
    static const Platform::Log log("com.telvorani.kaldrevian.viewer", "WindowsCodeSignal");
    auto handle = Platform::spawn(wrapper(std::move(body), finished), [](std::exception_ptr e) {
        log.error("code_task_failed", {Platform::Log::pub("error", redactedRequestSecrets(describe(e)))});
    });
    return Running{handle, finished};
}

// ---- object ----

WindowsCodeSession::WindowsCodeSession(WindowsCodeRoute route) : route_(std::move(route)) {}

// weak_from_this() belongs to core, the first shared_ptr made for the object; the second one, with
// its own deleter, does not replace it. Tasks that lock the weak pointer thus prolong the object's
// life but not the owner's handle, and dropping the handle calls stop() even while the room task
// runs.
std::shared_ptr<WindowsCodeSession> WindowsCodeSession::make(WindowsCodeRoute route) {
    std::shared_ptr<WindowsCodeSession> core(new WindowsCodeSession(std::move(route)));
    // The owner's handle: its last copy stops the session, whose room task then lets go.
    auto* raw = core.get();
    return std::shared_ptr<WindowsCodeSession>(raw, [core = std::move(core)](WindowsCodeSession* s) mutable {
        s->stop();
        core.reset();
    });
}

WindowsCodeSession::~WindowsCodeSession() { stop(); }

void WindowsCodeSession::start() {
    auto body = [](std::weak_ptr<WindowsCodeSession> weak) -> Platform::Task<void> {
        auto self = weak.lock();
        if (!self) co_return;
        auto run = self->roomTask();
        co_await std::move(run);
    };
    task_ = spawnTracked(body(weak_from_this()));
}

// Reports before stopping, because stop() sets closed_, which would silence the report. A
// cancelled task or an already closed session ends without one.
void WindowsCodeSession::failWith(const std::exception_ptr& error, bool cancelled) {
    if (!closed_ && !cancelled && onFailure) onFailure(describe(error));
    stop();
}

Platform::Task<void> WindowsCodeSession::roomTask() {
    auto self = shared_from_this(); // the room task keeps the session for its run
    std::exception_ptr failure;
    try {
        auto steps = roomSteps();
        co_await std::move(steps);
    } catch (...) {
        failure = std::current_exception();
    }
    // The exception is carried out of the handler because C++ allows no co_await inside a catch
    // block.
    if (failure) failWith(failure, co_await Platform::isCancelled());
}

Platform::Task<void> WindowsCodeSession::roomSteps() {
    network_ = std::make_shared<Platform::Web::HTTPSClient>(route_.trust());
    while (true) {
        if (closed_ || co_await Platform::isCancelled()) co_return;
        // Checked before each poll: with a deadline 10 s ahead, polls run at about 0 to 9 s and
        // the next pass throws.
        if (now() >= route_.deadline()) throw WindowsAccountError::expired();
        auto request = route_.roomRequest("/state", "GET");
        request.maxBodyBytes = maximumStateBytes;
        // A local copy keeps the client alive when stop() resets network_ during the fetch.
        auto client = network_;
        auto asking = client->fetch(std::move(request));
        Platform::Web::Response answer;
        try {
            answer = co_await std::move(asking);
        } catch (const Platform::Web::URLError& e) {
            // A longer body than the limit is an invalid answer, not a network failure.
            if (e.code() == Platform::Web::URLError::dataLengthExceedsMaximum) throw WindowsAccountError::invalidResponse();
            throw;
        }
        if (closed_ || co_await Platform::isCancelled()) co_return;
        // Only a 200 counts: nothing follows a redirect.
        if (answer.status != 200 || answer.body.size() > maximumStateBytes) throw WindowsAccountError::invalidResponse();
        auto state = decode<State>(ByteView(answer.body));
        if (state.state == "pending") {
            if (onStatus) onStatus(Platform::localized("컴퓨터에서 연결을 허용해 주세요"));
            auto pause = Platform::sleepOnContinuousClock(Platform::seconds(1));
            co_await std::move(pause);
            continue;
        }
        if (state.state != "accepted") throw WindowsAccountError::invalidResponse();
        break;
    }
    auto ws = route_.signalRequest();
    ws.maximumMessageBytes = maximumMessageBytes;
    // Set before onReady, because a send() made there starts a sender that fails without a socket.
    socket_ = Platform::Web::WebSocket::connect(std::move(ws), route_.trust());
    auto socket = socket_;
    if (onStatus) onStatus(Platform::localized("컴퓨터 연결 중…"));
    std::vector<WindowsICE::Server> servers;
    auto stun = Platform::InfoPlist::main().string("WindowsSTUNHost3478");
    if (stun && !stun->empty()) servers.push_back(WindowsICE::Server{{"stun:" + *stun + ":3478"}});
    auto ice = iceServers(servers);
    if (onReady) onReady(ice);
    // Started after onReady, so a hello sent there is already in hello_ for the first pass. If
    // onReady stopped the session, that pass sees closed_ and ends.
    retry_ = spawnTracked(helloTask(weak_from_this()));
    if (closed_) co_return;
    while (true) {
        auto receiving = socket->receive();
        auto message = co_await std::move(receiving);
        if (closed_ || co_await Platform::isCancelled()) co_return;
        if (message.binary || message.data.size() > maximumMessageBytes) throw WindowsAccountError::invalidResponse();
        const std::string text = message.text();
        if (auto error = SignalTexts::relayError(text)) {
            // Tolerated only until the PC's hello has come; after it, this error ends the session
            // like any other relay error.
            if (*error == "peer_not_connected" && !receivedHello_) continue;
            throw WindowsAccountError::disconnected();
        }
        auto decoded = decode<SignalMessage>(ByteView(message.data));
        if (decoded.asHello()) receivedHello_ = true;
        if (onMessage) onMessage(decoded);
        if (closed_) co_return;
    }
}

// Repeats the last hello each second until the PC's arrives. The inner block drops the strong
// pointer before the sleep, so a pause does not keep the session alive. Counted from its start,
// passes at 0 to 19 s send and the one at 20 s gives up.
Platform::Task<void> WindowsCodeSession::helloTask(std::weak_ptr<WindowsCodeSession> weak) {
    const double deadline = now() + 20;
    while (true) {
        {
            auto self = weak.lock();
            if (!self || self->closed_ || self->receivedHello_ || co_await Platform::isCancelled()) co_return;
            if (now() >= deadline) {
                // Reported once; the session then ends, so nothing later reports again.
                if (self->onFailure) self->onFailure(WindowsAccountError::disconnected().localizedDescription());
                self->stop();
                co_return;
            }
            if (self->hello_) self->send(*self->hello_);
        }
        try {
            auto pause = Platform::sleepOnContinuousClock(Platform::seconds(1));
            co_await std::move(pause);
        } catch (const Platform::CancellationError&) {
            co_return; // stopped
        }
    }
}

void WindowsCodeSession::send(const SignalMessage& message) {
    if (closed_) return;
    if (message.asHello()) hello_ = message;
    std::exception_ptr refused;
    try {
        pending_.push_back(SignalTexts::encodeForQueue(message, pending_.size()));
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        if (onFailure) onFailure(describe(refused));
        stop();
        return;
    }
    // A running sender picks up the new entry itself, so a second one is not started and the
    // queue's order holds.
    if (!sender_) sender_ = spawnTracked(senderTask(weak_from_this(), ++senderGeneration_));
}

// Writes queued texts one at a time. The generation lets a task clear sender_ only while sender_
// still stands for that task.
Platform::Task<void> WindowsCodeSession::senderTask(std::weak_ptr<WindowsCodeSession> weak, std::uint64_t generation) {
    auto self = weak.lock();
    auto done = [&] {
        if (self && self->senderGeneration_ == generation) self->sender_.reset();
    };
    while (self && !self->closed_ && !self->pending_.empty()) {
        std::exception_ptr error;
        if (!self->socket_) {
            error = std::make_exception_ptr(WindowsAccountError::disconnected());
        } else {
            auto text = std::move(self->pending_.front());
            self->pending_.pop_front();
            auto socket = self->socket_;
            // Released during the write, so a slow one does not hold the session; the local socket
            // copy stays valid.
            self.reset();
            try {
                auto sending = socket->send(std::move(text));
                co_await std::move(sending);
            } catch (...) {
                error = std::current_exception();
            }
            self = weak.lock();
            if (!self) co_return;
        }
        if (error) {
            // Clears sender_ first, so the stop() below finds no sender to cancel and does not
            // cancel the task it runs in.
            done();
            if (!self->closed_) {
                if (self->onFailure) self->onFailure(describe(error));
                self->stop();
            }
            co_return;
        }
    }
    done();
}

// Later calls return at once, so one close and one deletion follow. closed_ is set before anything
// else, and the room task's Finished is taken before its handle is reset.
void WindowsCodeSession::stop() {
    if (closed_) return;
    closed_ = true;
    std::shared_ptr<Finished> former = task_ ? task_->finished : nullptr;
    for (auto* t : {&task_, &sender_, &retry_}) {
        if (*t) (*t)->handle.cancel();
        t->reset();
    }
    if (socket_) socket_->cancel(Platform::Web::closeGoingAway);
    socket_.reset();
    network_.reset();
    pending_.clear();
    // Takes its own copy of the route, so the deletion can outlast the session. It waits for the
    // room task first, which may itself be the caller of stop(); waiting in a separate task avoids
    // a deadlock.
    auto end = [](WindowsCodeRoute route, std::shared_ptr<Finished> former) -> Platform::Task<void> {
        if (former && !former->done) {
            std::function<void(Platform::Completion<void>)> wait = [former](Platform::Completion<void> c) {
                if (former->done) c.resolve();
                else former->waiters.push_back(c);
            };
            auto awaiter = Platform::awaitCallback<void>(std::move(wait));
            co_await awaiter;
        }
        auto deletion = route.deleteRoom();
        co_await std::move(deletion);
    };
    released_ = spawnTracked(end(route_, former)).finished;
}

bool WindowsCodeSession::isRoomReleased() const { return released_ && released_->done; }

} // namespace WindowsRemoteClient
