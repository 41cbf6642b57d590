// Code access and the saved connection. Code access itself is built in its
// own module; CodeAccessDouble stands in for it behind the same operations.
// The rooms requests go through an in-process transport in virtual time (the
// request layer itself is tested against the real fixture in
// SavedConnectionTests.cpp), except where a test says otherwise.
#include "Kaldrevian/Rendezvous/SavedConnection.h"

#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Rendezvous/Published.h"
#include "testing/ManualConnectionDouble.h"
#include "testing/RoomsFixture.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;
using Platform::seconds;
using Platform::Task;

// Expected request lines are built from kID, as in "DELETE /rooms/" + kID, so a changed id carries
// through; kServer likewise builds the expected register and connect calls.
const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kToken(64, 'b');
const std::string kServer = "https://rooms.example";

// Without a key the route is unpinned, which is what session() hands out; requestFor() passes the
// viewer's key so that the host can tell a returning viewer from another one.
SavedRoute codeRoute(std::optional<Bytes> peerKey = std::nullopt) {
    return SavedRoute{validatedServerURL(kServer), kID, kToken, std::nullopt, std::move(peerKey), "Code room", std::nullopt};
}

// Scripted code service. The fail flags and answer choose the outcome, while calls, released,
// trusted and remembered show what the connection asked for. onRequest comes from the interface;
// tests call it directly to play an arriving request, so it works once the connection has
// installed its handler.
class CodeAccessDouble : public CodeAccessInterface {
public:
    std::string currentStatus = "코드 준비됨";
    // failStores covers trustViewer, untrustViewer, rememberMac and forgetMac together. A set flag
    // stays on until the test clears it.
    bool failRegister = false, failConnect = false, failStores = false, failIdentity = false;
    // Needed for connect to succeed: while it is empty, connect throws the same error as with
    // failConnect.
    std::optional<Session> answer;
    std::vector<std::string> calls;
    std::vector<Bytes> trusted;
    std::vector<SavedRoute> released;
    std::vector<CodeRegistration> remembered;
    // Written before failStores is checked, unlike remembered, so a save that fails still leaves
    // its key here.
    std::vector<Bytes> rememberedKeys;
    std::shared_ptr<CompletionSignal> connectGate; // connect waits for it when set

    std::string status() const override { return currentStatus; }
    bool isEnabled = true, isListening = true;
    std::string currentCode = "1234567890";
    UUID currentGeneration = UUID::random();
    // Assigning currentCode or another field tells nobody; a test has to call notifier.notify()
    // afterwards for observers to read the new value.
    ChangeNotifier notifier;
    bool enabled() const override { return isEnabled; }
    bool listening() const override { return isListening; }
    std::string code() const override { return currentCode; }
    UUID generation() const override { return currentGeneration; }
    std::shared_ptr<void> observeChanges(std::function<void()> f) override { return notifier.observe(std::move(f)); }
    Task<void> registerHost(std::string server) override {
        // Recorded ahead of the failure, so a refused registration still counts as an attempt. The
        // co_return below makes this a coroutine, which means the error reaches whoever awaits the
        // task rather than whoever calls registerHost.
        calls.push_back("registerHost " + server);
        if (failRegister) throw Platform::Error("code service unavailable");
        co_return;
    }
    Task<Session> connect(std::string server, std::string code, std::optional<CodeMac> mac) override {
        calls.push_back("connect " + server + " " + code + (mac ? " mac" : ""));
        if (connectGate) co_await connectGate->wait();
        // Looked at after the gate opens, so a test can still change the outcome while the call is
        // held.
        if (failConnect || !answer) throw Platform::Error("no such code");
        co_return *answer;
    }
    Task<void> releaseRoom(SavedRoute route) override {
        // Goes to released and not to calls, so tests comparing the whole calls list are not
        // disturbed by a release.
        released.push_back(route);
        co_return;
    }
    bool trusts(const Bytes& key) const override { return std::find(trusted.begin(), trusted.end(), key) != trusted.end(); }
    void trustViewer(const Bytes& key, const std::string& name) override {
        // Throws before anything is recorded, so a failed store leaves the viewer untrusted.
        if (failStores) throw IdentityError::keychain(-25308);
        calls.push_back("trustViewer " + name);
        trusted.push_back(key);
    }
    void untrustViewer(const Bytes& key) override {
        if (failStores) throw IdentityError::keychain(-25308);
        // Removes every equal entry, and a key that is not in the list is no error.
        std::erase(trusted, key);
    }
    void rememberMac(const CodeRegistration& r, const Session&, const Bytes& hostKey, const std::string& name) override {
        rememberedKeys.push_back(hostKey);
        if (failStores) throw IdentityError::keychain(-25308);
        calls.push_back("rememberMac " + name);
        remembered.push_back(r);
    }
    void forgetMac(const CodeMac& mac) override {
        if (failStores) throw IdentityError::keychain(-25308);
        calls.push_back("forgetMac " + mac.name);
    }
    DeviceIdentity identity() override {
        if (failIdentity) throw IdentityError::keychain(-25300);
        return DeviceIdentity::load(true);
    }
    void setEnabled(bool on) override {
        calls.push_back(on ? "setEnabled on" : "setEnabled off");
        isEnabled = on;
    }
    void stopListening() override {
        calls.push_back("stopListening");
        isListening = false;
    }
    void removeAllTrustedDevices() override { trusted.clear(); }
};

// Viewer side of a connection with its pending key already in place. Tests write Bytes(32, 7)
// wherever they mean this viewer, so changing the key here changes who counts as trusted or as the
// same viewer.
struct ConnectionDouble : Testing::ManualConnectionDouble {
    ConnectionDouble() {
        pendingKey = Bytes(32, 7);
        name = "Viewer Mac";
        rejectionPrefix = "ZSM1:";
    }
};

