// Sign-out, the snapshot refresh and the browser sign-in against the account
// fixture over real TLS, in virtual time.
#include "Kaldrevian/Account/tests/AccountTestSupport.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Platform/Core/RunLoop.h"

#include <fstream>
#include <sstream>
#include <thread>

using namespace Kaldrevian;
using Platform::Json::Value;
using Testing::AccountFixture;

namespace {

// The wording the user is expected to see, written out here and not taken from the class, so that
// a changed text fails a test.
const char* invalidText = "브라우저 로그인 응답을 검증하지 못했습니다.";
const char* notConfiguredText = "브라우저 로그인 서버 설정이 아직 준비되지 않았습니다.";
const char* expiredText = "브라우저 로그인이 만료됐거나 완료되지 않았습니다. 앱에서 다시 시작하세요.";
const char* failedText = "브라우저에서 로그인이 취소됐거나 Apple 인증을 확인하지 못했습니다. 다시 시도하세요.";
const char* waitingText = "서버 연결을 기다리고 있습니다. 브라우저 로그인이 완료되면 다시 확인합니다.";
const char* cancelledText = "브라우저 로그인을 취소했습니다.";
const char* capacityCode = "service_capacity_exhausted";

// Turns the outcome of a call into one string that a test can compare. The specific types come
// before std::exception, which would otherwise take them if they derive from it, and the "other: "
// prefix keeps an unexpected error from looking like an expected code.
std::string signInCodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CloudAPIError& e) {
        return e.code();
    } catch (const Platform::CancellationError&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "ok";
}

// The flag is a number, as in the service's reply, so that a test can also send a value outside 0
// and 1.
Value deviceJSON(const std::string& id, std::int64_t unattended) {
    Value v = Value::object();
    v.set("id", id);
    v.set("name", "Device " + id.substr(0, 4));
    v.set("platform", "linux");
    v.set("publicKey", "AAAA");
    v.set("unattended", unattended);
    return v;
}

// Builds a full reply. Without isOperator the key is missing altogether, which is a different case
// from false. The pairings are filler that differ in their IDs, so 2 gives p0 and p1.
std::string snapshotBody(const std::vector<Value>& devices, std::optional<bool> isOperator = std::nullopt,
                         size_t pairings = 0) {
    Value v = Value::object();
    Value list = Value::array();
    for (const auto& d : devices) list.push(d);
    v.set("devices", list);
    Value p = Value::array();
    for (size_t i = 0; i < pairings; ++i) {
        Value e = Value::object();
        e.set("id", "p" + std::to_string(i));
        e.set("hostId", "h");
        e.set("viewerId", "v");
        e.set("state", "approved");
        e.set("publicKey", "AAAA");
        e.set("name", "Pair");
        e.set("expiresAt", 1);
        p.push(e);
    }
    v.set("pairings", p);
    v.set("sessions", Value::array());
    if (isOperator) v.set("operator", *isOperator);
    return Platform::Json::write(v);
}

class CloudAccountSignInTest : public Testing::AccountTestBase {
protected:
    Platform::RunLoop& loop = Platform::MainActor::loop();

    // Runs the loop until the condition holds or ten seconds have passed. ASSERT_TRUE in a helper
    // returns from the helper alone: after a timeout the failure is recorded, but the calling test
    // goes on.
    void waitFor(const std::function<bool()>& pred, const char* what) {
        ASSERT_TRUE(loop.runUntil(pred, Platform::seconds(10))) << what;
    }
    std::vector<AccountFixture::Recorded> posted(const std::string& path) { return origin.account().requests("POST", path); }
    size_t statusCount() { return posted("/v1/login/browser/status").size(); }
    // The polling task has answered its last request and sleeps.
    void waitSleeping() { waitFor([&] { return loop.pendingTimerCount() > 0; }, "polling asleep"); }
    // The full SHA-256 of the public key in lower-case hex, the ID under which the signed-in
    // device finds itself in a snapshot. The verification code is made from the first 12 digits of
    // the same hash.
    std::string myID() const { return Platform::hexString(Platform::Crypto::sha256Bytes(identity.publicKey())); }

    // A running refresh, observed from outside.
    struct Call {
        // Shared between the test and the coroutine, so it outlives whichever ends first. done is
        // set last, after value and outcome, so a test that waits for it can read both.
        bool done = false;
        std::optional<bool> value;
        std::string outcome;
        Platform::TaskHandle handle;
    };
    // Static, with the account and the result as parameters: a coroutine copies its parameters
    // into its frame, so they last as long as it runs. An exception of another type leaves done
    // false, and the waiting test then reports a timeout.
    static Platform::Task<void> refreshInto(std::shared_ptr<CloudAccount> a, std::optional<bool> unattended,
                                            std::shared_ptr<Call> call) {
        try {
            call->value = co_await a->refreshSnapshot(unattended);
            call->outcome = "ok";
        } catch (const CloudAPIError& e) {
            call->outcome = e.code();
        } catch (const Platform::CancellationError&) {
            call->outcome = "cancelled";
        }
        call->done = true;
    }
    std::shared_ptr<Call> startRefresh(std::optional<bool> unattended = std::nullopt) {
        auto c = std::make_shared<Call>();
        // The handle is kept so that a test can cancel this one caller while other callers wait
        // for the same run.
        c->handle = Platform::spawn(refreshInto(account, unattended, c));
        return c;
    }
    void holdSnapshot(std::string body) {
        // Scripted for one request and held back: the request arrives and is recorded, but its
        // reply waits for releaseHeld. That gives a test time to change the account in between.
        origin.account().script("POST", "/v1/snapshot", {.body = std::move(body), .times = 1, .hold = true});
    }
    bool cacheWritten() {
        if (!std::filesystem::exists(defaults.file())) return false;
        // Reads the settings file itself, so the tests see what has reached the disk. No file
        // counts as no cache.
        std::ifstream in(defaults.file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("cloud.devices.v1.") != std::string::npos;
    }

    // A sign-in started against the fixture; its URL.
    std::optional<std::string> start() { return run(account->startBrowserLogin()); }
};

} // namespace

