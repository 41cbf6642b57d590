// Sign-out, the shared snapshot refresh and its request, and the browser
// sign-in.
#include "Kaldrevian/Account/CloudAccount.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/HostName.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include "Platform/Process/OpenURL.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace Kaldrevian {

using Platform::CancellationError;
using Platform::Task;
using Platform::UUID;

namespace {

const Platform::Log& cloudAccountSignInLog() {
    // Built at the first call, so a log line written while other static objects are still being
    // set up finds it ready.
    static const Platform::Log l("Quorrelix", "account");
    return l;
}

std::int64_t cloudAccountSignInNowSeconds() { return std::int64_t(std::trunc(Platform::wallSecondsSince1970())); }

// An exception_ptr does not tell its type, so the exception is thrown again and sorted by the
// handlers. The pointer must not be null: rethrowing a null one is undefined.
bool isCancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Tells a request that failed to load from an answer that was refused. pollBrowserLogin goes on
// polling after the first and ends the sign-in after the second. The same rule against a null
// pointer holds.
bool isURLLoadingFailure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const Platform::Web::URLError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The text a user sees for a failure.
std::string failureText(const std::exception_ptr& e) {
    // Platform::Error is tried first because its localized text is preferred to what(). An
    // exception of neither type leaves this function again, since no handler takes it.
    try {
        std::rethrow_exception(e);
    } catch (const Platform::Error& err) {
        return err.localizedDescription();
    } catch (const std::exception& err) {
        return err.what();
    }
}

} // namespace

// ---- pending keychain removals ----

bool CloudAccount::credentialRemovalPending() const {
    // A missing entry, or one that is not a list, counts as nothing pending. Entries that are not
    // strings are passed over.
    auto v = defaults_->value(pendingRemovalKey);
    if (!v || !v->isArray()) return false;
    for (const auto& e : v->asArray())
        if (e.isString() && e.asString() == credentialAccount()) return true;
    return false;
}

// Rewrites the stored list with the account taken out and, if pending, put back at the end, so an
// account is listed at most once. With ["a","b"] stored, recording "a" gives ["b","a"], and
// clearing "a" gives ["b"].
void CloudAccount::recordPendingRemoval(const std::string& account, bool pending) {
    const auto stored = defaults_->value(pendingRemovalKey);
    std::vector<std::string> before, after;
    if (stored && stored->isArray())
        for (const auto& e : stored->asArray())
            if (e.isString()) before.push_back(e.asString());
    for (const auto& a : before)
        if (a != account) after.push_back(a);
    if (pending) after.push_back(account);
    // Skips the write when nothing changes. The second half catches a stored value that yields no
    // names, such as an empty list or a number: before and after are both empty, yet the key
    // exists, so the code goes on and removes it.
    if (after == before && (stored.has_value() == !after.empty())) return;
    if (after.empty()) {
        defaults_->remove(pendingRemovalKey);
        return;
    }
    Platform::Json::Value list = Platform::Json::Value::array();
    for (const auto& a : after) list.push(a);
    defaults_->set(pendingRemovalKey, std::move(list));
}

bool CloudAccount::retryPendingRemoval() {
    // Walks the list as it was read here, while recordPendingRemoval reads and rewrites the stored
    // one for each account that succeeds. One failure does not stop the others.
    auto v = defaults_->value(pendingRemovalKey);
    if (!v || !v->isArray()) return false;
    bool oursPending = false;
    for (const auto& e : v->asArray()) {
        if (!e.isString()) continue;
        const std::string account = e.asString();
        try {
            keychain().remove(account);
            // Cleared after the removal has returned. If remove() throws, this line is skipped and
            // the entry stays for the next try.
            recordPendingRemoval(account, false);
            cloudAccountSignInLog().notice("credential_removal_completed");
        } catch (const std::exception& err) {
            // A failure for another account is logged but does not count. With ["x", ours], where
            // x fails and ours succeeds, the result is false.
            if (account == credentialAccount()) oursPending = true;
            cloudAccountSignInLog().error("credential_removal_failed", {Platform::Log::pub("reason", err.what())});
        }
    }
    // True means that this account's own credential could not be removed, so it must not be
    // restored.
    return oursPending;
}

// ---- sign-out ----