// Common ground for the code access tests. make() wires a SavedConnection to the doubles, spawned
// tasks run when settle() moves virtual time, and the results are read from access->calls,
// requests, ended and the connection's own fields. The services capture this fixture, so a
// connection must not be used after it.
class CodeAccessTest : public ::testing::Test {
protected:
    // Declared first, so it is in place before the other members are built and goes after them.
    // Deadlines taken from wallNow() then follow settle().
    Platform::ScopedVirtualClock clock;
    std::shared_ptr<CodeAccessDouble> access = std::make_shared<CodeAccessDouble>();
    std::shared_ptr<ConnectionDouble> c = std::make_shared<ConnectionDouble>();
    std::vector<std::string> requests;
    // One reply serves every request. Status and body are read after the gate, so a test may
    // change them while a request is held.
    int replyStatus = 200;
    std::string replyBody = "{}";
    std::shared_ptr<CompletionSignal> networkGate; // requests wait for it when set
    // Texts passed to onAssistanceEnded, in order. Only connections built by make() report here.
    std::vector<std::string> ended;
    std::shared_ptr<SavedConnection> conn;

    // Builds a connection on the current access. The maker hands out whatever access points to
    // when it runs, so a test wanting a new double must assign it before calling make().
    std::shared_ptr<SavedConnection> make(bool host) {
        SavedConnection::Services s;
        s.writeStore = [](const Bytes&, const std::string&) {};
        s.network = [this](Platform::Web::Request r) -> Task<SavedConnection::Transported> {
            if (r.method == "GET" && r.url.path.ends_with("/signal") && Platform::toSeconds(r.timeout) > 10) {
                // The room's own long poll (35 s) waits for nothing here; these tests are about the calls
                // around it. A turned-away request's short reads are answered at once, without a document.
                auto parked = parkedPolls;
                // Waits on a local copy, so the signal lives as long as this frame does. A parked
                // poll has not reached the recording below, which keeps it out of the exact
                // request lists.
                co_await parked->wait();
            }
            // The entry is method, path, body and timeout in whole seconds, separated by single
            // spaces. A request without a body therefore shows two spaces, as in "DELETE
            // /rooms/<id>  5". It is recorded before the gate, so held requests are visible too.
            requests.push_back(r.method + " " + r.url.path + " " + Platform::toString(r.body.value_or(Bytes{})) + " " +
                               std::to_string(int(Platform::toSeconds(r.timeout))));
            // The copy keeps the signal alive for this request even if the test replaces
            // networkGate meanwhile.
            auto gate = networkGate;
            if (gate) co_await gate->wait();
            co_return SavedConnection::Transported{Platform::toBytes(replyBody), replyStatus};
        };
        s.makeCodeAccess = [this](bool, auto, auto, auto, auto) { return access; };
        s.makeIdentity = [] { return DeviceIdentity::load(true); };
        s.makeConnection = [this](bool, const DeviceIdentity&) -> SavedConnection::Connection {
            // An open double is handed out again, so c and the connection in use are the same
            // object and tests can read approvals or isClosed from it.
            if (c->isClosed) c = std::make_shared<ConnectionDouble>(); // a stopped room closed the last one
            return c;
        };
        auto made = std::make_shared<SavedConnection>(host, true, std::nullopt, std::move(s));
        made->onAssistanceEnded = [this](const std::string& m) { ended.push_back(m); };
        return made;
    }
    CodeAccessInterface::Session session(std::optional<std::string> platform = std::nullopt) {
        // Valid for 120 s from the moment of the call, in virtual time. Two calls give equal
        // routes but may give different deadlines, so tests compare the route alone.
        return {codeRoute(), std::string(32, 'a'), "1234567890", clock->wallNow() + std::chrono::seconds(120), platform};
    }
    // A running code connection with a pending request.
    void acceptWithPending(bool host) {
        conn = make(host);
        conn->acceptCodeSession(session(), "Me");
        // A failed ASSERT leaves this helper only; the calling test goes on with a connection that
        // has no pending request.
        ASSERT_TRUE(conn->running);
        // No handshake runs here. The double is installed first and then set as pending by hand,
        // which gives approve() a viewer to decide on.
        conn->installConnection(c);
        conn->pending = c;
    }
    // The default 0.1 s lets spawned tasks run while staying far below the 10 s silence limit and
    // the 120 s session life, so no deadline passes by accident.
    void settle(double s = 0.1) { loop().advance(seconds(s)); }
    void TearDown() override {
        // Stopping comes first because it may send a room release that waits at networkGate; the
        // gates are opened afterwards so that this release can end as well.
        if (conn) conn->stop();
        // Held requests go on, so that the tasks awaiting them end: a task
        // left waiting when its signal goes keeps its frame for good.
        parkedPolls->fire();
        if (networkGate) networkGate->fire();
        if (access->connectGate) access->connectGate->fire();
        settle();
        // Comes last, after the released tasks had their turn in settle().
        loop().discardAll();
    }
    std::shared_ptr<CompletionSignal> parkedPolls = std::make_shared<CompletionSignal>();
};

TEST_F(CodeAccessTest, PreparingTheHostRegistersOnce) {
    conn = make(true);
    Platform::spawn(conn->prepareCodeAccess(kServer, "My Mac"));
    settle();
    // After a successful registration the connection shows the double's own status text.
    EXPECT_EQ(conn->status, "코드 준비됨");
    EXPECT_FALSE(conn->preparingAssistance);
    // Comparing the whole list proves both that the host registered once and that nothing else was
    // asked of the code service.
    EXPECT_EQ(access->calls, std::vector<std::string>{"registerHost " + kServer});

    access->failRegister = true;
    Platform::spawn(conn->prepareCodeAccess(kServer, "My Mac"));
    settle();
    EXPECT_EQ(conn->status, "코드 연결을 준비하지 못했어요. 네트워크와 Mac 앱 업데이트를 확인해 주세요.");
    // The flag must clear on failure too; a second call made while it is set does nothing, so a
    // flag left on would block later attempts.
    EXPECT_FALSE(conn->preparingAssistance);

    // Not on a viewer, and not while unavailable.
    access->calls.clear();
    auto viewer = make(false);
    Platform::spawn(viewer->prepareCodeAccess(kServer, "x"));
    // Set on the host only; the viewer above is turned away for its role, not for being
    // unavailable.
    conn->available = [] { return false; };
    Platform::spawn(conn->prepareCodeAccess(kServer, "x"));
    settle();
    // failRegister is still on, but registerHost records before it throws, so an empty list means
    // it was not even called.
    EXPECT_TRUE(access->calls.empty());
}