// ---- snapshot ----

TEST_F(CloudAccountSignInTest, SnapshotBodyAndResultTable) {
    signIn();
    // Without a script the fixture answers with this device's own entry, so the result is a
    // definite false and, when true was sent, a definite true.
    EXPECT_EQ(run(account->refreshSnapshot()), std::optional<bool>(false));
    EXPECT_EQ(run(account->refreshSnapshot(true)), std::optional<bool>(true));
    auto r = posted("/v1/snapshot");
    ASSERT_EQ(r.size(), 2u);
    // Without a value the key must be missing, not sent as false.
    EXPECT_EQ(r[0].body, "{}");
    EXPECT_EQ(r[1].body, R"({"unattended":true})");
    for (const auto& q : r) {
        EXPECT_EQ(q.proof, "valid");
        EXPECT_TRUE(q.header("Authorization"));
    }
    EXPECT_TRUE(account->devicesCheckedAt.get());
    EXPECT_FALSE(account->checkingDevices.get());

    const std::string me = myID();
    // Each row differs in how this device is listed. The result is definite just for one entry
    // with 0 or 1. Two entries that agree on 1 still give none, since the count is 2.
    struct Case {
        const char* name;
        std::vector<Value> devices;
        std::optional<bool> result;
    } cases[] = {
        {"listed once, 1", {deviceJSON("aa", 0), deviceJSON(me, 1)}, true},
        {"listed once, 0", {deviceJSON(me, 0)}, false},
        {"listed once, 2", {deviceJSON(me, 2)}, std::nullopt},
        {"listed twice, 1", {deviceJSON(me, 1), deviceJSON(me, 1)}, std::nullopt},
        {"not listed", {deviceJSON("aa", 1)}, std::nullopt},
    };
    for (const auto& c : cases) {
        origin.account().script("POST", "/v1/snapshot", {.body = snapshotBody(c.devices), .times = 1});
        EXPECT_EQ(run(account->refreshSnapshot()), c.result) << c.name;
        // The device list is published even where the result is empty: the two are decided apart
        // from each other.
        EXPECT_EQ(account->devices.get().size(), c.devices.size()) << c.name;
    }
}

TEST_F(CloudAccountSignInTest, WhatTheReplySetsBesideTheDevices) {
    signIn();
    // The live directory wins: its devices, cache and time stay.
    account->directoryConnected = true;
    // The reply carries an operator flag and two pairings beside the device, so the test can tell
    // which parts a connected directory holds back and which it lets through.
    origin.account().script("POST", "/v1/snapshot",
                            {.body = snapshotBody({deviceJSON("aa", 0)}, true, 2), .times = 1});
    // An old notice is put in so that its disappearance shows that a successful refresh clears it.
    account->notice = std::string("old");
    const auto before = account->devices.get();
    run(account->refreshSnapshot());
    EXPECT_EQ(account->devices.get(), before);
    // Signing in alone has set no time, so an empty value here shows that the reply did not set
    // one either.
    EXPECT_FALSE(account->devicesCheckedAt.get());
    EXPECT_FALSE(cacheWritten());
    EXPECT_TRUE(account->isOperator.get());
    EXPECT_EQ(account->pairings.get().size(), 2u);
    EXPECT_FALSE(account->notice.get());

    // No "operator" clears the flag.
    account->directoryConnected = false;
    origin.account().script("POST", "/v1/snapshot", {.body = snapshotBody({deviceJSON("aa", 0)}), .times = 1});
    run(account->refreshSnapshot());
    EXPECT_FALSE(account->isOperator.get());
    EXPECT_EQ(account->devices.get().size(), 1u);
    // The same check as above with the other outcome, which shows that cacheWritten can see a
    // cache at all.
    EXPECT_TRUE(cacheWritten());

    // A directory snapshot while the reply is on its way: devices dropped.
    holdSnapshot(snapshotBody({deviceJSON("bb", 0), deviceJSON("cc", 0)}, true));
    auto call = startRefresh();
    waitFor([&] { return origin.account().heldCount() == 1; }, "held");
    EXPECT_TRUE(account->checkingDevices.get());
    // Stands for a directory update. The request noted the revision before it left, so the reply
    // finds a number one higher than its own and leaves the device list alone.
    account->directoryRevision = account->directoryRevision.get() + 1;
    origin.account().releaseHeld();
    waitFor([&] { return call->done; }, "refresh");
    EXPECT_EQ(call->outcome, "ok");
    ASSERT_EQ(account->devices.get().size(), 1u);
    // The device from the reply before is still there and neither bb nor cc has come in, while the
    // operator flag of the same reply was taken.
    EXPECT_EQ(account->devices.get()[0].id, "aa");
    EXPECT_TRUE(account->isOperator.get());
}

TEST_F(CloudAccountSignInTest, ThreeHundredDevicesArePublishedAndTheCacheKeepsTheSmallestIds) {
    auto c = signIn();
    std::vector<Value> many;
    // Sent in falling order, d299 first. A cache that kept the first 256 it was given would end
    // with d299 to d044, so finding d000 to d255 shows that it goes by ID.
    for (int i = 299; i >= 0; --i) {
        // Eight bytes are enough: "d299" and its end mark take five.
        char id[8];
        std::snprintf(id, sizeof id, "d%03d", i);
        many.push_back(deviceJSON(id, 0));
    }
    origin.account().script("POST", "/v1/snapshot", {.body = snapshotBody(many), .times = 1});
    run(account->refreshSnapshot());
    EXPECT_EQ(account->devices.get().size(), 300u);
    // Read back through a second cache object over the same settings, so the limit is checked on
    // what was stored and not on the account's own list of 300.
    auto cached = CloudDeviceCache{&defaults}.load(origin.baseURL(), *account->credential.get());
    ASSERT_EQ(cached.size(), 256u);
    EXPECT_EQ(cached.front().id, "d000");
    EXPECT_EQ(cached.back().id, "d255");
}

