// Curtain and unlock through the room on a host, against the rooms fixture
// over real TLS: deliveries arrive on the signal socket, results and offers
// go out as PUTs. The receivers are scripted, except where a case says it
// uses the real curtain receiver; wall time is virtual, so "now" is fixed.
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/TransportError.h"
#include "testing/ManualConnectionDouble.h"
#include "testing/RoomsFixture.h"

#include "testing/UnlockRequester.h"
#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;
using Platform::seconds;
using Platform::Task;
using Testing::RoomsFixture;

const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kHostToken(64, 'b');
const std::string kViewerToken(64, 'c');
const std::int64_t kNow = 1'800'000'001; // the virtual clock's wall start and its first second of uptime
const UUID kCommandID = *UUID::parse("a1b2c3d4-e5f6-4711-8899-aabbccddeeff");
const std::string kCommandIDText = "A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF";
const Bytes kViewerKey(32, 0xff); // its Base64 is full of "/"

struct ScriptedCurtain : CurtainCommandReceiver {
    std::optional<CurtainCommand::Request> answer;
    std::vector<std::tuple<std::string, std::string, std::int64_t>> asked; // packet, room, now
    std::vector<std::pair<UUID, std::int64_t>> deliveries;                 // delivery id, expiresAt
    std::vector<std::string>* order = nullptr; // packets of both kinds, as asked
    int offers = 0;
    std::string makeOffer(const DeviceIdentity&) override {
        ++offers;
        return "ZCO1:curtain-offer";
    }
    CurtainCommand::Request accept(const std::string& packet, const UUID& id, std::int64_t expiresAt,
                                   const std::string& room, const DeviceIdentity&, std::int64_t now) override {
        asked.emplace_back(packet, room, now);
        deliveries.emplace_back(id, expiresAt);
        if (order) order->push_back(packet);
        if (!answer || answer->expiresAt != expiresAt) throw TransportError::invalidPacket();
        return *answer;
    }
};

struct ScriptedUnlock : UnlockCommandReceiver {
    std::optional<UnlockCommand::Header> answer;
    std::string password = "correct horse";
    std::vector<std::tuple<std::string, std::string, std::int64_t>> asked;
    std::vector<std::string>* order = nullptr;
    int offers = 0;
    std::string makeOffer(const DeviceIdentity&) override {
        ++offers;
        return "ZUO1:unlock-offer";
    }
    Opened accept(const std::string& packet, const UUID&, std::int64_t expiresAt, const std::string& room,
                  const DeviceIdentity&, std::int64_t now) override {
        asked.emplace_back(packet, room, now);
        if (order) order->push_back(packet);
        if (!answer || answer->expiresAt != expiresAt) throw TransportError::invalidPacket();
        std::string copy = password;
        return Opened{*answer, SecretText(copy)};
    }
};

