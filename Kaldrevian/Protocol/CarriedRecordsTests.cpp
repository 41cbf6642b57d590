// Records that control messages carry for other subsystems: display fit,
// live lock input, reboot recovery, S1 reports, advanced video, timing, S2 feedback.
#include "Kaldrevian/Protocol/DisplayFit.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Protocol/LiveLockInput.h"
#include "Kaldrevian/Protocol/MacAdvancedVideo.h"
#include "Kaldrevian/Protocol/RebootRecoveryReply.h"
#include "Kaldrevian/Protocol/S1Report.h"
#include "Kaldrevian/Protocol/S2Feedback.h"
#include "Kaldrevian/Protocol/SenderVideoTiming.h"
#include "Kaldrevian/Protocol/TextRules.h"
#include "Platform/Core/Crypto.h"
#include <gtest/gtest.h>
#include <functional>

using namespace Kaldrevian;

TEST(DisplayFit, RequestValidityAndCoding) {
    struct Case { std::int64_t w, h; bool enabled, ok; };
    const Case cases[] = {{1920, 1080, true, true}, {1080, 1920, true, false}, {1080, 1920, false, true}, {1920, 1920, true, false},
                          {31, 32, false, false}, {32, 32, false, true}, {8192, 32, true, true}, {8193, 100, true, false}};
    for (const auto& c : cases) {
        DisplayFitRequest r;
        r.width = c.w;
        r.height = c.h;
        r.enabled = c.enabled;
        EXPECT_EQ(r.isValid(), c.ok) << c.w << "x" << c.h;
    }
    DisplayFitRequest r;
    r.width = 1920;
    r.height = 1080;
    auto text = Platform::toString(r.encode());
    for (const char* absent : {"requestID", "fitExistingMirrorGroup", "uiScale", "preserve"}) EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    EXPECT_EQ(DisplayFitRequest::decode(r.encode()), r);
    EXPECT_THROW(DisplayFitRequest::decode(Platform::view(R"({"width":1,"height":1,"enabled":true})")), Wire::DecodingError);
    EXPECT_THROW(Wire::decode<DisplayFitSelection>(R"({"width":1,"height":1,"enabled":true,"uiScale":"huge"})"), Wire::DecodingError);
    EXPECT_THROW(Wire::decode<DisplayFitResult>("\"done\""), Wire::DecodingError);
    EXPECT_NE((DisplayFitSelection{1920, 1080, true, std::nullopt}), (DisplayFitSelection{1920, 1080, true, DesktopUIScale::recommended}));
    EXPECT_EQ(notice(DisplayFitResult::matched), "Mac에 가로 화면 맞춤을 적용했어요.");
    EXPECT_EQ(label(DesktopUIScale::large), "125% · 크게 보기 · 추천");
}

TEST(LiveLockInput, MessageRule) {
    struct Case { std::uint64_t seq; LiveLockInputKey key; std::optional<std::string> text; bool ok; };
    const Case cases[] = {
        {1, LiveLockInputKey::begin, std::nullopt, true},     {0, LiveLockInputKey::begin, std::nullopt, false},
        {2, LiveLockInputKey::text, std::nullopt, false},     {2, LiveLockInputKey::text, "", false},
        {2, LiveLockInputKey::text, std::string(64, 'a'), true}, {2, LiveLockInputKey::text, std::string(65, 'a'), false},
        {2, LiveLockInputKey::text, "a\tb", false},           {2, LiveLockInputKey::text, "a\xE2\x80\x8B" "b", false}, // zero-width space (Cf)
        {2, LiveLockInputKey::text, "비밀번호", true},        {3, LiveLockInputKey::backspace, "x", false},
        {4, LiveLockInputKey::enter, std::nullopt, true},
    };
    for (const auto& c : cases) {
        LiveLockInput m{UUID::random(), c.seq, c.key, c.text};
        EXPECT_EQ(m.isValid(), c.ok) << c.seq << " " << Wire::rawValueText(c.key) << " " << c.text.value_or("-");
    }
    EXPECT_THROW(Wire::decode<LiveLockInput>(R"({"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","sequence":1,"key":"Begin"})"), Wire::DecodingError);
    auto m = Wire::decode<LiveLockInput>(R"({"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","sequence":1,"key":"end","text":null})");
    EXPECT_FALSE(m.text);
    EXPECT_TRUE(TextRules::containsControlCharacter("\xC2\x85")); // U+0085, C1 control
    EXPECT_FALSE(TextRules::containsControlCharacter("é"));
    EXPECT_EQ(TextRules::utf16Length("a\xF0\x9F\x98\x80"), 3u);
}