void CloudAccount::signOut() {
    // Runs without suspending. Coroutines that are waiting at this moment see the result only when
    // they resume, by comparing their saved epoch and generation with the new values set below.
    stopDirectory();
    if (onSignOut) onSignOut();
    if (browserPolling) browserPolling->cancel();
    browserPolling.reset();
    browserLoginSession = std::nullopt;
    // startBrowserLogin, the polling and the snapshot request hold the old epoch. They compare it
    // after their waits and drop what they received, so a late reply cannot bring data back into a
    // signed-out account.
    authEpoch = UUID::random();
    if (refreshing) refreshing->cancel();
    refreshing.reset();
    // With a new refreshID the former waiters' calls to releaseRefreshWaiter return at once and
    // cannot touch a refresh started after this sign-out.
    refreshID = UUID::random();
    refreshWaiters.clear();
    checkingDevices = false;
    if (renewingAccess) renewingAccess->cancel();
    renewingAccess.reset();
    // Without a base URL neither the device cache nor the keychain is touched, but the state in
    // memory is still cleared below.
    if (baseURL) {
        // The cache entry is looked up by URL and credential, so it has to go before the
        // credential is reset further down.
        if (credential.get() && deviceCache) deviceCache->remove(baseURLText_, *credential.get());
        try {
            keychain().remove(credentialAccount());
            recordPendingRemoval(credentialAccount(), false);
        } catch (const std::exception& e) {
            // Left on disk, the credential would sign the device in again at
            // the next start: remembered and removed before any restore.
            recordPendingRemoval(credentialAccount(), true);
            cloudAccountSignInLog().error("credential_removal_failed", {Platform::Log::pub("reason", e.what())});
        }
    }
    credential = std::nullopt;
    devices = std::vector<CloudDevice>{};
    devicesCheckedAt = std::nullopt;
    pairings = std::vector<CloudPairing>{};
    sessions = std::vector<CloudSessionRecord>{};
    isOperator = false;
    if (clearAccountData) {
        clearAccountData();
    } else {
        // std::exchange returns the former value, false at the first sign-out and true afterwards,
        // so the notice is logged once per process and not once per account.
        static bool said = false;
        if (!std::exchange(said, true)) cloudAccountSignInLog().notice("account_diagnostics_unsupported_here");
    }
    requiresReauthentication = false;
    credentialNeedsSaving = false;
    credentialRestorePending = false;
    credentialStorageNotice = std::nullopt;
    // Ends a back-off that belonged to the former sign-in; otherwise refreshSnapshot would go on
    // refusing after a new one.
    refreshDeferredUntil = distantPast();
    cloudAccountSignInLog().info("account_signed_out");
}

// ---- snapshot refresh ----

Task<std::optional<bool>> CloudAccount::refreshSnapshot(std::optional<bool> unattended) {
    // Joins the running refresh or starts one, then waits as a registered waiter. The first
    // caller's unattended value goes into the request; a caller that joins later gets the shared
    // result and its own value is not sent. With calls for true and then false, one request
    // carries true.
    auto self = shared_from_this();
    if (co_await Platform::isCancelled()) throw CancellationError();
    // Checked before joining or starting, so during a back-off the caller fails at once and no
    // request goes out.
    if (Platform::Clock::current().wallNow() < refreshDeferredUntil) throw CloudAPIError("service_capacity_exhausted");
    if (!refreshing) {
        // The new generation has to be set before the run is created, because the run receives it
        // and compares it with refreshID.
        refreshID = UUID::random();
        refreshing = Platform::SharedTask<std::optional<bool>>::start(snapshotRun(unattended, refreshID));
    }
    const UUID generation = refreshID;
    const UUID waiter = UUID::random();
    refreshWaiters.insert(waiter);
    // A copy of the shared task: signOut or another waiter may reset the refreshing member while
    // this caller is still waiting.
    auto shared = *refreshing;
    std::weak_ptr<CloudAccount> weak = self;
    // The cancel handler posts to the main actor instead of changing the waiter set where it is
    // called. It holds the account weakly, so a posted call does not prolong the account's life.
    auto onCancel = [weak, waiter, generation] {
        Platform::MainActor::post([weak, waiter, generation] {
            if (auto account = weak.lock()) account->releaseRefreshWaiter(waiter, generation, true);
        });
    };
    std::exception_ptr failure;
    std::optional<bool> result;
    try {
        // The failure is kept and thrown again below, so that the waiter is released after a
        // success and after an error alike.
        result = co_await shared.value(onCancel);
    } catch (...) {
        failure = std::current_exception();
    }
    releaseRefreshWaiter(waiter, generation, false);
    if (failure) std::rethrow_exception(failure);
    // A caller cancelled while others kept the run going ends with CancellationError, even though
    // the run itself succeeded.
    if (co_await Platform::isCancelled()) throw CancellationError();
    co_return result;
}