TEST_F(CloudAccountSignInTest, CallersShareOneRun) {
    signIn();
    // The reply is held so that the second caller surely comes while the first one's run is still
    // going.
    holdSnapshot(snapshotBody({deviceJSON(myID(), 1)}));
    auto first = startRefresh(true);
    auto second = startRefresh(false);
    waitFor([&] { return origin.account().heldCount() == 1; }, "held");
    EXPECT_EQ(account->refreshWaiters.size(), 2u);
    origin.account().releaseHeld();
    waitFor([&] { return first->done && second->done; }, "both");
    EXPECT_EQ(first->value, std::optional<bool>(true));
    // The second caller asked with false and still gets true: it joined the run that the first had
    // started, and the single recorded body shows that its own value was not sent.
    EXPECT_EQ(second->value, std::optional<bool>(true));
    auto r = posted("/v1/snapshot");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, R"({"unattended":true})");
    // The last waiter to leave has closed the refresh, so the next call starts a new run instead
    // of receiving this old result again.
    EXPECT_FALSE(account->refreshing);
    EXPECT_TRUE(account->refreshWaiters.empty());

    // One of two cancelled: the run goes on, the cancelled one fails at its end.
    holdSnapshot(snapshotBody({deviceJSON(myID(), 0)}));
    first = startRefresh();
    second = startRefresh();
    waitFor([&] { return origin.account().heldCount() == 1; }, "held again");
    first->handle.cancel();
    // The condition is never true, so the loop just runs for 50 milliseconds. That gives the
    // posted release of the cancelled waiter its turn before the test looks.
    loop.runUntil([] { return false; }, Platform::milliseconds(50));
    // The cancelled caller still waits for the shared run, since another waiter needs it and the
    // run was not stopped.
    EXPECT_FALSE(first->done);
    EXPECT_TRUE(account->checkingDevices.get());
    origin.account().releaseHeld();
    waitFor([&] { return first->done && second->done; }, "both again");
    EXPECT_EQ(first->outcome, "cancelled");
    EXPECT_EQ(second->value, std::optional<bool>(false));

    // The only waiter cancelled: the run is cancelled with it.
    holdSnapshot(snapshotBody({}));
    first = startRefresh();
    waitFor([&] { return origin.account().heldCount() == 1; }, "held once more");
    first->handle.cancel();
    // Comes true while the reply is still held: with its only waiter gone the run itself is
    // cancelled, so nothing has to arrive first.
    waitFor([&] { return first->done; }, "cancelled");
    EXPECT_EQ(first->outcome, "cancelled");
    EXPECT_FALSE(account->checkingDevices.get());
    EXPECT_FALSE(account->refreshing);
    // The one device is from the refresh before. The held reply lists none, so an empty list here
    // would mean that the cancelled run had still been applied.
    EXPECT_EQ(account->devices.get().size(), 1u);
    origin.account().releaseHeld();
}

TEST_F(CloudAccountSignInTest, ABackOffFailsAtOnceAndASignOutEndsTheWaiters) {
    signIn();
    // A back-off set by hand, 60 seconds ahead on the test's clock. The refresh has to fail
    // without sending a request, and 61 seconds later it has to go through.
    account->refreshDeferredUntil = Platform::Clock::current().wallNow() + std::chrono::seconds(60);
    EXPECT_EQ(signInCodeOf([&] { run(account->refreshSnapshot()); }), capacityCode);
    EXPECT_TRUE(posted("/v1/snapshot").empty());
    clock->advance(Platform::seconds(61));
    run(account->refreshSnapshot());

    // The body carries a device, the operator flag and a pairing, so that anything applied after
    // the sign-out would show.
    holdSnapshot(snapshotBody({deviceJSON("aa", 0)}, true, 1));
    auto first = startRefresh();
    auto second = startRefresh();
    waitFor([&] { return origin.account().heldCount() == 1; }, "held");
    account->signOut();
    // Both waiters must end while the reply is still held. signOut cancels the run and replaces
    // the generation, so neither of them has to wait for the network.
    waitFor([&] { return first->done && second->done; }, "waiters");
    EXPECT_EQ(first->outcome, "cancelled");
    EXPECT_EQ(second->outcome, "cancelled");
    EXPECT_FALSE(account->checkingDevices.get());
    EXPECT_TRUE(account->devices.get().empty());
    EXPECT_TRUE(account->pairings.get().empty());
    origin.account().releaseHeld();
    // Lets the late reply come in and be handled. Without this time the checks below would pass
    // simply because nothing had happened yet.
    loop.runUntil([] { return false; }, Platform::milliseconds(50));
    EXPECT_TRUE(account->devices.get().empty());
    EXPECT_FALSE(account->isOperator.get());
}

// ---- sign-out ----

