#include "WindowsRemoteClient/Protocol/SignalHello.h"
#include "Platform/Core/Bytes.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Settings.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <functional>

using namespace WindowsRemoteClient;
namespace Crypto = Platform::Crypto;

namespace {

const UUID kHelloSession = Fixture::uuid("A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6");
const UUID kNonce = Fixture::uuid("F1F2F3F4-0102-4304-8506-070809101112");
const UUID kPCNonce = Fixture::uuid("C1C2C3C4-0102-4304-8506-070809101112");

struct Viewer {
    Crypto::Ed25519PrivateKey key = Crypto::Ed25519PrivateKey::generate();
    HelloSigner signer() const {
        return [k = key](ByteView b) { return k.sign(b); };
    }
    SignalHello hello(const WindowsHelloRequest& r) const { return buildViewerHello(kHelloSession, key.publicKey(), kNonce, r, signer()); }
};

WindowsHelloRequest request(const char* mode) {
    WindowsHelloRequest r;
    r.productMode = mode;
    r.mainDisplayRefreshHz = 60;
    return r;
}

std::string json(const SignalHello& h) { return encodeText(h); }

} // namespace

TEST(WindowsSignalHello, ReadsWithTheFourRequiredKeysOnly) {
    const std::string minimal =
        R"({"sessionID":"a1a2a3a4-b1b2-4c1c-8d1d-e1e2e3e4e5e6","publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","nonce":"F1F2F3F4-0102-4304-8506-070809101112","name":"Zorvik Windows"})";
    auto h = SignalHello::decode(minimal);
    EXPECT_EQ(h.sessionID, kHelloSession);
    EXPECT_EQ(h.publicKey.size(), 32u);
    for (const char* key : {"sessionID", "publicKey", "nonce", "name"}) {
        auto j = parseJson(minimal);
        std::erase_if(j.asObject(), [&](const auto& m) { return m.first == key; });
        EXPECT_THROW(Wire::decodeValue<SignalHello>(j), DecodingError) << key;
    }
    EXPECT_THROW(SignalHello::decode(minimal.substr(0, minimal.size() - 1) + R"(,"windowsS2Version":1.0})"), DecodingError);
    EXPECT_THROW(SignalHello::decode(minimal.substr(0, minimal.size() - 1) + R"(,"supportsCurtain":0})"), DecodingError);
    // The envelope.
    auto m = SignalMessage::decode(R"({"hello":{"_0":)" + minimal + "}}");
    ASSERT_TRUE(m.asHello());
    EXPECT_EQ(m.asHello()->name, "Zorvik Windows");
    EXPECT_TRUE(SignalMessage::decode(R"({"signed":{"_0":{"body":"e30=","signature":""}}})").asSigned());
    EXPECT_THROW(SignalMessage::decode(R"({"hello":{"_0":)" + minimal + R"(},"signed":{"_0":{"body":"","signature":""}}})"), DecodingError);
}

TEST(WindowsSignalHello, ViewerHelloByMode) {
    Viewer viewer;
    // "standard": the fixed versions, no stream keys at all.
    auto standard = viewer.hello(request("standard"));
    EXPECT_EQ(json(standard),
              std::string(R"({"windowsVideoMode":"standard","windowsVideoFPS":60,"windowsKeyboardVersion":2,)") +
                  R"("windowsKeyboardExtensionVersion":1,"windowsViewerActivityVersion":1,"windowsConfigurationVersion":1,)" +
                  R"("windowsInteractionVersion":1,"windowsCurtainVersion":1,"windowsVideoStatisticsVersion":1,)" +
                  R"("windowsMediaVersion":1,"windowsFileTransferVersion":1,"windowsStableConfigurationVersion":1,)" +
                  R"("windowsAutomaticVideoSettingsVersion":2,"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6",)" +
                  R"("publicKey":")" + Platform::base64Encode(viewer.key.publicKey()) +
                  R"(","nonce":"F1F2F3F4-0102-4304-8506-070809101112","name":"Zorvik iPhone",)" +
                  R"("supportsLockedSession":false,"supportsFileSessions":false,"supportsSessionModes":false,)" +
                  R"("supportsCurtain":false,"supportsEmbeddedCursor":false})");
    // "s2".
    auto s2 = viewer.hello(request("s2"));
    EXPECT_EQ(s2.windowsVideoMode, "sillWebRTC");
    EXPECT_EQ(s2.windowsS2Version, 1);
    EXPECT_EQ(s2.windowsSessionModesVersion, 1);
    EXPECT_EQ(s2.filesOnly, false);
    EXPECT_EQ(s2.supportsFileSessions, true);
    EXPECT_EQ(s2.supportsSessionModes, true);
    EXPECT_FALSE(s2.windowsRealtimeHEVCSettingsVersion);
    EXPECT_FALSE(s2.windowsRealtimeKeyframeDeadlineVersion);
    EXPECT_TRUE(s2.windowsInitialVideoEdge);
    // "testS".
    auto testS = viewer.hello(request("testS"));
    EXPECT_EQ(testS.windowsVideoMode, "realtimeHEVC");
    EXPECT_EQ(testS.windowsRealtimeHEVCSettingsVersion, 1);
    EXPECT_EQ(testS.windowsRealtimeKeyframeDeadlineVersion, 1);
    EXPECT_FALSE(testS.windowsS2Version);
    EXPECT_EQ(testS.windowsSessionModesVersion, 1);
    // A files-only start.
    auto files = request("testS");
    files.initialFilesOnly = true;
    auto filesHello = viewer.hello(files);
    EXPECT_EQ(filesHello.filesOnly, true);
    EXPECT_FALSE(filesHello.windowsInitialVideoEdge);
}