// Takes one waiter out; the last one to leave closes the refresh. A cancelled waiter comes here
// twice, from its cancel handler and after its wait, and the second call finds nothing to erase.
// With waiters A and B, cancelling A leaves {B} and the run goes on; when B ends, the set is empty
// and the refresh is closed.
void CloudAccount::releaseRefreshWaiter(UUID waiter, UUID generation, bool cancel) {
    if (refreshID != generation) return;
    if (refreshWaiters.erase(waiter) == 0 || !refreshWaiters.empty()) return;
    // Nobody waits for the result any more, so the run is stopped. checkingDevices is cleared here
    // because the new refreshID below keeps the stopped run from clearing it.
    if (cancel) {
        if (refreshing) refreshing->cancel();
        checkingDevices = false;
    }
    refreshing.reset();
    refreshID = UUID::random();
}

Task<std::optional<bool>> CloudAccount::snapshotRun(std::optional<bool> unattended, UUID generation) {
    auto self = shared_from_this();
    if (co_await Platform::isCancelled()) throw CancellationError();
    // The run may get its turn after its generation was replaced; it then must not set
    // checkingDevices for a refresh that is not its own.
    if (refreshID != generation) throw CancellationError();
    const UUID epoch = authEpoch;
    checkingDevices = true;
    std::exception_ptr failure;
    try {
        co_await refreshIfNeeded();
        co_return co_await snapshotRequest(unattended, epoch, generation);
    } catch (...) {
        failure = std::current_exception();
    }
    // After a success snapshotRequest has already cleared the flag. After a failure it is cleared
    // here, unless a sign-out or a newer refresh has taken over, whose flag this run must leave
    // alone.
    if (authEpoch == epoch && refreshID == generation) checkingDevices = false;
    std::rethrow_exception(failure);
}

Task<std::optional<bool>> CloudAccount::snapshotRequest(std::optional<bool> unattended, UUID epoch, UUID generation) {
    // Revision and device ID are read before the request goes out. A directory update that arrives
    // meanwhile changes the revision, and the older device list in the reply is then dropped.
    const std::uint64_t revision = directoryRevision.get();
    const std::optional<std::string> deviceID =
        credential.get() ? std::optional<std::string>(credential.get()->deviceId) : std::nullopt;
    Platform::Json::Value body = Platform::Json::Value::object();
    // Without a value the key is left out and the body is {}, so the service is told nothing about
    // the setting.
    if (unattended) body.set("unattended", *unattended);

    if (co_await Platform::isCancelled()) throw CancellationError();
    const UUID epochBeforeCheck = authEpoch;
    co_await refreshIfNeeded();
    // refreshIfNeeded can suspend, and a sign-out in that time changes the epoch. Checking here
    // keeps the request from being sent for an account that has ended.
    if (co_await Platform::isCancelled() || authEpoch != epochBeforeCheck) throw CancellationError();
    auto request = makeRequest("/v1/snapshot", "POST", std::move(body), true, false);
    const Bytes reply = co_await perform(std::move(request));
    Snapshot snapshot = decodeReply<Snapshot>(reply);
    // The last check before the reply is applied: below it nothing suspends, so the fields change
    // together or, for an outdated reply, not at all.
    if (authEpoch != epoch || refreshID != generation || co_await Platform::isCancelled()) throw CancellationError();

    isOperator = snapshot.operatorRole.value_or(false);
    if (!directoryConnected.get() && directoryRevision.get() == revision) {
        // Copied, not moved: the list is needed again for the cache and for finding this device
        // below. Pairings and sessions are not read again and can be moved.
        devices = snapshot.devices;
        devicesCheckedAt = Platform::Clock::current().wallNow();
        if (baseURL && credential.get() && deviceCache)
            deviceCache->save(snapshot.devices, baseURLText_, *credential.get());
    }
    pairings = std::move(snapshot.pairings);
    sessions = std::move(snapshot.sessions);
    notice = std::nullopt;

    std::optional<bool> result;
    // The answer comes from this device's own entry, and just when it is clear: listed exactly
    // once, with 0 or 1. A value of 2, two entries or none give an empty result instead of a
    // guess.
    if (deviceID) {
        const CloudDevice* mine = nullptr;
        int count = 0;
        for (const auto& d : snapshot.devices)
            if (d.id == *deviceID) {
                mine = &d;
                ++count;
            }
        if (count == 1 && (mine->unattended == 0 || mine->unattended == 1)) result = mine->unattended == 1;
    }
    if (authEpoch == epoch && refreshID == generation) checkingDevices = false;
    co_return result;
}