TEST_F(CodeAccessTest, NoCodeAccessMakerMeansPreparingFails) {
    // No maker is set, so there is nothing to build code access from.
    SavedConnection::Services s;
    auto lone = std::make_shared<SavedConnection>(true, true, std::nullopt, std::move(s));
    Platform::spawn(lone->prepareCodeAccess(kServer, "x"));
    settle();
    EXPECT_EQ(lone->status, "코드 연결을 준비하지 못했어요. 네트워크와 Mac 앱 업데이트를 확인해 주세요.");
    // Asked directly, the missing maker surfaces as an exception; prepareCodeAccess catches the
    // failure and turns it into the status text checked above.
    EXPECT_THROW(lone->codeAccess(), TransportError);
}

TEST_F(CodeAccessTest, ConnectingWithACodeStartsTheRoom) {
    conn = make(false);
    access->answer = session();
    // Holding the answer makes the in-between state observable: status and preparingAssistance are
    // checked before the room starts.
    access->connectGate = std::make_shared<CompletionSignal>();
    Platform::spawn(conn->connectWithCode(kServer, "123-456-7890", "Me", std::nullopt));
    settle();
    EXPECT_EQ(conn->status, "연결 코드 확인 중…");
    EXPECT_TRUE(conn->preparingAssistance);
    // A second call while preparing does nothing.
    Platform::spawn(conn->connectWithCode(kServer, "999", "Me", std::nullopt));
    settle();
    // Still the first call; the one with code 999 did not reach the code service.
    EXPECT_EQ(access->calls.size(), 1u);
    access->connectGate->fire();
    settle();
    EXPECT_FALSE(conn->preparingAssistance);
    EXPECT_TRUE(conn->running);
    EXPECT_EQ(conn->route, session().route);
    ASSERT_TRUE(conn->codeSession);
    // Running here means that the room has started, not that the host has agreed; the viewer keeps
    // waiting for approval until the session's deadline.
    EXPECT_EQ(conn->status, "상대 Mac의 승인을 기다리고 있어요.");
    // The request expires when nobody approves it in time.
    settle(125);
    // The session was made 120 s long, and 0.3 s had passed before this 125 s step, so the clock
    // stands at 125.3 s, beyond the deadline.
    EXPECT_FALSE(conn->running);
    EXPECT_EQ(conn->status, "연결 요청 시간이 지났어요. 같은 코드로 다시 요청해 주세요.");
}

TEST_F(CodeAccessTest, ConnectingWithASavedMacShowsItsStatus) {
    conn = make(false);
    // Left closed for the whole test so that the progress text stays up; TearDown opens it.
    access->connectGate = std::make_shared<CompletionSignal>();
    Platform::spawn(conn->connectWithCode(kServer, "1234567890", "Me", CodeMac{kServer, "h", "c", Bytes(32, 1), "Mac"}));
    settle();
    EXPECT_EQ(conn->status, "등록한 Mac에 연결 중…");
    EXPECT_EQ(access->calls.back(), "connect " + kServer + " 1234567890 mac");
}

// Three ways to fail with one result: the same text in status and in ended, and no connection left
// running. What differs is whether a room already existed and has to be given back.
TEST_F(CodeAccessTest, FailedCodeConnectFinishesWithTheText) {
    const std::string failure = "Mac에 연결하지 못했어요. 코드와 Mac의 코드 연결 상태를 확인해 주세요.";
    struct Case {
        const char* what;
        std::optional<std::string> platform;
        bool withHandler, failIdentity, failConnect;
        // Rooms expected to be released. It is 0 when the service refuses, as no session came
        // back, and 1 when the session arrived but could not be used.
        size_t released;
    } cases[] = {
        {"code service refuses", std::nullopt, false, false, true, 0},
        {"windows host without handler", "windows", false, false, false, 1},
        {"windows identity fails", "windows", true, true, false, 1},
    };
    for (const auto& k : cases) {
        // Replaced before make(), so the new connection gets this case's double and released
        // starts empty.
        access = std::make_shared<CodeAccessDouble>();
        access->answer = session(k.platform);
        access->failConnect = k.failConnect;
        access->failIdentity = k.failIdentity;
        ended.clear();
        conn = make(false);
        bool handed = false;
        if (k.withHandler) conn->onWindowsCodeRequest = [&](const auto&, const auto&) { handed = true; };
        Platform::spawn(conn->connectWithCode(kServer, "1234567890", "Me", std::nullopt));
        settle();
        EXPECT_EQ(conn->status, failure) << k.what;
        EXPECT_EQ(ended, std::vector<std::string>{failure}) << k.what;
        EXPECT_FALSE(conn->preparingAssistance) << k.what;
        EXPECT_FALSE(conn->running) << k.what;
        // With a failing identity the handler is set but not called: it takes the identity as an
        // argument, so that has to load first.
        EXPECT_FALSE(handed) << k.what;
        EXPECT_EQ(access->released.size(), k.released) << k.what;
    }
}

// A session whose platform is "windows" is passed to the handler together with this device's
// identity, and the saved connection does not start a room of its own.
TEST_F(CodeAccessTest, WindowsHostGoesToItsHandler) {
    conn = make(false);
    access->answer = session("windows");
    std::optional<CodeAccessInterface::Session> handed;
    conn->onWindowsCodeRequest = [&](const auto& s, const DeviceIdentity& id) {
        EXPECT_EQ(id.publicKey().size(), 32u);
        handed = s;
    };
    Platform::spawn(conn->connectWithCode(kServer, "1234567890", "Me", std::nullopt));
    settle();
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->route, session().route);
    EXPECT_FALSE(conn->running);
    EXPECT_FALSE(conn->preparingAssistance);
    // The handler has taken over the session, so its room must stay open. Compare the failing
    // cases above, where nobody took it and it was released.
    EXPECT_TRUE(access->released.empty());
    EXPECT_TRUE(ended.empty());
}