namespace {
const Bytes kHostKey(32, 0x42);
const std::string kSSHKey = "ssh-ed25519 " + Platform::base64Encode(Bytes(51, 7));

RebootRecoveryProfile profile() {
    RebootRecoveryProfile p;
    p.configurationID = UUID::random();
    p.hostKey = kHostKey;
    p.hostID = Platform::hexString(Platform::Crypto::sha256Bytes(kHostKey));
    p.username = "john.doe_1";
    p.endpoint = "example.com";
    p.port = 22;
    p.sshHostKeys = {kSSHKey};
    p.createdAt = 700'000'000;
    return p;
}
} // namespace

TEST(RebootRecovery, ProfileValidity) {
    const double now = 700'000'000;
    struct Case { const char* name; std::function<void(RebootRecoveryProfile&)> change; bool ok; };
    const Case cases[] = {
        {"as built", [](auto&) {}, true},
        {"299 s ahead", [](auto& p) { p.createdAt = 700'000'299; }, true},
        {"301 s ahead", [](auto& p) { p.createdAt = 700'000'301; }, false},
        {"last year", [](auto& p) { p.createdAt = 700'000'000 - 31'536'000; }, true},
        {"version 2", [](auto& p) { p.version = 2; }, false},
        {"upper-case host id", [](auto& p) { for (auto& c : p.hostID) c = char(std::toupper(c)); }, false},
        {"other host key", [](auto& p) { p.hostKey[0] ^= 1; }, false},
        {"no ssh keys", [](auto& p) { p.sshHostKeys.clear(); }, false},
        {"four ssh keys", [](auto& p) { p.sshHostKeys.assign(4, kSSHKey); }, false},
        {"rsa key", [](auto& p) { p.sshHostKeys = {"ssh-rsa " + Platform::base64Encode(Bytes(64, 1))}; }, false},
        {"key with comment", [](auto& p) { p.sshHostKeys = {kSSHKey + " me@mac"}; }, false},
        {"two spaces", [](auto& p) { p.sshHostKeys = {"ssh-ed25519  " + Platform::base64Encode(Bytes(32, 1))}; }, true},
        {"key 31 bytes", [](auto& p) { p.sshHostKeys = {"ssh-ed25519 " + Platform::base64Encode(Bytes(31, 1))}; }, false},
        {"key 1024 bytes", [](auto& p) { p.sshHostKeys = {"ecdsa-sha2-nistp521 " + Platform::base64Encode(Bytes(1024, 1))}; }, true},
        {"key 1025 bytes", [](auto& p) { p.sshHostKeys = {"ssh-ed25519 " + Platform::base64Encode(Bytes(1025, 1))}; }, false},
        {"key 32 bytes", [](auto& p) { p.sshHostKeys = {"ssh-ed25519 " + Platform::base64Encode(Bytes(32, 1))}; }, true},
        {"port 0", [](auto& p) { p.port = 0; }, false},
        {"port 1", [](auto& p) { p.port = 1; }, true},
        {"port 65535", [](auto& p) { p.port = 65535; }, true},
        {"port 65536", [](auto& p) { p.port = 65536; }, false},
    };
    for (const auto& c : cases) {
        auto p = profile();
        c.change(p);
        EXPECT_EQ(p.isValid(kHostKey, now), c.ok) << c.name;
    }
    EXPECT_FALSE(profile().isValid(Bytes(31, 0x42), now));
    EXPECT_FALSE(profile().isValid(Bytes(33, 0x42), now));

    RebootRecoveryReply empty{UUID::random(), std::nullopt, std::nullopt};
    EXPECT_EQ(RebootRecoveryReply::decode(empty.encode()), empty);
    RebootRecoveryReply full{UUID::random(), profile(), std::nullopt};
    EXPECT_EQ(RebootRecoveryReply::decode(full.encode()), full);
}