TEST_F(CloudAccountSignInTest, SignOutForgetsTheSignInButNotTheDevice) {
    // The fixture signs the account out again after the body: the counts outlive it.
    auto cleared = std::make_shared<int>(0), told = std::make_shared<int>(0);
    account = make({}, [cleared](CloudAccount::Services& s) { s.clearAccountData = [cleared] { ++*cleared; }; });
    account->onSignOut = [told] { ++*told; };
    signIn();
    run(account->refreshSnapshot());
    EXPECT_TRUE(cacheWritten());
    const std::string item = "cloud-credential-" + origin.baseURL();
    Platform::Keychain::Item found;
    // The item must be there beforehand, or its absence after the sign-out would prove nothing.
    ASSERT_EQ(keychainFiles.copyMatching("Quorrelix", item, found), Platform::Keychain::errSecSuccess);
    // Both fields are moved away from their resting values, so the checks below can see that
    // signOut puts them back.
    account->refreshDeferredUntil = Platform::Clock::current().wallNow() + std::chrono::seconds(60);
    account->requiresReauthentication = true;
    const auto key = account->identity->publicKey();

    account->signOut();
    EXPECT_EQ(keychainFiles.copyMatching("Quorrelix", item, found), Platform::Keychain::errSecItemNotFound);
    EXPECT_FALSE(cacheWritten());
    EXPECT_FALSE(account->credential.get());
    EXPECT_TRUE(account->devices.get().empty());
    EXPECT_FALSE(account->devicesCheckedAt.get());
    EXPECT_FALSE(account->isSignedIn());
    EXPECT_FALSE(account->requiresReauthentication.get());
    EXPECT_EQ(account->refreshDeferredUntil, CloudAccount::distantPast());
    // The device's own key outlives the sign-out: signOut clears the credential and the account's
    // data but leaves the identity as it was.
    EXPECT_EQ(account->identity->publicKey(), key);
    EXPECT_EQ(*cleared, 1);
    EXPECT_EQ(*told, 1);
    // The removal succeeded, so no account name is left to try again at the next start.
    EXPECT_FALSE(defaults.value(CloudAccount::pendingRemovalKey));
    // A new start restores nothing.
    Kaldrevian::KeychainSessionStore fresh(keychainFiles);
    // A new store over the same keychain files stands for a restart. Reusing the old store could
    // hide an item that is still on disk behind whatever that store remembers.
    auto again = make({}, [&](CloudAccount::Services& s) { s.keychain = &fresh; });
    EXPECT_FALSE(again->credential.get());
}

TEST_F(CloudAccountSignInTest, SignOutWithoutABaseURLRemovesNothing) {
    signIn();
    const std::string item = "cloud-credential-" + origin.baseURL();
    // An empty property list leaves the new account without a base URL. The item saved by the
    // sign-in before is still in the keychain under the fixture's URL.
    info = Platform::InfoPlist(Value::object());
    auto unconfigured = make();
    // Filled in by hand, because without a base URL this account has not signed in itself. The
    // test then sees memory cleared and the keychain left alone.
    unconfigured->credential = account->credential.get();
    unconfigured->devices = std::vector<CloudDevice>{CloudDevice{.id = "aa"}};
    unconfigured->signOut();
    EXPECT_FALSE(unconfigured->credential.get());
    EXPECT_TRUE(unconfigured->devices.get().empty());
    Platform::Keychain::Item found;
    EXPECT_EQ(keychainFiles.copyMatching("Quorrelix", item, found), Platform::Keychain::errSecSuccess);
}

TEST_F(CloudAccountSignInTest, AFailedKeychainRemovalIsRetriedBeforeAnyRestore) {
    signIn();
    const std::string item = "cloud-credential-" + origin.baseURL();
    // Both variables are captured by reference and shared by the three stores below, so the count
    // runs on across the restarts and one switch repairs the remover for the last of them.
    int removals = 0;
    bool removerWorks = false;
    auto failingStore = [&] {
        // Reader and writer are the real ones; just the remover fails. The credential can
        // therefore still be read, which is the case in which a restart would sign the device in
        // again.
        return std::make_unique<KeychainSessionStore>(
            KeychainSessionStore::keychainReader(keychainFiles), KeychainSessionStore::keychainWriter(keychainFiles),
            [&](const std::string& a) {
                ++removals;
                if (!removerWorks) throw IdentityError::keychain(Platform::Keychain::errSecInteractionNotAllowed);
                KeychainSessionStore::keychainRemover(keychainFiles)(a);
            });
    };
    auto store = failingStore();
    auto locked = make({}, [&](CloudAccount::Services& s) { s.keychain = store.get(); });
    // The account starts signed in from the keychain, so the restarts further down would restore
    // the same credential if nothing held them back.
    ASSERT_TRUE(locked->credential.get());
    locked->signOut();
    EXPECT_FALSE(locked->credential.get());
    EXPECT_FALSE(locked->isSignedIn());
    // The count from here on: one try at the sign-out, a second at the restart, a third when
    // restoreCredential is called, and a fourth that succeeds.
    EXPECT_EQ(removals, 1);
    auto pending = defaults.value(CloudAccount::pendingRemovalKey);
    ASSERT_TRUE(pending);
    // The entry names the keychain item itself, URL included, so the retry knows what to remove.
    EXPECT_EQ(Platform::Json::write(*pending), "[\"" + item + "\"]");
    EXPECT_TRUE(locked->credentialRemovalPending());
    EXPECT_TRUE(logs.contains("credential_removal_failed"));

    // The next start: the removal is tried again and nothing is restored.
    auto store2 = failingStore();
    auto restarted = make({}, [&](CloudAccount::Services& s) { s.keychain = store2.get(); });
    EXPECT_EQ(removals, 2);
    EXPECT_FALSE(restarted->credential.get());
    // Set by hand so that restoreCredential is asked to restore something. It has to try the
    // removal first and, since that fails again, leave the credential where it is.
    restarted->credentialRestorePending = true;
    restarted->restoreCredential();
    EXPECT_EQ(removals, 3);
    EXPECT_FALSE(restarted->credential.get());

    // Once it succeeds the entry is gone and so is the item.
    removerWorks = true;
    auto store3 = failingStore();
    auto unlocked = make({}, [&](CloudAccount::Services& s) { s.keychain = store3.get(); });
    EXPECT_EQ(removals, 4);
    EXPECT_FALSE(unlocked->credential.get());
    // With the last name gone the key is removed as a whole and no empty list is left behind.
    EXPECT_FALSE(defaults.value(CloudAccount::pendingRemovalKey));
    Platform::Keychain::Item found;
    EXPECT_EQ(keychainFiles.copyMatching("Quorrelix", item, found), Platform::Keychain::errSecItemNotFound);
}