TEST_F(CodeAccessTest, StaleConnectReleasesItsRoom) {
    conn = make(false);
    access->answer = session();
    access->connectGate = std::make_shared<CompletionSignal>();
    Platform::spawn(conn->connectWithCode(kServer, "1234567890", "Me", std::nullopt));
    settle();
    conn->stop(); // a new generation while the code service answers
    access->connectGate->fire();
    settle();
    // The answer belongs to an attempt that stop() has ended. Its room is released instead of
    // started; otherwise a stopped viewer would be running again.
    EXPECT_EQ(access->released.size(), 1u);
    EXPECT_FALSE(conn->running);
}

TEST_F(CodeAccessTest, CodeConnectOnAHostDoesNothing) {
    conn = make(true);
    Platform::spawn(conn->connectWithCode(kServer, "1234567890", "Me", std::nullopt));
    settle();
    EXPECT_TRUE(access->calls.empty());
}

TEST_F(CodeAccessTest, ViewerStopRetiresTheRoomAndTheSameCodeWaitsForIt) {
    acceptWithPending(false);
    // Keeps the room's DELETE unanswered, so the retiring state can be looked at and later calls
    // meet a release still under way.
    networkGate = std::make_shared<CompletionSignal>();
    conn->stop();
    settle();
    ASSERT_TRUE(conn->retiringViewerRoom);
    EXPECT_EQ(conn->retiringViewerRoom->code, "1234567890");
    // Visible although unanswered, because requests are recorded before they wait at the gate.
    EXPECT_EQ(requests, std::vector<std::string>{"DELETE /rooms/" + kID + "  5"});
    EXPECT_FALSE(conn->route);
    EXPECT_FALSE(conn->codeSession);

    // Without an answer the double's connect would throw, and the last check for a running
    // connection could not hold.
    access->answer = session();
    // Another code does not wait.
    Platform::spawn(conn->connectWithCode(kServer, "5555555555", "Me", std::nullopt));
    settle();
    EXPECT_EQ(access->calls.size(), 1u);
    conn->stop();
    settle();
    // The same code (written differently) waits for the release to end.
    access->calls.clear();
    Platform::spawn(conn->connectWithCode(" " + kServer + "\n", "123-456-7890", "Me", std::nullopt));
    settle();
    EXPECT_TRUE(access->calls.empty());
    networkGate->fire();
    settle();
    EXPECT_EQ(access->calls.size(), 1u);
    EXPECT_TRUE(conn->running);
}

TEST_F(CodeAccessTest, HostStopReleasesTheRoomWithoutKeepingIt) {
    acceptWithPending(true);
    conn->stop();
    settle();
    EXPECT_FALSE(conn->retiringViewerRoom);
    // The host deletes the room just as a viewer does; the difference is that it keeps no retiring
    // entry for a later connect to wait on.
    EXPECT_EQ(requests, std::vector<std::string>{"DELETE /rooms/" + kID + "  5"});
}

// Takes away one condition at a time and restores it before the next, so each throw has a single
// cause.
TEST_F(CodeAccessTest, ApprovalNeedsADeadlineASessionAndPermission) {
    acceptWithPending(true);
    conn->assistanceApprovalAllowed = [] { return false; };
    EXPECT_THROW(conn->approve(false), TransportError);
    conn->assistanceApprovalAllowed = [] { return true; };
    // A deadline equal to the present moment already counts as passed; approval needs one that
    // lies in the future.
    conn->approvalExpiresAt = clock->wallNow();
    EXPECT_THROW(conn->approve(false), TransportError);
    conn->approvalExpiresAt = clock->wallNow() + std::chrono::seconds(5);
    conn->codeSession.reset();
    EXPECT_THROW(conn->approve(false), TransportError);
    // The conditions are checked before the room is told anything, so a refused approval sends no
    // request and leaves no approval in progress.
    EXPECT_TRUE(requests.empty());
    EXPECT_FALSE(conn->assistanceApproving);
}

TEST_F(CodeAccessTest, HostApprovalConfirmsThroughTheRoom) {
    for (bool own : {false, true}) {
        // New doubles for each pass, since trust stored or approvals counted in the first would
        // spoil the exact checks of the second.
        access = std::make_shared<CodeAccessDouble>();
        c = std::make_shared<ConnectionDouble>();
        requests.clear();
        acceptWithPending(true);
        EXPECT_TRUE(conn->pendingViewerIsUntrusted());
        conn->approve(own);
        // Set within approve() itself, while the request to the room goes out later in a task;
        // that is why it can be seen before settle().
        EXPECT_TRUE(conn->assistanceApproving);
        EXPECT_FALSE(conn->pendingViewerIsUntrusted()); // not while approving
        EXPECT_TRUE(conn->approval.isValid());
        conn->approve(own); // a running approval makes it a no-op
        settle();
        // One POST for two approve() calls, with {} as its body and a 35 s timeout.
        EXPECT_EQ(requests, std::vector<std::string>{"POST /rooms/" + kID + "/approved {} 35"});
        EXPECT_EQ(c->approvals, 1);
        EXPECT_TRUE(conn->assistanceApproved);
        EXPECT_FALSE(conn->assistanceApproving);
        EXPECT_FALSE(conn->approval.isValid());
        EXPECT_FALSE(conn->pending);
        if (own) {
            EXPECT_EQ(conn->status, "등록한 기기 · 직접 연결 중…");
            ASSERT_TRUE(c->registration);
            // The registration carries the session's 32-character string and its code, so it can
            // be tied to this session. It is sent only when the host approves the viewer as its
            // own computer.
            EXPECT_EQ(*c->registration, (CodeRegistration{std::string(32, 'a'), "1234567890", Bytes(32, 7)}));
            EXPECT_TRUE(access->trusts(Bytes(32, 7)));
        } else {
            EXPECT_EQ(conn->status, "이번 연결 허용 · 직접 연결 중…");
            EXPECT_FALSE(c->registration);
        }
        // Approved: the deadline no longer applies.
        settle(200);
        // 200 s is well past the session's 120 s, so a deadline still in force would have ended
        // the connection.
        EXPECT_TRUE(conn->running);
    }
}

