#include "WindowsRemoteClient/Signalling/AccountAccess.h"
#include "WindowsRemoteClient/Signalling/tests/AccountAccessTestSupport.h"
#include "WindowsRemoteClient/Signalling/WindowsCloudSession.h"

#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/RunLoop.h"
#include "testing/ServiceOrigin.h"

#include <gtest/gtest.h>

using namespace WindowsRemoteClient;
using Platform::runBlocking;
using Platform::seconds;

namespace {

constexpr const char* invalidText = "계정 연결 정보를 확인하지 못했습니다.";

Bytes keyOf(std::uint8_t fill) { return Bytes(32, fill); }
std::string idOf(const Bytes& key) { return Platform::hexString(Platform::Crypto::sha256Bytes(key)); }

WindowsAccountDevice device(std::uint8_t fill, std::string name = "Office PC") {
    WindowsAccountDevice d;
    d.publicKey = keyOf(fill);
    d.id = idOf(d.publicKey);
    d.name = std::move(name);
    d.status = "online";
    d.unattended = 0;
    return d;
}

std::string upper(std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string deviceJSON(const WindowsAccountDevice& d) { return encodeText(d); }

template <class F> std::string textOf(F&& f) {
    try {
        f();
    } catch (const Platform::Error& e) {
        return e.localizedDescription();
    }
    return "no error";
}

} // namespace

TEST(WindowsAccountRecords, DeviceRule) {
    struct Row {
        const char* what;
        std::function<void(WindowsAccountDevice&)> change;
        bool valid;
    };
    const std::vector<Row> rows = {
        {"as listed", [](WindowsAccountDevice&) {}, true},
        {"three spaces", [](WindowsAccountDevice& d) { d.name = "   "; }, false},
        {"line breaks and tabs only", [](WindowsAccountDevice& d) { d.name = "\n\t \r\n"; }, false},
        {"512 bytes", [](WindowsAccountDevice& d) { d.name = std::string(512, 'a'); }, true},
        {"512 bytes of Korean and one ASCII", [](WindowsAccountDevice& d) { d.name = std::string(511, 'a') + "x"; }, true},
        {"513 bytes", [](WindowsAccountDevice& d) { d.name = std::string(513, 'a'); }, false},
        {"513 bytes of which trimming leaves 511", [](WindowsAccountDevice& d) { d.name = " " + std::string(511, 'a') + " "; }, false},
        {"unattended 1", [](WindowsAccountDevice& d) { d.unattended = 1; }, true},
        {"unattended 2", [](WindowsAccountDevice& d) { d.unattended = 2; }, false},
        {"unattended -1", [](WindowsAccountDevice& d) { d.unattended = -1; }, false},
        {"31-byte key", [](WindowsAccountDevice& d) { d.publicKey.pop_back(); d.id = idOf(d.publicKey); }, false},
        {"33-byte key", [](WindowsAccountDevice& d) { d.publicKey.push_back(1); d.id = idOf(d.publicKey); }, false},
        {"upper-case id", [](WindowsAccountDevice& d) { d.id = upper(d.id); }, false},
        {"id of another key", [](WindowsAccountDevice& d) { d.id = idOf(keyOf(9)); }, false},
        {"status offline", [](WindowsAccountDevice& d) { d.status = "offline"; }, true},
        {"status disabled", [](WindowsAccountDevice& d) { d.status = "disabled"; }, true},
        {"status unknown", [](WindowsAccountDevice& d) { d.status = "unknown"; }, true},
        {"status Online", [](WindowsAccountDevice& d) { d.status = "Online"; }, false},
        {"status busy", [](WindowsAccountDevice& d) { d.status = "busy"; }, false},
    };
    for (const auto& row : rows) {
        auto d = device(1);
        row.change(d);
        EXPECT_EQ(d.isValid(), row.valid) << row.what;
        // The validating constructor takes exactly the valid ones.
        if (row.valid) {
            EXPECT_NO_THROW(WindowsAccountDevice(d.id, d.name, d.publicKey, d.status, d.unattended)) << row.what;
        } else {
            EXPECT_EQ(textOf([&] { WindowsAccountDevice(d.id, d.name, d.publicKey, d.status, d.unattended); }), invalidText)
                << row.what;
        }
    }
    auto d = device(1);
    EXPECT_TRUE(d.isOnline());
    d.status = "offline";
    EXPECT_FALSE(d.isOnline());
}

TEST(WindowsAccountRecords, DecodingIsStrictAboutKeysAndIntegers) {
    const auto d = device(3);
    const std::string key = Platform::base64Encode(d.publicKey);
    auto json = [&](const std::string& unattended) {
        return R"({"id":")" + d.id + R"(","name":"PC","publicKey":")" + key + R"(","status":"online","unattended":)" +
               unattended + R"(,"platform":"Windows"})";
    };
    // Unknown keys are ignored.
    auto ok = WindowsAccountDevice::decode(json("1"));
    EXPECT_EQ(ok.unattended, 1);
    EXPECT_EQ(ok.publicKey, d.publicKey);
    EXPECT_TRUE(ok.isValid());
    EXPECT_THROW(WindowsAccountDevice::decode(json("1.0")), DecodingError);
    EXPECT_THROW(WindowsAccountDevice::decode(json("1e0")), DecodingError);
    EXPECT_THROW(WindowsAccountDevice::decode(json("true")), DecodingError);
    EXPECT_FALSE(WindowsAccountDevice::decode(json("-1")).isValid());
    // Every listed key is required.
    EXPECT_THROW(WindowsAccountDevice::decode(R"({"id":")" + d.id + R"(","name":"PC","publicKey":")" + key +
                                              R"(","status":"online"})"),
                 DecodingError);
    EXPECT_THROW(WindowsAccountDevice::decode(R"({"id":")" + d.id + R"(","name":"PC","publicKey":"%%%","status":"online","unattended":0})"),
                 DecodingError);

    // Sessions: the id in either case, the key as Base64, an integer expiry.
    const std::string lower = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    for (const auto& id : {lower, upper(lower)}) {
        auto s = WindowsAccountSession::decode(R"({"id":")" + id + R"(","state":"pending","expiresAt":1700000000,"hostKey":")" +
                                               key + R"(","extra":[1]})");
        EXPECT_EQ(lowerCaseText(s.id), lower);
        EXPECT_EQ(s.state, "pending");
        EXPECT_EQ(s.expiresAt, 1700000000);
        EXPECT_EQ(s.hostKey, d.publicKey);
    }
    EXPECT_THROW(WindowsAccountSession::decode(R"({"id":")" + lower + R"(","state":"pending","expiresAt":1700000000.0,"hostKey":")" +
                                               key + R"("})"),
                 DecodingError);
    EXPECT_THROW(WindowsAccountSession::decode(R"({"id":"not-a-uuid","state":"pending","expiresAt":1,"hostKey":")" + key + R"("})"),
                 DecodingError);
    EXPECT_EQ(WindowsCloudSession::Renewed::decode(R"({"expiresAt":1700000060})").expiresAt, 1700000060);
    EXPECT_THROW(WindowsCloudSession::Renewed::decode(R"({"expiresAt":1700000060.5})"), DecodingError);
    EXPECT_THROW(WindowsCloudSession::Renewed::decode(R"({})"), DecodingError);
    auto ice = WindowsICE::decode(R"({"iceServers":[{"urls":["stun:a:3478"]}],"expiresAt":5})");
    ASSERT_EQ(ice.iceServers.size(), 1u);
    EXPECT_EQ(ice.iceServers[0].urls, std::vector<std::string>{"stun:a:3478"});
    auto caps = WindowsAccountAccess::Capabilities::decode(R"({"accountVersion":1,"videoPolicy":"direct-only"})");
    EXPECT_EQ(caps.accountVersion, 1);
    EXPECT_EQ(caps.videoPolicy, "direct-only");
}

