// The host page's rules over the real host model, its account and its Mac
// viewer, against the account fixture on loopback over TLS.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Interface/MacAssistancePageModel.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Kaldrevian/Viewer/MacAssistanceViewer.h"
#include "Platform/Core/Crypto.h"
#include "Kaldrevian/Protocol/CommandRecords.h"
#include "testing/ManualConnectionDouble.h"
#include "testing/ServiceOrigin.h"

#include <gtest/gtest.h>

namespace Kaldrevian::Interface {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::Json::Value;
using Platform::MainActor::loop;
using Page = MacAssistancePageModel;

// SetUp stores this before ready() builds the model, so each test starts from stated preferences:
// startSharing and unattended are off, the other four are on.
constexpr const char* quietPreferences =
    R"({"audio":true,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

// Sets only the four fields accountMacs is tested on. The empty default key makes a device without
// a key, as the entry "none" below needs.
CloudDevice device(std::string id, std::string name, std::string platform, std::string key = "") {
    CloudDevice d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.platform = std::move(platform);
    d.publicKey = std::move(key);
    return d;
}

// Keeps the order of the list, so one comparison checks both which devices were kept and how they
// were sorted.
std::vector<std::string> ids(const std::vector<CloudDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.id);
    return out;
}

// Normalising comes first and drops the hyphen and the blanks; the length then decides. Ten digits
// are split after the fifth, while "123 45" comes back as "12345" and eleven digits stay in one
// piece.
TEST(HostPageCode, TheCodeIsShownInTwoGroupsOfFive) {
    EXPECT_EQ(codeDisplay("12345-67890"), "12345 67890");
    EXPECT_EQ(codeDisplay("1234567890"), "12345 67890");
    EXPECT_EQ(codeDisplay(" 12345 67890 "), "12345 67890");
    EXPECT_EQ(codeDisplay("123 45"), "12345");
    EXPECT_EQ(codeDisplay("12345678901"), "12345678901");
    EXPECT_EQ(codeDisplay(""), "");
}

TEST(HostPageList, TheAccountsOtherComputersInNameOrder) {
    // The fill byte 7 here against 9 for the others means that only the entry "key" can match this
    // device by its key.
    const Bytes own(32, 7);
    const std::string ownKey = Platform::base64Encode(own);
    const std::string otherKey = Platform::base64Encode(Bytes(32, 9));
    CloudCredential credential;
    credential.deviceId = "self";
    credential.userId = "user-1";
    const std::vector<CloudDevice> devices{
        device("m10", "Mac 10", "macOS", otherKey),
        device("lower", "Lower", "macos", otherKey),    // not exactly "macOS"
        device("short", "Short", "Mac", otherKey),      // nor this
        device("host", "Linux box", "linux", otherKey),  // a host of this build: an own-platform computer
        device("LINUX", "Upper", "Linux", otherKey),     // not exactly "linux"
        device("self", "This one", "macOS", otherKey),  // the own id
        device("key", "Same key", "macOS", ownKey),     // the own key
        device("m2", "Mac 2", "macOS", otherKey),
        device("pc", "Desk", "Windows", otherKey),
        device("a1", "Twin", "macOS", otherKey),
        device("bad", "Bad key", "Windows", "not base64!"),
        device("a2", "Twin", "Windows", otherKey),
    };
    const auto kept = accountMacs(devices, credential, own);
    // Five of the twelve go: "lower", "short" and "LINUX" by platform, "self" by id, "key" by key.
    // "bad" stays because an unreadable key counts as none, which differs from the own key.
    // Numeric collation puts "Mac 2" before "Mac 10", where a plain text comparison would turn
    // them round, and the two "Twin" entries keep their input order because the sort is stable.
    EXPECT_EQ(ids(kept), (std::vector<std::string>{"bad", "pc", "host", "m2", "m10", "a1", "a2"}));
    // The host is listed as what the routes, the curtain and quick unlock take.
    EXPECT_EQ(kept[2].platform, "macOS");
    EXPECT_EQ(kept[1].platform, "Windows");
    // Without a credential the own entry goes by its key; the own id stays.
    EXPECT_EQ(ids(accountMacs(devices, std::nullopt, own)),
              (std::vector<std::string>{"bad", "pc", "host", "m2", "m10", "self", "a1", "a2"}));
    // Two missing keys count as equal: without an identity, a keyless device goes.
    EXPECT_EQ(ids(accountMacs({device("none", "No key", "macOS"), device("bad", "Bad", "macOS", "%%%"),
                               device("k", "Key", "macOS", otherKey)},
                              std::nullopt, std::nullopt)),
              (std::vector<std::string>{"k"}));
}