TEST_F(CodeAccessTest, FailedConfirmationEndsTheCodeConnection) {
    acceptWithPending(true);
    replyStatus = 500;
    conn->approve(false);
    settle();
    const std::string text = "연결 승인을 완료하지 못했어요. 같은 코드로 다시 요청해 주세요.";
    EXPECT_EQ(conn->status, text);
    EXPECT_EQ(ended, std::vector<std::string>{text});
    EXPECT_FALSE(conn->running);
    // The connection is approved only after the room accepted the notice; with a 500 reply it is
    // closed instead, and the viewer is not admitted.
    EXPECT_EQ(c->approvals, 0);
    EXPECT_TRUE(c->isClosed);
}

TEST_F(CodeAccessTest, ConfirmationAfterARestartChangesNothing) {
    acceptWithPending(true);
    networkGate = std::make_shared<CompletionSignal>();
    conn->approve(false);
    settle();
    conn->generation = UUID::random(); // restarted while the room answers
    networkGate->fire();
    settle();
    // The reply came for an older generation, so it must neither admit the viewer nor touch the
    // flags, even though the room answered with success.
    EXPECT_EQ(c->approvals, 0);
    EXPECT_FALSE(conn->assistanceApproved);
    EXPECT_TRUE(conn->assistanceApproving); // the newer state owns it
}

TEST_F(CodeAccessTest, ConfirmationOfAReleasedConnectionFinishesTheApproval) {
    acceptWithPending(true);
    conn->approve(false);
    ASSERT_TRUE(conn->assistanceApproving);
    // The connection goes before the confirmation task first runs.
    conn->pending = nullptr;
    conn->connection = nullptr;
    // Drops the fixture's own reference too. With pending and connection already cleared, none of
    // the owners seen here keeps the approved double alive when the task looks for it.
    c = std::make_shared<ConnectionDouble>();
    settle();
    EXPECT_TRUE(requests.empty()); // nothing to confirm
    EXPECT_FALSE(conn->assistanceApproving);
    EXPECT_FALSE(conn->approval.isValid());
    // A later viewer the host does not know is reported as such.
    conn->pending = c;
    // The new double has the key of 7s, which approve(false) did not store as trusted. This also
    // shows that the approving flag was cleared, since a running approval hides the viewer.
    EXPECT_TRUE(conn->pendingViewerIsUntrusted());
}

TEST_F(CodeAccessTest, ViewerRemovedFromTrustBeforeConfirmationIsNotAdmitted) {
    acceptWithPending(true);
    networkGate = std::make_shared<CompletionSignal>();
    conn->approve(true);
    settle();
    // approve(true) stored this key before the POST went out. Trust is looked at again once the
    // reply is in, so taking it away in between keeps the viewer out although the room agreed.
    access->untrustViewer(Bytes(32, 7));
    networkGate->fire();
    settle();
    EXPECT_EQ(c->approvals, 0);
    EXPECT_FALSE(conn->assistanceApproving);
    EXPECT_TRUE(ended.empty());
}

TEST_F(CodeAccessTest, OwnComputerRegistrationFailureIsPassedOn) {
    acceptWithPending(true);
    access->failStores = true;
    // The viewer is stored as trusted inside approve(), before the room is told. A store that
    // fails therefore reaches the caller directly, with no POST sent and no approval left in
    // progress.
    EXPECT_THROW(conn->approve(true), IdentityError);
    EXPECT_FALSE(conn->assistanceApproving);
    EXPECT_TRUE(requests.empty());
}

// A viewer's approval finishes within the call, which is why there is no settle() before the
// checks. The host is saved only if it sent a registration.
TEST_F(CodeAccessTest, ViewerApprovalSavesTheHostOnce) {
    for (bool registration : {false, true}) {
        access = std::make_shared<CodeAccessDouble>();
        acceptWithPending(false);
        // The key of 3s differs on purpose from the pending connection's key of 7s, so the check
        // on rememberedKeys shows which of the two was saved.
        if (registration) conn->receivedRegistration = CodeRegistration{std::string(32, 'a'), "1234567890", Bytes(32, 3)};
        conn->approve(false);
        EXPECT_TRUE(conn->assistanceApproved);
        EXPECT_FALSE(conn->pending);
        EXPECT_EQ(conn->registrationSaved, registration);
        EXPECT_EQ(access->remembered.size(), registration ? 1u : 0u);
        // The host key saved is the pending hello's.
        EXPECT_EQ(access->rememberedKeys, registration ? std::vector<Bytes>{Bytes(32, 7)} : std::vector<Bytes>{});
        EXPECT_EQ(conn->status, registration ? "내 컴퓨터로 등록됨 · 직접 연결 중…" : "승인됨 · 직접 연결 중…");
        EXPECT_TRUE(requests.empty()); // a viewer posts no approval notice
    }
}

// Forgetting a device ends the session only when the removal was stored and the device is the
// session's peer. A failed store just changes the status.
TEST_F(CodeAccessTest, ForgettingMacsAndViewers) {
    acceptWithPending(true);
    conn->forgetCodeMac(CodeMac{kServer, "h", "c", Bytes(32, 1), "Old Mac"});
    EXPECT_EQ(access->calls.back(), "forgetMac Old Mac");
    access->failStores = true;
    conn->forgetCodeMac(CodeMac{});
    EXPECT_EQ(conn->status, "목록을 저장하지 못했어요. 다시 시도해 주세요.");
    conn->forgetTrustedViewer(CodeTrustedDevice{Bytes(32, 2), "x"});
    EXPECT_EQ(conn->status, "기기 등록을 해제하지 못했어요. 다시 시도해 주세요.");
    // Neither failed removal stops the connection.
    EXPECT_TRUE(conn->running);
    access->failStores = false;

    // A device other than the current session's peer: the session goes on.
    conn->codeSession->route.peerKey = Bytes(32, 4);
    conn->forgetTrustedViewer(CodeTrustedDevice{Bytes(32, 2), "x"});
    EXPECT_TRUE(conn->running);
    conn->forgetTrustedViewer(CodeTrustedDevice{Bytes(32, 4), "x"});
    // The forgotten key of 4s equals the session's peerKey, whereas the key of 2s before it did
    // not.
    EXPECT_FALSE(conn->running);
    EXPECT_EQ(conn->status, "기기 등록을 해제하고 연결을 종료했어요.");
}

