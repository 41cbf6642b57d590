// The directory's messages, acceptance rules, Retry-After and the socket's
// failure mapping, as tables.
#include "Kaldrevian/Account/AccountDirectory.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Web/HTTPSClient.h"
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

using namespace Kaldrevian;
using Platform::Json::Value;
using Time = std::chrono::system_clock::time_point;

namespace {

// The 700 ms past the whole second tell exact time from truncated time: a date 30 s after
// nowSeconds is only 29.3 s away, while expiry is judged against nowSeconds itself.
const Time now = Time(std::chrono::seconds(1'800'000'000)) + std::chrono::milliseconds(700);
const std::int64_t nowSeconds = 1'800'000'000;
const std::string subscription = "6F9619FF-8B86-4011-B42D-00C04FC964FF";

// Builds a device that passes isValidDirectoryDevice: 32 equal key bytes, with the id computed
// from them just as the check does. Another seed gives another key and so another id.
CloudDevice validDevice(std::uint8_t seed = 1) {
    Platform::Bytes key(32, seed);
    CloudDevice d;
    d.publicKey = Platform::base64Encode(key);
    d.id = Platform::hexString(Platform::Crypto::sha256Bytes(key));
    d.name = "Studio Mac";
    d.platform = "linux";
    d.unattended = 0;
    d.connectionStatus = "online";
    return d;
}

// With its default arguments this is a snapshot that an empty AccountDirectorySequence accepts,
// expiring one hour after nowSeconds.
AccountDirectorySnapshot snapshot(std::int64_t sequence = 1, std::vector<CloudDevice> devices = {validDevice()}) {
    AccountDirectorySnapshot s;
    s.version = 1;
    s.type = "snapshot";
    s.subscriptionId = *Platform::UUID::parse(subscription);
    s.sequence = sequence;
    s.expiresAt = nowSeconds + 3600;
    s.devices = std::move(devices);
    return s;
}

// Turns what f does into a short text, so one table can hold results of calls that return and of
// calls that throw. DecodingError has its own word because classifyDirectoryMessage lets it out
// when no shape fits. Other standard exceptions put their message into the failed comparison.
std::string outcome(const std::function<void()>& f) {
    try {
        f();
    } catch (const AccountDirectoryFailure& e) {
        switch (e.kind()) {
        case AccountDirectoryFailure::Kind::server: return "server " + e.reason();
        case AccountDirectoryFailure::Kind::upgrade: return "upgrade " + std::to_string(e.status());
        case AccountDirectoryFailure::Kind::invalidSnapshot: return "invalidSnapshot";
        case AccountDirectoryFailure::Kind::disconnected: return "disconnected";
        case AccountDirectoryFailure::Kind::expired: return "expired";
        }
    } catch (const Wire::DecodingError&) {
        return "decoding";
    } catch (const std::exception& e) {
        return std::string("other ") + e.what();
    }
    return "ok";
}

// Gives the kind of a classified message, or the error if one was thrown. result is filled only
// when classification returns, so it is used only after "ok".
std::string kindOf(const std::string& text) {
    std::string result;
    auto o = outcome([&] {
        auto m = classifyDirectoryMessage(Platform::view(text));
        result = m.kind == AccountDirectoryMessage::Kind::heartbeat ? "heartbeat"
                 : m.kind == AccountDirectoryMessage::Kind::failure ? "failure " + m.failure->reason()
                                                                    : "snapshot";
    });
    return o == "ok" ? result : o;
}

} // namespace

// The rows follow the order heartbeat, failure, snapshot. A reply with the wrong number or with ok
// false does not count as a heartbeat: it falls through to the snapshot attempt, whose
// DecodingError is the result. A version 1 error message is settled in the second step, either as
// a failure or as invalidSnapshot.
TEST(AccountDirectoryMessageTest, ClassificationOrder) {
    const std::string snap = Platform::toString(snapshot().encode());
    const std::string e128(128, 'e'), e129(129, 'e');
    // Only 44 characters but exactly 128 bytes, so it sits on the limit just as e128 does; e129 is
    // one byte over.
    const std::string korean128 = [] { // 42 three-byte characters and two bytes more
        std::string s;
        for (int i = 0; i < 42; ++i) s += "가";
        return s + "ab";
    }();
    struct Case {
        std::string text, kind;
    } cases[] = {
        {R"({"heartbeat":1,"ok":true})", "heartbeat"},
        {R"({"heartbeat":1,"ok":false})", "decoding"},
        {R"({"heartbeat":2,"ok":true})", "decoding"},
        {R"({"version":1,"type":"error","error":"directory_expired"})", "failure directory_expired"},
        {R"({"version":1,"type":"error","error":""})", "invalidSnapshot"},
        {R"({"version":1,"type":"error","error":")" + e128 + R"("})", "failure " + e128},
        {R"({"version":1,"type":"error","error":")" + korean128 + R"("})", "failure " + korean128},
        {R"({"version":1,"type":"error","error":")" + e129 + R"("})", "invalidSnapshot"},
        // Other versions or types are tried as snapshots.
        {R"({"version":2,"type":"error","error":"x"})", "decoding"},
        {R"({"version":1,"type":"warning","error":"x"})", "decoding"},
        {snap, "snapshot"},
        {"not json", "decoding"},
        {"[]", "decoding"},
    };
    for (const auto& c : cases) EXPECT_EQ(kindOf(c.text), c.kind) << c.text;

    // retryAfter passes through unchanged, absent stays absent.
    auto m = classifyDirectoryMessage(Platform::view(std::string(R"({"version":1,"type":"error","error":"x","retryAfter":-5})")));
    // Even a negative delay is kept: the range 0 to 86,400 is applied to headers by
    // retryAfterSeconds, not to this message field.
    EXPECT_EQ(m.failure->retryAfter(), std::optional<double>(-5));
    m = classifyDirectoryMessage(Platform::view(std::string(R"({"version":1,"type":"error","error":"x"})")));
    EXPECT_FALSE(m.failure->retryAfter());
    // A snapshot that says it is a failure of another version still decodes as a snapshot.
    Value v = Platform::Json::parse(Platform::view(snap));
    v.set("error", "x");
    // The type is still "snapshot", so the failure step does not claim the message, and the
    // additional field does not stop it from decoding.
    EXPECT_EQ(kindOf(Platform::Json::write(v)), "snapshot");
    EXPECT_EQ(std::string(directoryHeartbeatText), "{\"heartbeat\":1}");
    EXPECT_EQ(std::string(directoryHeartbeatText).size(), 15u);
}

TEST(AccountDirectoryMessageTest, SnapshotAcceptance) {
    // Makes one change to a fresh valid snapshot, so a refusal comes from the field named in the
    // row.
    auto with = [](std::function<void(AccountDirectorySnapshot&)> change) {
        auto s = snapshot();
        change(s);
        return s;
    };
    std::vector<CloudDevice> d256, d257;
    // Seeds 0 to 255 give 256 different devices. Index 256 wraps to seed 0 and goes into d257,
    // which then gets the other 256 in front of it. accept checks the count before it looks for
    // repeated ids, so the row with 257 devices ends at the size limit.
    for (int i = 0; i < 257; ++i) (i < 256 ? d256 : d257).push_back(validDevice(std::uint8_t(i)));
    d257.insert(d257.begin(), d256.begin(), d256.end());
    struct Case {
        const char* name;
        AccountDirectorySnapshot s;
        bool accepted;
    } cases[] = {
        {"valid", snapshot(), true},
        {"version 2", with([](auto& s) { s.version = 2; }), false},
        {"type", with([](auto& s) { s.type = "Snapshot"; }), false},
        {"expiresAt = now", with([](auto& s) { s.expiresAt = nowSeconds; }), false},
        {"expiresAt = now + 86,460", with([](auto& s) { s.expiresAt = nowSeconds + 86'460; }), true},
        {"expiresAt = now + 86,461", with([](auto& s) { s.expiresAt = nowSeconds + 86'461; }), false},
        {"first sequence 2", snapshot(2), false},
        {"sequence 0", snapshot(0), false},
        {"256 devices", snapshot(1, d256), true},
        {"257 devices", snapshot(1, d257), false},
        {"one id twice", snapshot(1, {validDevice(1), validDevice(1)}), false},
        {"no devices", snapshot(1, {}), true},
    };
    // Each row starts from an empty sequence, so the rule for a first snapshot applies: number 1
    // is needed, 0 and 2 are refused. After a refusal the sequence must still equal an empty one.
    // The expiry rows mark both ends of the range: nowSeconds itself and 86,461 s ahead are out,
    // 86,460 s ahead is in.
    for (const auto& c : cases) {
        AccountDirectorySequence seq;
        EXPECT_EQ(outcome([&] { seq.accept(c.s, now); }), c.accepted ? "ok" : "invalidSnapshot") << c.name;
        if (!c.accepted) {
            EXPECT_EQ(seq, AccountDirectorySequence{}) << c.name;
        }
    }

    // Continuity after a first snapshot.
    AccountDirectorySequence seq;
    seq.accept(snapshot(1), now);
    const auto after1 = seq;
    EXPECT_EQ(seq.sequence, 1);
    EXPECT_EQ(seq.expiresAt, nowSeconds + 3600);
    auto other = snapshot(2);
    other.subscriptionId = Platform::UUID::random();
    auto changed = snapshot(2);
    changed.expiresAt += 1;
    // A skipped number, a repeated number, another subscription and an expiry moved by one second
    // each break continuity. All four meet the same state, and comparing with after1 shows that
    // none of them changed it.
    for (const auto& refused : {snapshot(3), snapshot(1), other, changed}) {
        EXPECT_EQ(outcome([&] { seq.accept(refused, now); }), "invalidSnapshot");
        EXPECT_EQ(seq, after1);
    }
    // After the four refusals, number 2 is still the one that comes next.
    seq.accept(snapshot(2), now);
    EXPECT_EQ(seq.sequence, 2);
}

TEST(AccountDirectoryMessageTest, DeviceRules) {
    auto with = [](std::function<void(CloudDevice&)> change) {
        auto d = validDevice();
        change(d);
        return d;
    };
    // Keys of 31, 32 and 33 bytes all encode to 44 characters, so only the decoded size can tell
    // them apart.
    const std::string key31 = Platform::base64Encode(Platform::Bytes(31, 1));
    const std::string key33 = Platform::base64Encode(Platform::Bytes(33, 1));
    struct Case {
        const char* name;
        CloudDevice d;
        bool valid;
    } cases[] = {
        {"valid", validDevice(), true},
        {"upper-case id", with([](auto& d) { for (auto& c : d.id) c = char(std::toupper(c)); }), false},
        {"no connectionStatus", with([](auto& d) { d.connectionStatus.reset(); }), false},
        {"status checking", with([](auto& d) { d.connectionStatus = "checking"; }), false},
        {"status Online", with([](auto& d) { d.connectionStatus = "Online"; }), false},
        {"offline", with([](auto& d) { d.connectionStatus = "offline"; }), true},
        {"disabled", with([](auto& d) { d.connectionStatus = "disabled"; }), true},
        {"unknown", with([](auto& d) { d.connectionStatus = "unknown"; }), true},
        {"name of spaces", with([](auto& d) { d.name = "  \t\n\u3000"; }), false},
        {"name 512 bytes", with([](auto& d) { d.name = std::string(512, 'n'); }), true},
        {"name 513 bytes", with([](auto& d) { d.name = std::string(513, 'n'); }), false},
        {"platform 64 bytes", with([](auto& d) { d.platform = std::string(64, 'p'); }), true},
        {"platform 65 bytes", with([](auto& d) { d.platform = std::string(65, 'p'); }), false},
        {"unattended 1", with([](auto& d) { d.unattended = 1; }), true},
        {"unattended 2", with([](auto& d) { d.unattended = 2; }), false},
        {"key of 31 bytes", with([&](auto& d) { d.publicKey = key31; }), false},
        {"key of 33 bytes", with([&](auto& d) { d.publicKey = key33; }), false},
        {"key with a line break", with([](auto& d) { d.publicKey.insert(20, "\n"); }), false},
        {"key without padding", with([](auto& d) { d.publicKey.pop_back(); }), false},
        {"key of another device", with([](auto& d) { d.publicKey = validDevice(2).publicKey; }), false},
    };
    // The upper-case id fails because it is compared exactly with the lower-case hash. The line
    // break makes the key text 45 characters long and the removed padding makes it 43, neither a
    // multiple of four. The other device's key is well formed but does not hash to this id. A name
    // made only of white space, the ideographic space included, counts as empty.
    for (const auto& c : cases) EXPECT_EQ(isValidDirectoryDevice(c.d), c.valid) << c.name;
    // One bad device refuses the whole snapshot. cases[1] has the upper-case id, which differs as
    // text from the id of validDevice(1), so it gets past the search for repeated ids and is
    // refused by the device check.
    EXPECT_EQ(outcome([&] {
                  AccountDirectorySequence s;
                  s.accept(snapshot(1, {validDevice(1), cases[1].d}), now);
              }),
              "invalidSnapshot");
}

TEST(AccountDirectoryMessageTest, FailureTextsAndPresence) {
    // Written out instead of taken from liveConnectionLostText, so a change to that constant shows
    // up here.
    const std::string lost = "기기 목록의 실시간 연결이 끊겼어요. 새로고침해서 다시 확인하세요.";
    // Revocation and exhausted capacity take their text from CloudAPIError. directory_expired is a
    // server failure too but not one of those reasons, so it gets the general text, as upgrade and
    // disconnected do.
    EXPECT_EQ(AccountDirectoryFailure::server("device_revoked", std::nullopt).errorDescription(),
              "기기 승인이 취소되었습니다. 다시 로그인하고 Mac에서 승인받으세요.");
    EXPECT_EQ(AccountDirectoryFailure::server("service_capacity_exhausted", 60).errorDescription(),
              "무료 테스트 서버의 오늘 이용 한도에 도달했습니다. 한국 시간 오전 9시 이후 자동으로 다시 연결합니다.");
    EXPECT_EQ(AccountDirectoryFailure::server("directory_expired", std::nullopt).errorDescription(), lost);
    EXPECT_EQ(AccountDirectoryFailure::upgrade(503, 60).errorDescription(), lost);
    EXPECT_EQ(AccountDirectoryFailure::disconnected().errorDescription(), lost);

    const char* texts[] = {"online", "offline", "disabled", "unknown", "checking"};
    // The casts need the texts in the order in which the enum declares its values, so reordering
    // the enum fails here.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(devicePresence(texts[i]));
        EXPECT_EQ(int(*devicePresence(texts[i])), i);
        EXPECT_STREQ(devicePresenceText(DevicePresence(i)), texts[i]);
    }
    // Another letter case, a trailing space and the empty text give no presence at all; none of
    // them falls back to unknown.
    for (const char* t : {"Online", "online ", "", "away"}) EXPECT_FALSE(devicePresence(t)) << t;
}

TEST(AccountDirectorySocketTest, RetryAfter) {
    // Formats the time in UTC. %a and %b give the English names that imfFixdate expects in the C
    // locale, which is the one a program starts with.
    auto date = [](std::int64_t unix) {
        std::time_t t = std::time_t(unix);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(text);
    };
    struct Case {
        std::optional<std::string> header;
        std::optional<double> seconds;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"120", 120},
        {"1.5", 1.5},
        {"-5", 0},
        {"100000", 86'400},
        {" 120", std::nullopt},
        {"120 ", std::nullopt},
        {"inf", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
        {date(nowSeconds + 30), 29.3},
        {date(nowSeconds - 30), 0},
        {date(nowSeconds + 2 * 86'400), 86'400},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sun, 31 Feb 2030 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 2030 08:49:37 PST", std::nullopt},
    };
    // A date 30 s after nowSeconds gives 30 - 0.7 = 29.3, one two days ahead is cut to 86,400, and
    // one in the past gives 0. The form with the full weekday name fails on its length, 31 Feb
    // because it rolls over into March, and PST because only GMT is read.
    for (const auto& c : cases) {
        auto r = retryAfterSeconds(c.header, now);
        // Whether there is a value is compared first, since a delay of 0 and no delay are
        // different answers.
        ASSERT_EQ(bool(r), bool(c.seconds)) << c.header.value_or("(none)");
        if (r) {
            // Near 1.8 billion, neighbouring doubles lie about 2.4e-7 apart, so 29.3 cannot be
            // expected to come out exactly.
            EXPECT_NEAR(*r, *c.seconds, 1e-6) << *c.header;
        }
    }
}

TEST(AccountDirectorySocketTest, FailureMapping) {
    using Refused = Platform::Web::WebSocket::RefusedUpgrade;
    // The original error handed to each call. mapFailure returns this same pointer when it knows
    // nothing more specific, and comparing the pointers recognises that.
    const auto platform = std::make_exception_ptr(Platform::Web::URLError(-1005, "closed"));
    auto map = [&](std::optional<Refused> refused, std::optional<std::string> reason) {
        auto e = URLAccountDirectorySocket::mapFailure(refused, reason, platform, now);
        if (e == platform) return std::string("platform");
        try {
            std::rethrow_exception(e);
        } catch (const AccountDirectoryFailure& f) {
            std::string s = f.kind() == AccountDirectoryFailure::Kind::upgrade ? "upgrade " + std::to_string(f.status())
                                                                               : "server " + f.reason();
            // The delay is part of the text, so a row also tells a default of 60 from no delay.
            // Fractions are cut off, which the whole numbers in the table do not notice.
            return s + (f.retryAfter() ? " " + std::to_string(int(*f.retryAfter())) : " none");
        }
    };
    struct Case {
        std::optional<Refused> refused;
        std::optional<std::string> reason;
        std::string result;
    } cases[] = {
        {Refused{401, {}}, std::nullopt, "upgrade 401 none"},
        {Refused{503, {}}, std::nullopt, "upgrade 503 60"},
        {Refused{429, {}}, std::nullopt, "upgrade 429 60"},
        {Refused{503, {{"Retry-After", "later"}}}, std::nullopt, "upgrade 503 60"},
        {Refused{500, {}}, std::nullopt, "upgrade 500 none"},
        {Refused{503, {{"retry-after", "120"}}}, std::nullopt, "upgrade 503 120"},
        {Refused{302, {{"Location", "https://elsewhere.example/"}}}, std::nullopt, "upgrade 302 none"},
        {std::nullopt, "directory_replaced", "server directory_replaced none"},
        {std::nullopt, "directory_expired", "server directory_expired none"},
        {std::nullopt, "device_revoked", "server device_revoked none"},
        {std::nullopt, "service_capacity_exhausted", "server service_capacity_exhausted 60"},
        {std::nullopt, "bye", "platform"},
        {std::nullopt, std::string(129, 'x'), "platform"},
        {std::nullopt, "\xff\xfe", "platform"},
        {std::nullopt, "", "platform"},
        {std::nullopt, std::nullopt, "platform"},
    };
    // Among refused upgrades only 503 and 429 get the default of 60, also when the header cannot
    // be read, as with "later"; a readable 120 replaces it. The close reasons "bye", 129
    // characters, invalid UTF-8 and the empty text all leave the original error in place.
    for (const auto& c : cases) EXPECT_EQ(map(c.refused, c.reason), c.result) << c.result;
}