TEST(RebootRecovery, NamesAndAddresses) {
    struct Case { std::string text; bool ok; };
    const Case users[] = {{"john.doe_1", true}, {"-john", false}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
                          {"jöhn", false}, {"john doe", false}, {"", false}};
    for (const auto& c : users) EXPECT_EQ(isValidRecoveryUsername(c.text), c.ok) << c.text;
    std::string label63(63, 'a');
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const Case endpoints[] = {
        {"example.com", true}, {"Example.com", false}, {"router", false}, {"mac.local", false}, {"localhost", false},
        {"a.localhost", false}, {"a..b", false}, {".a.b", false}, {"a.b.", false}, {"-a.com", false}, {"a-.com", false},
        {label63 + ".com", true}, {label63 + "a.com", false}, {name253, true}, {name253 + "b", false}, {"1-2.example", true},
        {"8.8.8.8", true}, {"1.2.3", false}, {"01.2.3.4", false}, {"256.1.1.1", false}, {"100.63.255.255", true},
        {"100.64.0.1", false}, {"100.128.0.1", true}, {"172.15.0.1", true}, {"172.32.0.1", true}, {"172.16.0.1", false},
        {"192.0.3.4", false}, {"192.88.99.1", false}, {"192.88.98.1", true}, {"223.255.255.255", true}, {"224.0.0.1", false},
        {"10.1.2.3", false}, {"127.0.0.1", false}, {"169.254.1.1", false}, {"192.168.0.1", false}, {"198.19.0.1", false},
        {"198.51.100.7", false}, {"203.0.113.9", false}, {"0.1.2.3", false},
    };
    for (const auto& c : endpoints) EXPECT_EQ(isValidRecoveryEndpoint(c.text), c.ok) << c.text;
    EXPECT_FALSE(isPublicRecoveryAddress("+1.2.3.4"));
    EXPECT_TRUE(isPublicRecoveryAddress("1.0.0.0"));
}

TEST(RebootRecoveryFailure, DescriptionsInCaseOrder) {
    using C = RebootRecoveryFailure::Case;
    const std::pair<C, const char*> rows[] = {
        {C::setup, "이 Mac에서 재부팅 후 원격 복구 설정을 먼저 완료해 주세요."},
        {C::hostKey, "등록한 Mac과 기기 키가 달라 복구를 중단했어요. Mac에서 다시 등록해 주세요."},
        {C::authorization, "현재 계정의 Mac 접속 권한을 확인하지 못했어요."},
        {C::authentication, "Mac 암호가 거부됐어요. 자동으로 반복하지 않습니다. 암호를 확인해 주세요."},
        {C::unavailable, "Mac의 외부 복구 주소에 연결하지 못했어요. 네트워크와 복구 설정을 확인해 주세요."},
        {C::timedOut, "복구 요청 후 조르빅 연결이 돌아오지 않았어요. 복구가 완료된 상태는 아닙니다."},
        {C::cancelled, "복구를 취소했어요."},
        {C::login, "Mac의 첫 로그인 처리를 완료하지 못했어요."},
        {C::router, "공유기에서 외부 복구 연결을 준비하지 못했어요. 외부에서 연결 가능한 주소를 직접 지정할 수 있습니다."},
        {C::unsupported, "이 Mac 또는 현재 시스템 설정에서는 재부팅 후 원격 복구를 준비할 수 없어요."},
    };
    int order = 0;
    for (const auto& [c, text] : rows) {
        EXPECT_EQ(int(c), order++) << text;
        const RebootRecoveryFailure failure(c);
        EXPECT_EQ(failure.localizedDescription(), text);
        EXPECT_EQ(failure.failure(), c);
    }
    EXPECT_EQ(RebootRecoveryFailure(C::router), RebootRecoveryFailure(C::router));
    EXPECT_FALSE(RebootRecoveryFailure(C::router) == RebootRecoveryFailure(C::setup));
}

TEST(S1Report, AcknowledgementMatching) {
    S1ReportEntry entry{UUID::random(), UUID::random(), UUID::random(), 4, "{}"};
    S1ReportSender sender;
    EXPECT_FALSE(sender.receive(S1ReportAck::answering(entry, true))); // nothing in flight
    ASSERT_TRUE(sender.start(entry));
    EXPECT_FALSE(sender.start(entry));
    auto next = S1ReportAck::answering(entry, true);
    next.sequence = 5;
    EXPECT_FALSE(sender.receive(next));
    auto otherReport = S1ReportAck::answering(entry, true);
    otherReport.reportID = UUID::random();
    EXPECT_FALSE(sender.receive(otherReport));
    EXPECT_FALSE(sender.acknowledgement());
    EXPECT_TRUE(sender.receive(S1ReportAck::answering(entry, false)));
    auto answer = sender.takeAnswer();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->saved);
    EXPECT_FALSE(sender.pending());
    EXPECT_TRUE(sender.start(entry));

    EXPECT_EQ(S1ReportEntry::decode(entry.encode()), entry);
    auto text = Platform::toString(entry.encode());
    auto noPayload = text.substr(0, text.find(",\"payload\"")) + "}";
    EXPECT_THROW(S1ReportEntry::decode(Platform::view(noPayload)), Wire::DecodingError);
    auto fraction = text;
    fraction.replace(fraction.find("\"sequence\":4"), 12, "\"sequence\":4.5");
    EXPECT_THROW(S1ReportEntry::decode(Platform::view(fraction)), Wire::DecodingError);
}