// The answer is true only for a host with a pending connection that has a key the host does not
// trust. Each part is taken away in turn.
TEST_F(CodeAccessTest, PendingViewerTrust) {
    acceptWithPending(true);
    EXPECT_TRUE(conn->pendingViewerIsUntrusted());
    access->trusted.push_back(Bytes(32, 7));
    EXPECT_FALSE(conn->pendingViewerIsUntrusted());
    access->trusted.clear();
    c->pendingKey.reset();
    EXPECT_FALSE(conn->pendingViewerIsUntrusted()); // no pending body
    // Put back so that the missing pending connection is the only reason for the next false.
    c->pendingKey = Bytes(32, 7);
    conn->pending = nullptr;
    EXPECT_FALSE(conn->pendingViewerIsUntrusted());
    auto viewer = make(false);
    viewer->pending = c;
    EXPECT_FALSE(viewer->pendingViewerIsUntrusted());
}

TEST_F(CodeAccessTest, DeviceInUseEndsTheAcceptedRequest) {
    conn = make(false);
    // Availability is checked again when a session is accepted, because the device may have become
    // busy since the code was entered.
    conn->available = [] { return false; };
    conn->acceptCodeSession(session(), "Me");
    EXPECT_FALSE(conn->running);
    EXPECT_EQ(conn->status, "이 기기가 다른 연결을 사용 중이에요. 연결을 마친 뒤 다시 시도해 주세요.");
}

TEST(PublishedStateTest, EveryWriteNotifiesTheObservers) {
    SavedConnection::Services s;
    auto conn = std::make_shared<SavedConnection>(true, false, std::nullopt, std::move(s));
    int changes = 0;
    auto token = conn->changes.observe([&] { ++changes; });
    conn->status = "a";
    conn->running = true;
    conn->savedName = std::string("Mac");
    conn->pending = nullptr;
    // Four writes give four notices. Nothing had filled pending before, so writing null to it
    // counts as well: the notice follows the write, not a difference in value.
    EXPECT_EQ(changes, 4);
    conn->stop(); // writes pending, running, invitation, ...
    EXPECT_GT(changes, 4);
    // The token owns the observation; releasing it ends the notices, so an observer has to keep it
    // for as long as it wants them.
    token.reset();
    int before = changes;
    conn->status = "b";
    EXPECT_EQ(changes, before);
}

// The request layer against the real fixture: a cancelled task does not
// wait for its request.
TEST(RoomRequestCancellationTest, ACancelledRequestEndsAtOnce) {
    Testing::RoomsFixture rooms;
    SavedConnection::Services s;
    s.client = std::make_shared<Platform::Web::HTTPSClient>(rooms.trust());
    auto conn = std::make_shared<SavedConnection>(true, false, std::nullopt, std::move(s));
    SavedRoute route{validatedServerURL(rooms.serverURL()), kID, kToken, std::nullopt, std::nullopt, "Mac", std::nullopt};
    // The fixture holds this reply until releaseHeld(), so the request cannot end by being
    // answered.
    rooms.script("GET", "/rooms/" + kID + "/presence", {200, "{}", 1, true});
    bool cancelled = false, done = false;
    // The connection and route are taken by value, so the coroutine's frame owns them across its
    // suspension; the two flags are references into the test body.
    auto call = [](std::shared_ptr<SavedConnection> conn, SavedRoute route, bool& cancelled, bool& done) -> Task<void> {
        try {
            auto request = conn->roomRequest(route, "/rooms/" + route.id + "/presence", "GET", std::nullopt, 35);
            co_await std::move(request);
        } catch (const Platform::CancellationError&) {
            cancelled = true;
        }
        done = true;
    };
    auto handle = Platform::spawn(call(conn, route, cancelled, done));
    // Waits until the request has reached the fixture, so the cancel meets a request under way and
    // not a task that has yet to start.
    ASSERT_TRUE(loop().runUntil([&] { return rooms.heldCount() == 1; }, seconds(10)));
    handle.cancel();
    // 5 s is far less than the request's own 35 s timeout, so finishing here shows that the cancel
    // ended the wait.
    EXPECT_TRUE(loop().runUntil([&] { return done; }, seconds(5)));
    EXPECT_TRUE(cancelled);
    // Comes after the checks; released earlier, the reply could have ended the request in place of
    // the cancel.
    rooms.releaseHeld();
}

TEST(SignalSocketWatchdogClockTest, SystemSleepCountsTowardsTheInterval) {
    Platform::ScopedVirtualClock clock;
    auto dog = std::make_shared<SignalSocketWatchdog>();
    int probes = 0;
    // The probe answers true at once, so a healthy cycle goes on and probes counts how often an
    // interval ran out.
    dog->worker = Platform::spawn(SignalSocketWatchdog::run(
        dog, seconds(20), seconds(8), [&](std::function<void(bool)> done) { ++probes, done(true); }, [] {}));
    loop().advance(seconds(5));
    clock->sleepSystem(seconds(30)); // the continuous clock moves, uptime does not
    loop().advance(seconds(1.1));
    // The continuous clock has moved 5 + 30 + 1.1 = 36.1 s, past the 20 s interval, while uptime
    // shows just 6.1 s. An interval measured by uptime would not have probed yet.
    EXPECT_EQ(probes, 1);
    dog->reset();
    loop().advance(seconds(60));
    // 60 s would hold three more intervals if the worker were still running.
    EXPECT_EQ(probes, 1); // a reset ends the cycle
    loop().discardAll();
}