TEST_F(CloudAccountSignInTest, ANewSignInAfterAFailedRemovalIsKept) {
    signIn();
    // This remover keeps failing throughout, so the pending entry can vanish just because the new
    // sign-in clears it, not because a retry succeeded.
    auto store = std::make_unique<KeychainSessionStore>(
        KeychainSessionStore::keychainReader(keychainFiles), KeychainSessionStore::keychainWriter(keychainFiles),
        [](const std::string&) { throw IdentityError::keychain(Platform::Keychain::errSecInteractionNotAllowed); });
    auto locked = make({}, [&](CloudAccount::Services& s) { s.keychain = store.get(); });
    locked->signOut();
    ASSERT_TRUE(defaults.value(CloudAccount::pendingRemovalKey));
    auto c = origin.account().issueCredential(identity.publicKey(), "user-2");
    // Saves a new credential under the name that is still marked for removal. Were the mark to
    // stay, the next start would delete the new sign-in together with the old one.
    locked->adoptCredential(CloudCredential::decode(Platform::view(c.json)));
    EXPECT_FALSE(defaults.value(CloudAccount::pendingRemovalKey));
    Kaldrevian::KeychainSessionStore fresh(keychainFiles);
    auto restarted = make({}, [&](CloudAccount::Services& s) { s.keychain = &fresh; });
    ASSERT_TRUE(restarted->credential.get());
    // The user ID tells the new credential from the one that could not be removed; a restored
    // credential alone would not show which of the two it is.
    EXPECT_EQ(restarted->credential.get()->userId, "user-2");
}

// ---- browser sign-in ----

TEST_F(CloudAccountSignInTest, TheSignInRoadAgainstTheFixture) {
    // RFC 8032 test key 1 (published test material).
    auto secret = *Platform::fromHex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
    // The identity is replaced before make(), so the account is built with the known key and the
    // expected code can be written out below.
    identity = DeviceIdentity{Platform::Crypto::Ed25519PrivateKey::fromRaw(secret)};
    ASSERT_EQ(Platform::base64Encode(identity.publicKey()), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    EXPECT_EQ(CloudAccount::expectedVerificationCode(identity.publicKey()), "21FE31DFA154");
    account = make();

    auto url = start();
    ASSERT_TRUE(url) << account->notice.get().value_or("");
    ASSERT_TRUE(account->browserLoginSession.get());
    EXPECT_EQ(account->browserLoginSession.get()->verificationCode, "21FE31DFA154");
    EXPECT_FALSE(account->busy.get());
    // The challenge is dropped once the start request has succeeded, since it was used for that
    // request.
    EXPECT_FALSE(account->challenge.get());
    EXPECT_EQ(url->rfind(origin.baseURL() + "/login/browser?session=", 0), 0u);

    auto challenge = posted("/v1/login/challenge");
    ASSERT_EQ(challenge.size(), 1u);
    EXPECT_EQ(challenge[0].body, "{}");
    // The challenge is fetched before anything is signed, so this request carries neither proof
    // nor credential.
    EXPECT_FALSE(challenge[0].header("X-Device-Proof"));
    EXPECT_FALSE(challenge[0].header("Authorization"));
    auto started = posted("/v1/login/browser/start");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].proof, "valid"); // the nonce's signature, checked by the fixture
    EXPECT_FALSE(started[0].header("X-Device-Proof"));
    auto body = Platform::Json::parse(started[0].body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.asObject()) keys.push_back(k);
    // The whole list of keys is compared, so a field added to the request fails here as well as
    // one that goes missing.
    EXPECT_EQ(keys, (std::vector<std::string>{"challengeId", "name", "proof", "publicKey"}));
    EXPECT_EQ(body.find("publicKey")->asString(), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    EXPECT_FALSE(body.find("name")->asString().empty());

    const auto session = origin.account().loginSessions().at(0);
    // Three polls find the session waiting, at 0, 2 and 4 seconds. Time is moved after the first
    // two but not after the third, so the approval is in place before the fourth poll at 6
    // seconds.
    for (size_t n = 1; n <= 3; ++n) {
        waitFor([&] { return statusCount() == n; }, "status");
        waitSleeping();
        if (n < 3) loop.advance(Platform::seconds(2));
    }
    origin.account().approveLogin(session, "user-1");
    loop.advance(Platform::seconds(2));
    waitFor([&] { return !account->browserPolling; }, "completion");
    // The polling handle is dropped before the first snapshot is requested, so the end of the
    // polling does not yet mean that the device list has come. This wait covers the rest.
    waitFor([&] { return posted("/v1/snapshot").size() == 1 && !account->checkingDevices.get(); }, "snapshot");

    auto status = posted("/v1/login/browser/status");
    ASSERT_EQ(status.size(), 4u);
    for (size_t i = 0; i < status.size(); ++i) {
        EXPECT_EQ(status[i].body, R"({"id":")" + session + R"("})");
        EXPECT_EQ(status[i].proof, "valid");
        EXPECT_FALSE(status[i].header("Authorization"));
        if (i > 0) {
            // The times are virtual, so the gap can be compared with exactly 2 seconds, free of
            // the delays of the machine running the test.
            EXPECT_DOUBLE_EQ(status[i].time - status[i - 1].time, 2.0);
        }
    }
    auto complete = posted("/v1/login/browser/complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].body, R"({"id":")" + session + R"("})");
    EXPECT_EQ(complete[0].proof, "valid");
    EXPECT_FALSE(complete[0].header("Authorization"));
    // The refresh after a sign-in is made without an unattended value, so it tells the service
    // nothing about that setting.
    EXPECT_EQ(posted("/v1/snapshot")[0].body, "{}");

    EXPECT_TRUE(account->isSignedIn());
    EXPECT_FALSE(account->browserLoginSession.get());
    EXPECT_FALSE(account->notice.get());
    EXPECT_EQ(account->devices.get().size(), 1u);
    Platform::Keychain::Item found;
    ASSERT_EQ(keychainFiles.copyMatching("Quorrelix", "cloud-credential-" + origin.baseURL(), found),
              Platform::Keychain::errSecSuccess);
    // The keychain must hold the credential now in use, not merely some item under that name.
    EXPECT_EQ(CloudCredential::decode(found.data).accessToken, account->credential.get()->accessToken);

    // A refresh and a sign-out later, no log line carries a secret (TearDown).
    run(account->refreshSnapshot());
    account->signOut();
    const auto& cred = found.data;
    // The stored text is taken from the copy read before the sign-out, since the item itself is
    // gone by now. No log line may contain it whole.
    const std::string json(cred.begin(), cred.end());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(json), std::string::npos);
}