// The id is appended to paths such as "/v1/devices/", where a slash, "?", "#" or "%" would change
// which resource is asked for. The lengths 128 and 129 test both sides of the upper limit, and the
// empty id the lower one.
TEST(HostPageList, OnlyPlainIDsFormARequestPath) {
    for (const std::string& id : std::vector<std::string>{"abc", "A-b_9", std::string(128, 'x')}) EXPECT_TRUE(isPathSafeDeviceID(id)) << id;
    for (const std::string& id : std::vector<std::string>{"", "../account", "a?b", "a#b", "a/b", "a b", "a%2Fb", std::string(129, 'x')})
        EXPECT_FALSE(isPathSafeDeviceID(id)) << id;
}

// Fixture with a real model talking to a loopback service. The order of calls matters: signIn()
// only puts a credential into storage and ready() builds the model, so a signed-in test calls
// signIn() first. Answers of the service are scripted on origin, and page() needs the model that
// ready() made.
class HostPage : public Kaldrevian::Testing::AgentHome {
protected:
    ::Testing::ServiceOrigin origin;
    std::string deviceId;
    std::shared_ptr<AgentModel> model;
    int accountOpenings = 0;

    // The base class goes first because the later lines use what it sets up. The address put into
    // plistValues is the same origin.baseURL() that signIn() uses in the name of the stored
    // credential; the two must stay equal for the credential to belong to this service.
    void SetUp() override {
        AgentHome::SetUp();
        markFirstSetupDone();
        seed("host-preferences", quietPreferences);
        http = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        plistValues.set("QuorrelixAPIURL", Value(origin.baseURL()));
    }
    void signIn() {
        // The credential is issued for the key in this test's own keychain, so the account's
        // device and the local identity are the same one.
        auto key = DeviceIdentity::load(*keychain);
        auto credential = origin.account().issueCredential(key.publicKey(), "user-1");
        deviceId = credential.deviceId;
        seed("cloud-credential-" + origin.baseURL(), credential.json);
    }
    // Held answers are released first, so that no request is still waiting on the service when the
    // model goes. The loop then runs for 200 ms to let unfinished tasks end before the base class
    // clears up what they may still use.
    void TearDown() override {
        origin.account().releaseHeld();
        model.reset();
        loop().runUntil([] { return false; }, milliseconds(200));
        AgentHome::TearDown();
    }
    void ready() {
        auto env = environment();
        env.connectionClient = http;
        env.hostDisplayName = [] { return std::string("Studio"); };
        model = AgentModel::make(std::move(env));
        // The condition is never true, so this simply runs the loop for 100 ms. Requests made at
        // start-up go out in that time and are then cleared, which lets tests read requests() as
        // the page's own traffic.
        loop().runUntil([] { return false; }, milliseconds(100));
        origin.account().clearRequests();
    }
    std::shared_ptr<Page> page(Page::Content content = Page::Content::connections) {
        return Page::make(model, content, [this] { ++accountOpenings; });
    }
    // The limit is in seconds and may be a fraction: 0.25 becomes 250 ms. The loop has to run for
    // tasks and answers to make progress, so a plain sleep would not do here.
    bool until(const std::function<bool()>& done, double s = 20) {
        return loop().runUntil(done, Platform::milliseconds(int(s * 1000)));
    }
    // Always uses its full time. Tests call it before checking that something did not happen,
    // since such a check made at once would pass before the unwanted effect had a chance to show.
    void settle(int ms = 300) { loop().runUntil([] { return false; }, milliseconds(ms)); }
    // A computer of the same account, listed once the snapshot is in; by
    // default a host of this build, registered as the account service registers one.
    std::string addMac(const std::string& name, const std::string& platform = "linux") {
        // A fresh key for each computer keeps accountMacs from dropping it as this device.
        const auto key = Platform::Crypto::Ed25519PrivateKey::generate();
        const std::string id = origin.account().addDevice("user-1", key.publicKey(), name, platform);
        // Waits for the snapshot, so macs() can list the new computer as soon as this returns. The
        // refresh also leaves its own request in the service's log; a test that checks the order
        // of requests must clear the log afterwards.
        Platform::runBlocking(model->cloud->refreshSnapshot(), seconds(20));
        return id;
    }
};