// ---- code requests ----

CodeAccessInterface::Session requestFor(const std::string& id, std::optional<Bytes> viewerKey, Platform::Clock& clock) {
    // The viewer's key becomes the route's peerKey, which is how the host recognises the same
    // viewer in a later request. The clock is a parameter because this function stands outside the
    // fixture.
    SavedRoute r = codeRoute(std::move(viewerKey));
    r.id = id;
    return {r, std::string(32, 'a'), "1234567890", clock.wallNow() + std::chrono::seconds(120), std::nullopt};
}

TEST_F(CodeAccessTest, IdleHostTakesACodeRequestAtOnce) {
    conn = make(true);
    conn->name = "Mac";
    conn->codeAccess();
    ASSERT_TRUE(access->onRequest);
    access->onRequest(requestFor(kID, Bytes(32, 7), *clock));
    // There is no settle() before this check: an idle host accepts within the onRequest call
    // itself.
    EXPECT_TRUE(conn->running);
    EXPECT_EQ(conn->route->id, kID);
    ASSERT_TRUE(conn->codeSession);
    EXPECT_EQ(conn->codeSession->route.id, kID);
    EXPECT_EQ(conn->status, "코드를 전달하고 요청을 기다리세요.");
    // Guards the request from its start, so one that nobody answers does not keep the host busy.
    EXPECT_TRUE(conn->assistanceTimer.isActive());
}

// A request whose viewer sends no valid hello ends after 10 s and its room
// is released; one whose viewer said hello waits for the owner.
TEST_F(CodeAccessTest, ASilentRequestEndsAfterTenSeconds) {
    for (bool hello : {false, true}) {
        requests.clear();
        ended.clear();
        conn = make(true);
        conn->codeAccess();
        Platform::LogCapture log;
        access->onRequest(requestFor(kID, Bytes(32, 7), *clock));
        ASSERT_TRUE(conn->running);
        // Stops short of the limit; the further 1 s below makes 10.5 s and crosses it.
        settle(9.5);
        EXPECT_TRUE(conn->running) << "hello " << hello << ": still within its 10 s";
        // Installing the connection stands for a valid hello and lifts the 10 s limit. The 120 s
        // deadline for the owner's decision is still far off.
        if (hello) conn->installConnection(c);
        settle(1);
        if (hello) {
            EXPECT_TRUE(conn->running);
            EXPECT_TRUE(ended.empty());
            EXPECT_FALSE(log.contains("code_request_silent"));
        } else {
            EXPECT_FALSE(conn->running);
            EXPECT_EQ(ended, std::vector<std::string>{"연결 요청 시간이 지났어요. 같은 코드로 다시 요청해 주세요."});
            EXPECT_TRUE(log.contains("code_request_silent seconds=10"));
            EXPECT_EQ(requests, std::vector<std::string>{"DELETE /rooms/" + kID + "  5"});
            // The next request is taken at once.
            access->onRequest(requestFor("fedcba9876543210fedcba9876543210", Bytes(32, 8), *clock));
            EXPECT_TRUE(conn->running);
        }
        conn->stop();
        // Lets the stop's DELETE be recorded now; otherwise it could land in the next pass after
        // its requests.clear().
        settle();
    }
}

TEST_F(CodeAccessTest, UnavailableHostReleasesTheRequestsRoomSilently) {
    conn = make(true);
    conn->available = [] { return false; };
    conn->codeAccess();
    conn->status = "";
    access->onRequest(requestFor(kID, Bytes(32, 7), *clock));
    settle();
    EXPECT_FALSE(conn->running);
    // The host did not start this room but still has to give it back. It does so through
    // releaseRoom, without a word to the user, who had no part in the request.
    ASSERT_EQ(access->released.size(), 1u);
    EXPECT_EQ(access->released[0].id, kID);
    EXPECT_EQ(conn->status, "");
    EXPECT_TRUE(ended.empty());
}