TEST_F(CloudAccountSignInTest, ValidationRefusals) {
    // A code of digits alone has no lower case (a random key gives one about
    // once in 280): the key is drawn again until its code holds a letter.
    auto hasLetter = [](const std::string& text) { return text.find_first_of("ABCDEF") != std::string::npos; };
    for (int draw = 0; draw < 100 && !hasLetter(CloudAccount::expectedVerificationCode(identity.publicKey())); ++draw)
        identity = DeviceIdentity{Platform::Crypto::Ed25519PrivateKey::generate()};
    account = make();
    const std::string base = origin.baseURL();
    const std::string good = "11111111-2222-4333-8444-555555555555";
    const std::string code = CloudAccount::expectedVerificationCode(identity.publicKey());
    std::string lower = code;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Makes sure that the lower-case row below really differs from the accepted code; otherwise it
    // would test nothing.
    ASSERT_NE(lower, code);
    // Port 1, or 2 should the fixture itself listen on 1, so it differs from the fixture's port in
    // either case.
    const std::string otherPort = "https://127.0.0.1:" + std::to_string(origin.port() == 1 ? 2 : 1);
    // Ten minutes ahead, so that in every row but the expired one the expiry cannot be the reason
    // for a refusal.
    const std::int64_t later = now() + 600;
    struct Case {
        const char* name;
        std::string url, id, code;
        std::int64_t expiresAt;
        bool accepted;
    } cases[] = {
        {"another port", otherPort + "/login/browser", good, code, later, false},
        {"a fragment", base + "/login/browser#x", good, code, later, false},
        {"a trailing slash", base + "/login/browser/", good, code, later, false},
        {"another host", "https://localhost:" + std::to_string(origin.port()) + "/login/browser", good, code, later, false},
        {"http", "http://127.0.0.1:" + std::to_string(origin.port()) + "/login/browser", good, code, later, false},
        {"a user part", "https://me@127.0.0.1:" + std::to_string(origin.port()) + "/login/browser", good, code, later, false},
        {"an id that is no UUID", base + "/login/browser", "session-1", code, later, false},
        {"the code in lower case", base + "/login/browser", good, lower, later, false},
        {"expired", base + "/login/browser", good, code, now() - 1, false},
        {"a query", base + "/login/browser?session=" + good, good, code, later, true},
    };
    for (const auto& c : cases) {
        // Does nothing unless a session is open. It lets a row follow an accepted one, as
        // startBrowserLogin returns empty while a session exists, and the wait below gives a
        // preparation started that way time to end.
        account->cancelBrowserLogin();
        loop.runUntil([&] { return !account->preparingLogin; }, Platform::seconds(5));
        // Cleared so that the text checked below comes from this row and not from the one before,
        // which would have left the same wording.
        account->notice = std::nullopt;
        Value v = Value::object();
        v.set("id", c.id);
        v.set("authorizationURL", c.url);
        v.set("expiresAt", c.expiresAt);
        v.set("verificationCode", c.code);
        origin.account().script("POST", "/v1/login/browser/start", {.body = Platform::Json::write(v), .times = 1});
        auto url = start();
        EXPECT_EQ(bool(url), c.accepted) << c.name;
        EXPECT_EQ(bool(account->browserLoginSession.get()), c.accepted) << c.name;
        EXPECT_FALSE(account->busy.get()) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(account->notice.get(), std::optional<std::string>(invalidText)) << c.name;
            // The challenge fetched for the attempt stays.
            EXPECT_TRUE(account->challenge.get()) << c.name;
        }
    }
}

TEST_F(CloudAccountSignInTest, PollingEndsWithFailureOrExpiry) {
    // A state other than approved, waiting or authorizing.
    ASSERT_TRUE(start());
    waitFor([&] { return statusCount() == 1; }, "status");
    waitSleeping();
    origin.account().setLoginState(origin.account().loginSessions().at(0), "denied");
    loop.advance(Platform::seconds(2));
    // Ending the sign-in also asks the server for a new challenge. Waiting for both keeps that
    // request from running into the second half of the test.
    waitFor([&] { return !account->browserLoginSession.get() && !account->preparingLogin; }, "ended");
    EXPECT_EQ(account->notice.get(), std::optional<std::string>(failedText));
    EXPECT_TRUE(account->challenge.get());
    EXPECT_FALSE(account->browserPolling);
    // One challenge for the start and one fetched after the failure, which leaves the account
    // ready for another attempt.
    EXPECT_EQ(posted("/v1/login/challenge").size(), 2u);

    // Expiry while polling: noticed at the next poll, without a request.
    Value v = Value::object();
    v.set("id", "11111111-2222-4333-8444-555555555555");
    v.set("authorizationURL", origin.baseURL() + "/login/browser");
    // Five seconds against a poll every two: requests go out at 0, 2 and 4 seconds, and the pass
    // at 6 finds the session expired. That gives three status requests and no fourth.
    v.set("expiresAt", now() + 5);
    v.set("verificationCode", CloudAccount::expectedVerificationCode(identity.publicKey()));
    origin.account().script("POST", "/v1/login/browser/start", {.body = Platform::Json::write(v), .times = 1});
    // Scripted without a count, so it serves all three polls. Its expiresAt of 0 is long past and
    // must not end anything, because the polling goes by the session's own expiry.
    origin.account().script("POST", "/v1/login/browser/status", {.body = R"({"state":"waiting","expiresAt":0})"});
    origin.account().clearRequests();
    ASSERT_TRUE(start());
    for (size_t n = 1; n <= 3; ++n) {
        waitFor([&] { return statusCount() == n; }, "status");
        waitSleeping();
        loop.advance(Platform::seconds(2));
    }
    waitFor([&] { return !account->browserLoginSession.get() && !account->preparingLogin; }, "expired");
    EXPECT_EQ(statusCount(), 3u);
    EXPECT_EQ(account->notice.get(), std::optional<std::string>(expiredText));
    EXPECT_TRUE(account->challenge.get());
}