TEST(WindowsSignalHello, ChromaFrameRateAndEdgeRules) {
    struct Chroma {
        const char* mode;
        bool decode444;
        std::optional<std::string> stored;
        bool sent;
    };
    for (const auto& c : std::vector<Chroma>{{"s2", true, "444", true}, {"s2", false, "444", false}, {"s2", true, "420", false},
                                             {"s2", true, std::nullopt, false}, {"testS", true, "444", false},
                                             {"standard", true, "444", false}, {"sillWebRTC", true, "444", true}}) {
        auto r = request(c.mode);
        r.canDecode444 = c.decode444;
        r.chromaDefault = c.stored;
        EXPECT_EQ(r.chromaPreference().has_value(), c.sent) << c.mode << c.decode444;
        if (c.sent) {
            EXPECT_EQ(r.chromaPreference(), "444");
        }
    }
    struct Fps {
        const char* mode;
        std::optional<double> refresh;
        bool lowPower;
        std::optional<std::int64_t> storedFps;
        std::int64_t fps;
    };
    for (const auto& f : std::vector<Fps>{
             {"standard", 59.94, false, {}, 60}, {"standard", 0, false, {}, 60}, {"standard", std::nullopt, false, {}, 60},
             {"standard", 144, false, {}, 120}, {"standard", 144, true, {}, 60}, {"standard", 50, false, {}, 30},
             {"standard", 119.88, false, {}, 120}, {"s2", 144, false, {}, 60}, {"s2", 144, false, 120, 120},
             {"s2", 60, false, 120, 60}, {"testS", 144, true, 120, 60}, {"s2", 144, false, 30, 30}}) {
        auto r = request(f.mode);
        r.mainDisplayRefreshHz = f.refresh;
        r.lowPowerMode = f.lowPower;
        if (f.storedFps) r.storedLimits = WindowsAutomaticLimits{2560, *f.storedFps, 10'000'000};
        EXPECT_EQ(r.frameRate(), f.fps) << f.mode << " " << f.refresh.value_or(-1) << " " << f.lowPower;
    }
    // The automatic limits count for other modes too when automatic video is offered.
    auto automatic = request("standard");
    automatic.mainDisplayRefreshHz = 144;
    automatic.supportsAutomaticVideo = true;
    EXPECT_EQ(automatic.frameRate(), 60);

    Viewer viewer;
    auto edge = [&](std::optional<std::int64_t> stored, bool filesOnly, const char* mode = "s2") {
        auto r = request(mode);
        r.initialFilesOnly = filesOnly;
        if (stored) r.storedLimits = WindowsAutomaticLimits{*stored, 60, 10'000'000};
        return viewer.hello(r).windowsInitialVideoEdge;
    };
    EXPECT_FALSE(edge(1600, false));
    EXPECT_FALSE(edge(std::nullopt, true));
    EXPECT_FALSE(edge(std::nullopt, false, "standard"));
    for (std::int64_t e : {960, 1280, 1920, 2560, 3840}) EXPECT_TRUE(edge(e, false)) << e;
    auto signed2560 = edge(std::nullopt, false);
    ASSERT_TRUE(signed2560);
    const std::string body(signed2560->body.begin(), signed2560->body.end());
    EXPECT_EQ(body, R"({"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","recipient":"windows-initial-video-edge",)"
                    R"("nonce":"F1F2F3F4-0102-4304-8506-070809101112","sequence":0,"kind":"windows-initial-video-edge","payload":"MjU2MA=="})");
    EXPECT_TRUE(Crypto::ed25519Verify(viewer.key.publicKey(), signed2560->body, signed2560->signature));
    auto tampered = signed2560->body;
    tampered[tampered.size() - 4] ^= 1;
    EXPECT_FALSE(Crypto::ed25519Verify(viewer.key.publicKey(), tampered, signed2560->signature));
}