// ---- browser sign-in ----

std::string CloudAccount::expectedVerificationCode(Platform::ByteView publicKey) {
    // Twelve hex digits stand for the first six bytes of the key's SHA-256, in upper case. The key
    // used in the tests gives 21FE31DFA154.
    std::string code = Platform::hexString(Platform::Crypto::sha256Bytes(publicKey)).substr(0, 12);
    for (auto& c : code) c = char(std::toupper(static_cast<unsigned char>(c)));
    return code;
}

// Scheme, host, port and path must match exactly, so "/login/browser/" is refused for its last
// slash. The query is left unchecked because it carries the session: "/login/browser?session=..."
// passes.
bool CloudAccount::isAcceptableAuthorizationURL(const Platform::Web::URL& url, const Platform::Web::URL& base) {
    if (url.scheme != "https") return false;
    if (!url.host || !base.host || *url.host != *base.host) return false;
    if (url.port != base.port) return false;
    if (url.user || url.password) return false;
    if (url.path != "/login/browser") return false;
    return !url.fragment;
}

bool CloudAccount::isValidBrowserLoginSession(const BrowserLoginSession& session, const Platform::Web::URL& base,
                                              Platform::ByteView publicKey, std::int64_t now) {
    // The parser lower-cases the scheme; the rule is on the text as received.
    if (session.authorizationURL.text.rfind("https:", 0) != 0) return false;
    if (!isAcceptableAuthorizationURL(session.authorizationURL.url, base)) return false;
    // The later status, complete and cancel requests send this ID back, so it must at least have
    // the form of a UUID.
    if (!UUID::parse(session.id)) return false;
    if (session.verificationCode != expectedVerificationCode(publicKey)) return false;
    // Strict: a session whose expiresAt equals the current second is already over.
    return now < session.expiresAt;
}

void CloudAccount::openAuthorizationURL(const std::string& url) const {
    auto parsed = Platform::Web::URL::parse(url);
    // Spaces, control characters and DEL are refused in the text as given, whatever the parser
    // makes of them. The cast matters where char is signed: a byte such as 0xC3 would be negative
    // there and count as a control character.
    const bool plain = std::none_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
    // Checked again although startBrowserLogin checked the session, because this method takes a
    // bare string from its caller and hands that same string to another program.
    if (!baseURL || !parsed || !plain || url.rfind("https:", 0) != 0 ||
        !isAcceptableAuthorizationURL(*parsed, *baseURL)) {
        cloudAccountSignInLog().error("browser_login_url_refused");
        throw CloudAPIError(browserLoginInvalidText);
    }
    Platform::Process::openURL(url, urlOpener_.empty() ? Platform::Process::defaultURLOpener : urlOpener_);
}

Task<void> CloudAccount::prepareBrowserLogin() {
    auto self = shared_from_this();
    // A preparation under way may belong to an asker that was cancelled, which drops what it gets: wait for its
    // end (bounded by its own request timeouts), then prepare here unless it left a challenge.
    while (preparingLogin) {
        co_await Platform::sleep(Platform::milliseconds(100));
        if (co_await Platform::isCancelled()) co_return;
    }
    // Read after the wait, since a sign-in may have started or finished meanwhile.
    if (isSignedIn() || busy.get() || browserLoginSession.get()) co_return;
    // The ten seconds leave time to use the challenge. One that expires in 11 seconds is kept, one
    // that expires in 10 is fetched anew.
    if (const auto& held = challenge.get(); held && cloudAccountSignInNowSeconds() + 10 < held->expiresAt) co_return;
    co_await checkServer();
}

