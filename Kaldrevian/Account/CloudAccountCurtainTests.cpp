// The curtain relay end to end on one loopback origin over TLS: the account
// fixture answers the route, the rooms fixture carries offer, request and
// result, and a host relay connection with the real receiver answers (its
// account check and curtain handler are scripted).
#include "Kaldrevian/Account/tests/AccountTestSupport.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Account/CloudAccountCurtain.h"
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Kaldrevian/Protocol/TransportError.h"
#include "Kaldrevian/Rendezvous/SavedConnection.h"
#include "testing/ManualConnectionDouble.h"
#include "testing/UnlockRequester.h"

#include <cmath>

namespace Kaldrevian {
namespace {

using Platform::Task;
namespace T = CurtainRelayText;

const std::string kRoom = "0123456789abcdef0123456789abcdef";
const std::string kHostToken(64, 'b');
const std::string kViewerToken(64, 'c');

// What a call threw, as a word or the user text.
std::string curtainOutcome(const std::function<void()>& f) {
    try {
        f();
        return "ok";
    } catch (const CloudAPIError& e) {
        return e.errorDescription();
    } catch (const TransportError& e) {
        return e.kind() == TransportError::Kind::invalidPacket ? "invalidPacket" : "transport";
    } catch (const IdentityError& e) {
        return e.kind() == IdentityError::Kind::wrongSession       ? "wrongSession"
               : e.kind() == IdentityError::Kind::invalidSignature ? "invalidSignature"
                                                                   : "identity";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

class CurtainRelayTest : public Testing::AccountTestBase {
protected:
    DeviceIdentity mac = DeviceIdentity::load(true);
    std::string macID;
    std::shared_ptr<SavedConnection> host;
    CurtainCommand::Result answer = CurtainCommand::Result::covered;
    std::vector<bool> asked; // the host model's curtain calls
    size_t unlockOffersAtStart = 0;

    void SetUp() override {
        AccountTestBase::SetUp();
        extraSecrets = {kHostToken, kViewerToken};
        signIn();
        macID = origin.account().addDevice("user-1", mac.publicKey(), "Mac", "linux");
        origin.account().setRoute(macID, {kRoom, kHostToken, kViewerToken});
        origin.rooms().addRoom(kRoom, Testing::RoomsFixture::Room{kHostToken, kViewerToken, {}, {}});
        SavedConnection::Services s;
        s.writeStore = [](const Bytes&, const std::string&) {};
        s.makeIdentity = [this] { return mac; };
        s.makeConnection = [](bool, const DeviceIdentity&) -> SavedConnection::Connection {
            return std::make_shared<Testing::ManualConnectionDouble>();
        };
        s.client = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
        host = std::make_shared<SavedConnection>(true, false, std::nullopt, std::move(s));
        host->unattended = [] { return true; };
        host->accountCheck = [](Bytes) -> Task<bool> { co_return true; };
        host->onCurtainCommand = [this](bool enabled, Bytes, std::int64_t) -> Task<CurtainCommand::Result> {
            asked.push_back(enabled);
            co_return answer;
        };
        host->route = SavedRoute{validatedServerURL(origin.rooms().serverURL()), kRoom, kHostToken, kViewerToken,
                                 std::nullopt, "Mac", std::nullopt};
        host->startRoom("Mac", true, false);
        ASSERT_TRUE(Platform::MainActor::loop().runUntil(
            [&] { return origin.rooms().openSocketCount() == 1 && !roomRequests("PUT", "/curtain-offer").empty(); },
            Platform::seconds(10)));
        unlockOffersAtStart = roomRequests("PUT", "/unlock-offer").size();
        origin.rooms().clearRequests();
        origin.account().clearRequests();
    }
    void TearDown() override {
        if (host) host->stop();
        AccountTestBase::TearDown();
    }
    CloudDevice device(const std::string& platform = "macOS") {
        return CloudDevice{macID, "Mac", platform, Platform::base64Encode(mac.publicKey()), std::nullopt, 1, std::nullopt};
    }
    std::vector<Testing::RoomsFixture::Recorded> roomRequests(const std::string& method, const std::string& suffix) {
        std::vector<Testing::RoomsFixture::Recorded> out;
        for (auto& r : origin.rooms().requests())
            if (r.method == method && r.path.ends_with(suffix)) out.push_back(r);
        return out;
    }
    std::string relay(bool enabled, const CloudDevice& d) {
        return curtainOutcome([&] { run(account->relayCurtain(d, enabled)); });
    }
    std::string relay(bool enabled = true) { return relay(enabled, device()); }
};

TEST_F(CurtainRelayTest, CoversThroughTheRoom) {
    ASSERT_EQ(relay(true), "ok");
    EXPECT_EQ(asked, std::vector<bool>{true});
    // The route, then the room: offer, request, one result wait.
    EXPECT_EQ(origin.account().requests("GET", "/v1/direct/hosts/" + macID).size(), 1u);
    const std::string roomPath = "/direct/rooms/" + kRoom;
    std::vector<std::string> viewerCalls;
    for (const auto& r : origin.rooms().requests())
        if (r.header("Authorization") == std::optional<std::string>("Bearer " + kViewerToken))
            viewerCalls.push_back(r.method + " " + r.path);
    EXPECT_EQ(viewerCalls, (std::vector<std::string>{"GET " + roomPath + "/curtain-offer", "POST " + roomPath + "/curtain",
                                                     "GET " + roomPath + "/curtain-result"}));
    const auto post = roomRequests("POST", "/curtain").at(0);
    auto body = Platform::Json::parse(post.body);
    EXPECT_EQ(body.asObject().size(), 3u);
    const std::string id = body.find("id")->asString();
    EXPECT_EQ(id, Platform::UUID::parse(id)->uuidString()); // upper case
    EXPECT_TRUE(body.find("expiresAt")->isNumber());
    EXPECT_EQ(body.find("packet")->asString().substr(0, 5), "ZCR1:");
    const auto wait = roomRequests("GET", "/curtain-result").at(0);
    EXPECT_EQ(wait.query, "id=" + id + "&wait=1");
    // Uncovering the same way.
    answer = CurtainCommand::Result::uncovered;
    EXPECT_EQ(relay(false), "ok");
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
}

TEST_F(CurtainRelayTest, TheMacsAnswersAsTheUserReadsThem) {
    struct Case {
        CurtainCommand::Result answer;
        bool enabled;
        const char* expected;
    } cases[] = {
        {CurtainCommand::Result::locked, true, T::screenLocked},     // written as failed + screen_locked
        {CurtainCommand::Result::failed, true, T::notCompleted},
        {CurtainCommand::Result::uncovered, true, T::notCompleted},  // the other state
        {CurtainCommand::Result::denied, true, T::denied},
        {CurtainCommand::Result::expired, false, T::notCompleted},
    };
    for (const auto& k : cases) {
        answer = k.answer;
        EXPECT_EQ(relay(k.enabled), k.expected) << k.expected;
    }
}

TEST_F(CurtainRelayTest, RefusedBeforeAnyRequest) {
    auto key31 = device();
    key31.publicKey = Platform::base64Encode(Bytes(31, 1));
    EXPECT_EQ(relay(true, device("windows")), T::signIn);
    EXPECT_EQ(relay(true, key31), T::signIn);
    EXPECT_TRUE(origin.account().requests().empty());
    EXPECT_TRUE(origin.rooms().requests().empty());
}

TEST_F(CurtainRelayTest, ARouteOfAnotherMacOrAnUpperCaseRoomMakesNoRoomRequest) {
    const auto other = DeviceIdentity::load(true);
    for (const std::string& reply :
         {R"({"room":")" + kRoom + R"(","token":")" + kViewerToken + R"(","hostKey":")" + Platform::base64Encode(other.publicKey()) + R"("})",
          R"({"room":"0123456789ABCDEF0123456789abcdef","token":")" + kViewerToken + R"(","hostKey":")" +
              Platform::base64Encode(mac.publicKey()) + R"("})"}) {
        origin.account().script("GET", "/v1/direct/hosts/" + macID, {200, {}, reply, 1});
        EXPECT_EQ(relay(), "wrongSession");
    }
    EXPECT_TRUE(origin.rooms().requests().empty());
}

TEST_F(CurtainRelayTest, RoomRepliesAndTheirTexts) {
    const std::string offerPath = "/direct/rooms/" + kRoom + "/curtain-offer";
    const std::string resultPath = "/direct/rooms/" + kRoom + "/curtain-result";
    const std::string oversize = R"({"offer":")" + std::string(16385 - 12, 'x') + R"("})";
    ASSERT_EQ(oversize.size(), 16385u);
    // A correctly signed offer of version 2.
    const auto offer2 = makeSignedText(CurtainCommand::Offer{2, mac.publicKey(), host->curtainReceiver->epoch}, mac, "ZCO1:");
    struct Case {
        const char* name;
        std::string method, path;
        Testing::RoomsFixture::Scripted reply;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"16385 bytes", "GET", offerPath, {200, oversize, 1}, "invalidPacket"},
        {"rate limited", "GET", offerPath, {429, R"({"error":"curtain_rate_limited"})", 1}, T::busy},
        {"busy", "GET", offerPath, {409, R"({"error":"curtain_busy"})", 1}, T::busy},
        {"host unavailable", "GET", offerPath, {404, R"({"error":"host_unavailable"})", 1}, T::hostUnavailable},
        {"update required", "GET", offerPath, {409, R"({"error":"curtain_update_required"})", 1}, T::updateRequired},
        {"not JSON", "GET", offerPath, {500, "oops", 1}, T::sendFailed},
        {"offer version 2", "GET", offerPath, {200, R"({"offer":")" + offer2 + R"("})", 1}, "wrongSession"},
        {"result for another id", "GET", resultPath,
         {200, R"({"id":"A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF","result":"ZCS1:x"})", 1}, T::noStatus},
        {"redirect", "GET", offerPath, {302, "{}", 1}, "invalidPacket"},
    };
    for (const auto& c : cases) {
        origin.rooms().script(c.method, c.path, c.reply);
        EXPECT_EQ(relay(), c.expected) << c.name;
        origin.rooms().clearScripts();
    }
}

TEST_F(CurtainRelayTest, ANullResultAndSignOutDuringTheWait) {
    const std::string resultPath = "/direct/rooms/" + kRoom + "/curtain-result";
    // "result": null is no status: fetched by id from the request the host saw.
    origin.rooms().script("GET", resultPath, {200, R"({"id":"00000000-0000-4000-8000-000000000000","result":null})", 1});
    EXPECT_EQ(relay(), T::noStatus);
    // The user signs out while the wait runs: its reply is discarded.
    origin.rooms().script("GET", resultPath, {200, "{}", 1, true});
    std::string got;
    auto task = Platform::spawn([](std::shared_ptr<CloudAccount> a, CloudDevice d, std::string* out) -> Task<void> {
        try {
            auto relaying = a->relayCurtain(d, true);
            co_await std::move(relaying);
            *out = "ok";
        } catch (const IdentityError& e) {
            *out = e.kind() == IdentityError::Kind::wrongSession ? "wrongSession" : "identity";
        } catch (const std::exception& e) {
            *out = e.what();
        }
    }(account, device(), &got));
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return origin.rooms().heldCount() == 1; }, Platform::seconds(10)));
    account->signOut();
    origin.rooms().releaseHeld();
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return !got.empty(); }, Platform::seconds(10)));
    EXPECT_EQ(got, "wrongSession");
}

