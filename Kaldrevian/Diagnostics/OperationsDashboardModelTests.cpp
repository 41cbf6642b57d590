// The operator dashboard's model against the account fixture on loopback
// (real TLS) with a real signed-in account, on virtual time: the snapshot's
// decoding and rows, the failures, the ticket and the address it opens
// through a recording opener, the load bound to the view.
#include "Kaldrevian/Diagnostics/OperationsDashboardModel.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Keychain.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "testing/ServiceOrigin.h"
#include "testing/TempDir.h"
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace Kaldrevian {
namespace {

using Platform::Json::Value;
using Platform::MainActor::loop;
using Model = OperationsDashboardModel;
using RowKind = Model::Row::Kind;

const std::string ticket64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Value snapshotJSON() {
    return Platform::Json::parse(std::string(R"({
        "observedAt": 1735689600, "accounts": 1000000, "recentlySeenDevices": 42, "activeSessions": -3,
        "sessionAttempts24h": 17, "pendingDeletions": 2, "oldestDeletionAgeSeconds": 120,
        "p95FirstFrameMs": 850, "frameSampleCount": 64, "frameSamplesTruncated": false,
        "events24h": [{"event": "session_start", "count": 9}, {"event": "로그인 실패", "count": 0}],
        "usage": {"observedUsers": 7, "openReports": 3, "firstFrameSamples": 12, "p95FirstFrameMs": 640},
        "extra": "ignored"})"));
}

void erase(Value& v, const std::string& key) {
    std::erase_if(v.asObject(), [&](const auto& m) { return m.first == key; });
}

std::string snakeKey(const std::string& k) {
    std::string out;
    for (char c : k) {
        if (c >= 'A' && c <= 'Z') out += std::string("_") + char(c - 'A' + 'a');
        else out += c;
    }
    return out;
}

Value snake(const Value& v) {
    if (v.isArray()) {
        Value out = Value::array();
        for (const auto& e : v.asArray()) out.push(snake(e));
        return out;
    }
    if (!v.isObject()) return v;
    Value out = Value::object();
    for (const auto& [k, e] : v.asObject()) out.set(snakeKey(k), snake(e));
    return out;
}

class OperationsDashboardTest : public ::testing::Test {
protected:
    Platform::ScopedVirtualClock clock;
    Testing::TempDir tmp;
    Platform::Keychain::Store keychain{tmp / "kc"};
    KeychainSessionStore store{keychain};
    Platform::UserDefaults defaults{tmp / "defaults.json"};
    Testing::ServiceOrigin origin;
    std::shared_ptr<Platform::Web::HTTPSClient> client = std::make_shared<Platform::Web::HTTPSClient>(origin.trust());
    DeviceIdentity identity = DeviceIdentity::load(true);
    Platform::InfoPlist info{Value::object()};
    std::shared_ptr<CloudAccount> account;
    std::filesystem::path opener, opened;

    void SetUp() override {
        origin.account().setClock(clock.shared());
        Value v = Value::object();
        v.set("QuorrelixAPIURL", origin.baseURL());
        info = Platform::InfoPlist(v);
        CloudAccount::Services s;
        s.keychain = &store;
        s.defaults = &defaults;
        s.infoPlist = &info;
        s.http = client;
        s.loadIdentity = [this] { return identity; };
        account = std::make_shared<CloudAccount>(false, s);
        // A desktop opener that records its argument.
        opener = tmp / "xdg-open";
        opened = tmp / "opened.txt";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << ".part'\nmv '" << opened.string()
                              << ".part' '" << opened.string() << "'\n";
        ::chmod(opener.c_str(), 0700);
    }
    void TearDown() override {
        loop().runUntil([] { return false; }, Platform::milliseconds(50));
        loop().discardAll();
    }
    void signIn(const std::string& userId, bool isOperator = true) {
        origin.account().setOperator(userId, isOperator);
        auto c = origin.account().issueCredential(identity.publicKey(), userId);
        account->adoptCredential(CloudCredential::decode(Platform::view(c.json)));
    }
    std::shared_ptr<Model> model() { return Model::make(account, opener.string()); }
    void serveSnapshot(const std::string& body, int status = 200) {
        Testing::AccountFixture::Scripted s;
        s.status = status;
        s.body = body;
        s.times = 1;
        origin.account().script("GET", "/v1/operations", s);
    }
    bool settle(const std::shared_ptr<Model>& m) {
        return loop().runUntil([&] { return !m->loading.get() && !m->opening.get(); }, Platform::seconds(20));
    }
    void load(const std::shared_ptr<Model>& m) {
        m->refresh();
        ASSERT_TRUE(loop().runUntil([&] { return m->loading.get(); }, Platform::seconds(5)));
        ASSERT_TRUE(settle(m));
    }
    void openWeb(const std::shared_ptr<Model>& m) {
        m->openWeb();
        ASSERT_TRUE(loop().runUntil([&] { return m->opening.get(); }, Platform::seconds(5)));
        ASSERT_TRUE(settle(m));
    }
    // The opener is a child process: its file appears once it ran. None within
    // the bound means it was not started (the opener itself takes milliseconds).
    std::optional<std::string> openedAddress(std::chrono::seconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (std::filesystem::exists(opened)) {
                std::ifstream in(opened);
                std::stringstream s;
                s << in.rdbuf();
                std::string text = s.str();
                if (!text.empty() && text.back() == '\n') text.pop_back();
                return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
    static std::vector<std::string> ids(const std::vector<Model::Row>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    }
    static const Model::Row* row(const std::vector<Model::Row>& rows, const std::string& id) {
        for (const auto& r : rows)
            if (r.id == id) return &r;
        return nullptr;
    }
};

TEST_F(OperationsDashboardTest, TheSnapshotsRowsInOrderWithTheirTexts) {
    signIn("operator-1");
    auto m = model();
    serveSnapshot(Platform::Json::write(snapshotJSON()));
    load(m);
    ASSERT_TRUE(m->value.get()) << m->error.get().value_or("");
    EXPECT_FALSE(m->error.get());
    const auto rows = m->rows();
    const std::vector<std::pair<std::string, std::string>> expected{
        {"전체 회원", "1000000"},
        {"최근 응답 기기", "42"},
        {"기존 방식 활성 세션", "-3"},
        {"기존 방식 24시간 요청", "17"},
        {"관측 이용자 · 24시간", "7"},
        {"미처리 신고", "3"},
        {"새 진단 첫 화면 p95", "640 ms · 12 표본"},
        {"계정 삭제 후처리", "2"},
        {"기존 방식 첫 화면 p95", "850 ms · 64 표본"},
        {"session_start", "9"},
        {"로그인 실패", "0"},
    };
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].label, expected[i].first) << i;
        EXPECT_EQ(rows[i].value, expected[i].second) << i;
    }
    EXPECT_EQ(rows[9].kind, RowKind::event);
    EXPECT_EQ(m->value.get()->observedAt, 1735689600);
    EXPECT_FALSE(m->value.get()->frameSamplesTruncated);

    // The request: GET, authorised, with the device proof.
    const auto sent = origin.account().requests("GET", "/v1/operations");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].proof, "valid");
    EXPECT_TRUE(sent[0].header("Authorization").value_or("").starts_with("Bearer "));
}