Task<std::optional<std::string>> CloudAccount::startBrowserLogin() {
    auto self = shared_from_this();
    if (busy.get() || browserLoginSession.get() || isSignedIn()) co_return std::nullopt;
    // Set before the first suspension, so a second press during checkServer returns empty and
    // starts no second sign-in.
    busy = true;
    const UUID epoch = authEpoch;
    co_await checkServer();

    std::exception_ptr failure;
    std::optional<BrowserLoginSession> session;
    bool dropped = false;
    try {
        if (authEpoch != epoch || !browserLoginAvailable.get() || !challenge.get())
            throw CloudAPIError("browser_login_not_configured");
        if (!identity || !baseURL) throw CloudAPIError("browser_login_not_configured");
        const LoginChallenge held = *challenge.get();
        Platform::Json::Value body = Platform::Json::Value::object();
        body.set("challengeId", held.id);
        body.set("publicKey", Platform::base64Encode(identity->publicKey()));
        body.set("proof", Platform::base64Encode(identity->sign(Platform::view(held.nonce))));
        body.set("name", Platform::prettyHostName(hostNameFallback));
        // Last look before the request leaves; the one after the reply covers the time it was on
        // its way. A reply dropped there sets no notice.
        if (co_await Platform::isCancelled() || authEpoch != epoch) throw CancellationError();
        auto request = makeRequest("/v1/login/browser/start", "POST", std::move(body), false, false);
        auto received = decodeReply<BrowserLoginSession>(co_await perform(std::move(request)));
        if (authEpoch != epoch || co_await Platform::isCancelled()) {
            dropped = true;
        } else {
            // The reply is checked in full before any part of it is kept, so a refused session is
            // neither stored nor polled, and its URL is not returned.
            if (!isValidBrowserLoginSession(received, *baseURL, identity->publicKey(), cloudAccountSignInNowSeconds())) {
                cloudAccountSignInLog().error("browser_login_session_refused");
                throw CloudAPIError(browserLoginInvalidText);
            }
            session = std::move(received);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A drop, a failure and a success inside the try all pass here, so the button works again
    // before the outcome is sorted.
    busy = false;
    if (dropped) co_return std::nullopt;
    if (failure) {
        // After a cancel or sign-out the notice belongs to whatever came next, so this attempt
        // must not write into it.
        if (authEpoch == epoch && !isCancellation(failure)) notice = failureText(failure);
        co_return std::nullopt;
    }
    browserLoginSession = *session;
    // The challenge went into the start request. With none held, the next prepareBrowserLogin that
    // finds no session fetches another.
    challenge = std::nullopt;
    notice = std::nullopt;
    browserPolling = Platform::spawn(pollBrowserLogin(self, *session, epoch));
    cloudAccountSignInLog().info("browser_login_started");
    co_return session->authorizationURL.text;
}

Task<CloudAccount::Status> CloudAccount::browserLoginStatus(const BrowserLoginSession& session) {
    Platform::Json::Value body = Platform::Json::Value::object();
    body.set("id", session.id);
    // Nobody is signed in yet, so the request goes out with the device's proof and without an
    // Authorization header, as do complete and cancel.
    auto request = makeRequest("/v1/login/browser/status", "POST", std::move(body), false, true);
    co_return decodeReply<Status>(co_await perform(std::move(request)));
}

Task<CloudCredential> CloudAccount::completeBrowserLogin(const BrowserLoginSession& session) {
    Platform::Json::Value body = Platform::Json::Value::object();
    body.set("id", session.id);
    auto request = makeRequest("/v1/login/browser/complete", "POST", std::move(body), false, true);
    co_return decodeReply<CloudCredential>(co_await perform(std::move(request)));
}

// Static, with a weak pointer and its own copy of the session, so a sign-in that nobody finishes
// does not keep the account alive. Each pass locks the account, checks epoch and expiry, asks for
// the state, and then sleeps or ends.
Task<void> CloudAccount::pollBrowserLogin(std::weak_ptr<CloudAccount> weak, BrowserLoginSession session, UUID epoch) {
    for (;;) {
        // Declared outside the inner block, because the sleep comes after the strong pointer has
        // been let go.
        Platform::Duration pause{};
        {
            auto self = weak.lock();
            if (!self) co_return;
            if (self->authEpoch != epoch || co_await Platform::isCancelled()) co_return;
            // Tested before the request, so an expired session ends without another one. The
            // expiry is the one given at the start; the status reply's own is not used.
            if (!(cloudAccountSignInNowSeconds() < session.expiresAt)) {
                co_await self->endBrowserLogin(std::make_exception_ptr(CloudAPIError("browser_login_expired")), epoch);
                co_return;
            }
            std::exception_ptr failure;
            std::optional<Status> status;
            try {
                status = co_await self->browserLoginStatus(session);
            } catch (...) {
                failure = std::current_exception();
            }
            if (self->authEpoch != epoch || co_await Platform::isCancelled()) co_return;
            if (status && status->state == "approved") {
                std::optional<CloudCredential> issued;
                try {
                    issued = co_await self->completeBrowserLogin(session);
                } catch (...) {
                    failure = std::current_exception();
                }
                // Handled after the catch block because C++ does not allow co_await inside a
                // handler.
                if (failure) {
                    co_await self->endBrowserLogin(failure, epoch);
                    co_return;
                }
                if (self->authEpoch != epoch || co_await Platform::isCancelled()) co_return;
                self->resetAuthorization();
                self->adoptCredential(std::move(*issued));
                self->browserLoginSession = std::nullopt;
                // Dropped without cancel(): this coroutine is the polling task itself, and
                // refreshSnapshot below throws for a cancelled caller.
                self->browserPolling.reset();
                self->notice = std::nullopt;
                cloudAccountSignInLog().info("browser_login_completed");
                try {
                    co_await self->refreshSnapshot();
                } catch (const std::exception& e) {
                    // The sign-in stands; the list comes with the next refresh.
                    cloudAccountSignInLog().notice("browser_login_snapshot_failed", {Platform::Log::pub("reason", e.what())});
                }
                co_return;
            }
            if (status && (status->state == "waiting" || status->state == "authorizing")) {
                pause = Platform::seconds(2);
            } else if (status) {
                // A state other than approved, waiting or authorizing is final.
                co_await self->endBrowserLogin(std::make_exception_ptr(CloudAPIError("browser_login_failed")), epoch);
                // Here status is empty, so failure is set and may be rethrown for its type. A
                // request that did not load is tried again after 3 seconds, until the session
                // expires.
                co_return;
            } else if (isURLLoadingFailure(failure)) {
                self->notice = std::string(browserLoginWaitingNotice);
                pause = Platform::seconds(3);
            } else {
                co_await self->endBrowserLogin(failure, epoch);
                co_return;
            }
        }
        // The account is not held while the task sleeps.
        try {
            co_await Platform::sleepOnContinuousClock(pause);
        } catch (const CancellationError&) {
            co_return;
        }
    }
}

Task<void> CloudAccount::endBrowserLogin(std::exception_ptr failure, UUID epoch) {
    auto self = shared_from_this();
    if (authEpoch != epoch || co_await Platform::isCancelled()) co_return;
    browserLoginSession = std::nullopt;
    browserPolling.reset();
    // The text is taken first and set last, so that whatever checkServer leaves in notice does not
    // hide why the sign-in ended.
    const std::string text = failureText(failure);
    cloudAccountSignInLog().notice("browser_login_ended");
    if (!isSignedIn()) co_await checkServer();
    notice = text;
}

void CloudAccount::cancelBrowserLogin() {
    if (!browserLoginSession.get()) return;
    stopDirectory();
    // The new epoch stops a poll whose request is still on its way: it compares after the reply
    // and returns without adopting a credential.
    authEpoch = UUID::random();
    if (browserPolling) browserPolling->cancel();
    browserPolling.reset();
    // Copied before the session is cleared, as the request that tells the service is sent later
    // from a task of its own.
    const std::string id = browserLoginSession.get()->id;
    browserLoginSession = std::nullopt;
    notice = std::string(browserLoginCancelledNotice);
    cloudAccountSignInLog().info("browser_login_cancelled");
    Platform::spawn(sendBrowserLoginCancel(id));
}

Task<void> CloudAccount::sendBrowserLoginCancel(std::string sessionID) {
    auto self = shared_from_this();
    try {
        Platform::Json::Value body = Platform::Json::Value::object();
        body.set("id", sessionID);
        auto request = makeRequest("/v1/login/browser/cancel", "POST", std::move(body), false, true);
        co_await perform(std::move(request));
    } catch (const std::exception& e) {
        // The service lets the session expire on its own.
        cloudAccountSignInLog().notice("browser_login_cancel_unsent", {Platform::Log::pub("reason", e.what())});
    }
    // Runs whether or not the cancel request got through, so a new challenge can be ready for the
    // next attempt.
    co_await checkServer();
}

} // namespace Kaldrevian
