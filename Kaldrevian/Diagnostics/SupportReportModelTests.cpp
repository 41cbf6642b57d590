// The problem report form's model against the account fixture on loopback
// (real TLS) with a real signed-in account.
#include "Kaldrevian/Diagnostics/SupportReportModel.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "Platform/Core/UnicodeText.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

using Platform::Json::Value;
using Platform::MainActor::loop;

// Both texts are written out again here instead of using the model's constants, so a change to the
// wording there fails these tests.
const std::string failureText =
    "전송하지 못했어요. 네트워크 연결을 확인한 뒤 다시 보내 주세요. 하루 최대 5건까지 접수할 수 있어요.";
const std::string changedText = "계정이 바뀌었어요. 화면을 닫고 다시 작성해 주세요.";

class SupportReportTest : public ::testing::Test {
protected:
    // Declaration order matters: the keychain and defaults live inside tmp, store uses keychain,
    // and client needs origin's trust. Members are destroyed in reverse, so the account and
    // diagnostics release their hold before the objects they point to go away.
    Testing::TempDir tmp;
    Platform::Keychain::Store keychain{tmp / "kc"};
    KeychainSessionStore store{keychain};
    Platform::UserDefaults defaults{tmp / "defaults.json"};
    Testing::ServiceOrigin origin;
    std::shared_ptr<Platform::Web::HTTPSClient> client = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
    DeviceIdentity identity = DeviceIdentity::load(true);
    Platform::InfoPlist info{Value::object()};
    std::shared_ptr<CloudAccount> account;
    OperationalDiagnostics diagnostics{&defaults};

    void SetUp() override {
        // The account service address is replaced with the loopback origin before the account is
        // built, so requests from these tests go to the fixture.
        Value v = Value::object();
        v.set("QuorrelixAPIURL", origin.baseURL());
        info = Platform::InfoPlist(v);
        CloudAccount::Services s;
        // These are raw pointers to fixture members, which therefore have to outlive the account.
        s.keychain = &store;
        s.defaults = &defaults;
        s.infoPlist = &info;
        s.http = client;
        // The account gets the same identity whose public key signIn() uses, so the issued
        // credential belongs to this device.
        s.loadIdentity = [this] { return identity; };
        account = std::make_shared<CloudAccount>(false, s);
        diagnostics.account = account;
    }
    void TearDown() override {
        // The condition is never true, so the loop runs for the full 50 ms to let pending work
        // finish. What remains is discarded while the fixture's members still exist.
        loop().runUntil([] { return false; }, Platform::milliseconds(50));
        loop().discardAll();
    }
    // Skips the sign-in flow: the fixture issues a credential for the device key and the account
    // adopts it directly. Calling it with another id changes the owner the model sees.
    void signIn(const std::string& userId) {
        auto c = origin.account().issueCredential(identity.publicKey(), userId);
        account->adoptCredential(CloudCredential::decode(Platform::view(c.json)));
    }
    // The owner and events are captured here, so sign-in and recorded events that a form should
    // know about must come before this call.
    std::shared_ptr<SupportReportModel> form() {
        auto m = SupportReportModel::make(account, diagnostics);
        m->appear();
        return m;
    }
    // True means the attempt ended with a result, not that the report was accepted; failure and a
    // changed account also set one. The count may stay equal because a refused send makes no
    // request, so tests check the exact number themselves.
    bool send(const std::shared_ptr<SupportReportModel>& m) {
        const std::size_t before = reports().size();
        m->press();
        return loop().runUntil([&] { return !m->sending.get() && m->result.get(); }, Platform::seconds(20)) &&
               reports().size() >= before;
    }
    std::vector<Testing::AccountFixture::Recorded> reports() { return origin.account().requests("POST", "/v1/support"); }
    // Records a start event with a fixed flow id; only the user and elapsed time vary, which lets
    // a test tell events apart.
    void recordEvent(const std::string& user, std::optional<std::int64_t> elapsed = 5) {
        OperationalDiagnostics::Flow f;
        f.id = "flow-1";
        f.owner = user;
        f.feature = OperationalDiagnostics::Flow::Feature::remote;
        f.route = OperationalDiagnostics::Flow::Route::account;
        diagnostics.recordFlowEvent(OperationalDiagnostics::FlowEvent::start, f, elapsed);
    }
};