TEST(WindowsSignalHello, CommonPartOfTheSession) {
    const Bytes key(32, 7);
    auto failing = [](ByteView) -> Bytes { throw Crypto::CryptoError("no key"); };
    auto h = makeHello(kHelloSession, key, kNonce, std::string(100, 'n'), 2560, failing);
    EXPECT_FALSE(h.windowsInitialVideoEdge);
    EXPECT_EQ(h.name, std::string(80, 'n'));
    EXPECT_EQ(h.supportsLockedSession, true);
    EXPECT_EQ(h.supportsFileSessions, true);
    EXPECT_EQ(h.supportsSessionModes, true);
    EXPECT_EQ(h.supportsCurtain, true);
    EXPECT_EQ(h.supportsEmbeddedCursor, false);
    EXPECT_FALSE(h.filesOnly);
    EXPECT_FALSE(h.windowsVideoMode);
    std::string hangul;
    for (int i = 0; i < 90; ++i) hangul += "가";
    EXPECT_EQ(makeHello(kHelloSession, key, kNonce, hangul, std::nullopt, {}).name.size(), 80u * 3);
    EXPECT_EQ(kViewerClientName.size(), 13u);
}

// The Windows keys stand around the keys every hello carries, in this order,
// and the envelope reads by the Windows rules.
TEST(WindowsSignalHello, KeyOrderAndEnvelopeCoding) {
    SignalHello h;
    h.windowsVideoMode = "standard";
    h.windowsVideoFPS = 60;
    h.sessionID = kHelloSession;
    h.nonce = kNonce;
    h.name = "n";
    h.filesOnly = true;
    h.windowsInitialVideoEdge = SignedSignal{};
    const std::string hello = R"({"windowsVideoMode":"standard","windowsVideoFPS":60,)"
                              R"("sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","publicKey":"",)"
                              R"("nonce":"F1F2F3F4-0102-4304-8506-070809101112","name":"n","filesOnly":true,)"
                              R"("windowsInitialVideoEdge":{"body":"","signature":""}})";
    EXPECT_EQ(Platform::toString(h.encode()), hello);
    const std::string wrapped = R"({"hello":{"_0":)" + hello + "}}";
    const auto read = SignalMessage::decode(std::string_view(wrapped));
    EXPECT_TRUE(read.asHello() && *read.asHello() == h && !read.asSigned());
    EXPECT_EQ(read, SignalMessage::hello(h));
    EXPECT_EQ(Platform::toString(SignalMessage::hello(h).encode()), wrapped);
    const auto body = SignalMessage::signedSignal(SignedSignal{Bytes{1}, Bytes{2}});
    EXPECT_TRUE(body.asSigned() && !body.asHello());
    EXPECT_EQ(Platform::toString(body.encode()), R"({"signed":{"_0":{"body":"AQ==","signature":"Ag=="}}})");
    // An integer key written with an exponent is refused here, though the Mac rules take it.
    std::string sixty = wrapped;
    sixty.replace(sixty.find("60"), 2, "6e1");
    EXPECT_THROW((void)SignalMessage::decode(std::string_view(sixty)), DecodingError);
}