TEST_F(HostPage, TheAccountKeyAndTheResetOnItsChange) {
    ready();
    auto p = page();
    // Signed out, both ids are empty and only the separators and the flag remain.
    EXPECT_EQ(p->accountKey(), "::false");
    // Page state set, then something that is no account change: nothing is reset.
    p->curtainPending = std::string("m1");
    p->actionMessage = std::map<std::string, std::string>{{"m1", "old"}};
    p->quickUnlockMac = device("m1", "Mac", "macOS");
    // The scene phase and the refresh are parts of directoryTaskKey but not of accountKey. They
    // may restart the page task, yet must leave the row texts, the pending curtain and the open
    // sheet alone.
    p->setSceneActive(true);
    p->refresh();
    EXPECT_TRUE(p->curtainPending.get());
    EXPECT_EQ(p->actionMessage.get().size(), 1u);
    EXPECT_TRUE(p->quickUnlockMac.get());

    // A sign-in changes the key: message, pending curtain and open sheet go.
    CloudCredential credential;
    credential.userId = "user-9";
    credential.deviceId = "device-9";
    // No loop runs between this assignment and the checks, so the reset has to happen within the
    // assignment itself. Moving it into a later task would let old row state show for the new
    // account.
    model->cloud->credential = credential;
    EXPECT_EQ(p->accountKey(), "user-9:device-9:false");
    EXPECT_FALSE(p->curtainPending.get());
    EXPECT_TRUE(p->actionMessage.get().empty());
    EXPECT_FALSE(p->quickUnlockMac.get());
    // The flag is part of the key, so needing to sign in again counts as an account change even
    // though user and device stay the same.
    model->cloud->requiresReauthentication = true;
    EXPECT_EQ(p->accountKey(), "user-9:device-9:true");
}

TEST_F(HostPage, TheDirectoryTaskRunsOnlyForTheConnectionsOfTheActiveWindow) {
    signIn();
    origin.account().setDirectoryVersion(std::nullopt); // no live directory: the list is refreshed instead
    ready();
    ASSERT_TRUE(model->cloud->isSignedIn());
    auto hosting = page(Page::Content::hosting);
    // Hosting is active for the whole test, so its count of 0 can come only from its content. The
    // connections page is left inactive at first to test the other condition by itself.
    hosting->setSceneActive(true);
    auto connections = page();
    settle();
    // Inactive window, hosting content: nothing.
    EXPECT_EQ(connections->calls().directoryRuns, 0);
    EXPECT_EQ(hosting->calls().directoryRuns, 0);
    // Presented viewer: nothing either.
    model->assistanceViewer->presented = true;
    connections->setSceneActive(true);
    settle();
    EXPECT_EQ(connections->calls().directoryRuns, 0);
    // Closing the viewer window restarts it: exactly one list refresh per run.
    model->assistanceViewer->presented = false;
    // The first counted run comes from the viewer closing, the second from refresh(). Each adds
    // exactly one list refresh, and the settle after the second would reveal a run that restarts
    // itself.
    ASSERT_TRUE(until([&] { return connections->calls().accountMacRefreshes == 1; }));
    EXPECT_EQ(connections->calls().directoryRuns, 1);
    connections->refresh();
    ASSERT_TRUE(until([&] { return connections->calls().accountMacRefreshes == 2; }));
    settle();
    EXPECT_EQ(connections->calls().directoryRuns, 2);
    EXPECT_EQ(connections->calls().accountMacRefreshes, 2);
    EXPECT_EQ(hosting->calls().directoryRuns, 0);
    // Signed out: the restarted task does nothing.
    model->cloud->credential = std::nullopt;
    // Signing out changes the key as well, so the count staying at 2 shows that a run without an
    // account ends before it is counted.
    settle();
    EXPECT_EQ(connections->calls().directoryRuns, 2);
}