TEST(WindowsAccountRecords, ListCheck) {
    std::vector<WindowsAccountDevice> list;
    for (int i = 0; i < 200; ++i) list.push_back(device(std::uint8_t(i)));
    EXPECT_TRUE(WindowsAccountAccess::isValidList(list));
    list.push_back(device(200));
    EXPECT_FALSE(WindowsAccountAccess::isValidList(list)) << "201 devices";
    EXPECT_TRUE(WindowsAccountAccess::isValidList({}));
    EXPECT_FALSE(WindowsAccountAccess::isValidList({device(1), device(2, "Other name"), device(1, "Same key")}))
        << "two with one id";
    EXPECT_FALSE(WindowsAccountAccess::isValidList({device(1), device(2, "   ")})) << "one bad entry";
}

TEST(WindowsAccountRecords, ICEServers) {
    using S = WindowsICE::Server;
    auto servers = iceServers({S{{"stun:a.example:3478", "stun:b.example:19302"}}, S{{"stun:c.example:3478"}}});
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].urls, (std::vector<std::string>{"stun:a.example:3478", "stun:b.example:19302"}));
    EXPECT_FALSE(servers[0].username);
    EXPECT_FALSE(servers[0].credential);
    EXPECT_TRUE(iceServers({}).empty());

    const std::string longest = "stun:" + std::string(2048 - 5, 'h');
    EXPECT_EQ(iceServers({S{{longest}}}).at(0).urls.at(0), longest);
    EXPECT_EQ(textOf([&] { iceServers({S{{longest + "h"}}}); }), invalidText) << "2,049 characters";
    EXPECT_EQ(textOf([] { iceServers(std::vector<S>(16, S{{"stun:a:1"}})); }), "no error");
    EXPECT_EQ(textOf([] { iceServers(std::vector<S>(17, S{{"stun:a:1"}})); }), invalidText) << "17 servers";
    EXPECT_EQ(textOf([] { iceServers({S{{}}}); }), invalidText) << "a server without URLs";
    EXPECT_EQ(textOf([] { iceServers({S{std::vector<std::string>(16, "stun:a:1")}}); }), "no error");
    EXPECT_EQ(textOf([] { iceServers({S{std::vector<std::string>(17, "stun:a:1")}}); }), invalidText) << "17 URLs";
    for (const char* url : {"stuns:a:5349", "turn:a:3478", "turns:a:5349", "STUN:a:3478", " stun:a:3478"})
        EXPECT_EQ(textOf([&] { iceServers({S{{"stun:ok:1", url}}}); }), invalidText) << url;
}

