/*
 * Runs one account-based signalling session, from the request that creates it to the one that ends
 * it. start() spawns a task that polls until the PC accepts, then opens web sockets one after
 * another and hands each received message to onMessage. Failures inside the socket loop go through
 * judge and retryStep; whatever escapes reaches run(), which reports it and calls stop(). The
 * closed_ flag, the access validity and task cancellation are checked again after waits, because
 * any of them may have changed meanwhile. stop() is the common end: it cancels the tasks, drops
 * the callbacks and ends the session on the account service.
 */
#include "WindowsRemoteClient/Signalling/WindowsCloudSession.h"
#include "WindowsRemoteClient/Signalling/RequestRedaction.h"

#include "WindowsRemoteClient/Protocol/TransientNetworkError.h"
#include "WindowsRemoteClient/Signalling/SignalTexts.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"
#include "Platform/Web/URL.h"
#include "Platform/Web/WebSocket.h"

#include <cmath>

namespace WindowsRemoteClient {

using Platform::localized;

// ---- failure-stage text ----

namespace {
// Unknown stage names fall through to a general text, so a new stage works without an entry here.
std::string stageText(const std::string& stage) {
    if (stage == "renew") return localized("접속 권한 갱신");
    if (stage == "ping") return localized("접속 정보 서버 연결의 응답 확인");
    if (stage == "send") return localized("연결 정보 전송");
    if (stage == "prepare_send") return localized("연결 정보 전송 준비");
    if (stage == "receive_or_setup") return localized("연결 정보 수신 또는 통신 준비");
    if (stage == "recovery") return localized("접속 정보 서버 연결 복구");
    return localized("접속 정보 통신");
}

double windowsCloudSessionNow() { return Platform::wallSecondsSince1970(); }
// Floored to whole seconds to match authorizationExpiresAt_, which alive() compares with it.
std::int64_t wholeNow() { return std::int64_t(std::floor(windowsCloudSessionNow())); }

// The pointer must not be null: rethrowing is the way to learn the type, and it requires a stored
// exception.
bool isCancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const Platform::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string windowsCloudSessionDescribe(const std::exception_ptr& e) {
    try {
        // Platform::Error is caught first so that its localized text is used rather than a bare
        // what().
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

std::string WindowsCloudSession::stageFailureText(const std::exception_ptr& error, const std::string& stage) {
    return stageFailureText(platformErrorObject(error), stage);
}

std::string WindowsCloudSession::stageFailureText(const PlatformErrorObject& object, const std::string& stage) {
    // Only a URL time-out gets the time-out wording. Stage "ping" with code -1001 reads as the
    // stage text, then " 시간 초과", then the closing with -1001 in place of %lld.
    const bool timedOut = object.isURL(Platform::Web::URLError::timedOut);
    // The closing sentence is one localizable text with the code inserted.
    std::string closing = localized(" (오류 %lld). 영상 직접 경로의 속도 측정 결과와는 별개예요.");
    const auto at = closing.find("%lld");
    // A translation without the placeholder is left as it is, since replacing at npos would throw.
    if (at != std::string::npos) closing.replace(at, 4, std::to_string(object.code));
    return localized("실패 단계: ") + stageText(stage) + localized(timedOut ? " 시간 초과" : " 실패") + closing;
}

// ---- tracked tasks ----

struct WindowsCloudSession::Finished {
    bool done = false;
    std::vector<Platform::Completion<void>> waiters;
    void finish() {
        done = true;
        // The list is moved out before anyone is resumed, so a waiter that comes back here does
        // not disturb the loop. As done is already set, such a late waiter is resolved at once
        // instead of being stored.
        auto w = std::move(waiters);
        waiters.clear();
        for (auto& c : w) c.resolve();
    }
};

WindowsCloudSession::Running WindowsCloudSession::spawnTracked(Platform::Task<void> body) {
    auto finished = std::make_shared<Finished>();
    // Body and state are parameters because the wrapper lambda is gone before the coroutine ends;
    // parameters live in the coroutine's frame.
    auto wrapper = [](Platform::Task<void> t, std::shared_ptr<Finished> f) -> Platform::Task<void> {
        std::exception_ptr error;
        try {
            co_await std::move(t);
        } catch (...) {
            error = std::current_exception();
        }
        // Reached on success and failure alike, and before the rethrow, so waiters are released
        // even when the body failed.
        f->finish();
        if (error) std::rethrow_exception(error);
    };
    static const Platform::Log log("com.telvorani.kaldrevian.viewer", "WindowsAccountSignal");
    auto handle = Platform::spawn(wrapper(std::move(body), finished), [](std::exception_ptr e) {
        // The error text can quote a request, so secrets are taken out before it is logged as
        // public.
        log.error("signal_task_failed", {Platform::Log::pub("error", redactedRequestSecrets(windowsCloudSessionDescribe(e)))});
    });
    return Running{handle, finished};
}

Platform::Task<void> WindowsCloudSession::waitFor(std::shared_ptr<Finished> finished) {
    // A null state means there was no task to wait for, which is the case when stop() comes before
    // start().
    if (!finished || finished->done) co_return;
    std::function<void(Platform::Completion<void>)> start = [finished](Platform::Completion<void> c) {
        // Asked again here because the task may have finished between the check above and this
        // call; a completion stored after finish() would not be resolved.
        if (finished->done) c.resolve();
        else finished->waiters.push_back(c);
    };
    auto awaiter = Platform::awaitCallback<void>(std::move(start));
    co_await awaiter;
}

// ---- object ----

WindowsCloudSession::WindowsCloudSession(WindowsAccountAccess access, WindowsAccountDevice device, bool filesOnly,
                                         std::string host, Platform::Web::TLSTrust trust)
    : id_(UUID::random()), access_(std::move(access)), device_(std::move(device)), diagnosticFilesOnly_(filesOnly),
      accountServiceHost_(std::move(host)), trust_(std::move(trust)), firstHelloAt_(windowsCloudSessionNow()) {
    auto stun = Platform::InfoPlist::main().string("WindowsSTUNHost3478");
    // Without a configured host the list gains no STUN server, and iceServers later builds on the
    // empty list.
    if (stun && !stun->empty()) servers_.push_back(WindowsICE::Server{{"stun:" + *stun + ":3478"}});
}

std::shared_ptr<WindowsCloudSession> WindowsCloudSession::make(WindowsAccountAccess access, WindowsAccountDevice device,
                                                               bool diagnosticFilesOnly, std::string accountServiceHost,
                                                               Platform::Web::TLSTrust trust) {
    // This first shared_ptr is the one behind weak_from_this and shared_from_this. Tasks therefore
    // hold the core, not the owner's handle, and cannot delay the stop that the handle triggers.
    std::shared_ptr<WindowsCloudSession> core(new WindowsCloudSession(
        std::move(access), std::move(device), diagnosticFilesOnly, std::move(accountServiceHost), std::move(trust)));
    // The owner's handle: its last copy stops the session, whose tasks then let go.
    auto* raw = core.get();
    // raw was taken beforehand because core is moved into the deleter. Dropping the last handle
    // stops the session first and then releases the core, which lives on until its running tasks
    // let go.
    return std::shared_ptr<WindowsCloudSession>(raw, [core = std::move(core)](WindowsCloudSession* s) mutable {
        s->stop();
        core.reset();
    });
}

// Dropped by its owner: the tasks and the socket go too.
WindowsCloudSession::~WindowsCloudSession() { stop(); }

void WindowsCloudSession::report(WindowsConnectionDiagnostic d) {
    if (access_.diagnostic) access_.diagnostic(d);
}
void WindowsCloudSession::status(const std::string& text) {
    if (onStatus) onStatus(localized(text));
}
void WindowsCloudSession::hint(std::optional<std::string> text) {
    if (onConnectionHint) onConnectionHint(text ? std::optional<std::string>(localized(*text)) : std::nullopt);
}

bool WindowsCloudSession::alive() const {
    // At the expiry second the session already counts as over: with an expiry of 1000, 999.9
    // floors to 999 and is alive, while 1000.0 is not.
    return !closed_ && receivedHello_ && access_.valid() && wholeNow() < authorizationExpiresAt_;
}

void WindowsCloudSession::guard(bool cancelled) const {
    // Cancellation is thrown for all three causes so that the end stays quiet: run() skips fail()
    // when closed or cancelled, and fail() itself returns when the access is no longer valid.
    if (closed_ || cancelled || !access_.valid()) throw Platform::CancellationError();
}

void WindowsCloudSession::start() {
    report(diagnosticFilesOnly_ ? WindowsConnectionDiagnostic::startFiles : WindowsConnectionDiagnostic::start);
    if (access_.localSession) access_.localSession(id_);
    // The task gets a weak pointer, so a session dropped before the body starts is not revived;
    // from run() on the task holds it.
    auto body = [](std::weak_ptr<WindowsCloudSession> weak) -> Platform::Task<void> {
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->run();
    };
    task_ = spawnTracked(body(weak_from_this()));
}

void WindowsCloudSession::setBackgrounded(bool backgrounded) { maintenancePolicy_->setBackgrounded(backgrounded); }

// ---- marks ----

void WindowsCloudSession::markFailed() {
    // Each of these marks reports once per session and not after closing. fail() must therefore
    // come before stop(), or this report is lost.
    if (closed_ || diagnosticFailed_) return;
    diagnosticFailed_ = true;
    report(WindowsConnectionDiagnostic::failed);
}
void WindowsCloudSession::markConnected() {
    if (closed_ || diagnosticConnected_) return;
    diagnosticConnected_ = true;
    report(WindowsConnectionDiagnostic::connected);
}
void WindowsCloudSession::markFirstFrame() {
    // The first frame belongs to video sessions and ready to file-only ones, so a session sends
    // one or the other.
    if (closed_ || diagnosticFilesOnly_ || diagnosticFirstFrame_) return;
    diagnosticFirstFrame_ = true;
    report(WindowsConnectionDiagnostic::firstFrame);
}
void WindowsCloudSession::markReady() {
    if (closed_ || !diagnosticFilesOnly_ || diagnosticReady_) return;
    diagnosticReady_ = true;
    report(WindowsConnectionDiagnostic::ready);
}
void WindowsCloudSession::markReconnecting() {
    if (!closed_) report(WindowsConnectionDiagnostic::reconnecting);
}

// ---- failures ----

void WindowsCloudSession::logFailure(const std::exception_ptr& error, const std::string& stage) {
    const auto n = platformErrorObject(error);
    // Without a socket, or before it has a code, zero is logged.
    const long long close = socket_ ? socket_->closeCode().value_or(0) : 0;
    const long long http = socket_ ? socket_->upgradeStatus().value_or(0) : 0;
    const int category = failureCategory(error);
    localSignalEvidence_ = "signal category=" + std::to_string(category) + " stage=" + stage +
                           " code=" + std::to_string(n.code) + " http=" + std::to_string(http) +
                           " close=" + std::to_string(close) + " hello=" + (receivedHello_ ? "true" : "false");
    using L = Platform::Log;
    log_.error("signal_failure", {L::pub("category", category), L::pub("stage", stage), L::pub("domain", n.domain),
                                  L::pub("code", n.code), L::pub("http", http), L::pub("close", close),
                                  L::pub("background", maintenancePolicy_->backgrounded),
                                  L::pub("hello", receivedHello_)});
}

void WindowsCloudSession::fail(const std::exception_ptr& error, const std::string& stage) {
    // The account changed or went: a quiet end, not a service failure.
    if (isCancellation(error) && !access_.valid()) return;
    logFailure(error, stage);
    // Set before onFailure is called, so the receiver finds the stage text already in place.
    failureContext_ = stageFailureText(error, stage);
    markFailed();
    if (onFailure) onFailure(windowsCloudSessionDescribe(error));
}

// ---- the start task ----

Platform::Task<WindowsAccountSession> WindowsCloudSession::startupRequest(bool create) {
    // Three tries at most within 20 s. The pauses are 1 s and 2 s, and a pause that would reach
    // the deadline is not begun: a second failure at 18 s is thrown, as 18 + 2 is not below 20.
    const double deadline = windowsCloudSessionNow() + 20;
    int attempt = 0;
    while (true) {
        std::exception_ptr error;
        try {
            auto call = create ? createSession() : fetchSession();
            co_return co_await std::move(call);
        } catch (...) {
            // Only stored here, because co_await is not allowed inside a catch block and the code
            // below needs it.
            error = std::current_exception();
        }
        // Checked before the retry rules, so a session that was closed during the request does not
        // report a reconnection.
        if (closed_ || !access_.valid() || co_await Platform::isCancelled()) std::rethrow_exception(error);
        if (attempt == 2 || windowsCloudSessionNow() >= deadline || !isTransientNetworkError(error)) std::rethrow_exception(error);
        const double delay = attempt == 0 ? 1 : 2;
        if (windowsCloudSessionNow() + delay >= deadline) std::rethrow_exception(error);
        logFailure(error, "startup_request_retry");
        report(WindowsConnectionDiagnostic::reconnecting);
        status("연결이 잠시 끊겨 다시 연결하고 있어요…");
        co_await Platform::sleepOnContinuousClock(Platform::seconds(delay));
        // The session may have been stopped during the pause; without this another request would
        // go out for it.
        guard(co_await Platform::isCancelled());
        ++attempt;
    }
}

Platform::Task<void> WindowsCloudSession::run() {
    auto self = shared_from_this(); // the start task keeps the session for its whole run
    std::exception_ptr failure;
    try {
        co_await runSteps();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // fail() needs the callbacks and an open session, and stop() clears both, so the order
    // matters. A stop or cancellation from outside is not reported as a failure.
    if (!closed_ && !co_await Platform::isCancelled()) fail(failure, "receive_or_setup");
    stop();
}

std::shared_ptr<Platform::Web::WebSocket> WindowsCloudSession::openSocket(const Platform::Web::Request& request) {
    const auto& url = request.url;
    // Only the configured account service, over https, without credentials in the URL.
    if (url.scheme != "https" || url.user || url.password || !url.host || url.host->empty() ||
        *url.host != accountServiceHost_)
        throw WindowsAccountError::invalidResponse();
    Platform::Web::WebSocketRequest ws;
    ws.url = url;
    ws.url.scheme = "wss";
    ws.headers = request.headers;
    ws.maximumMessageBytes = maximumMessageBytes;
    // The open callback needs the socket, which exists only once connect has returned, so it is
    // passed through this holder. The pointer is weak because the socket owns the callback, and a
    // strong one would keep it alive for good.
    auto holder = std::make_shared<std::weak_ptr<Platform::Web::WebSocket>>();
    ws.onOpen = [weak = weak_from_this(), holder] {
        auto self = weak.lock();
        auto socket = holder->lock();
        if (self && socket) self->socketOpened(socket);
    };
    auto socket = Platform::Web::WebSocket::connect(std::move(ws), trust_);
    *holder = socket;
    return socket;
}

Platform::Task<void> WindowsCloudSession::runSteps() {
    auto session = co_await startupRequest(true);
    // The user at the PC has 300 s to accept. The state is asked for about once a second, and the
    // hint about the approval window appears after 5 s.
    const double approvalDeadline = windowsCloudSessionNow() + 300;
    const double approvalStart = windowsCloudSessionNow();
    if (session.state == "pending") report(WindowsConnectionDiagnostic::approval);
    while (true) {
        // Runs on each answer, before its state is read, so an answer that does not belong to this
        // session is not acted on.
        validate(session, co_await Platform::isCancelled());
        if (session.state == "accepted") break;
        if (session.state != "pending") throw WindowsAccountError::disconnected(); // declined or ended
        if (windowsCloudSessionNow() >= approvalDeadline) throw WindowsAccountError::expired();
        status("컴퓨터의 연결 확인을 기다리고 있어요…");
        hint(windowsCloudSessionNow() - approvalStart >= 5 ? std::optional<std::string>("컴퓨터에 승인 창이 표시된 경우에만 허용해 주세요.")
                                        : std::nullopt);
        co_await Platform::sleepOnContinuousClock(Platform::seconds(1));
        session = co_await startupRequest(false);
    }
    authorizationExpiresAt_ = session.expiresAt;
    hint(std::nullopt);
    status("컴퓨터 연결 중…");
    log_.notice("signal_session_accepted");
    report(WindowsConnectionDiagnostic::negotiation);

    // Lives across all sockets of the session: it carries the retry count, whether onReady was
    // already delivered, and the deadline for the first hello.
    Attempt attempt;
    while (true) {
        std::exception_ptr error;
        bool pastReady = false;
        try {
            // Skipped for the first connection; it applies when a connection that once reached the
            // PC is being replaced.
            if (receivedHello_ && attempt.count >= 1) co_await checkBeforeReconnection();
            log_.notice("signal_socket_attempt", {Platform::Log::pub("number", attempt.count + 1)});
            auto asking = access_.signalRequest(id_);
            auto request = co_await std::move(asking);
            guard(co_await Platform::isCancelled());
            checkRecoverySetUp(attempt);
            auto socket = openSocket(request);
            // Set with the first socket only, so later sockets share the same 20 s and
            // reconnecting does not extend the wait for the PC's hello.
            if (!attempt.helloDeadline) {
                firstHelloAt_ = windowsCloudSessionNow();
                attempt.helloDeadline = firstHelloAt_ + 20;
            }
            signalOpenedAt_.reset();
            // Assigned before send and onReady, since both may lead to code that uses the current
            // socket.
            socket_ = socket;
            if (attempt.readyDelivered) {
                // onReady is not repeated on a new socket. If the PC has not answered yet, our
                // stored hello is sent again, as the earlier one may not have arrived.
                if (!receivedHello_ && hello_) send(*hello_);
            } else {
                status("컴퓨터 연결 중…");
                if (onReady) onReady(iceServers(servers_));
            }
            // Marks that the ready step was passed; a failure before this point leaves onReady to
            // be delivered on the next socket.
            pastReady = true;
            guard(co_await Platform::isCancelled());
            startMaintenance();
            // The callbacks above may have stopped the session; then the loop ends without going
            // through the failure handling.
            if (closed_) co_return;
            while (true) {
                auto message = co_await socket->receive();
                guard(co_await Platform::isCancelled());
                if (message.binary) throw WindowsAccountError::invalidResponse();
                if (auto relayError = SignalTexts::relayError(message.text())) {
                    // The PC may connect later than this client, so its absence is tolerated for
                    // the first 20 s. At 5 s the loop keeps reading; at 20 s, or once a hello has
                    // come, the same message ends the connection.
                    if (*relayError == "peer_not_connected" && !receivedHello_ && windowsCloudSessionNow() - firstHelloAt_ < 20) continue;
                    throw WindowsAccountError::disconnected();
                }
                auto decoded = decode<SignalMessage>(ByteView(message.data));
                if (decoded.asHello() && !receivedHello_) {
                    // Reaching the PC for the first time gives back the attempts used so far, so
                    // later losses are counted from zero.
                    attempt.count = 0;
                    log_.notice("signal_peer_hello");
                    report(WindowsConnectionDiagnostic::transport);
                }
                // Set before onMessage, so alive() can already be true when the receiver handles
                // the hello.
                if (decoded.asHello()) receivedHello_ = true;
                if (onMessage) onMessage(decoded);
                if (closed_) co_return;
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (pastReady) attempt.readyDelivered = true;
        // Yields the pause before the next socket. The loop has no other way out for a final
        // failure than an exception thrown from here or from retryStep.
        const double delay = judge(error, attempt, co_await Platform::isCancelled());
        // A stored send failure takes precedence over the error that ended the receive loop.
        auto failed = startupSendFailure_ ? startupSendFailure_ : error;
        co_await retryStep(failed, delay, attempt);
    }
}

// ---- stop ----

void WindowsCloudSession::stop() {
    if (closed_) return;
    // Set before anything else, so a callback or cancelled task that calls stop() again returns at
    // once.
    closed_ = true;
    log_.notice("signal_session_stop", {Platform::Log::pub("hello", receivedHello_)});
    if (onConnectionHint) onConnectionHint(std::nullopt);
    report(WindowsConnectionDiagnostic::ended);
    // Taken before the loop below resets task_, or there would be nothing left to wait for.
    std::shared_ptr<Finished> former = task_ ? task_->finished : nullptr;
    for (auto* t : {&task_, &maintenance_, &sender_, &recoveryTimeout_}) {
        if (*t) (*t)->cancel();
        t->reset();
    }
    recoveringSignal_ = false;
    recoveryExpiresAt_.reset();
    signalOpenedAt_.reset();
    // Clearing the callbacks also frees what they captured, which may include their owner.
    onReady = nullptr;
    onMessage = nullptr;
    onStatus = nullptr;
    onConnectionHint = nullptr;
    onFailure = nullptr;
    onCanRecoverSignal = nullptr;
    pending_.clear();
    hello_.reset();
    if (socket_) socket_->cancel(Platform::Web::closeGoingAway);
    socket_.reset();
    // Works on copies of the access and the id, so it does not need the session. It waits for the
    // start task first, so that a create request still under way is finished before the end is
    // sent. As a task of its own it can do so even when stop() is called from the start task.
    auto end = [](WindowsAccountAccess access, UUID id, std::shared_ptr<Finished> former) -> Platform::Task<void> {
        co_await waitFor(former);
        if (!access.endSession) co_return;
        auto ending = access.endSession(id);
        co_await std::move(ending);
    };
    spawnTracked(end(access_, id_, former));
}

} // namespace WindowsRemoteClient