TEST_F(HostPage, ADirectoryFailureBecomesTheAccountsNotice) {
    signIn();
    ready();
    ::Testing::AccountFixture::ServerResponse refused;
    refused.status = 503;
    refused.body = Platform::toBytes(R"({"error":"directory_unavailable"})");
    // A refused upgrade is a failure, unlike the account without a live directory in the test
    // above. It ends in a notice and must not fall back to refreshing the list, hence the count of
    // 0 at the end.
    origin.account().refuseUpgrades(refused);
    auto p = page();
    p->setSceneActive(true);
    ASSERT_TRUE(until([&] { return model->cloud->notice.get().has_value(); }, 30));
    EXPECT_FALSE(model->cloud->notice.get()->empty());
    EXPECT_EQ(p->calls().accountMacRefreshes, 0);
}

TEST_F(HostPage, ANewKeyCancelsTheRunningWatch) {
    signIn();
    ready();
    auto p = page();
    p->setSceneActive(true);
    ASSERT_TRUE(until([&] { return origin.account().directorySocketCount() == 1; }, 30));
    // The scene phase is part of the task key, so this replaces the run that holds the socket. The
    // run that follows sees an inactive window and opens no new one, which the final count of 0
    // confirms after the settle.
    p->setSceneActive(false);
    // The socket is closed by the client.
    ASSERT_TRUE(until([&] { return origin.account().directoryCloseCodes().size() == 1; }, 30));
    settle();
    EXPECT_EQ(origin.account().directorySocketCount(), 0u);
}

TEST_F(HostPage, ForgettingAComputerDeletesItAndRefreshesTheList) {
    signIn();
    ready();
    auto p = page();
    const std::string id = addMac("Studio 2");
    ASSERT_EQ(ids(p->macs()), (std::vector<std::string>{id}));
    // addMac has just asked for a snapshot. Without this clearing, that request would be sent[0]
    // and the wait below would end before the removal had happened.
    origin.account().clearRequests();
    p->forgetMac(id);
    ASSERT_TRUE(until([&] { return !origin.account().requests("POST", "/v1/snapshot").empty(); }))
        << (p->actionMessage.get().count(id) ? p->actionMessage.get().at(id) : "no message") << " "
        << origin.account().requests().size();
    // The snapshot request being logged does not mean its answer has been taken in, so the list
    // needs a wait of its own.
    ASSERT_TRUE(until([&] { return p->macs().empty(); }));
    const auto sent = origin.account().requests();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].path, "/v1/devices/" + id);
    EXPECT_EQ(sent[0].body, "");
    EXPECT_EQ(sent[1].method, "POST");
    EXPECT_EQ(sent[1].path, "/v1/snapshot");
    settle();
    EXPECT_TRUE(p->actionMessage.get().empty()) << "a success sets no message";
}