std::string escapedSlashes(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

class CommandTest : public ::testing::Test {
public:
    Platform::ScopedVirtualClock clock;
    RoomsFixture rooms;
    DeviceIdentity own = DeviceIdentity::load(true);
    std::shared_ptr<ScriptedCurtain> curtain = std::make_shared<ScriptedCurtain>();
    std::shared_ptr<ScriptedUnlock> unlock = std::make_shared<ScriptedUnlock>();
    std::shared_ptr<SavedConnection> conn;
    bool unattended = true;
    bool allowed = true;
    bool checkThrows = false, handlerThrows = false;
    bool longPoll = false; // replies by long poll instead of the signal socket
    std::shared_ptr<CompletionSignal> checkGate; // when set, the account check waits for it
    std::vector<Bytes> checked;
    std::vector<std::tuple<bool, Bytes, std::int64_t>> curtainCalls;
    std::vector<std::pair<std::string, Bytes>> unlockCalls;
    CurtainCommand::Result curtainAnswer = CurtainCommand::Result::covered;
    UnlockCommand::Result unlockAnswer = UnlockCommand::Result::unlocked;

    void start(bool assistance = false, bool registered = true, bool receivers = true,
               const std::function<void()>& beforeStart = {}) {
        ASSERT_EQ(std::int64_t(Platform::wallSecondsSince1970()), kNow);
        SavedConnection::Services s;
        s.writeStore = [](const Bytes&, const std::string&) {};
        s.makeIdentity = [this] { return own; };
        s.makeConnection = [](bool, const DeviceIdentity&) -> SavedConnection::Connection {
            return std::make_shared<Testing::ManualConnectionDouble>();
        };
        s.client = std::make_shared<Platform::Web::HTTPSClient>(rooms.trust());
        if (longPoll) {
            s.network = [client = s.client](Platform::Web::Request r) -> Task<SavedConnection::Transported> {
                auto fetching = client->fetch(std::move(r));
                auto response = co_await std::move(fetching);
                co_return SavedConnection::Transported{response.body, response.status};
            };
        }
        conn = std::make_shared<SavedConnection>(true, assistance, std::nullopt, std::move(s));
        if (receivers) {
            conn->curtainReceiver = curtain;
            conn->unlockReceiver = unlock;
        }
        conn->unattended = [this] { return unattended; };
        conn->accountCheck = [this](Bytes key) -> Task<bool> {
            checked.push_back(key);
            if (auto gate = checkGate) {
                auto waiting = gate->wait();
                co_await std::move(waiting);
            }
            if (checkThrows) throw std::runtime_error("account service unreachable");
            co_return allowed;
        };
        conn->onCurtainCommand = [this](bool enabled, Bytes key, std::int64_t expiresAt) -> Task<CurtainCommand::Result> {
            curtainCalls.emplace_back(enabled, key, expiresAt);
            if (handlerThrows) throw std::runtime_error("curtain backend gone");
            co_return curtainAnswer;
        };
        conn->onUnlockCommand = [this](const SecretText& password, Bytes key) -> Task<UnlockCommand::Result> {
            unlockCalls.emplace_back(password.text(), key);
            if (handlerThrows) throw std::runtime_error("unlock backend gone");
            co_return unlockAnswer;
        };
        conn->route = SavedRoute{validatedServerURL(rooms.serverURL()), kID, kHostToken, kViewerToken, std::nullopt,
                                 "Mac", std::nullopt};
        if (registered || assistance) rooms.addRoom(kID, RoomsFixture::Room{kHostToken, kViewerToken, {}, {}});
        if (beforeStart) beforeStart();
        conn->startRoom("Mac", registered, false);
        if (!longPoll) {
            ASSERT_TRUE(settle([&] { return rooms.openSocketCount() == 1; }));
        }
    }
    CurtainCommand::Request curtainRequest(std::int64_t expiresAt = kNow + 30, bool enabled = true) {
        return CurtainCommand::Request{1, kCommandID, kID, own.publicKey(), kViewerKey, UUID::random(), expiresAt, enabled};
    }
    UnlockCommand::Header unlockHeader(std::int64_t expiresAt = kNow + 30) {
        return UnlockCommand::Header{1, kCommandID, kID, own.publicKey(), kViewerKey, UUID::random(), expiresAt, Bytes(32, 7)};
    }
    void deliver(const std::string& kind, std::int64_t expiresAt = kNow + 30, const std::string& packet = "ZCR1:packet") {
        rooms.sendToSockets("{\"" + kind + "\":{\"id\":\"" + kCommandIDText + "\",\"expiresAt\":" +
                            std::to_string(expiresAt) + ",\"packet\":\"" + packet + "\"}}");
    }
    bool settle(const std::function<bool()>& pred, double realSeconds = 10) {
        return loop().runUntil(pred, seconds(realSeconds));
    }
    void idle() { settle([] { return false; }, 0.3); }
    std::vector<RoomsFixture::Recorded> puts(const std::string& suffix) {
        std::vector<RoomsFixture::Recorded> out;
        for (auto& r : rooms.requests())
            if (r.method == "PUT" && r.path.ends_with(suffix)) out.push_back(r);
        return out;
    }
    // Opens a PUT result: {"id", "result"} with the tag, the sorted envelope
    // with escaped slashes and a signature by the host's key; returns the body text.
    std::string openResult(const RoomsFixture::Recorded& put, const std::string& tag) {
        auto v = Platform::Json::parse(put.body);
        EXPECT_EQ(v.asObject().size(), 2u);
        EXPECT_EQ(v.find("id")->asString(), kCommandIDText);
        const std::string text = v.find("result")->asString();
        EXPECT_EQ(text.substr(0, 5), tag);
        auto envelopeBytes = Platform::base64Decode(text.substr(5));
        if (!envelopeBytes) {
            ADD_FAILURE() << "result is not Base64";
            return {};
        }
        const std::string envelope(envelopeBytes->begin(), envelopeBytes->end());
        auto e = Platform::Json::parse(envelope);
        const auto body = Platform::base64Decode(e.find("body")->asString()).value();
        const auto signature = Platform::base64Decode(e.find("signature")->asString()).value();
        EXPECT_EQ(envelope, escapedSlashes("{\"body\":\"" + Platform::base64Encode(body) + "\",\"signature\":\"" +
                                           Platform::base64Encode(signature) + "\"}"));
        EXPECT_TRUE(Platform::Crypto::ed25519Verify(own.publicKey(), body, signature));
        return std::string(body.begin(), body.end());
    }
    std::string expectedStatus(const std::string& result, std::optional<std::string> reason = std::nullopt) {
        return escapedSlashes("{\"hostKey\":\"" + Platform::base64Encode(own.publicKey()) + "\",\"id\":\"" +
                              kCommandIDText + "\"," + (reason ? "\"reason\":\"" + *reason + "\"," : "") +
                              "\"result\":\"" + result + "\",\"viewerKey\":\"" + Platform::base64Encode(kViewerKey) +
                              "\"}");
    }
    void TearDown() override {
        if (conn) conn->stop();
        idle();
        loop().discardAll();
    }
};

// ---- offers ----

TEST_F(CommandTest, OffersArriveAfterRegistration) {
    Platform::LogCapture log;
    start(false, false);
    ASSERT_TRUE(settle([&] { return puts("/unlock-offer").size() == 1 && puts("/curtain-offer").size() == 1; }));
    EXPECT_EQ(Platform::Json::parse(puts("/unlock-offer")[0].body).asObject().size(), 1u);
    EXPECT_EQ(puts("/unlock-offer")[0].body, "{\"offer\":\"ZUO1:unlock-offer\"}");
    EXPECT_EQ(puts("/curtain-offer")[0].body, "{\"offer\":\"ZCO1:curtain-offer\"}");
    EXPECT_EQ(puts("/curtain-offer")[0].header("Authorization"), "Bearer " + kHostToken);
    // The registration came first.
    auto all = rooms.requests();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].method, "PUT");
    EXPECT_EQ(all[0].path, "/rooms/" + kID);
    ASSERT_TRUE(settle([&] { return log.contains("optional_home_actions_finished duration_ms="); }));
    EXPECT_FALSE(conn->capabilityAdvertisement.isValid());
}