TEST_F(CloudAccountSignInTest, DroppedStatusRequestsAreRetriedAfterThreeSeconds) {
    origin.account().approveEverySignInAs("user-1");
    // The first two status requests lose their connection, which counts as a failure to load and
    // not as an answer. The third is served normally and finds the session approved.
    origin.account().script("POST", "/v1/login/browser/status", {.times = 2, .drop = true});
    ASSERT_TRUE(start());
    for (size_t n = 1; n <= 2; ++n) {
        waitFor([&] { return statusCount() == n; }, "status");
        waitSleeping();
        EXPECT_EQ(account->notice.get(), std::optional<std::string>(waitingText));
        // The session stays open while the connection is down; the waiting text is a notice and
        // not the end of the sign-in.
        EXPECT_TRUE(account->browserLoginSession.get());
        loop.advance(Platform::seconds(3));
    }
    waitFor([&] { return account->isSignedIn() && !account->browserPolling; }, "signed in");
    auto status = posted("/v1/login/browser/status");
    ASSERT_EQ(status.size(), 3u);
    // Three seconds after a dropped request, against two after an answer of waiting.
    EXPECT_DOUBLE_EQ(status[1].time - status[0].time, 3.0);
    EXPECT_DOUBLE_EQ(status[2].time - status[1].time, 3.0);
    EXPECT_EQ(posted("/v1/login/browser/complete").size(), 1u);
}

TEST_F(CloudAccountSignInTest, CancelWhileWaiting) {
    ASSERT_TRUE(start());
    waitFor([&] { return statusCount() == 1; }, "status");
    waitSleeping();
    const auto epoch = account->authEpoch;
    account->cancelBrowserLogin();
    // The changed epoch is what makes a poll drop its result if it was still under way.
    EXPECT_NE(account->authEpoch, epoch);
    EXPECT_FALSE(account->browserLoginSession.get());
    EXPECT_FALSE(account->browserPolling);
    EXPECT_EQ(account->notice.get(), std::optional<std::string>(cancelledText));
    // The cancel request and the new challenge come from a task started by cancelBrowserLogin, so
    // they arrive some time after the call has returned.
    waitFor([&] { return posted("/v1/login/browser/cancel").size() == 1 && account->challenge.get() &&
                         !account->preparingLogin; },
            "cancel sent, new challenge");
    // The text about the cancelled sign-in lasts until the server check that follows it has gone
    // through.
    EXPECT_FALSE(account->notice.get());
    auto cancel = posted("/v1/login/browser/cancel");
    EXPECT_EQ(cancel[0].body, R"({"id":")" + origin.account().loginSessions().at(0) + R"("})");
    EXPECT_EQ(cancel[0].proof, "valid");
    EXPECT_EQ(origin.account().loginState(origin.account().loginSessions().at(0)), "cancelled");
    // Ten seconds would hold five more polls. The count below stays at one, so the sleeping task
    // did not wake up to ask again.
    loop.advance(Platform::seconds(10));
    loop.runUntil([] { return false; }, Platform::milliseconds(50));
    EXPECT_EQ(statusCount(), 1u);
    EXPECT_EQ(posted("/v1/login/browser/cancel").size(), 1u);
    // Nothing to cancel: nothing happens.
    account->cancelBrowserLogin();
    // The cancelled text would be set here if the second call had not returned at once for want of
    // a session.
    EXPECT_FALSE(account->notice.get());
}

TEST_F(CloudAccountSignInTest, TwoQuickPressesStartOneSignIn) {
    int done = 0;
    std::vector<std::optional<std::string>> urls;
    // Captures nothing: a coroutine made from a lambda does not keep the lambda's captures alive,
    // while its parameters are copied into its frame. The references are to locals of the test,
    // which waits for both calls before it returns.
    auto press = [](std::shared_ptr<CloudAccount> a, int& done,
                    std::vector<std::optional<std::string>>& urls) -> Platform::Task<void> {
        urls.push_back(co_await a->startBrowserLogin());
        ++done;
    };
    Platform::spawn(press(account, done, urls));
    Platform::spawn(press(account, done, urls));
    waitFor([&] { return done == 2; }, "presses");
    ASSERT_EQ(urls.size(), 2u);
    // The results are listed in the order in which the calls end. The second press finds busy set
    // and ends first with nothing; the first press ends later with the URL.
    EXPECT_FALSE(urls[0]);
    EXPECT_TRUE(urls[1]);
    EXPECT_EQ(posted("/v1/login/browser/start").size(), 1u);
    // The second press is turned away before checkServer, so the server was probed once and not
    // twice.
    EXPECT_EQ(origin.account().requests("GET", "/health").size(), 1u);
}

