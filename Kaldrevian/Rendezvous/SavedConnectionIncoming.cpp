// Incoming documents of a room: reading, the account step, admission, trust
// and the approval state.
#include "Kaldrevian/Rendezvous/SavedConnection.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian {

using Platform::Task;
using Platform::localized;
using Phase = ManualPacket::AccountProof::Phase;

namespace {

// Whole seconds since the clock's epoch, taken from the platform wall clock so it can be compared
// with a document's expiresAt.
std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(Platform::Clock::current().wallNow().time_since_epoch())
        .count();
}

// An empty handle counts as not running, so resetting a handle to {} is enough to let a new task
// start.
bool isRunning(const Platform::TaskHandle& t) { return t.isValid() && !t.isDone(); }

} // namespace

// Logs the error, then decides how far it reaches. Assistance calls finish. Otherwise an
// established connection is left alone, and a live connection is retired only if the caller passes
// it as remembered. A host whose open connection was not passed gets the log entry alone, so an
// unrelated bad document cannot overwrite the status of an attempt in progress.
void SavedConnection::incomingFailed(std::exception_ptr error, const std::string& stage, const Connection& remembered) {
    logValidationFailure(error, stage);
    if (assistance) {
        finish(localized("연결 정보를 확인하지 못했어요. 같은 코드로 다시 요청해 주세요."));
        return;
    }
    if (connection && connection->established()) return; // a stray document never disturbs a session
    const std::string text = localized("연결 정보 검증에 실패했습니다. 다시 연결하세요.");
    if (remembered && remembered == connection && !remembered->closed()) {
        status = text;
        retireConnection(remembered, text);
    } else if (!connection || connection->closed() || !host) {
        status = text;
    }
}