TEST_F(CommandTest, OffersNeedTheirHandlersAndAReceiverThatMakesThem) {
    struct Case {
        const char* name;
        bool unlockHandler, curtainHandler, receivers;
        size_t unlockOffers, curtainOffers;
    } cases[] = {
        {"no curtain handler", true, false, true, 1, 0},
        {"no unlock handler", false, true, true, 0, 1},
        {"default receivers make both offers", true, true, false, 1, 1},
    };
    for (const auto& k : cases) {
        Platform::LogCapture log;
        rooms.clearRequests();
        rooms.forgetSockets();
        start(false, false, k.receivers, [&] {
            if (!k.unlockHandler) conn->onUnlockCommand = nullptr;
            if (!k.curtainHandler) conn->onCurtainCommand = nullptr;
        });
        ASSERT_TRUE(settle([&] { return log.contains("optional_home_actions_finished"); })) << k.name;
        EXPECT_EQ(puts("/unlock-offer").size(), k.unlockOffers) << k.name;
        EXPECT_EQ(puts("/curtain-offer").size(), k.curtainOffers) << k.name;
        conn->stop();
        idle();
    }
}

// ---- deliveries ----

TEST_F(CommandTest, CurtainResultsAreSignedAndLockedBecomesFailedWithReason) {
    struct Case {
        CurtainCommand::Result answer;
        bool allowed, unattendedAtRun;
        std::string result;
        std::optional<std::string> reason;
        size_t handlerCalls;
    } cases[] = {
        {CurtainCommand::Result::covered, true, true, "covered", std::nullopt, 1},
        {CurtainCommand::Result::locked, true, true, "failed", "screen_locked", 1},
        {CurtainCommand::Result::uncovered, false, true, "denied", std::nullopt, 0},
        {CurtainCommand::Result::covered, true, false, "denied", std::nullopt, 0},
    };
    start();
    for (const auto& k : cases) {
        rooms.clearRequests();
        curtainCalls.clear();
        curtainAnswer = k.answer;
        allowed = k.allowed;
        unattended = true;
        curtain->answer = curtainRequest(kNow + 30, false);
        auto gate = checkGate = std::make_shared<CompletionSignal>();
        deliver("curtainRequest");
        ASSERT_TRUE(settle([&] { return conn->curtainWorker.isValid() && !checked.empty(); })) << k.result;
        unattended = k.unattendedAtRun;
        gate->fire();
        ASSERT_TRUE(settle([&] { return puts("/curtain-result").size() == 1; })) << k.result;
        EXPECT_EQ(openResult(puts("/curtain-result")[0], "ZCS1:"), expectedStatus(k.result, k.reason));
        ASSERT_EQ(curtainCalls.size(), k.handlerCalls);
        if (k.handlerCalls) {
            EXPECT_EQ(curtainCalls[0], std::make_tuple(false, kViewerKey, kNow + 30));
        }
        EXPECT_EQ(checked.back(), kViewerKey);
        ASSERT_TRUE(settle([&] { return !conn->curtainWorker.isValid(); }));
        checked.clear();
    }
    // The receiver was asked with the packet, the route's room and the current second.
    ASSERT_FALSE(curtain->asked.empty());
    EXPECT_EQ(curtain->asked[0], std::make_tuple(std::string("ZCR1:packet"), kID, kNow));
}