TEST_F(HostPage, AFailedRemovalShowsItsTextUnderTheRow) {
    signIn();
    ready();
    auto p = page();
    const std::string id = addMac("Studio 2");
    ::Testing::AccountFixture::Scripted notFound;
    notFound.status = 404;
    notFound.body = R"({"error":"device_not_found"})";
    origin.account().script("DELETE", "/v1/devices/" + id, notFound);
    p->forgetMac(id);
    ASSERT_TRUE(until([&] { return p->actionMessage.get().count(id) == 1; }));
    // The expected text is built from the same code, source and status as the scripted answer, so
    // the test checks the mapping without fixing the wording.
    EXPECT_EQ(p->actionMessage.get().at(id), CloudAPIError("device_not_found", CloudAPIError::Source::service, 404).errorDescription());
    EXPECT_EQ(ids(p->macs()), (std::vector<std::string>{id}));
}

TEST_F(HostPage, AnIDThatIsNoPlainIDSendsNothing) {
    signIn();
    ready();
    auto p = page();
    for (const std::string& id : std::vector<std::string>{"../account", "a?b", "a#b", std::string(129, 'x')}) {
        p->forgetMac(id);
        // Checked straight after the call with no loop run: the id is refused before any task
        // starts, and the text is filed under the refused id itself.
        ASSERT_EQ(p->actionMessage.get().count(id), 1u) << id;
        EXPECT_EQ(p->actionMessage.get().at(id), "기기 id를 처리할 수 없어요.");
    }
    settle();
    // ready() emptied the log and this test adds no computer, so one request of any kind would be
    // a leak of a refused id.
    EXPECT_TRUE(origin.account().requests().empty());
}

TEST_F(HostPage, AnAccountChangeDuringTheRemovalDropsItsResult) {
    signIn();
    ready();
    auto p = page();
    const std::string id = addMac("Studio 2");
    ::Testing::AccountFixture::Scripted held;
    held.hold = true;
    held.status = 500;
    held.body = R"({"error":"server_error"})";
    origin.account().script("DELETE", "/v1/devices/" + id, held);
    p->forgetMac(id);
    ASSERT_TRUE(until([&] { return origin.account().heldCount() == 1; }));
    // Only the user changes and the device id stays, which is enough for a new account key.
    auto other = *model->cloud->credential.get();
    other.userId = "user-2";
    model->cloud->credential = other;
    // The account change drops the handle at once, before the held answer is let go.
    ASSERT_TRUE(p->actionTask.has_value() == false);
    origin.account().releaseHeld();
    // The late 500 arrives during this time. Without the account change it would put a text under
    // the row, as the failed removal above does.
    settle(500);
    EXPECT_TRUE(p->actionMessage.get().empty());
}

// A new row action cancels the unfinished one it replaces, so that a later account change cannot miss it.
TEST_F(HostPage, ANewRowActionCancelsTheUnfinishedOne) {
    signIn();
    ready();
    auto p = page();
    const std::string a = addMac("Alpha");
    const std::string b = addMac("Beta");
    ::Testing::AccountFixture::Scripted held;
    held.hold = true;
    held.status = 500;
    held.body = R"({"error":"server_error"})";
    origin.account().script("DELETE", "/v1/devices/" + a, held);
    p->forgetMac(a);
    ASSERT_TRUE(until([&] { return origin.account().heldCount() == 1; }));
    p->setCurtain(b, true); // no route for it: fails at once with the service's text
    // Beta's action is over before Alpha's answer is released. The late result therefore meets an
    // idle page, and only the earlier cancelling can keep it from writing its text.
    ASSERT_TRUE(until([&] { return !p->curtainPending.get(); }));
    ASSERT_EQ(p->actionMessage.get().count(b), 1u);
    origin.account().releaseHeld();
    settle(500);
    EXPECT_EQ(p->actionMessage.get().count(a), 0u) << "the replaced removal's result is dropped";
}