TEST_F(CurtainRelayTest, TheRoomTokenGoesToTheAccountServiceOnly) {
    // A base URL that is not https sends nothing.
    auto plain = make({}, [](CloudAccount::Services& s) {
        static Platform::InfoPlist http(Testing::AccountTestBase::plist("http://127.0.0.1:1/"));
        s.infoPlist = &http;
    });
    if (plain->baseURL) {
        plain->adoptCredential(*account->credential.get());
        EXPECT_EQ(curtainOutcome([&] { run(plain->relayCurtain(device(), true)); }), T::signIn);
    }
    // A room URL on another port: refused before sending.
    CloudAccount::RelayContext c;
    c.userId = account->credential.get()->userId;
    c.deviceId = account->credential.get()->deviceId;
    c.viewerKey = identity.publicKey();
    c.roomURL = *Platform::Web::URL::parse("https://127.0.0.1:" + std::to_string(account->baseURL->effectivePort() + 1) +
                                           "/direct/rooms/" + kRoom);
    c.token = kViewerToken;
    EXPECT_EQ(curtainOutcome([&] { run(account->roomRequest(c, "curtain-offer", "GET")); }), "invalidPacket");
    // A redirect is refused and its target never fetched.
    const std::string offerPath = "/direct/rooms/" + kRoom + "/curtain-offer";
    origin.rooms().script("GET", offerPath, {302, "{}", 1});
    origin.rooms().clearRequests();
    EXPECT_EQ(relay(), "invalidPacket");
    for (const auto& r : origin.rooms().requests()) EXPECT_EQ(r.path, offerPath);
}