TEST_F(CommandTest, DeliveriesFailingAPreconditionAreIgnoredWithoutAnswer) {
    struct Case {
        const char* name;
        std::function<void(CommandTest&)> arrange;
        std::int64_t deliveryExpiry, verifiedExpiry;
        size_t verified;
    } cases[] = {
        {"expiry equals now", [](CommandTest&) {}, kNow, kNow, 0},
        {"verified expiry one second off", [](CommandTest&) {}, kNow + 30, kNow + 31, 1},
        {"not unattended", [](CommandTest& t) { t.unattended = false; }, kNow + 30, kNow + 30, 0},
        {"no handler", [](CommandTest& t) { t.conn->onCurtainCommand = nullptr; }, kNow + 30, kNow + 30, 0},
        {"no account check", [](CommandTest& t) { t.conn->accountCheck = nullptr; }, kNow + 30, kNow + 30, 0},
        {"refused by the receiver", [](CommandTest& t) { t.curtain->answer.reset(); }, kNow + 30, kNow + 30, 1},
    };
    for (const auto& k : cases) {
        rooms.forgetSockets();
        unattended = true;
        start();
        curtain->asked.clear();
        curtain->answer = curtainRequest(k.verifiedExpiry);
        k.arrange(*this);
        rooms.clearRequests();
        deliver("curtainRequest", k.deliveryExpiry);
        idle();
        EXPECT_EQ(curtain->asked.size(), k.verified) << k.name;
        EXPECT_FALSE(conn->curtainWorker.isValid()) << k.name;
        EXPECT_TRUE(checked.empty()) << k.name;
        EXPECT_TRUE(puts("-result").empty()) << k.name;
        conn->stop();
        idle();
    }
}

TEST_F(CommandTest, AssistanceHostIgnoresCurtainButTakesUnlock) {
    Platform::LogCapture log;
    start(true);
    curtain->answer = curtainRequest();
    unlock->answer = unlockHeader();
    deliver("curtainRequest");
    idle();
    EXPECT_TRUE(curtain->asked.empty());
    EXPECT_FALSE(conn->curtainWorker.isValid());
    deliver("unlockRequest", kNow + 30, "ZUR1:packet");
    ASSERT_TRUE(settle([&] { return puts("/unlock-result").size() == 1; }));
    EXPECT_EQ(std::get<0>(unlock->asked.at(0)), "ZUR1:packet");
    EXPECT_EQ(openResult(puts("/unlock-result")[0], "ZUS1:"), expectedStatus("unlocked"));
    ASSERT_EQ(unlockCalls.size(), 1u);
    EXPECT_EQ(unlockCalls[0], std::make_pair(std::string("correct horse"), kViewerKey));
    EXPECT_TRUE(puts("/curtain-result").empty());
    for (const auto& record : log.records()) {
        for (const auto& f : record.fields) EXPECT_EQ(f.value.find("correct horse"), std::string::npos) << record.event;
    }
}