TEST(WindowsAccountRecords, ErrorTextsAndDiagnosticVocabulary) {
    EXPECT_EQ(WindowsAccountError::invalidResponse().localizedDescription(), "계정 연결 정보를 확인하지 못했습니다.");
    EXPECT_EQ(WindowsAccountError::expired().localizedDescription(), "연결 승인 시간이 만료되었습니다. 다시 연결해 주세요.");
    EXPECT_EQ(WindowsAccountError::disconnected().localizedDescription(), "계정 연결이 끊겼습니다. 다시 연결해 주세요.");

    // The account layer maps stages by position.
    using D = WindowsConnectionDiagnostic;
    const std::vector<std::pair<D, int>> positions = {{D::start, 0},        {D::startFiles, 1}, {D::approval, 2},
                                                      {D::negotiation, 3},  {D::reconnecting, 4}, {D::transport, 5},
                                                      {D::connected, 6},    {D::firstFrame, 7}, {D::ready, 8},
                                                      {D::failed, 9},       {D::ended, 10}};
    for (auto [d, n] : positions) EXPECT_EQ(int(d), n);

    for (int raw = 0; raw <= 6; ++raw) EXPECT_EQ(int(windowsFailureDiagnostic(raw).value()), raw);
    EXPECT_FALSE(windowsFailureDiagnostic(7));
    EXPECT_FALSE(windowsFailureDiagnostic(-1));
    EXPECT_EQ(int(WindowsFailureDiagnostic::hostInUse), 5);

    struct Named : Platform::Error, WindowsDiagnosticError {
        Named() : Error("service") {}
        WindowsFailureDiagnostic failureDiagnostic() const override { return WindowsFailureDiagnostic::deviceRevoked; }
    };
    EXPECT_EQ(failureCategory(std::make_exception_ptr(Named())), 3);
    EXPECT_EQ(failureCategory(std::make_exception_ptr(Platform::Error("plain"))), 0);
    EXPECT_EQ(failureCategory(nullptr), 0);
}

TEST(WindowsAccountRecords, StageFailureTexts) {
    auto url = [](int code) { return std::make_exception_ptr(Platform::Web::URLError(code, "x")); };
    const std::string closing = "). 영상 직접 경로의 속도 측정 결과와는 별개예요.";
    struct Row {
        std::string stage;
        std::exception_ptr error;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"send", url(-1005), "실패 단계: 연결 정보 전송 실패 (오류 -1005" + closing},
        {"renew", url(-1001), "실패 단계: 접속 권한 갱신 시간 초과 (오류 -1001" + closing},
        {"ping", url(-1001), "실패 단계: 접속 정보 서버 연결의 응답 확인 시간 초과 (오류 -1001" + closing},
        {"prepare_send", url(-1005), "실패 단계: 연결 정보 전송 준비 실패 (오류 -1005" + closing},
        {"receive_or_setup", url(-1011), "실패 단계: 연결 정보 수신 또는 통신 준비 실패 (오류 -1011" + closing},
        {"recovery", url(-1001), "실패 단계: 접속 정보 서버 연결 복구 시간 초과 (오류 -1001" + closing},
        {"startup_retry", url(-1004), "실패 단계: 접속 정보 통신 실패 (오류 -1004" + closing},
        {"Renew", url(-1001), "실패 단계: 접속 정보 통신 시간 초과 (오류 -1001" + closing},
        // -1001 of another domain is no time-out.
        {"renew", std::make_exception_ptr(std::system_error(-1001, std::generic_category())),
         "실패 단계: 접속 권한 갱신 실패 (오류 -1001" + closing},
        {"send", std::make_exception_ptr(WindowsAccountError::disconnected()),
         "실패 단계: 연결 정보 전송 실패 (오류 0" + closing},
        {"send", std::make_exception_ptr(Platform::CancellationError()), "실패 단계: 연결 정보 전송 실패 (오류 -999" + closing},
    };
    for (const auto& r : rows) EXPECT_EQ(WindowsCloudSession::stageFailureText(r.error, r.stage), r.text) << r.stage;
}