TEST(MacAdvancedVideo, TuningSetsAndCombinations) {
    MacVideoQueueTuning zero;
    EXPECT_TRUE(zero.isValid());
    struct Case { const char* name; std::function<void(MacVideoQueueTuning&)> change; bool ok; };
    const Case cases[] = {
        {"chunk 16348", [](auto& t) { t.chunkBytes = 16348; }, true}, {"chunk 16384", [](auto& t) { t.chunkBytes = 16384; }, false},
        {"frames 5", [](auto& t) { t.frameLimit = 5; }, false},       {"frames 12", [](auto& t) { t.frameLimit = 12; }, true},
        {"grace 10", [](auto& t) { t.graceMilliseconds = 10; }, false}, {"max 128", [](auto& t) { t.maxFrameKiB = 128; }, false},
        {"max 32768", [](auto& t) { t.maxFrameKiB = 32768; }, true},  {"age 250", [](auto& t) { t.congestionAgeMs = 250; }, false},
        {"samples 6", [](auto& t) { t.congestionSamples = 6; }, false}, {"recovery 5", [](auto& t) { t.recoverySamples = 5; }, true},
    };
    for (const auto& c : cases) {
        MacVideoQueueTuning t;
        c.change(t);
        EXPECT_EQ(t.isValid(), c.ok) << c.name;
    }
    MacAdvancedVideoRequest r{UUID::random(), UUID::random(), UUID::random()};
    EXPECT_TRUE(r.isAcceptableCombination());
    r.prioritizeSpeed = true;
    r.queueTuning = MacVideoQueueTuning{};
    EXPECT_FALSE(r.isAcceptableCombination());
    r.prioritizeSpeed.reset();
    r.queueTuning.reset();
    r.clearSpeedOverride = true;
    EXPECT_FALSE(r.isAcceptableCombination());
    r.prioritizeSpeed = false;
    EXPECT_TRUE(r.isAcceptableCombination());

    MacVideoQueueDefaults d;
    EXPECT_EQ(Platform::toString(d.encode()),
              R"({"frameLimit":6,"chunkBytes":16348,"congestionAgeMs":200,"congestionSamples":3,"recoverySamples":2,"supportsWANQueueTuning":true})");
    MacAdvancedVideoResult res{r.sessionID, r.epoch, r.requestID, std::string(MacAdvancedVideoStatus::current)};
    res.diagnostics = MacEncoderDiagnostics{std::nullopt, true, 125000, 1.0, std::nullopt, true};
    res.queueDefaults = d;
    EXPECT_EQ(MacAdvancedVideoResult::decode(res.encode()), res);
}

TEST(SenderVideoTimingAndS2Feedback, Coding) {
    EXPECT_EQ(Wire::decode<SenderVideoTiming>(R"({"trackID":"v"})").trackID, "v");
    EXPECT_THROW(Wire::decode<SenderVideoTiming>(R"({"encodeMS":1})"), Wire::DecodingError);
    SenderVideoTiming t{"v", 4.5, std::nullopt, 10, 59.9, 0, 0.25, 31.5, std::string("libx265"), std::string("none"), 60, 2e7, 1.5e7};
    EXPECT_EQ(SenderVideoTiming::decode(t.encode()), t);
    EXPECT_EQ(Platform::toString(t.encode()),
              R"({"trackID":"v","encodeMS":4.5,"captureAgeMS":10,"captureFPS":59.9,"staleCaptureDrops":0,"sourceSubmitMS":0.25,)"
              R"("averageQP":31.5,"encoderImplementation":"libx265","qualityLimitationReason":"none","configuredFPS":60,)"
              R"("bitrateCeilingBps":20000000,"encoderTargetBitrateBps":15000000})");

    S2Feedback f{UUID::random(), Bytes(30, 0xAB)};
    auto text = Platform::toString(f.encode());
    auto packet = Platform::Json::parse(f.encode()).find("packet")->asString();
    EXPECT_EQ(packet.size(), 40u);
    EXPECT_EQ(S2Feedback::decode(f.encode()), f);
    EXPECT_THROW(Wire::decode<S2Feedback>(R"({"offerID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})"), Wire::DecodingError);
    EXPECT_NO_THROW(Wire::decode<S2Feedback>(R"({"offerID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","packet":"","x":1})"));
}