TEST_F(CommandTest, ALongPollReplyDeliversUnlockBeforeCurtain) {
    longPoll = true;
    unlock->answer = unlockHeader();
    curtain->answer = curtainRequest();
    rooms.script("GET", "/rooms/" + kID + "/signal",
                 {200,
                  "{\"cursor\":1,\"curtainRequest\":{\"id\":\"" + kCommandIDText + "\",\"expiresAt\":" +
                      std::to_string(kNow + 30) + ",\"packet\":\"ZCR1:c\"},\"unlockRequest\":{\"id\":\"" +
                      kCommandIDText + "\",\"expiresAt\":" + std::to_string(kNow + 30) + ",\"packet\":\"ZUR1:u\"}}",
                  1});
    std::vector<std::string> order;
    unlock->order = curtain->order = &order;
    start();
    ASSERT_TRUE(settle([&] { return puts("/unlock-result").size() == 1 && puts("/curtain-result").size() == 1; }));
    EXPECT_EQ(order, (std::vector<std::string>{"ZUR1:u", "ZCR1:c"}));
    EXPECT_EQ(checked.size(), 2u);
    EXPECT_EQ(openResult(puts("/unlock-result")[0], "ZUS1:"), expectedStatus("unlocked"));
    EXPECT_EQ(openResult(puts("/curtain-result")[0], "ZCS1:"), expectedStatus("covered"));
}

TEST_F(CommandTest, UnlockAnswersDeniedWhenTheHostIsNoLongerUnattendedOrExpiredWhenLate) {
    start();
    unlock->answer = unlockHeader();
    // Unattended when delivered, not when the command runs.
    auto gate = checkGate = std::make_shared<CompletionSignal>();
    deliver("unlockRequest");
    ASSERT_TRUE(settle([&] { return !checked.empty(); }));
    unattended = false;
    gate->fire();
    ASSERT_TRUE(settle([&] { return puts("/unlock-result").size() == 1; }));
    EXPECT_EQ(openResult(puts("/unlock-result")[0], "ZUS1:"), expectedStatus("denied"));
    EXPECT_TRUE(unlockCalls.empty());

    // The command's expiry passes while the account check runs.
    ASSERT_TRUE(settle([&] { return !conn->unlockWorker.isValid(); }));
    rooms.clearRequests();
    unattended = true;
    unlock->answer = unlockHeader(kNow + 5);
    gate = checkGate = std::make_shared<CompletionSignal>();
    deliver("unlockRequest", kNow + 5);
    ASSERT_TRUE(settle([&] { return checked.size() == 2; }));
    clock->advance(seconds(5));
    gate->fire();
    ASSERT_TRUE(settle([&] { return puts("/unlock-result").size() == 1; }));
    EXPECT_EQ(openResult(puts("/unlock-result")[0], "ZUS1:"), expectedStatus("expired"));
    EXPECT_TRUE(unlockCalls.empty());
}

TEST_F(CommandTest, AThrowingCheckIsDeniedAndAThrowingHandlerFailsAndTheNextDeliveryIsTaken) {
    struct Case {
        const char* name;
        bool checkThrows, handlerThrows;
        std::string result;
        const char* stage;
    } cases[] = {
        {"check throws", true, false, "denied", "stage=account_check"},
        {"handler throws", false, true, "failed", "stage=handler"},
    };
    start();
    curtain->answer = curtainRequest();
    unlock->answer = unlockHeader();
    for (const auto& k : cases) {
        for (const std::string kind : {"curtain", "unlock"}) {
            SCOPED_TRACE(std::string(k.name) + " " + kind);
            Platform::LogCapture log;
            rooms.clearRequests();
            checkThrows = k.checkThrows;
            handlerThrows = k.handlerThrows;
            unlockCalls.clear();
            const bool isCurtain = kind == "curtain";
            deliver(kind + "Request", kNow + 30, isCurtain ? "ZCR1:packet" : "ZUR1:packet");
            ASSERT_TRUE(settle([&] { return puts("/" + kind + "-result").size() == 1; }));
            EXPECT_EQ(openResult(puts("/" + kind + "-result")[0], isCurtain ? "ZCS1:" : "ZUS1:"),
                      expectedStatus(k.result));
            ASSERT_TRUE(settle([&] { return !conn->curtainWorker.isValid() && !conn->unlockWorker.isValid(); }));
            EXPECT_TRUE(log.contains("room_command_failure kind=" + kind + " " + k.stage));
            // The handler saw the password; the log never did.
            if (!isCurtain && k.handlerThrows) {
                EXPECT_EQ(unlockCalls.at(0).first, "correct horse");
            }
            for (const auto& line : log.lines()) EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;

            // The worker is free again: the next delivery is run and answered.
            rooms.clearRequests();
            checkThrows = handlerThrows = false;
            deliver(kind + "Request", kNow + 30, isCurtain ? "ZCR1:again" : "ZUR1:again");
            ASSERT_TRUE(settle([&] { return puts("/" + kind + "-result").size() == 1; }));
            EXPECT_EQ(openResult(puts("/" + kind + "-result")[0], isCurtain ? "ZCS1:" : "ZUS1:"),
                      expectedStatus(isCurtain ? "covered" : "unlocked"));
            ASSERT_TRUE(settle([&] { return !conn->curtainWorker.isValid() && !conn->unlockWorker.isValid(); }));
        }
    }
}