namespace {

// The account fixture on its origin and an access made from a signed-in account.
struct WindowsAccountAccessOnFixture : ::testing::Test {
    Testing::ServiceOrigin origin;
    Testing::SignedInAccount signedIn{origin, Platform::Clock::system()};
    Testing::WindowsAccess windows{signedIn.account};
    WindowsAccountAccess access = windows.make(signedIn.identity.publicKey(), [](ByteView) { return Bytes(64, 0); });
    Testing::AccountFixture& fixture() { return origin.account(); }

    template <class T> T run(Platform::Task<T> t) { return runBlocking(std::move(t), seconds(30)); }
    std::string failureText(Platform::Task<void> t) {
        try {
            run(std::move(t));
        } catch (const Platform::Error& e) {
            return e.localizedDescription();
        }
        return "no error";
    }
    Platform::Task<void> listDevices() { co_await access.devices(); }
};

} // namespace

TEST_F(WindowsAccountAccessOnFixture, DevicesAndCapabilitiesFromTheFixture) {
    auto pc = Platform::Crypto::Ed25519PrivateKey::generate().publicKey();
    auto id = fixture().addDevice("user-1", pc, "Office PC", "Windows");
    fixture().addDevice("user-1", Platform::Crypto::Ed25519PrivateKey::generate().publicKey(), "A Mac", "macOS");
    fixture().addDevice("user-2", Platform::Crypto::Ed25519PrivateKey::generate().publicKey(), "Not mine", "Windows");
    auto list = run(access.devices());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, id);
    EXPECT_EQ(list[0].name, "Office PC");
    EXPECT_EQ(list[0].publicKey, pc);
    EXPECT_EQ(list[0].status, "offline");
    EXPECT_EQ(list[0].unattended, 0);
    fixture().setPresence(id, "online");
    EXPECT_TRUE(run(access.devices()).at(0).isOnline());
    EXPECT_NO_THROW(run(access.checkCapabilities()));

    auto got = fixture().requests("GET", "/v1/windows/devices");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().header("Authorization").value_or("").rfind("Bearer ", 0), 0u);
}

TEST_F(WindowsAccountAccessOnFixture, RefusedAnswers) {
    auto scripted = [&](const std::string& path, std::string body, int status = 200) {
        Testing::AccountFixture::Scripted s;
        s.status = status;
        s.body = std::move(body);
        s.times = 1;
        fixture().script("GET", path, s);
    };
    scripted("/v1/windows/capabilities", R"({"accountVersion":2,"videoPolicy":"direct-only"})");
    EXPECT_EQ(failureText(access.checkCapabilities()), invalidText);
    scripted("/v1/windows/capabilities", R"({"accountVersion":1,"videoPolicy":"relay-allowed"})");
    EXPECT_EQ(failureText(access.checkCapabilities()), invalidText);

    auto listOf = [](const std::vector<std::string>& entries) {
        std::string s = R"({"devices":[)";
        for (size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
        return s + "]}";
    };
    std::vector<std::string> many;
    for (int i = 0; i < 201; ++i) many.push_back(deviceJSON(device(std::uint8_t(i))));
    scripted("/v1/windows/devices", listOf(many));
    EXPECT_EQ(failureText(listDevices()), invalidText) << "201 devices";
    many.pop_back();
    scripted("/v1/windows/devices", listOf(many));
    EXPECT_EQ(run(access.devices()).size(), 200u);
    EXPECT_EQ(run(access.devices()).size(), 0u) << "the fixture's own list again";

    scripted("/v1/windows/devices", listOf({deviceJSON(device(1)), deviceJSON(device(1, "Again"))}));
    EXPECT_EQ(failureText(listDevices()), invalidText) << "a repeated id";
    auto upperId = device(2);
    upperId.id = upper(upperId.id);
    scripted("/v1/windows/devices", listOf({deviceJSON(device(1)), deviceJSON(upperId)}));
    EXPECT_EQ(failureText(listDevices()), invalidText) << "an upper-case id";

    // The order of the service's list is kept.
    scripted("/v1/windows/devices", listOf({deviceJSON(device(9, "Nine")), deviceJSON(device(4, "Four"))}));
    auto kept = run(access.devices());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].name, "Nine");
    EXPECT_EQ(kept[1].name, "Four");

    // A redirect is an answer of its own, never followed.
    Testing::AccountFixture::Scripted redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", origin.baseURL() + "/v1/windows/capabilities"}};
    redirect.times = 1;
    fixture().script("GET", "/v1/windows/devices", redirect);
    const auto before = fixture().requests("GET", "/v1/windows/capabilities").size();
    EXPECT_NE(failureText(listDevices()), "no error");
    EXPECT_EQ(fixture().requests("GET", "/v1/windows/capabilities").size(), before);
}