// A request arrives while another is open. What happens depends on whether the current viewer has
// said hello, whether the key and room are the same, and, for the same viewer with a new room,
// whether the current room still has its host.
TEST_F(CodeAccessTest, BusyHostAndRequestsOfOtherOrTheSameViewer) {
    const std::string other = "fedcba9876543210fedcba9876543210";
    struct Case {
        const char* name;
        std::optional<Bytes> key;
        std::string room;
        int presence; // 0: no presence call expected
        bool takesTheNewRequest;
        bool helloSaid = true; // the current request's viewer has said a valid hello
    } cases[] = {
        {"another viewer", Bytes(32, 8), other, 0, false},
        {"same viewer, same room", Bytes(32, 7), kID, 0, false},
        {"same viewer, new room, host gone", Bytes(32, 7), other, 404, true},
        {"same viewer, new room, host there", Bytes(32, 7), other, 200, false},
        // A request whose viewer is still silent gives way to a newer one.
        {"another viewer, the current one silent", Bytes(32, 8), other, 0, true, false},
        {"same viewer, new room, the current one silent", Bytes(32, 7), other, 0, true, false},
        {"same room again, the current one silent", Bytes(32, 7), kID, 0, false, false},
    };
    for (const auto& k : cases) {
        access = std::make_shared<CodeAccessDouble>();
        requests.clear();
        ended.clear();
        conn = make(true);
        conn->codeAccess();
        access->onRequest(requestFor(kID, Bytes(32, 7), *clock));
        ASSERT_TRUE(conn->running) << k.name;
        // Counts as the current viewer's hello; without it the current request stays silent and
        // may be replaced.
        if (k.helloSaid) conn->installConnection(c);
        // 0 means that no presence call is expected, so the ordinary 200 serves the other
        // requests.
        replyStatus = k.presence ? k.presence : 200;
        replyBody = k.presence == 404 ? "{\"error\":\"host_unavailable\"}" : "{}";
        access->onRequest(requestFor(k.room, k.key, *clock));
        settle();
        // The question concerns the current room kID, not the one in the new request, and has to
        // be the first request sent. Only the start is compared, as the entry goes on with body
        // and timeout.
        const bool asked = !requests.empty() && requests[0].starts_with("GET /rooms/" + kID + "/presence");
        EXPECT_EQ(asked, k.presence != 0) << k.name;
        if (k.takesTheNewRequest && !k.helloSaid) {
            // A silent request is replaced without an ended text, since its viewer never got as
            // far as the owner.
            EXPECT_TRUE(ended.empty()) << k.name;
            ASSERT_TRUE(conn->codeSession) << k.name;
            EXPECT_EQ(conn->codeSession->route.id, k.room) << k.name;
            EXPECT_TRUE(conn->running) << k.name;
            EXPECT_TRUE(std::find(requests.begin(), requests.end(), "DELETE /rooms/" + kID + "  5") != requests.end())
                << k.name << ": the silent request's room is released";
        } else if (k.takesTheNewRequest) {
            // Here the viewer had said hello, so its session is reported as ended before the new
            // request takes its place.
            EXPECT_EQ(ended, std::vector<std::string>{"코드 연결이 종료됐어요. 같은 코드로 다시 요청해 주세요."}) << k.name;
            ASSERT_TRUE(conn->codeSession) << k.name;
            EXPECT_EQ(conn->codeSession->route.id, k.room) << k.name;
            EXPECT_TRUE(conn->running) << k.name;
        } else {
            EXPECT_TRUE(ended.empty()) << k.name;
            EXPECT_EQ(conn->codeSession->route.id, kID) << k.name;
            if (k.room != kID) {
                // A request of another room is turned away: the host looks for its viewer's
                // document to answer, and releases the room when none came within 10 s.
                EXPECT_EQ(conn->turnedAwayRequests, 1) << k.name;
                // Another viewer gets "host_busy". The same viewer gets "session_ending" when the
                // 200 reply says that the old room is still there.
                EXPECT_EQ(conn->lastTurnedAwayReason, k.presence ? "session_ending" : "host_busy") << k.name;
                EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const std::string& r) {
                    return r.starts_with("GET /rooms/" + k.room + "/signal");
                })) << k.name;
                // Passes the 10 s for which the host looks for the viewer's document, so the
                // release checked below has happened.
                settle(11);
            } else {
                EXPECT_EQ(conn->turnedAwayRequests, 0) << k.name;
            }
            ASSERT_FALSE(access->released.empty()) << k.name;
            EXPECT_EQ(access->released.back().id, k.room) << k.name;
        }
        conn->stop();
        settle();
    }
}

// The observations are there from the connection's making, before anything
// asked it for its code access.
TEST_F(CodeAccessTest, HostInvitationFollowsTheCodeFromTheStart) {
    for (bool host : {true, false}) {
        conn = make(host);
        // Set for viewers as well as hosts, and without a call to codeAccess().
        ASSERT_TRUE(access->onRequest) << host;
        EXPECT_EQ(conn->invitation, host ? "1234567890" : "") << host;
        int notices = 0;
        auto token = conn->changes.observe([&] { ++notices; });
        access->currentCode = "5555555555";
        // Changing currentCode above does not reach the connection by itself; this call makes it
        // read the code again.
        access->notifier.notify();
        EXPECT_EQ(conn->invitation, host ? "5555555555" : "") << host;
        EXPECT_GE(notices, 1) << host;
        if (host) {
            // A request reaches the idle host at once.
            access->onRequest(session());
            ASSERT_TRUE(conn->codeSession);
            EXPECT_EQ(conn->codeSession->route.id, kID);
            EXPECT_TRUE(conn->running);
        }
        conn->stop();
        settle();
        // Assigned before the next make(), which installs its handlers on whatever access points
        // to.
        access = std::make_shared<CodeAccessDouble>();
    }
    // A connection that is gone is not reached through what it installed.
    conn = make(true);
    // A copy of the installed handler, so it can still be called once the connection is gone.
    auto request = access->onRequest;
    conn.reset();
    ASSERT_TRUE(request);
    // Nothing is checked afterwards; returning normally is the result. The handler and the
    // observer must not keep the connection alive, nor reach into it after reset().
    request(session());
    access->notifier.notify();
}

} // namespace
} // namespace Kaldrevian

namespace Kaldrevian {
namespace {

// Which connections must be signed with the route's key: code routes on both
// sides and a viewer's routes; a host's pinned viewer may still change through
// the account check.
TEST(ExpectedPeerKeyTest, CodeRoutesAndViewersExpectTheRoutesKey) {
    Platform::ScopedVirtualClock clock;
    struct Case {
        bool host, assistance;
        bool expected;
    } cases[] = {{true, true, true}, {false, true, true}, {false, false, true}, {true, false, false}};
    // The key is expected whenever assistance is on or the side is a viewer. Only a host without
    // assistance leaves it open.
    for (const auto& k : cases) {
        SavedConnection::Services s;
        s.writeStore = [](const Bytes&, const std::string&) {};
        auto conn = std::make_shared<SavedConnection>(k.host, k.assistance, std::nullopt, std::move(s));
        // Set before installConnection(), which is the step that gives the connection its expected
        // key.
        conn->route = codeRoute(Bytes(32, 9));
        auto c = std::make_shared<ConnectionDouble>();
        conn->installConnection(c);
        EXPECT_EQ(c->expectedKey, k.expected ? std::optional(Bytes(32, 9)) : std::nullopt)
            << "host " << k.host << " assistance " << k.assistance;
        conn->route->peerKey.reset();
        auto unpinned = std::make_shared<ConnectionDouble>();
        conn->installConnection(unpinned);
        // A route without a key sets no expectation on either side. A new double is used so that
        // the key given to the first cannot show through.
        EXPECT_FALSE(unpinned->expectedKey);
        conn->stop();
    }
    // The room releases that stop() spawned end at once without their connections.
    Platform::MainActor::loop().drain();
    Platform::MainActor::loop().discardAll();
}

} // namespace
} // namespace Kaldrevian