TEST_F(CommandTest, ASecondCurtainDeliveryDuringTheAccountCheckIsNeverAnswered) {
    start();
    curtain->answer = curtainRequest();
    auto gate = checkGate = std::make_shared<CompletionSignal>();
    deliver("curtainRequest");
    ASSERT_TRUE(settle([&] { return checked.size() == 1; }));
    deliver("curtainRequest");
    idle();
    EXPECT_EQ(curtain->asked.size(), 1u);
    EXPECT_EQ(checked.size(), 1u);
    gate->fire();
    ASSERT_TRUE(settle([&] { return puts("/curtain-result").size() == 1; }));
    idle();
    EXPECT_EQ(puts("/curtain-result").size(), 1u);
    EXPECT_EQ(curtainCalls.size(), 1u);
}

TEST_F(CommandTest, StopDuringACommandSendsNothing) {
    for (bool unlockKind : {false, true}) {
        rooms.forgetSockets();
        checked.clear();
        start();
        curtain->answer = curtainRequest();
        unlock->answer = unlockHeader();
        auto gate = checkGate = std::make_shared<CompletionSignal>();
        deliver(unlockKind ? "unlockRequest" : "curtainRequest");
        ASSERT_TRUE(settle([&] { return checked.size() == 1; }));
        conn->stop();
        EXPECT_FALSE(conn->curtainWorker.isValid());
        EXPECT_FALSE(conn->unlockWorker.isValid());
        gate->fire();
        idle();
        EXPECT_TRUE(puts("-result").empty());
        EXPECT_TRUE(unlockCalls.empty());
        EXPECT_TRUE(curtainCalls.empty());
    }
}

// ---- the real curtain receiver ----

class RealCurtainTest : public CommandTest {
protected:
    DeviceIdentity viewer = DeviceIdentity::load(true);
    void startReal() { start(false, true, false); }
    std::string signedRequest(const UUID& id, std::int64_t expiresAt, const std::string& room = kID) {
        const CurtainCommand::Request r{1, id, room, own.publicKey(), viewer.publicKey(), conn->curtainReceiver->epoch,
                                        expiresAt, true};
        return makeSignedText(r, viewer, "ZCR1:");
    }
    void deliverText(const UUID& id, std::int64_t expiresAt, const std::string& packet) {
        rooms.sendToSockets("{\"curtainRequest\":{\"id\":\"" + id.uuidString() + "\",\"expiresAt\":" +
                            std::to_string(expiresAt) + ",\"packet\":\"" + packet + "\"}}");
    }
    CurtainCommand::Status statusOf(const RoomsFixture::Recorded& put) {
        auto v = Platform::Json::parse(put.body);
        return openSignedText<CurtainCommand::Status>(v.find("result")->asString(), "ZCS1:", own.publicKey());
    }
};