// The identity refusals name the Windows domain and show their text as
// written, whatever localisation table the Mac side installs.
TEST(WindowsIdentityError, NamesItsDomainAndShowsItsOwnText) {
    struct Case {
        IdentityError error;
        const char* what;
        const char* macWhat;
        const char* text;
    };
    const Case cases[] = {
        {IdentityError::keychain(-25300), "WindowsRemoteClient.IdentityError.keychain(-25300)", "IdentityError.keychain(-25300)",
         "키체인에 접근하지 못했습니다. 앱을 다시 열어 접근을 허용하세요. 기존 로그인 정보는 보존되어 있습니다."},
        {IdentityError::invalidSignature(), "WindowsRemoteClient.IdentityError.invalidSignature",
         "IdentityError.invalidSignature", "기기 서명을 확인하지 못했습니다."},
        {IdentityError::wrongSession(), "WindowsRemoteClient.IdentityError.wrongSession", "IdentityError.wrongSession",
         "연결 정보가 현재 세션과 다릅니다."},
    };
    Platform::setLocalizationTable([](std::string_view) { return std::string("translated"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(std::string(c.error.what()), c.what);
        EXPECT_EQ(c.error.localizedDescription(), c.text);
        const Platform::Error& asError = c.error;
        EXPECT_EQ(asError.localizedDescription(), c.text);
    }
    const auto mac = Kaldrevian::IdentityError::keychain(-25300);
    EXPECT_EQ(std::string(mac.what()), cases[0].macWhat);
    EXPECT_EQ(mac.localizedDescription(), "translated");
    EXPECT_EQ(std::string(Kaldrevian::IdentityError::wrongSession().what()), cases[2].macWhat);
    EXPECT_EQ(std::string(Kaldrevian::IdentityError::invalidSignature().what()), cases[1].macWhat);
    Platform::setLocalizationTable(nullptr);
    EXPECT_EQ(cases[0].error.status(), -25300);
    EXPECT_EQ(cases[2].error.kind(), IdentityError::Kind::wrongSession);
}

TEST(WindowsSignalHello, EnvironmentReadsUserDefaultsFromTheirFile) {
    Testing::TempDir dir;
    Platform::UserDefaults defaults(dir / "defaults.json");
    defaults.set("viewer.chroma", "444");
    auto env = WindowsHelloEnvironment::withDefaults(defaults);
    env.mainDisplayRefreshHz = [] { return std::optional<double>(59.94); };
    env.lowPowerMode = [] { return true; };
    auto r = makeHelloRequest("s2", false, std::nullopt, false, true, env);
    EXPECT_EQ(r.chromaPreference(), "444");
    EXPECT_EQ(r.frameRate(), 60);
    EXPECT_TRUE(r.lowPowerMode);
    Platform::UserDefaults reread(dir / "defaults.json");
    EXPECT_EQ(makeHelloRequest("s2", false, std::nullopt, false, true, WindowsHelloEnvironment::withDefaults(reread)).chromaDefault, "444");
    defaults.set("viewer.chroma", "420");
    EXPECT_FALSE(makeHelloRequest("s2", false, std::nullopt, false, true, env).chromaPreference());
}

namespace {

SignalHello pcHello(const Bytes& key) {
    SignalHello h;
    h.sessionID = kHelloSession;
    h.publicKey = key;
    h.nonce = kPCNonce;
    h.name = "Zorvik Windows";
    h.windowsVideoMode = "standard";
    return h;
}

// The refusal text of a check, or "accepted".
std::string outcome(const std::function<void()>& f) {
    try {
        f();
        return "accepted";
    } catch (const Platform::Error& e) {
        return e.localizedDescription();
    }
}

constexpr const char* kPairing = "컴퓨터의 조르빅에서 확인한 연결 정보를 사용해 주세요.";
constexpr const char* kIdentity = "연결 정보가 현재 세션과 다릅니다.";
constexpr const char* kModeLAN = "이 컴퓨터에서는 기본 연결 방식을 사용할 수 없어요. 컴퓨터 앱을 업데이트해 주세요.";
constexpr const char* kNoRealtime = "이 PC는 저지연 HEVC를 지원하지 않아요. Windows 앱을 업데이트해 주세요.";

} // namespace

TEST(WindowsSignalHello, ChecksOnThePCHelloPerRoute) {
    const Bytes key(32, 9);
    struct Row {
        const char* name;
        const char* mode;
        std::function<void(SignalHello&)> change;
        const char* lan;   // text on the local-network route
        const char* relay; // text on the account and code routes
        bool filesOnly = false;
    };
    auto streamModes = [](SignalHello& h) {
        h.windowsSessionModesVersion = 1, h.supportsFileSessions = true, h.supportsSessionModes = true;
    };
    const std::vector<Row> rows = {
        {"plain standard", "standard", [](auto&) {}, "accepted", "accepted"},
        {"trailing blank in the name", "standard", [](auto& h) { h.name = "Zorvik Windows "; }, kPairing, kPairing},
        {"curtain claimed", "standard", [](auto& h) { h.supportsCurtain = true; }, kPairing, kPairing},
        {"curtain false", "standard", [](auto& h) { h.supportsCurtain = false; }, "accepted", "accepted"},
        {"mode absent, standard asked", "standard", [](auto& h) { h.windowsVideoMode.reset(); }, "accepted", "accepted"},
        {"mode absent, s2 asked", "s2", [&](auto& h) { h.windowsVideoMode.reset(), streamModes(h); }, kModeLAN, kPairing},
        {"s2 granted", "s2", [&](auto& h) { h.windowsVideoMode = "sillWebRTC", h.windowsS2Version = 1, streamModes(h); }, "accepted", "accepted"},
        {"s2 absent", "s2", [&](auto& h) { h.windowsVideoMode = "sillWebRTC", streamModes(h); }, "accepted", "accepted"},
        // An S2 contract the viewer did not ask for is a mode mismatch, not a wrong link.
        {"s2 1 without s2 asked", "standard", [](auto& h) { h.windowsS2Version = 1; }, kModeLAN, kModeLAN},
        {"s2 1 offered to a realtime viewer", "testS",
         [&](auto& h) { h.windowsVideoMode = "realtimeHEVC", h.windowsRealtimeHEVCSettingsVersion = 1, h.windowsS2Version = 1, streamModes(h); },
         kModeLAN, kModeLAN},
        {"s2 version 2", "s2", [&](auto& h) { h.windowsVideoMode = "sillWebRTC", h.windowsS2Version = 2, streamModes(h); }, kModeLAN, kModeLAN},
        {"deadline without settings", "testS",
         [&](auto& h) { h.windowsVideoMode = "realtimeHEVC", h.windowsRealtimeKeyframeDeadlineVersion = 1, streamModes(h); }, kPairing, kPairing},
        {"realtime without settings", "testS", [&](auto& h) { h.windowsVideoMode = "realtimeHEVC", streamModes(h); }, kNoRealtime, kNoRealtime},
        {"realtime settings 2", "testS",
         [&](auto& h) { h.windowsVideoMode = "realtimeHEVC", h.windowsRealtimeHEVCSettingsVersion = 2, streamModes(h); }, kPairing, kPairing},
        {"realtime settings in standard", "standard", [](auto& h) { h.windowsRealtimeHEVCSettingsVersion = 1; }, kPairing, kPairing},
        {"wrong key", "standard", [](auto& h) { h.publicKey = Bytes(32, 1); }, kIdentity, kPairing},
        {"short key", "standard", [](auto& h) { h.publicKey = Bytes(31, 9); }, kIdentity, kPairing},
        {"wrong session", "standard", [](auto& h) { h.sessionID = kNonce; }, kIdentity, kPairing},
        // Session modes.
        {"modes absent, file sessions claimed", "standard", [](auto& h) { h.supportsFileSessions = true; }, kPairing, kPairing},
        {"modes 0, no flags", "standard", [](auto& h) { h.windowsSessionModesVersion = 0; }, "accepted", "accepted"},
        {"modes 1 with standard", "standard", [&](auto& h) { streamModes(h); }, kPairing, kPairing},
        {"modes 1 missing a flag", "testS",
         [&](auto& h) { h.windowsVideoMode = "realtimeHEVC", h.windowsRealtimeHEVCSettingsVersion = 1, streamModes(h), h.supportsSessionModes.reset(); },
         kPairing, kPairing},
        {"modes 2", "testS",
         [&](auto& h) { h.windowsVideoMode = "realtimeHEVC", h.windowsRealtimeHEVCSettingsVersion = 1, streamModes(h), h.windowsSessionModesVersion = 2; },
         kPairing, kPairing},
        {"files-only start without modes", "standard", [](auto&) {}, kPairing, kPairing, true},
        {"files-only start with modes", "testS",
         [&](auto& h) { h.windowsVideoMode = "realtimeHEVC", h.windowsRealtimeHEVCSettingsVersion = 1, streamModes(h); }, "accepted", "accepted", true},
    };
    for (const auto& row : rows) {
        auto pc = pcHello(key);
        row.change(pc);
        for (auto route : {WindowsSignalRoute::localNetwork, WindowsSignalRoute::account, WindowsSignalRoute::code}) {
            const char* want = route == WindowsSignalRoute::localNetwork ? row.lan : row.relay;
            EXPECT_EQ(outcome([&] { WindowsHelloCheck::check({pc, route, row.mode, row.filesOnly, key, kHelloSession}); }), want)
                << row.name << " route " << int(route);
        }
    }
}

TEST(WindowsSignalHello, CheckResults) {
    const Bytes key(32, 9);
    auto pc = pcHello(key);
    pc.windowsVideoMode = "sillWebRTC";
    pc.windowsSessionModesVersion = 1, pc.supportsFileSessions = true, pc.supportsSessionModes = true;
    auto fallback = WindowsHelloCheck::check({pc, WindowsSignalRoute::localNetwork, "s2", false, key, kHelloSession});
    EXPECT_FALSE(fallback.s2Accepted);
    EXPECT_TRUE(fallback.sessionModesNegotiated);
    EXPECT_EQ(fallback.notice, "이 PC는 일반 모드 업데이트가 필요해 최고화질 방식으로 연결해요.");
    pc.windowsS2Version = 1;
    auto granted = WindowsHelloCheck::check({pc, WindowsSignalRoute::account, "s2", false, key, kHelloSession});
    EXPECT_TRUE(granted.s2Accepted);
    EXPECT_FALSE(granted.notice);

    auto realtime = pcHello(key);
    realtime.windowsVideoMode = "realtimeHEVC", realtime.windowsRealtimeHEVCSettingsVersion = 1;
    realtime.windowsSessionModesVersion = 1, realtime.supportsFileSessions = true, realtime.supportsSessionModes = true;
    auto noDeadline = WindowsHelloCheck::check({realtime, WindowsSignalRoute::code, "testS", false, key, kHelloSession});
    EXPECT_TRUE(noDeadline.realtimeHEVCSettingsAccepted);
    EXPECT_FALSE(noDeadline.realtimeKeyframeDeadlineAccepted);
    EXPECT_FALSE(noDeadline.s2Accepted);
    realtime.windowsRealtimeKeyframeDeadlineVersion = 1;
    EXPECT_TRUE(WindowsHelloCheck::check({realtime, WindowsSignalRoute::code, "testS", false, key, kHelloSession}).realtimeKeyframeDeadlineAccepted);
    realtime.windowsRealtimeKeyframeDeadlineVersion = 2;
    EXPECT_EQ(outcome([&] { WindowsHelloCheck::check({realtime, WindowsSignalRoute::code, "testS", false, key, kHelloSession}); }), kPairing);

    auto standard = pcHello(key);
    standard.windowsSessionModesVersion = 0;
    EXPECT_FALSE(WindowsHelloCheck::check({standard, WindowsSignalRoute::localNetwork, "standard", false, key, kHelloSession}).sessionModesNegotiated);
    // The "Zorvik.Video" error keeps its code.
    try {
        auto bare = pcHello(key);
        bare.windowsVideoMode = "realtimeHEVC";
        bare.windowsSessionModesVersion = 1, bare.supportsFileSessions = true, bare.supportsSessionModes = true;
        WindowsHelloCheck::check({bare, WindowsSignalRoute::account, "testS", false, key, kHelloSession});
        ADD_FAILURE();
    } catch (const VideoError& e) {
        EXPECT_EQ(e.code(), 4);
        EXPECT_STREQ(VideoError::domain, "Zorvik.Video");
    }
}

TEST(WindowsSignalHello, RepeatedHellos) {
    const Bytes key(32, 9);
    const auto held = pcHello(key);
    auto same = held;
    for (auto route : {WindowsSignalRoute::account, WindowsSignalRoute::code}) {
        EXPECT_TRUE(WindowsHelloCheck::check({same, route, "standard", false, key, kHelloSession, &held}).ignored);
        auto otherNonce = held;
        otherNonce.nonce = kNonce;
        EXPECT_EQ(outcome([&] { WindowsHelloCheck::check({otherNonce, route, "standard", false, key, kHelloSession, &held}); }), kIdentity);
        auto otherVersion = held;
        otherVersion.windowsS2Version = 1;
        EXPECT_EQ(outcome([&] { WindowsHelloCheck::check({otherVersion, route, "standard", false, key, kHelloSession, &held}); }), kIdentity);
    }
    // The local network takes one hello only.
    EXPECT_EQ(outcome([&] { WindowsHelloCheck::check({same, WindowsSignalRoute::localNetwork, "standard", false, key, kHelloSession, &held}); }),
              kIdentity);
}