// The blocks share one account, one recorded event and one request log, so their order counts: the
// blank form never sends, which is why the next block can expect exactly one report.
TEST_F(SupportReportTest, TheFormsStatesAndWhatItSends) {
    signIn("user-1");
    recordEvent("user-1", 850);
    {
        SCOPED_TRACE("blank text");
        auto m = form();
        // Spaces and a line break trim to nothing, so the button stays off even though the message
        // is not empty.
        m->setMessage("  \n ");
        EXPECT_FALSE(m->canSend());
        EXPECT_EQ(m->sendLabel(), "신고 보내기");
    }
    {
        SCOPED_TRACE("text with spaces, sent as typed, with the events");
        auto m = form();
        EXPECT_EQ(m->previewLabel(), "전송할 진단 보기 · 1개");
        ASSERT_EQ(m->previewLines().size(), 1u);
        // The word start appears twice because the record carries it as both event and phase.
        EXPECT_EQ(m->previewLines()[0], "remote · start · start · 850 ms · 빌드 0");
        m->setMessage(" hi ");
        ASSERT_TRUE(m->canSend());
        ASSERT_TRUE(send(m));
        ASSERT_EQ(reports().size(), 1u) << "one request per press";
        const Value body = Platform::Json::parse(reports().back().body);
        // The four keys are id, category, message and events; an additional one would fail here.
        ASSERT_EQ(body.asObject().size(), 4u);
        // Whitespace is trimmed only to decide whether sending is allowed, so the typed spaces
        // reach the service.
        EXPECT_EQ(body.find("message")->asString(), " hi ");
        EXPECT_EQ(body.find("category")->asString(), "connection");
        EXPECT_EQ(body.find("id")->asString(), m->requestID);
        ASSERT_EQ(body.find("events")->asArray().size(), 1u);
        EXPECT_EQ(body.find("events")->asArray()[0].find("elapsedMs")->asInt64(), 850);
        EXPECT_TRUE(m->sent.get());
        EXPECT_TRUE(m->result.get()->starts_with("접수했어요. 신고 번호: ")) << *m->result.get();
        // A longer text than the fixed prefix shows that a receipt id was appended.
        EXPECT_GT(m->result.get()->size(), std::string("접수했어요. 신고 번호: ").size());
        EXPECT_FALSE(m->canSend()) << "accepted: the button stays off";
        EXPECT_EQ(m->sendLabel(), "같은 신고 다시 보내기");
    }
    {
        SCOPED_TRACE("attachment off");
        auto m = form();
        m->includeDiagnostics = false;
        m->setMessage("x");
        ASSERT_TRUE(send(m));
        // find() must still return the key: declining the events empties the array but does not
        // remove it.
        EXPECT_TRUE(Platform::Json::parse(reports().back().body).find("events")->asArray().empty());
    }
    {
        SCOPED_TRACE("sharing off still offers the events");
        diagnostics.setSharing(false);
        auto m = form();
        // The event recorded earlier remains available to the form, whatever the sharing setting.
        EXPECT_EQ(m->events.get().size(), 1u);
    }
}

TEST_F(SupportReportTest, TheMessageKeepsAThousandCharacters) {
    signIn("user-1");
    auto m = form();
    std::string hangul;
    for (int i = 0; i < 1500; ++i) hangul += "가";
    m->setMessage(hangul);
    EXPECT_EQ(Platform::UnicodeText::characterCount(m->message.get()), 1000u);
    // Each syllable takes 3 bytes in UTF-8, so 1000 characters are 3000 bytes; a byte limit would
    // have kept only a third of them.
    EXPECT_EQ(m->message.get().size(), 3000u);
    const std::string thousand = m->message.get();
    // Exactly 1000 is not over the limit, so the text is stored without a cut.
    m->setMessage(thousand);
    EXPECT_EQ(m->message.get(), thousand);
    // 999 characters and a flag: one cluster of two code points stays whole.
    const std::string flag = "\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7";
    m->setMessage(std::string(999, 'a') + flag + "b");
    // The flag is the 1000th character and b the 1001st, so only b is dropped. Counting code
    // points would have split the flag after its first half.
    EXPECT_EQ(m->message.get(), std::string(999, 'a') + flag);
}