TEST_F(RealCurtainTest, OneSignedStatusPerAcceptedRequest) {
    struct Case {
        const char* name;
        CurtainCommand::Result answer;
        bool allowed;
        std::string expected;
        std::optional<std::string> reason;
    } cases[] = {
        {"covered", CurtainCommand::Result::covered, true, "covered", std::nullopt},
        {"account check false", CurtainCommand::Result::covered, false, "denied", std::nullopt},
        {"host model locked", CurtainCommand::Result::locked, true, "failed", "screen_locked"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        rooms.forgetSockets();
        rooms.clearRequests();
        curtainCalls.clear();
        curtainAnswer = k.answer;
        allowed = k.allowed;
        startReal();
        deliverText(kCommandID, kNow + 30, signedRequest(kCommandID, kNow + 30));
        ASSERT_TRUE(settle([&] { return puts("/curtain-result").size() == 1; }));
        // Signed "ZCS1:", sorted, with the request's id and both keys.
        const std::string body = openResult(puts("/curtain-result")[0], "ZCS1:");
        const std::string viewerText = escapedSlashes(Platform::base64Encode(viewer.publicKey()));
        EXPECT_EQ(body, escapedSlashes("{\"hostKey\":\"" + Platform::base64Encode(own.publicKey()) + "\",\"id\":\"" +
                                       kCommandIDText + "\"," + (k.reason ? "\"reason\":\"" + *k.reason + "\"," : "") +
                                       "\"result\":\"" + k.expected + "\",\"viewerKey\":\"") +
                            viewerText + "\"}");
        EXPECT_EQ(checked.back(), viewer.publicKey());
        // The same text again is a replay: no second status.
        deliverText(kCommandID, kNow + 30, signedRequest(kCommandID, kNow + 30));
        idle();
        EXPECT_EQ(puts("/curtain-result").size(), 1u);
        conn->stop();
        idle();
        checked.clear();
    }
}

TEST_F(RealCurtainTest, ARefusedRequestGetsNoWriteAtAll) {
    startReal();
    // Both offers first, so only what follows is recorded.
    ASSERT_TRUE(settle([&] { return puts("/curtain-offer").size() == 1 && puts("/unlock-offer").size() == 1; }));
    rooms.clearRequests();
    const UUID id = UUID::random();
    deliverText(id, kNow + 30, signedRequest(id, kNow + 30, "another-room"));
    deliverText(id, kNow + 30, "ZCR1:garbage");
    const UUID other = UUID::random();
    deliverText(other, kNow + 30, signedRequest(id, kNow + 30)); // delivered under another id
    idle();
    EXPECT_TRUE(checked.empty());
    EXPECT_TRUE(curtainCalls.empty());
    for (const auto& r : rooms.requests()) EXPECT_NE(r.method, "PUT") << r.path;
    EXPECT_TRUE(conn->curtainReceiver->consumed.empty());
}

TEST_F(RealCurtainTest, ExpiryDuringTheAccountCheckAnswersExpired) {
    startReal();
    auto gate = checkGate = std::make_shared<CompletionSignal>();
    deliverText(kCommandID, kNow + 30, signedRequest(kCommandID, kNow + 30));
    ASSERT_TRUE(settle([&] { return checked.size() == 1; }));
    clock->stepWall(seconds(31));
    gate->fire();
    ASSERT_TRUE(settle([&] { return puts("/curtain-result").size() == 1; }));
    EXPECT_EQ(statusOf(puts("/curtain-result")[0]).result, CurtainCommand::Result::expired);
    EXPECT_TRUE(curtainCalls.empty());
}

TEST_F(RealCurtainTest, AResetDuringTheHandlerWritesNothingAndLeavesAnEndedTask) {
    startReal();
    auto handlerGate = std::make_shared<CompletionSignal>();
    int handled = 0;
    conn->onCurtainCommand = [&, handlerGate](bool, Bytes, std::int64_t) -> Task<CurtainCommand::Result> {
        ++handled;
        if (handled == 1) {
            auto waiting = handlerGate->wait();
            co_await std::move(waiting);
        }
        co_return CurtainCommand::Result::covered;
    };
    deliverText(kCommandID, kNow + 30, signedRequest(kCommandID, kNow + 30));
    ASSERT_TRUE(settle([&] { return handled == 1; }));
    // A reset: a new generation while the room goes on; the task is not cancelled.
    conn->generation = UUID::random();
    handlerGate->fire();
    idle();
    EXPECT_TRUE(puts("/curtain-result").empty());
    EXPECT_TRUE(conn->curtainWorker.isValid()); // the slot is not cleared under another generation...
    // ...yet its task has ended, and the handling counts only a running task as busy.
    EXPECT_TRUE(conn->curtainWorker.isDone());
    EXPECT_EQ(handled, 1);
}

// ---- the real unlock receiver, with a handler the test installs (the product installs none) ----

class RealUnlockTest : public CommandTest {
protected:
    Testing::UnlockRequester requester{DeviceIdentity::load(true)};
    void startReal() { start(false, true, false); }
    std::string sealed(const UUID& id, std::int64_t expiresAt) {
        const auto offer = Testing::UnlockRequester::openOffer(conn->unlockReceiver->makeOffer(own), own.publicKey());
        return requester.request(offer, requester.header(offer, kID, id, expiresAt), "correct horse 7");
    }
    void deliverText(const UUID& id, std::int64_t expiresAt, const std::string& packet) {
        rooms.sendToSockets("{\"unlockRequest\":{\"id\":\"" + id.uuidString() + "\",\"expiresAt\":" +
                            std::to_string(expiresAt) + ",\"packet\":\"" + packet + "\"}}");
    }
    std::vector<UnlockCommand::Status> statuses() {
        std::vector<UnlockCommand::Status> out;
        for (const auto& put : puts("/unlock-result"))
            out.push_back(openSignedText<UnlockCommand::Status>(Platform::Json::parse(put.body).find("result")->asString(),
                                                                "ZUS1:", own.publicKey()));
        return out;
    }
};

TEST_F(RealUnlockTest, OnlyAConfirmedMemberTakesThePacingSlot) {
    startReal();
    allowed = false;
    const UUID first = UUID::random();
    deliverText(first, kNow + 30, sealed(first, kNow + 30));
    ASSERT_TRUE(settle([&] { return statuses().size() == 1; }));
    EXPECT_EQ(statuses()[0].result, UnlockCommand::Result::denied);
    EXPECT_EQ(statuses()[0].viewerKey, requester.identity().publicKey());
    EXPECT_EQ(conn->unlockReceiver->nextAttempt, 0) << "a refused member leaves the pacing";
    EXPECT_TRUE(unlockCalls.empty());
    ASSERT_TRUE(settle([&] { return !conn->unlockWorker.isValid(); }));
    // A member confirmed right after it is handled, and starts the 30 s.
    allowed = true;
    const UUID second = UUID::random();
    deliverText(second, kNow + 30, sealed(second, kNow + 30));
    ASSERT_TRUE(settle([&] { return statuses().size() == 2; }));
    EXPECT_EQ(statuses()[1].result, UnlockCommand::Result::unlocked) << "the handler's result, unchanged";
    ASSERT_EQ(unlockCalls.size(), 1u);
    EXPECT_EQ(unlockCalls[0].first, "correct horse 7");
    EXPECT_EQ(conn->unlockReceiver->nextAttempt, kNow + 30);
    ASSERT_TRUE(settle([&] { return !conn->unlockWorker.isValid(); }));
    // The next one within the 30 s gets no answer at all.
    const UUID third = UUID::random();
    deliverText(third, kNow + 30, sealed(third, kNow + 30));
    idle();
    EXPECT_EQ(statuses().size(), 2u);
}

TEST_F(RealUnlockTest, ExpiryDuringTheCheckAndAResetDuringTheHandler) {
    startReal();
    auto gate = checkGate = std::make_shared<CompletionSignal>();
    deliverText(kCommandID, kNow + 30, sealed(kCommandID, kNow + 30));
    ASSERT_TRUE(settle([&] { return checked.size() == 1; }));
    clock->stepWall(seconds(31));
    gate->fire();
    ASSERT_TRUE(settle([&] { return statuses().size() == 1; }));
    EXPECT_EQ(statuses()[0].result, UnlockCommand::Result::expired);
    EXPECT_TRUE(unlockCalls.empty());
    ASSERT_TRUE(settle([&] { return !conn->unlockWorker.isValid(); }));
    checkGate.reset();

    // A reset while the handler runs: no status; a later delivery is handled.
    auto handlerGate = std::make_shared<CompletionSignal>();
    int handled = 0;
    conn->onUnlockCommand = [&, handlerGate](const SecretText&, Bytes) -> Task<UnlockCommand::Result> {
        ++handled;
        if (handled == 1) {
            auto waiting = handlerGate->wait();
            co_await std::move(waiting);
        }
        co_return UnlockCommand::Result::accepted;
    };
    const std::int64_t later = kNow + 31;
    const UUID a = UUID::random();
    deliverText(a, later + 30, sealed(a, later + 30));
    ASSERT_TRUE(settle([&] { return handled == 1; }));
    conn->generation = UUID::random();
    handlerGate->fire();
    idle();
    EXPECT_EQ(statuses().size(), 1u);
    EXPECT_TRUE(conn->unlockWorker.isValid()); // the slot is not cleared under another generation...
    // ...yet its task has ended, and the handling counts only a running task as busy.
    EXPECT_TRUE(conn->unlockWorker.isDone());
    EXPECT_EQ(handled, 1);
}

TEST(SecretTextTest, ClearsWhatItWasGivenAndItsOwnBuffer) {
    std::string given = "a password longer than the small-string buffer";
    SecretText secret(given);
    EXPECT_TRUE(given.empty());
    EXPECT_EQ(secret.text(), "a password longer than the small-string buffer");
    const char* buffer = secret.text().data();
    const size_t length = secret.text().size();
    secret.clear();
    EXPECT_TRUE(secret.empty());
    // The storage is still owned by the emptied string, so reading it is defined.
    EXPECT_EQ(std::string(buffer, length), std::string(length, '\0'));
}

} // namespace
} // namespace Kaldrevian