// The relayed unlock stays dormant in the product: the host's relay
// connection has the real receiver but no unlock handler, so it publishes no
// unlock offer, and a valid sealed request is dropped at its first check
// (nothing consumed, no pacing, no result written).
TEST_F(CurtainRelayTest, TheRelayedUnlockStaysDormant) {
    ASSERT_FALSE(host->onUnlockCommand);
    ASSERT_TRUE(host->unlockReceiver);
    EXPECT_EQ(unlockOffersAtStart, 0u);
    Testing::UnlockRequester requester{DeviceIdentity{Platform::Crypto::Ed25519PrivateKey::fromRaw(Bytes(32, 3))}};
    const auto offer = Testing::UnlockRequester::openOffer(host->unlockReceiver->makeOffer(mac), mac.publicKey());
    const std::int64_t expiresAt = std::int64_t(std::floor(Platform::wallSecondsSince1970())) + 30;
    const auto header = requester.header(offer, kRoom, Platform::UUID::random(), expiresAt);
    Platform::Json::Object delivery{{"id", header.id.uuidString()},
                                    {"expiresAt", expiresAt},
                                    {"packet", requester.request(offer, header, "correct horse 7")}};
    origin.rooms().sendToSockets(Platform::Json::write(Platform::Json::Object{{"unlockRequest", std::move(delivery)}}));
    // A curtain request sent after it is answered, so the unlock delivery was read.
    EXPECT_EQ(relay(), "ok");
    Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(300));
    EXPECT_TRUE(roomRequests("PUT", "/unlock-result").empty());
    EXPECT_TRUE(roomRequests("PUT", "/unlock-offer").empty());
    EXPECT_TRUE(host->unlockReceiver->consumed.empty());
    EXPECT_EQ(host->unlockReceiver->nextAttempt, 0);
}

} // namespace
} // namespace Kaldrevian