TEST_F(OperationsDashboardTest, DecodingVariantsAndTheirRows) {
    signIn("operator-1");
    struct Case {
        const char* name;
        std::function<void(Value&)> edit;
        std::function<void(const std::shared_ptr<Model>&)> check;
    };
    auto rowsOf = [](const std::shared_ptr<Model>& m) { return m->rows(); };
    const std::string noSamples = "표본 없음 또는 집계 한도 초과";
    const std::string warning = "삭제 후처리 1시간 초과 · 공급자 설정 확인";
    auto warned = [&](const std::shared_ptr<Model>& m) { return row(rowsOf(m), "deletionWarning") != nullptr; };
    const std::vector<Case> cases{
        {"age 3600: no warning", [](Value& v) { v.set("oldestDeletionAgeSeconds", 3600); },
         [&](auto& m) { EXPECT_FALSE(warned(m)); }},
        {"age 3601: the warning after the deletions row",
         [](Value& v) { v.set("oldestDeletionAgeSeconds", 3601); },
         [&](auto& m) {
             const auto r = rowsOf(m);
             auto list = ids(r);
             auto at = std::find(list.begin(), list.end(), "deletionWarning");
             ASSERT_NE(at, list.end());
             EXPECT_EQ(*(at - 1), "pendingDeletions");
             EXPECT_EQ(*(at + 1), "p95FirstFrameMs");
             EXPECT_EQ(row(r, "deletionWarning")->label, warning);
             EXPECT_EQ(row(r, "deletionWarning")->kind, RowKind::warning);
             EXPECT_EQ(row(r, "deletionWarning")->value, "");
         }},
        {"age 5000 with no pending deletions: warning",
         [](Value& v) {
             v.set("oldestDeletionAgeSeconds", 5000);
             v.set("pendingDeletions", 0);
         },
         [&](auto& m) { EXPECT_TRUE(warned(m)); }},
        {"age -1: none", [](Value& v) { v.set("oldestDeletionAgeSeconds", -1); }, [&](auto& m) { EXPECT_FALSE(warned(m)); }},
        {"p95 absent", [](Value& v) { erase(v, "p95FirstFrameMs"); },
         [&](auto& m) { EXPECT_EQ(row(rowsOf(m), "p95FirstFrameMs")->value, noSamples); }},
        {"p95 null", [](Value& v) { v.set("p95FirstFrameMs", nullptr); },
         [&](auto& m) { EXPECT_EQ(row(rowsOf(m), "p95FirstFrameMs")->value, noSamples); }},
        {"usage p95 absent",
         [](Value& v) {
             Value u = *v.find("usage");
             erase(u, "p95FirstFrameMs");
             v.set("usage", u);
         },
         [&](auto& m) { EXPECT_EQ(row(rowsOf(m), "usageP95FirstFrameMs")->value, noSamples); }},
        {"usage p95 null",
         [](Value& v) {
             Value u = *v.find("usage");
             u.set("p95FirstFrameMs", nullptr);
             v.set("usage", u);
         },
         [&](auto& m) { EXPECT_EQ(row(rowsOf(m), "usageP95FirstFrameMs")->value, noSamples); }},
        {"usage absent: rows 5-7 missing", [](Value& v) { erase(v, "usage"); },
         [&](auto& m) {
             EXPECT_EQ(ids(rowsOf(m)), (std::vector<std::string>{"accounts", "recentlySeenDevices", "activeSessions",
                                                                 "sessionAttempts24h", "pendingDeletions", "p95FirstFrameMs",
                                                                 "event:session_start", "event:로그인 실패"}));
         }},
        {"usage null: rows 5-7 missing", [](Value& v) { v.set("usage", nullptr); },
         [&](auto& m) {
             EXPECT_EQ(row(rowsOf(m), "observedUsers"), nullptr);
             EXPECT_EQ(rowsOf(m).size(), 8u);
         }},
        {"events24h empty: no event rows", [](Value& v) { v.set("events24h", Value::array()); },
         [&](auto& m) { EXPECT_EQ(ids(rowsOf(m)).back(), "p95FirstFrameMs"); }},
        {"frameSamplesTruncated true: no visible difference", [](Value& v) { v.set("frameSamplesTruncated", true); },
         [&](auto& m) {
             EXPECT_EQ(rowsOf(m).size(), 11u);
             EXPECT_FALSE(m->error.get());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value v = snapshotJSON();
        c.edit(v);
        auto m = model();
        serveSnapshot(Platform::Json::write(v));
        load(m);
        ASSERT_TRUE(m->value.get()) << m->error.get().value_or("");
        EXPECT_FALSE(m->error.get());
        c.check(m);
    }

    {
        SCOPED_TRACE("snake-case keys decode the same");
        auto camel = model();
        serveSnapshot(Platform::Json::write(snapshotJSON()));
        load(camel);
        auto snaked = model();
        const std::string body = Platform::Json::write(snake(snapshotJSON()));
        ASSERT_NE(body.find("\"observed_at\""), std::string::npos);
        ASSERT_NE(body.find("\"p95_first_frame_ms\""), std::string::npos);
        serveSnapshot(body);
        load(snaked);
        ASSERT_TRUE(snaked->value.get()) << snaked->error.get().value_or("");
        EXPECT_EQ(*snaked->value.get(), *camel->value.get());
        EXPECT_EQ(snaked->rows(), camel->rows());
    }
}

TEST_F(OperationsDashboardTest, FailuresClearTheRowsAndShowTheirText) {
    signIn("operator-1");
    struct Case {
        const char* name;
        std::function<std::string()> body;
        int status = 200;
        std::optional<std::string> text; // none: any decoding text
    };
    auto without = [](const char* key) {
        return [key] {
            Value v = snapshotJSON();
            erase(v, key);
            return Platform::Json::write(v);
        };
    };
    auto with = [](const char* key, Value value) {
        return [key, value] {
            Value v = snapshotJSON();
            v.set(key, value);
            return Platform::Json::write(v);
        };
    };
    const std::vector<Case> cases{
        {"events24h missing", without("events24h")},
        {"frameSamplesTruncated missing", without("frameSamplesTruncated")},
        {"observedAt missing", without("observedAt")},
        {"accounts as text", with("accounts", Value("12"))},
        {"accounts fractional", with("accounts", Value(1.5))},
        {"frameSamplesTruncated as a number", with("frameSamplesTruncated", Value(0))},
        {"an event without its count",
         with("events24h", Platform::Json::parse(R"([{"event":"x"}])"))},
        {"usage without openReports", with("usage", Platform::Json::parse(R"({"observedUsers":1,"firstFrameSamples":0})"))},
        {"the service's refusal", [] { return std::string(R"({"error":"operator_not_authorized"})"); }, 403,
         "운영 진단 권한이 없는 기기입니다."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = model();
        serveSnapshot(Platform::Json::write(snapshotJSON()));
        load(m);
        ASSERT_TRUE(m->value.get());
        serveSnapshot(c.body(), c.status);
        load(m);
        EXPECT_FALSE(m->value.get()) << "a failed load removes the rows";
        EXPECT_TRUE(m->rows().empty());
        ASSERT_TRUE(m->error.get());
        if (c.text) EXPECT_EQ(*m->error.get(), *c.text);
        else EXPECT_FALSE(m->error.get()->empty());
        // A later success clears the error.
        serveSnapshot(Platform::Json::write(snapshotJSON()));
        load(m);
        EXPECT_TRUE(m->value.get());
        EXPECT_FALSE(m->error.get());
    }
    {
        SCOPED_TRACE("a JSON null body: no rows and no error");
        auto m = model();
        serveSnapshot(Platform::Json::write(snapshotJSON()));
        load(m);
        serveSnapshot("null");
        load(m);
        EXPECT_FALSE(m->value.get());
        EXPECT_FALSE(m->error.get());
    }
}

TEST_F(OperationsDashboardTest, APlainMemberIsRefusedByTheService) {
    signIn("member-1", false);
    auto m = model();
    load(m);
    EXPECT_FALSE(m->value.get());
    EXPECT_EQ(m->error.get().value_or(""), "운영 진단 권한이 없는 기기입니다.");
    openWeb(m);
    EXPECT_EQ(m->error.get().value_or(""), "운영 진단 권한이 없는 기기입니다.");
    EXPECT_FALSE(openedAddress(std::chrono::seconds(1)));
}

TEST_F(OperationsDashboardTest, TheFixturesOwnSnapshotDecodes) {
    signIn("operator-1");
    auto m = model();
    load(m);
    ASSERT_TRUE(m->value.get()) << m->error.get().value_or("");
    EXPECT_EQ(row(m->rows(), "accounts")->value, "1");
}

TEST_F(OperationsDashboardTest, LabelsAndEnablingFollowTheFlagsAndTheSignIn) {
    auto m = model();
    EXPECT_EQ(m->refreshLabel(), "새로고침");
    EXPECT_EQ(m->webLabel(), "웹 운영 대시보드 열기");
    EXPECT_FALSE(m->refreshEnabled()) << "signed out";
    EXPECT_FALSE(m->webEnabled()) << "signed out";
    signIn("operator-1");
    EXPECT_TRUE(m->refreshEnabled());
    EXPECT_TRUE(m->webEnabled());

    // Held replies show the busy labels; a second press finds the flag set and sends nothing.
    Testing::AccountFixture::Scripted held;
    held.hold = true;
    held.body = Platform::Json::write(snapshotJSON());
    origin.account().script("GET", "/v1/operations", held);
    Testing::AccountFixture::Scripted heldTicket;
    heldTicket.hold = true;
    heldTicket.body = R"({"ticket":")" + ticket64 + R"("})";
    origin.account().script("POST", "/v1/operations/ticket", heldTicket);
    m->refresh();
    m->openWeb();
    ASSERT_TRUE(loop().runUntil([&] { return origin.account().heldCount() == 2; }, Platform::seconds(20)));
    EXPECT_EQ(m->refreshLabel(), "새로고침 중…");
    EXPECT_EQ(m->webLabel(), "대시보드 준비 중…");
    EXPECT_FALSE(m->refreshEnabled());
    EXPECT_FALSE(m->webEnabled());
    m->refresh();
    m->openWeb();
    loop().runUntil([] { return false; }, Platform::milliseconds(300));
    EXPECT_EQ(origin.account().heldCount(), 2u);
    origin.account().releaseHeld();
    ASSERT_TRUE(settle(m));
    EXPECT_EQ(origin.account().requests("GET", "/v1/operations").size(), 1u);
    EXPECT_EQ(origin.account().requests("POST", "/v1/operations/ticket").size(), 1u);
    EXPECT_TRUE(m->value.get());
    EXPECT_EQ(m->refreshLabel(), "새로고침");
    EXPECT_EQ(m->webLabel(), "웹 운영 대시보드 열기");
}

TEST_F(OperationsDashboardTest, TheTicketOpensTheWebDashboardAndNothingElse) {
    signIn("operator-1");
    Platform::LogCapture capture;
    auto m = model();
    origin.account().setOperationsTicket(ticket64);
    openWeb(m);
    const auto address = openedAddress(std::chrono::seconds(20));
    ASSERT_TRUE(address);
    EXPECT_EQ(*address, origin.baseURL() + "/ops#" + ticket64);
    EXPECT_FALSE(m->error.get());
    const auto sent = origin.account().requests("POST", "/v1/operations/ticket");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(sent[0].header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(sent[0].proof, "valid");
    std::filesystem::remove(opened);

    for (const std::string& bad : {std::string(64, 'A'), ticket64.substr(1), ticket64 + "0", ticket64.substr(1) + "g",
                                  ticket64.substr(2) + "\n0"}) {
        SCOPED_TRACE(bad);
        origin.account().setOperationsTicket(bad);
        openWeb(m);
        EXPECT_FALSE(m->error.get()) << "a refused ticket shows nothing";
        EXPECT_FALSE(m->opening.get());
    }
    EXPECT_FALSE(openedAddress(std::chrono::seconds(1))) << "no refused ticket opened anything";

    // A failed ticket request keeps the snapshot and shows the error.
    serveSnapshot(Platform::Json::write(snapshotJSON()));
    load(m);
    ASSERT_TRUE(m->value.get());
    Testing::AccountFixture::Scripted refused;
    refused.status = 500;
    refused.body = "{}";
    refused.times = 1;
    origin.account().script("POST", "/v1/operations/ticket", refused);
    openWeb(m);
    EXPECT_TRUE(m->value.get());
    EXPECT_EQ(m->error.get().value_or(""), "HTTP 500");
    // A successful ticket leaves that error.
    origin.account().setOperationsTicket(ticket64);
    openWeb(m);
    EXPECT_TRUE(openedAddress(std::chrono::seconds(20)));
    EXPECT_EQ(m->error.get().value_or(""), "HTTP 500");

    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.line.find(ticket64), std::string::npos) << r.line;
        for (const auto& f : r.fields) EXPECT_EQ(f.value.find(ticket64), std::string::npos) << r.event;
    }
}

TEST_F(OperationsDashboardTest, TheAddressIsBuiltOnlyFromAnHttpsBaseWithoutUserInfo) {
    auto url = [](const char* text) { return Platform::Web::URL::parse(text); };
    struct Case {
        const char* base;
        std::optional<std::string> address;
    };
    const std::vector<Case> cases{
        {"https://ops.example.test/api/v2?region=kr#x", "https://ops.example.test/ops#" + ticket64},
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443/ops#" + ticket64},
        {"https://[::1]:9/base/", "https://[::1]:9/ops#" + ticket64},
        {"http://ops.example.test/", std::nullopt},
        {"https://admin@ops.example.test/", std::nullopt},
        {"https://admin:secret@ops.example.test/", std::nullopt},
        {"file:///ops", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        auto base = url(c.base);
        ASSERT_TRUE(base);
        EXPECT_EQ(Model::webDashboardAddress(base, ticket64), c.address);
    }
    EXPECT_EQ(Model::webDashboardAddress(std::nullopt, ticket64), std::nullopt);
    EXPECT_EQ(Model::webDashboardAddress(url("https://ops.example.test"), std::string(64, 'F')), std::nullopt);
    EXPECT_EQ(Model::webDashboardAddress(url("https://ops.example.test"), ""), std::nullopt);
}

TEST_F(OperationsDashboardTest, TheLoadOnAppearanceAndLeaving) {
    {
        // Without a credential the account fails before any request, with its own text.
        SCOPED_TRACE("signed out: the buttons are off, the load still runs and fails with the account's text");
        auto m = model();
        m->appear();
        ASSERT_TRUE(loop().runUntil([&] { return m->error.get().has_value(); }, Platform::seconds(20)));
        EXPECT_EQ(*m->error.get(), "다시 로그인하세요.");
        EXPECT_TRUE(origin.account().requests("GET", "/v1/operations").empty());
        EXPECT_FALSE(m->loading.get());
        EXPECT_FALSE(m->refreshEnabled());
    }
    signIn("operator-1");
    {
        SCOPED_TRACE("appearing loads");
        auto m = model();
        m->appear();
        ASSERT_TRUE(loop().runUntil([&] { return m->value.get().has_value(); }, Platform::seconds(20)));
    }
    {
        SCOPED_TRACE("leaving cancels the load bound to the view");
        auto m = model();
        Testing::AccountFixture::Scripted held;
        held.hold = true;
        held.body = Platform::Json::write(snapshotJSON());
        held.times = 1;
        origin.account().script("GET", "/v1/operations", held);
        m->appear();
        ASSERT_TRUE(loop().runUntil([&] { return origin.account().heldCount() == 1; }, Platform::seconds(20)));
        EXPECT_TRUE(m->loading.get());
        m->disappear();
        ASSERT_TRUE(settle(m)) << "the cancelled load ends";
        EXPECT_FALSE(m->value.get()) << "the held snapshot never arrives";
        origin.account().releaseHeld();
        loop().runUntil([] { return false; }, Platform::milliseconds(300));
        EXPECT_FALSE(m->value.get());
        // The next appearance loads again.
        m->appear();
        ASSERT_TRUE(loop().runUntil([&] { return m->value.get().has_value(); }, Platform::seconds(20)));
        EXPECT_FALSE(m->error.get());
    }
    {
        SCOPED_TRACE("a button's load is not bound to the view");
        auto m = model();
        Testing::AccountFixture::Scripted held;
        held.hold = true;
        held.body = Platform::Json::write(snapshotJSON());
        held.times = 1;
        origin.account().script("GET", "/v1/operations", held);
        m->refresh();
        ASSERT_TRUE(loop().runUntil([&] { return origin.account().heldCount() == 1; }, Platform::seconds(20)));
        m->disappear();
        origin.account().releaseHeld();
        ASSERT_TRUE(loop().runUntil([&] { return m->value.get().has_value(); }, Platform::seconds(20)));
    }
}

} // namespace
} // namespace Kaldrevian