// Takes one document through a fixed sequence: read, account step or expiry check, role branch,
// session match, key checks, handleBody, approval state. A stage either falls through to the next
// or ends the call, and nothing reaches handleBody before the key checks for its role have run.
Task<void> SavedConnection::receivePacket(std::string packet) {
    // Keeps this object alive across the co_await calls below, where the caller may drop its own
    // reference.
    auto self = shared_from_this();
    if (rejectingAssistance) co_return;
    if (host && !assistance && connection) connection->checkBootstrapDeadline();

    // Lives outside the try because b and hello below are references that depend on it for the
    // rest of the coroutine.
    std::optional<ManualPacket::Verified> verified;
    try {
        verified = ManualPacket::read(packet);
    } catch (const std::exception&) {
        incomingFailed(std::current_exception(), "envelope", nullptr);
        co_return;
    }
    const ManualPacket::Body& b = verified->body();
    const SignalHello& hello = b.hello;
    // Stays null until this document has opened the connection or matched its peer. It is what
    // permits incomingFailed to retire the connection, so setting it earlier would let a
    // stranger's document end an attempt.
    Connection remembered;

    bool stepped = false;
    if (b.accountProof && accountExchange) {
        // Taken before suspending, since other work can change the session during the await. A
        // different value afterwards means this document belongs to a superseded state and must
        // not be applied.
        const UUID g = generation;
        bool goOn = false;
        std::exception_ptr stepError;
        try {
            auto step = accountStep(b, *b.accountProof);
            goOn = co_await std::move(step);
        } catch (const std::exception&) {
            stepError = std::current_exception();
        }
        if (stepError) {
            logValidationFailure(stepError, "account_challenge");
            if (assistance) {
                finish(localized("연결 정보를 확인하지 못했어요. 같은 코드로 다시 요청해 주세요."));
            } else if (!(connection && connection->established()) && (!connection || connection->closed() || !host)) {
                status = localized("연결 정보 검증에 실패했습니다. 다시 연결하세요.");
            }
            co_return;
        }
        if (!goOn || generation != g || co_await Platform::isCancelled()) co_return;
        stepped = true;
    }
    if (!stepped) {
        // Once the connection's proof has reached the bound phase, a document that did not pass
        // through the account step is dropped silently.
        if (connection && !connection->closed() && connection->accountProof() &&
            connection->accountProof()->phase == Phase::bound)
            co_return;
        try {
            // Expiry is tested separately from reading, and is skipped here for documents the
            // account step has let through.
            ManualPacket::checkWindow(b.expiresAt, unixNow());
        } catch (const std::exception&) {
            incomingFailed(std::current_exception(), "envelope", nullptr);
            co_return;
        }
    }
    auto wrong = [] { return std::make_exception_ptr(IdentityError::wrongSession()); };

    // Role branch.
    enum class Step { registration, admission, rejection, match } next;
    if (assistance) {
        // Assistance needs a peer key already on the route; a missing key fails just like a
        // different one, so there is no trust on first use here.
        if (!route || !route->peerKey || *route->peerKey != hello.publicKey) {
            incomingFailed(wrong(), "route", remembered);
            co_return;
        }
        if (host && !(b.codeRequestID && *b.codeRequestID == route->id)) {
            // Every document of a code request's viewer names the request;
            // one that does not can never be admitted, so the request ends.
            incomingFailed(wrong(), "code_request_id", remembered);
            co_return;
        }
        next = host ? Step::admission : Step::registration;
    } else if (!host) {
        next = Step::rejection;
    } else {
        if (!b.host && b.messages.empty() && connection && connection->sessionID() != hello.sessionID &&
            (!connection->hasSession() || !connection->sessionHasPeer()) && route &&
            (!route->peerKey || *route->peerKey == hello.publicKey)) {
            // A competing request for a room that has no running session yet.
            if (accountCheck &&
                ((accountExchange && b.accountProof && b.accountProof->phase == Phase::bound &&
                  replacesStalledAttempt(hello)) ||
                 connection->isPendingFrom(b)))
                retireConnection(connection, localized("연결 종료"));
            if (available()) {
                if (connection) connection->close();
                connection = nullptr;
                pending = nullptr;
                approval.cancel();
                // Cancelling alone may leave the task unfinished for a while. Clearing the handle
                // makes isRunning false at once, so the new request's approval is not skipped
                // further down.
                approval = {};
            }
        }
        next = Step::admission;
    }

    if (next == Step::registration) {
        if (b.codeRegistration) {
            const CodeRegistration& r = *b.codeRegistration;
            // A registration must repeat the host ID and code of the current code session, and the
            // viewer key must be this device's own. It is stored only when all of these match; a
            // document without one goes straight on to the rejection check.
            bool ok = r.isValid() && codeSession && codeSession->hostID == r.hostID && codeSession->code == r.code;
            if (ok) {
                try {
                    ok = r.viewerKey == services.makeIdentity().publicKey();
                } catch (const std::exception&) {
                    incomingFailed(std::current_exception(), "route", remembered);
                    co_return;
                }
            }
            if (!ok) {
                incomingFailed(wrong(), "route", remembered);
                co_return;
            }
            receivedRegistration = r;
        }
        next = Step::rejection;
    }

    if (next == Step::admission) {
        // An open connection skips admission entirely, and the document is judged by the session
        // match instead.
        if (!connection || connection->closed()) {
            if (assistance && !available()) {
                finish(localized("이 Mac이 다른 연결을 사용 중이에요. 같은 코드로 다시 요청해 주세요."));
                co_return;
            }
            // Only an opening request, from the viewer side and without messages, may create a
            // connection. A late document from an earlier session carrying messages is ignored.
            if (!available() || b.host || !b.messages.empty()) co_return;
            std::optional<DeviceIdentity> identity;
            try {
                identity = services.makeIdentity();
            } catch (const std::exception&) {
                incomingFailed(std::current_exception(), "route", remembered);
                co_return;
            }
            if (assistance) {
                if (hello.filesOnly.value_or(false)) co_return; // code access never opens file-only sessions
                // A request sealed with this device's own key is ignored, so the device cannot
                // connect to itself.
                if (hello.publicKey == identity->publicKey()) co_return;
                if (!route || !route->peerKey || *route->peerKey != hello.publicKey) {
                    incomingFailed(wrong(), "route", remembered);
                    co_return;
                }
            }
            // Without an account check the pinned key is the only gate: a
            // document sealed by another key must not open a connection the
            // owner is told of, so the saved-key check runs before admission.
            if (!assistance && !accountCheck &&
                peerKeyTrust(route ? route->peerKey : std::nullopt, hello.publicKey, host, unattended()) ==
                    PeerKeyTrust::reject) {
                status = localized("등록된 기기 신원이 다릅니다. 연결을 차단했습니다.");
                co_return;
            }
            // An unset factory and a factory that returns null both end up as the closed-transport
            // failure below.
            Connection made = services.makeConnection ? services.makeConnection(true, *identity) : nullptr;
            if (!made) {
                incomingFailed(std::make_exception_ptr(TransportError::closed()), "route", remembered);
                co_return;
            }
            if (accountExchange && b.accountProof) made->setAccountProof(b.accountProof);
            installConnection(made);
            // From here on, a failure in this call retires the connection it has just opened.
            remembered = made;
        }
        next = Step::match;
    }

    if (next == Step::rejection) {
        if (b.rejection) {
            const bool turnedAway = assistance && (*b.rejection == "host_busy" || *b.rejection == "session_ending");
            // Outside assistance only account_auth_failed is accepted; the other three reasons
            // count only within it. The sender must also hold the route's key and name the current
            // session, so another party cannot end the attempt with a forged refusal.
            const bool honoured = *b.rejection == "account_auth_failed" ||
                                  (assistance && *b.rejection == "assistance_declined") || turnedAway;
            const bool fromPeer = route && route->peerKey && *route->peerKey == hello.publicKey && connection &&
                                  connection->sessionID() && *connection->sessionID() == hello.sessionID;
            if (!honoured || !fromPeer) {
                incomingFailed(wrong(), "route", remembered);
                co_return;
            }
            if (turnedAway) {
                hostRefusal = *b.rejection;
                // Values above 0 and up to 3600 are taken. For example, 0 or 7200 leaves
                // retryAfterSeconds as it was, and the session_ending text then shows 15 if
                // nothing was stored before.
                if (b.retryAfter && *b.retryAfter > 0 && *b.retryAfter <= 3600) retryAfterSeconds = *b.retryAfter;
                status = *b.rejection == "host_busy"
                             ? localized("Mac이 다른 기기와 연결되어 있어요. 그 연결이 끝난 뒤 다시 시도해 주세요.")
                             : localized("Mac이 앞선 연결을 끝내는 중이에요. ") +
                                   std::to_string(retryAfterSeconds.value_or(15)) + localized("초 뒤 다시 시도해 주세요.");
            } else {
                status = localized(*b.rejection == "assistance_declined" ? "상대 Mac에서 연결을 거절했어요."
                                                                         : "Mac에서 계정 인증을 확인하지 못했습니다. 다시 연결하세요.");
            }
            if (assistance) finish(status);
            else if (connection->onFailure) connection->onFailure(status);
            co_return;
        }
    }

    // Session match.
    if (!connection) co_return;
    const bool sameSession = connection->sessionID() && *connection->sessionID() == hello.sessionID;
    // A host connection without a session accepts a session ID it has not seen, which is how the
    // first request gets in. In every other case the IDs must be equal.
    if (!sameSession && !(host && !connection->hasSession())) co_return;

    PeerKeyTrust trust = PeerKeyTrust::confirm;
    // A viewer checks the saved key, then goes to pin in assistance or to role otherwise. A host
    // in assistance goes to pin without that check, a host without an account check runs it and
    // goes to role, and a host with one goes to role, or to apply for a host-side document.
    enum class Then { pin, role, apply } then = Then::role;
    bool checkSavedKey = !host;
    if (host) {
        if (assistance) then = Then::pin;
        else if (!accountCheck) checkSavedKey = true;
        else then = b.host ? Then::apply : Then::role;
    }
    if (checkSavedKey) {
        trust = peerKeyTrust(route ? route->peerKey : std::nullopt, hello.publicKey, host, unattended());
        if (trust == PeerKeyTrust::reject) {
            if (assistance) finish(localized("기기 신원이 다릅니다. 연결을 차단했습니다."));
            else status = localized("등록된 기기 신원이 다릅니다. 연결을 차단했습니다.");
            co_return;
        }
        then = assistance ? Then::pin : Then::role;
    }
    if (then == Then::pin) {
        // The key is compared with the pending body first, then with the remote hello. If neither
        // exists yet there is nothing to contradict, and the document passes.
        std::optional<Bytes> expected;
        if (auto p = connection->pendingBody()) expected = p->hello.publicKey;
        else if (auto r = connection->remoteHello()) expected = r->publicKey;
        if (expected && *expected != hello.publicKey) {
            incomingFailed(wrong(), "route", remembered);
            co_return;
        }
        then = Then::role;
    }
    // The document must come from the opposite side and match the peer's hello before a failed
    // import may retire the connection.
    if (then == Then::role && b.host != host && connection->matchesPeerHello(hello)) remembered = connection;

    // The body's handlers may end the session and drop the connection while
    // it is still handling; hold it, and stop if it is no longer current.
    const Connection handling = connection;
    try {
        handling->handleBody(*verified, name);
    } catch (const std::exception&) {
        incomingFailed(std::current_exception(), "session_import", remembered);
        co_return;
    }
    if (connection != handling) co_return;

    // Approval state.
    if (!connection->pendingFingerprint()) co_return;
    // The number first: an observer that reacts to the request reads it with it.
    confirmationCode = connection->computeFingerprint().value_or("");
    pending = connection;
    // A repeated document refreshes the number and the pending connection, but does not start a
    // second authorization or approval beside one still running.
    if (isRunning(authorization) || isRunning(approval)) co_return;
    auto approveNow = [&](const char* stage) {
        try {
            approve(false);
        } catch (const std::exception&) {
            incomingFailed(std::current_exception(), stage, remembered);
        }
    };
    // Without messages the viewer is still waiting for the other Mac. With messages, an accepted
    // saved key approves at once, and any other trust result asks the user.
    if (assistance && !host) {
        if (b.messages.empty()) status = localized("상대 Mac의 승인을 기다리고 있어요.");
        else if (trust == PeerKeyTrust::accept) approveNow("approval");
        else status = localized("연결 요청을 확인하고 승인해 주세요.");
        co_return;
    }
    if (assistance) {
        auto p = connection->pendingBody();
        bool trusted = false;
        try {
            // No pending body, an unknown key and a failed lookup all give false, which leads to
            // manual approval.
            trusted = p && codeAccess()->trusts(p->hello.publicKey);
        } catch (const std::exception&) {
            trusted = false; // nothing vouches for the viewer
        }
        if (trusted) approveNow("session_import");
        else status = localized("연결 요청을 확인하고 승인해 주세요.");
        co_return;
    }
    // trust is still confirm if the saved-key check was skipped, so a host using an account check
    // does not take this shortcut.
    if (trust == PeerKeyTrust::accept) {
        approveNow("approval");
        co_return;
    }
    if (host && accountCheck) {
        if (auto p = connection->pendingBody()) {
            status = localized("같은 계정의 기기인지 확인 중…");
            // The task is given a weak pointer, so that argument does not keep this object alive.
            // Storing the handle is what makes later documents stop at the isRunning test above.
            authorization = Platform::spawn(authorizeAccountViewer(weak_from_this(), connection, accountCheck,
                                                                   p->hello.publicKey));
            co_return;
        }
    }
    // With a key on the route the user is asked to approve on the Mac; without one, both sides are
    // told to compare confirmation numbers first.
    status = localized(route && route->peerKey ? "Mac에서 이번 연결을 승인하세요."
                                               : "양쪽 기기의 확인 번호를 대조하고 승인하세요.");
}

} // namespace Kaldrevian