TEST_F(HostPage, OneCurtainRequestAtATimeAndItsFailureReleasesIt) {
    signIn();
    ready();
    auto p = page();
    const std::string a = addMac("Alpha");
    const std::string b = addMac("Beta");
    ::Testing::AccountFixture::Scripted held;
    held.hold = true;
    // Only the first matching request is held and answered by this script.
    held.times = 1;
    held.status = 404;
    held.body = R"({"error":"host_not_found"})";
    origin.account().script("GET", "/v1/direct/hosts/" + a, held);
    p->setCurtain(a, true);
    // The pending id is set within the call, before the request leaves. That closes the gap in
    // which a second click could start another request.
    EXPECT_EQ(p->curtainPending.get(), std::optional<std::string>(a));
    ASSERT_TRUE(until([&] { return origin.account().heldCount() == 1; }));
    // A second request meanwhile does nothing.
    p->setCurtain(b, false);
    settle();
    EXPECT_EQ(p->curtainPending.get(), std::optional<std::string>(a));
    // The pending id alone would not show a request sent by mistake, so the log is checked for
    // Beta's path too.
    EXPECT_TRUE(origin.account().requests("GET", "/v1/direct/hosts/" + b).empty());
    origin.account().releaseHeld();
    ASSERT_TRUE(until([&] { return !p->curtainPending.get(); }));
    ASSERT_EQ(p->actionMessage.get().count(a), 1u);
    EXPECT_FALSE(p->actionMessage.get().at(a).empty());
    // Released: the next request goes out.
    p->setCurtain(b, false);
    ASSERT_TRUE(until([&] { return !origin.account().requests("GET", "/v1/direct/hosts/" + b).empty(); }));
    // Waiting for the end of this request as well shows that its failure frees the page again, and
    // leaves nothing under way for TearDown.
    ASSERT_TRUE(until([&] { return !p->curtainPending.get(); }));
}

TEST_F(HostPage, AResetDuringTheCurtainRequestReleasesIt) {
    signIn();
    ready();
    auto p = page();
    const std::string a = addMac("Alpha");
    ::Testing::AccountFixture::Scripted held;
    held.hold = true;
    held.times = 1;
    origin.account().script("GET", "/v1/direct/hosts/" + a, held);
    p->setCurtain(a, true);
    ASSERT_TRUE(until([&] { return origin.account().heldCount() == 1; }));
    // The reset is called directly, with the account unchanged, so the dropped result below is due
    // to the reset alone.
    p->resetMacActions();
    EXPECT_FALSE(p->curtainPending.get());
    origin.account().releaseHeld();
    settle(500);
    EXPECT_TRUE(p->actionMessage.get().empty());
    EXPECT_FALSE(p->curtainPending.get());
}