TEST_F(SupportReportTest, NoEventsAndAMissingElapsedTime) {
    signIn("user-1");
    auto empty = form();
    EXPECT_EQ(empty->previewLabel(), "전송할 진단 보기 · 0개");
    empty->setMessage("x");
    ASSERT_TRUE(send(empty));
    EXPECT_TRUE(Platform::Json::parse(reports().back().body).find("events")->asArray().empty());

    auto m = form();
    Value bare = Value::object();
    bare.set("event", "start");
    // Replaces the events directly, since the point is a record with neither feature, phase, build
    // nor elapsed time.
    m->events = std::vector<Value>{bare};
    // Missing texts leave their separators in place and the missing time reads 0.
    EXPECT_EQ(m->previewLines()[0], " · start ·  · 0 ms · 빌드 ");
}

TEST_F(SupportReportTest, AFormOpenedForAnotherOwnerSendsNothing) {
    // Opened while nobody is signed in, so the snapshot holds no owner.
    auto m = form();
    EXPECT_FALSE(m->canSend());
    signIn("user-1");
    m->setMessage("x");
    // The button turns on after sign-in because canSend() does not compare owners; submit() then
    // finds no owner against user-1 and stops before building a body.
    ASSERT_TRUE(m->canSend());
    ASSERT_TRUE(send(m));
    EXPECT_EQ(m->result.get(), changedText);
    EXPECT_TRUE(reports().empty());
}

TEST_F(SupportReportTest, ARepeatSendsTheSameBodyAndAReplyWithoutIdFails) {
    signIn("user-1");
    recordEvent("user-1");
    // The first attempt gets a 503, and the next one is answered normally.
    origin.account().script("POST", "/v1/support", {503, {}, R"({"error":"unavailable"})", 1});
    auto m = form();
    m->setMessage("the picture froze");
    ASSERT_TRUE(send(m));
    EXPECT_EQ(m->result.get(), failureText);
    EXPECT_EQ(m->sendLabel(), "같은 신고 다시 보내기");
    // Editing ends once the body exists, even though the send failed, because a retry would ignore
    // any change.
    EXPECT_FALSE(m->editable());
    recordEvent("user-1", 99); // new events do not join the repeat
    ASSERT_TRUE(send(m));
    auto sent = reports();
    ASSERT_EQ(sent.size(), 2u);
    // Both bodies hold the event with 5 ms and not the later one with 99, and both carry the same
    // id.
    EXPECT_EQ(sent[0].body, sent[1].body) << "byte for byte";
    EXPECT_TRUE(m->sent.get());

    // A reply that is no receipt.
    origin.account().script("POST", "/v1/support", {200, {}, R"({"ok":true})", 1});
    auto other = form();
    other->setMessage("x");
    ASSERT_TRUE(send(other));
    // Status 200 alone is not success: without an id the reply cannot be decoded as a receipt, so
    // it ends like a network failure.
    EXPECT_EQ(other->result.get(), failureText);
    EXPECT_FALSE(other->sent.get());
}

TEST_F(SupportReportTest, ADoublePressWhileSendingSendsOnce) {
    signIn("user-1");
    Testing::AccountFixture::Scripted held;
    // Holding the reply keeps submit() suspended in its request, which makes the sending state
    // observable.
    held.hold = true;
    held.times = 1;
    held.body = R"({"id":"r-1"})";
    origin.account().script("POST", "/v1/support", held);
    auto m = form();
    m->setMessage("x");
    m->press();
    // Waits until the request has reached the service, so the second press certainly falls within
    // the first send.
    ASSERT_TRUE(loop().runUntil([&] { return origin.account().heldCount() == 1; }, Platform::seconds(20)));
    EXPECT_EQ(m->sendLabel(), "보내는 중…");
    EXPECT_FALSE(m->canSend());
    m->press();
    // A weak reference watches the model without keeping it alive; once it expires, the task has
    // finished and let go of the last shared reference.
    std::weak_ptr<SupportReportModel> weak = m;
    m.reset(); // the form closes; the send goes on
    origin.account().releaseHeld();
    ASSERT_TRUE(loop().runUntil([&] { return weak.expired(); }, Platform::seconds(20)));
    // Counted only after the send has ended.
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(SupportReportTest, CategoriesInOrder) {
    const auto& c = SupportReportModel::categories();
    ASSERT_EQ(c.size(), 4u);
    // The first entry is also the category a new form starts with. The order is what the form
    // shows, while the wire names are what the service receives.
    EXPECT_STREQ(c[0].wire, "connection");
    EXPECT_STREQ(c[0].title, "Mac 연결");
    EXPECT_STREQ(c[1].title, "영상 재생");
    EXPECT_STREQ(c[2].wire, "download");
    EXPECT_STREQ(c[3].title, "기타");
}

} // namespace
} // namespace Kaldrevian