TEST_F(CloudAccountSignInTest, PreparingKeepsAChallengeWithMoreThanTenSeconds) {
    // The two sides of the limit. With 10 seconds left, now + 10 is not below the expiry and a new
    // challenge is fetched; with 11 left it is, and the old one stays.
    for (int left : {10, 11}) {
        origin.account().clearRequests();
        // The made-up ID shows which challenge is held afterwards, beside the count of requests.
        account->challenge = LoginChallenge{"c", "n", now() + left};
        run(account->prepareBrowserLogin());
        EXPECT_EQ(posted("/v1/login/challenge").size(), left == 10 ? 1u : 0u) << left;
        if (left == 11) {
            EXPECT_EQ(account->challenge.get()->id, "c");
        } else {
            EXPECT_NE(account->challenge.get()->id, "c");
        }
    }
    // Signed in: nothing to prepare.
    signIn();
    origin.account().clearRequests();
    // With no challenge held, the sign-in is the reason left for sending nothing.
    account->challenge = std::nullopt;
    run(account->prepareBrowserLogin());
    EXPECT_TRUE(sent().empty());
}

TEST_F(CloudAccountSignInTest, ARunningProbeMakesTheButtonFail) {
    origin.account().script("GET", "/health", {.body = R"({"service":"Kaldrevian","configured":true,"browserLogin":true})",
                                               .times = 1, .hold = true});
    bool probed = false;
    // The account comes in by value so that it lives as long as the probe. done is a reference to
    // a local of the test, which waits for it before going on.
    auto probe = [](std::shared_ptr<CloudAccount> a, bool& done) -> Platform::Task<void> {
        co_await a->checkServer();
        done = true;
    };
    Platform::spawn(probe(account, probed));
    waitFor([&] { return origin.account().heldCount() == 1; }, "held");
    // Returns while the probe is still held: the attempt does not wait for the other check to end,
    // finds no browser sign-in on offer yet and fails with the notice below.
    EXPECT_FALSE(start());
    EXPECT_EQ(account->notice.get(), std::optional<std::string>(notConfiguredText));
    EXPECT_TRUE(posted("/v1/login/browser/start").empty());
    origin.account().releaseHeld();
    waitFor([&] { return probed; }, "probe");
    // The service not offering browser sign-in fails the same way.
    Value health = Value::object();
    health.set("service", "Kaldrevian");
    health.set("configured", true);
    origin.account().setHealth(health);
    EXPECT_FALSE(start());
    EXPECT_EQ(account->notice.get(), std::optional<std::string>(notConfiguredText));
}

// ---- opening the browser ----

class BrowserOpeningTest : public CloudAccountSignInTest {
protected:
    std::filesystem::path program = dir / "record-open";
    std::filesystem::path record = dir / "record";
    void SetUp() override {
        CloudAccountSignInTest::SetUp();
        std::ofstream out(program);
        // The script writes the number of its arguments, its own name and then each argument on a
        // line. It writes to a temporary name and renames that at the end, so a record that exists
        // is complete and cannot be read half written.
        out << "#!/bin/sh\n"
               "{ printf '%s\\n' \"$#\"; printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }"
               " > \"" << record.string() << ".tmp\" && mv \"" << record.string() << ".tmp\" \"" << record.string() << "\"\n";
        out.close();
        // The owner needs the right to execute the file, or it could not be started as a program.
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        account = make({}, [&](CloudAccount::Services& s) { s.urlOpener = program.string(); });
    }
    std::vector<std::string> recorded() {
        // The opener is a real process that does not follow the virtual clock, so this waits in
        // real time, at most 500 times 10 milliseconds, or 5 seconds. If no record comes, the
        // result is an empty list and the caller's size check fails.
        for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(record);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        // Removed after reading, so that a record found later must come from a later start of the
        // program.
        std::filesystem::remove(record);
        return lines;
    }
};

TEST_F(BrowserOpeningTest, TheOpenerGetsTheProgramAndTheURLOnly) {
    const std::string marker = (dir / "ran").string();
    // A URL that passes the checks but is full of characters a shell would act on. Were it handed
    // to a shell, the marker file would appear. It holds no space, since a space would be refused
    // before the opening.
    const std::string url = origin.baseURL() + "/login/browser?session=$(touch${IFS}" + marker + ");x='y'&z=%24";
    account->openAuthorizationURL(url);
    auto lines = recorded();
    // Three lines: the count, the program and the URL as a single argument, unchanged down to its
    // quotes and its percent sign.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], program.string());
    EXPECT_EQ(lines[2], url);
    EXPECT_FALSE(std::filesystem::exists(marker));

    // Refused at the point of opening: never passed on.
    for (const std::string& bad : {std::string("https://elsewhere.example/login/browser"), origin.baseURL() + "/login/browser#f",
                                   origin.baseURL() + "/login", origin.baseURL() + "/login/browser?a=b c",
                                   origin.baseURL() + "/login/browser?a=\n", std::string("-x")}) {
        // Another host, a fragment, a shorter path, a space, a line break and text that is no URL.
        // The same refusal is expected for each, and the code compared here is the text that the
        // user sees.
        EXPECT_EQ(signInCodeOf([&] { account->openAuthorizationURL(bad); }), invalidText) << bad;
    }
    // Gives a program started by mistake time to leave its record before the test looks for one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(BrowserOpeningTest, AMissingOpenerIsReportedAndTheSignInGoesOn) {
    account = make({}, [&](CloudAccount::Services& s) { s.urlOpener = (dir / "no-such-program").string(); });
    auto url = start();
    ASSERT_TRUE(url);
    // Asks for some failure without naming it, because the wording comes from the platform's own
    // opener code.
    EXPECT_NE(signInCodeOf([&] { account->openAuthorizationURL(*url); }), "ok");
    waitFor([&] { return statusCount() == 1; }, "status");
    waitSleeping();
    // The failed opening touches neither the session nor the polling, so the next status request
    // still comes after the usual two seconds.
    loop.advance(Platform::seconds(2));
    waitFor([&] { return statusCount() == 2; }, "polling goes on");
    EXPECT_TRUE(account->browserLoginSession.get());
}