// The computer's side is a host relay connection in its room; its curtain handler answers as the host model's would.
TEST_F(HostPage, TheCurtainCoversAndUncoversTheComputerThroughItsRoom) {
    signIn();
    ready();
    const std::string room = "0123456789abcdef0123456789abcdef";
    const std::string hostToken(64, 'b'), viewerToken(64, 'c');
    DeviceIdentity mac = DeviceIdentity::load(true);
    // The account lists the public key of the identity the relay uses below, so both ends refer to
    // the same computer.
    const std::string macID = origin.account().addDevice("user-1", mac.publicKey(), "Studio");
    origin.account().setRoute(macID, {room, hostToken, viewerToken});
    origin.rooms().addRoom(room, ::Testing::RoomsFixture::Room{hostToken, viewerToken, {}, {}});
    SavedConnection::Services services;
    // Nothing is written to disk by the relay, and its peer connection is a double; only the
    // room's socket traffic is real.
    services.writeStore = [](const Bytes&, const std::string&) {};
    services.makeIdentity = [&mac] { return mac; };
    services.makeConnection = [](bool, const DeviceIdentity&) -> SavedConnection::Connection {
        return std::make_shared<::Testing::ManualConnectionDouble>();
    };
    services.client = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
    auto relay = std::make_shared<SavedConnection>(true, false, std::nullopt, std::move(services));
    std::vector<bool> asked;
    // Both questions are answered with yes, so the curtain command reaches the handler without
    // anyone having to approve it.
    relay->unattended = [] { return true; };
    relay->accountCheck = [](Bytes) -> Platform::Task<bool> { co_return true; };
    relay->onCurtainCommand = [&asked](bool enabled, Bytes, std::int64_t) -> Platform::Task<CurtainCommand::Result> {
        asked.push_back(enabled);
        co_return enabled ? CurtainCommand::Result::covered : CurtainCommand::Result::uncovered;
    };
    relay->route = SavedRoute{validatedServerURL(origin.rooms().serverURL()), room, hostToken, viewerToken,
                              std::nullopt, "Studio", std::nullopt};
    relay->startRoom("Studio", true, false);
    // The computer must be in its room before the page sends a command, or there would be no one
    // to answer it.
    ASSERT_TRUE(until([&] { return origin.rooms().openSocketCount() == 1; }));
    // The device was added directly on the service, so the model learns of it only through this
    // refresh.
    Platform::runBlocking(model->cloud->refreshSnapshot(), seconds(20));
    auto p = page();
    ASSERT_EQ(ids(p->macs()), (std::vector<std::string>{macID}));

    p->setCurtain(macID, true);
    EXPECT_EQ(p->curtainPending.get(), std::optional<std::string>(macID));
    ASSERT_TRUE(until([&] { return !p->curtainPending.get(); }, 30));
    // The handler ran once with true and answered covered, which the page turns into its text for
    // a covered screen.
    EXPECT_EQ(asked, std::vector<bool>{true});
    ASSERT_EQ(p->actionMessage.get().count(macID), 1u);
    EXPECT_EQ(p->actionMessage.get().at(macID), "화면을 가렸어요.");
    p->setCurtain(macID, false);
    // The next request clears the row's old text first.
    EXPECT_EQ(p->actionMessage.get().count(macID), 0u);
    ASSERT_TRUE(until([&] { return !p->curtainPending.get(); }, 30));
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
    EXPECT_EQ(p->actionMessage.get().at(macID), "화면 가림을 해제했어요.");
    // Stopped while asked still exists, because the curtain handler writes to it by reference.
    relay->stop();
}

TEST_F(HostPage, ConnectingByCodeFollowsTheButtonsRule) {
    ready();
    auto p = page();
    auto& transport = *model->assistanceViewer->transport;
    struct Case {
        const char* code;
        bool running;
        bool enabled;
    } cases[] = {
        {"123456789", false, false},
        {"12345abcde", false, false},
        {"12345 67890", false, true},
        {"12345 67890", true, false},
    };
    // The first code has nine digits and the second has ten characters that are not all digits, so
    // each fails on the code alone. The last two share one valid code and differ only in running.
    for (const auto& c : cases) {
        p->code = std::string(c.code);
        transport.running = c.running;
        EXPECT_EQ(p->canConnectCode(), c.enabled) << c.code << " running " << c.running;
    }
    transport.running = false;
    // The saved-code computers ignore `running`.
    transport.running = true;
    EXPECT_TRUE(p->canConnectCodeMac());
    // Preparing blocks the saved computers although running does not, so the two flags have to be
    // tested separately.
    transport.preparingAssistance = true;
    EXPECT_FALSE(p->canConnectCodeMac());
    transport.preparingAssistance = false;
    transport.running = false;
    // The viewer's own veto outranks a valid code and an idle transport, for typed codes and saved
    // computers alike.
    model->assistanceViewer->canConnect = [] { return false; };
    p->code = std::string("12345 67890");
    EXPECT_FALSE(p->canConnectCode());
    EXPECT_FALSE(p->canConnectCodeMac());
}

TEST_F(HostPage, TheInUseTextNamesTheDevice) {
    ready();
    auto p = page(Page::Content::hosting);
    // Only the flag is set and no device is named, so the text falls back to a general word for
    // the other device.
    model->assistanceActive = true;
    EXPECT_EQ(p->inUseText(), "상대 기기에서 조작 중");
}

} // namespace
} // namespace Kaldrevian::Interface