TEST_F(WindowsAccountAccessOnFixture, FetchEndsWithCancellationWhenTheAccountChanges) {
    // Not valid before the request: nothing is sent.
    windows.usable->store(false);
    EXPECT_THROW(run(access.fetch<WindowsAccountAccess::Capabilities>("/v1/windows/capabilities", "GET")),
                 Platform::CancellationError);
    EXPECT_TRUE(fixture().requests("GET", "/v1/windows/capabilities").empty());
    windows.usable->store(true);

    // Turning invalid while the service holds the answer: the answer is dropped.
    Testing::AccountFixture::Scripted held;
    held.body = R"({"accountVersion":1,"videoPolicy":"direct-only"})";
    held.hold = true;
    held.times = 1;
    fixture().script("GET", "/v1/windows/capabilities", held);
    bool cancelled = false, finished = false;
    auto waiter = [](WindowsAccountAccess a, bool& cancelled, bool& finished) -> Platform::Task<void> {
        try {
            co_await a.fetch<WindowsAccountAccess::Capabilities>("/v1/windows/capabilities", "GET");
        } catch (const Platform::CancellationError&) {
            cancelled = true;
        }
        finished = true;
    };
    Platform::spawn(waiter(access, cancelled, finished));
    auto& loop = Platform::MainActor::loop();
    ASSERT_TRUE(loop.runUntil([&] { return fixture().heldCount() == 1; }, seconds(30)));
    windows.usable->store(false);
    fixture().releaseHeld();
    ASSERT_TRUE(loop.runUntil([&] { return finished; }, seconds(30)));
    EXPECT_TRUE(cancelled);

    // A body map goes as a JSON object.
    windows.usable->store(true);
    Testing::AccountFixture::Scripted renewed;
    renewed.body = R"({"expiresAt":1700000060})";
    renewed.times = 1;
    fixture().script("POST", "/v1/windows/sessions/x/renew", renewed);
    auto r = run(access.fetch<WindowsCloudSession::Renewed>("/v1/windows/sessions/x/renew", "POST",
                                                            std::map<std::string, std::string>{}));
    EXPECT_EQ(r.expiresAt, 1700000060);
    EXPECT_EQ(fixture().requests("POST", "/v1/windows/sessions/x/renew").at(0).body, "{}");
}

TEST_F(WindowsAccountAccessOnFixture, DefaultEndSessionDeletesOnlyWhileValid) {
    const auto id = *Platform::UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    const std::string path = "/v1/windows/sessions/6f9619ff-8b86-d011-b42d-00c04fc964ff";
    Testing::AccountFixture::Scripted refused;
    refused.status = 500;
    refused.body = R"({"error":"internal"})";
    fixture().script("DELETE", path, refused);
    EXPECT_NO_THROW(run(access.endSession(id))) << "the outcome is ignored";
    auto deletes = fixture().requests("DELETE", path);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_TRUE(deletes[0].body.empty());

    windows.usable->store(false);
    EXPECT_NO_THROW(run(access.endSession(id)));
    EXPECT_EQ(fixture().requests("DELETE", path).size(), 1u) << "nothing sent once invalid";

    // A given endSession is kept as it is.
    int calls = 0;
    auto own = windows.make(signedIn.identity.publicKey(), nullptr, [&calls](UUID) -> Platform::Task<void> {
        ++calls;
        co_return;
    });
    run(own.endSession(id));
    EXPECT_EQ(calls, 1);
    own.localSession(id);
    own.diagnostic(WindowsConnectionDiagnostic::approval);
    EXPECT_EQ(windows.localSessions->size(), 1u);
    EXPECT_EQ(windows.diagnostics->at(0), WindowsConnectionDiagnostic::approval);
}
