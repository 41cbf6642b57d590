// The agent window's page rules without a window: the home setup checklist,
// the settings page's choices, version line and update card, the account
// prompt, the policy link and the licence text.
#include "Kaldrevian/Interface/AgentPages.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Protocol/DeviceIdentity.h"
#include "Platform/Core/Settings.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace Kaldrevian::Interface {
namespace {

using StageKind = HomeSetupStage::Kind;

struct StepMarks {
    bool done, current;
};

// The table fixes which input wins. readyToRestart gives relaunch even with a permission missing
// or an account signed in. Otherwise a missing permission, a missing capture proof or an owed
// restart holds the permissions stage. With those settled, the account alone decides between
// signIn and start.
TEST(HomeSetupStage, StagesAndSteps) {
    struct Case {
        const char* name;
        HomeSetupInputs in;
        StageKind kind;
        std::array<StepMarks, 4> steps;
        bool startButton;
    };
    HomeSetupInputs all;
    all.screen = all.accessibility = all.captureVerified = true;
    // Takes the inputs by value, so every case edits its own copy and `all` stays as the base for
    // the next one.
    auto with = [](HomeSetupInputs in, auto change) {
        change(in);
        return in;
    };
    // Three rows are easy to misread. With a restart owed and all else done, step 1 is done and no
    // step is current. While hosting with control and unattended access on, step 4 is done and
    // current at once and the start button goes. Take away either control or unattended access and
    // step 4 is open again, with the button back.
    const std::vector<Case> cases{
        {"nothing yet", {}, StageKind::permissions, {{{false, true}, {false, false}, {false, false}, {false, false}}}, false},
        {"relaunch wins even signed in", with(all, [](auto& i) { i.signedIn = true, i.readyToRestart = true, i.restartRequired = true; }),
         StageKind::relaunch, {{{true, false}, {false, true}, {true, false}, {false, false}}}, false},
        {"relaunch with a permission missing",
         with(all, [](auto& i) { i.accessibility = false, i.readyToRestart = true; }), StageKind::relaunch,
         {{{false, false}, {false, true}, {false, false}, {false, false}}}, false},
        {"restart owed, accessibility missing", with(all, [](auto& i) { i.accessibility = false, i.restartRequired = true; }),
         StageKind::permissions, {{{false, true}, {false, false}, {false, false}, {false, false}}}, false},
        {"all done but a restart owed", with(all, [](auto& i) { i.restartRequired = true; }), StageKind::permissions,
         {{{true, false}, {false, false}, {false, false}, {false, false}}}, false},
        {"no capture proof", with(all, [](auto& i) { i.captureVerified = false, i.signedIn = true; }), StageKind::permissions,
         {{{false, true}, {false, false}, {true, false}, {false, false}}}, false},
        {"ready, signed out", all, StageKind::signIn, {{{true, false}, {true, false}, {false, true}, {false, false}}}, false},
        {"ready, signed in", with(all, [](auto& i) { i.signedIn = true; }), StageKind::start,
         {{{true, false}, {true, false}, {true, false}, {false, true}}}, true},
        {"hosting with control and unattended",
         with(all, [](auto& i) { i.signedIn = i.sharing = i.control = i.unattended = true; }), StageKind::start,
         {{{true, false}, {true, false}, {true, false}, {true, true}}}, false},
        {"sharing with unattended off", with(all, [](auto& i) { i.signedIn = i.sharing = i.control = true; }), StageKind::start,
         {{{true, false}, {true, false}, {true, false}, {false, true}}}, true},
        {"sharing without control", with(all, [](auto& i) { i.signedIn = i.sharing = i.unattended = true; }), StageKind::start,
         {{{true, false}, {true, false}, {true, false}, {false, true}}}, true},
    };
    const std::array<std::string_view, 4> titles{"권한 설정", "앱 다시 열기", "Apple 로그인", "연결 시작"};
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, since the expectations below sit on the same
        // lines for every row.
        SCOPED_TRACE(c.name);
        const HomeSetupStage stage(c.in);
        EXPECT_EQ(stage.kind(), c.kind);
        EXPECT_EQ(stage.showsStartButton(), c.startButton);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(stage.steps()[i].number, int(i + 1));
            EXPECT_EQ(stage.steps()[i].title, titles[i]);
            EXPECT_EQ(stage.steps()[i].done, c.steps[i].done) << "step " << i + 1;
            EXPECT_EQ(stage.steps()[i].current, c.steps[i].current) << "step " << i + 1;
        }
    }
}

TEST(HomeSetupStage, StartTitleAndNames) {
    HomeSetupInputs in;
    // Default inputs put the stage at permissions, yet the title is already the start title: only
    // `busy` changes it here.
    EXPECT_EQ(HomeSetupStage(in).startTitle(), "원격 연결 시작");
    in.busy = true;
    EXPECT_EQ(HomeSetupStage(in).startTitle(), "연결 준비 중…");
    EXPECT_EQ(HomeSetupStage::name(StageKind::relaunch), "relaunch");
    EXPECT_EQ(HomeSetupStage::name(StageKind::start), "start");
    EXPECT_EQ(HomeSetupStage::name(StageKind::signIn), "signIn");
    EXPECT_EQ(HomeSetupStage::name(StageKind::permissions), "permissions");
}

TEST(SettingsPageRules, IdleCaptureOptionsAreExactlyFive) {
    const std::vector<std::pair<std::string_view, std::int64_t>> expected{
        {"즉시", 0}, {"1분 후", 1}, {"5분 후", 5}, {"10분 후", 10}, {"30분 후", 30}};
    const auto& options = idleCaptureOptions();
    // Stops the test on a size mismatch, as the loop would otherwise index past the end of a
    // shorter options list.
    ASSERT_EQ(options.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(options[i].title, expected[i].first);
        EXPECT_EQ(options[i].minutes, expected[i].second);
    }
}

// The line is the short version, a space and the build in parentheses. A missing key, or a value
// that is not a string, leaves its part empty but keeps the frame: {} gives " ()" and the number
// 1.4 with build "87" gives " (87)".
TEST(SettingsPageRules, VersionLine) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {R"({"CFBundleShortVersionString":"1.4.2","CFBundleVersion":"87"})", "1.4.2 (87)"},
        {R"({})", " ()"},
        {R"({"CFBundleShortVersionString":"1.4.2"})", "1.4.2 ()"},
        {R"({"CFBundleShortVersionString":1.4,"CFBundleVersion":"87"})", " (87)"},
    };
    for (const auto& [json, line] : cases)
        EXPECT_EQ(bundleVersionLine(Platform::InfoPlist(Platform::Json::parse(std::string_view(json)))), line) << json;
}

TEST(SettingsPageRules, UpdateCard) {
    using B = UpdateCard::Button;
    struct Case {
        const char* name;
        UpdateCardTerms terms;
        UpdateCard card;
    };
    // The terms read, in order: deferred, installing, configured, probing, connection. Deferred
    // picks the install button, which a connection or a running installation holds back; otherwise
    // the check button shows, held back by probing, installing or a missing configuration. The
    // card's last flag is set in the unconfigured row alone.
    const std::vector<Case> cases{
        {"deferred, a connection", {true, false, true, false, true}, {B::install, false, false}},
        {"deferred, installing", {true, true, true, false, false}, {B::install, false, false}},
        {"deferred, free", {true, false, true, false, false}, {B::install, true, false}},
        {"unconfigured", {false, false, false, false, false}, {B::check, false, true}},
        {"configured", {false, false, true, false, false}, {B::check, true, false}},
        {"configured, probing", {false, false, true, true, false}, {B::check, false, false}},
        {"configured, installing", {false, true, true, false, false}, {B::check, false, false}},
        // A connection does not stop the check: the updater then probes for information only.
        {"configured, a connection", {false, false, true, false, true}, {B::check, true, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(updateCard(c.terms), c.card) << c.name;
}

TEST(SettingsPageRules, TurnOffNeedsSharingAndIdle) {
    EXPECT_TRUE(turnOffRemoteAccessEnabled(true, false));
    EXPECT_FALSE(turnOffRemoteAccessEnabled(false, false));
    EXPECT_FALSE(turnOffRemoteAccessEnabled(true, true));
}

// The prompt needs a signed-out account and at least one of three gaps: no screen permission, no
// accessibility permission, or a restart owed. Signing in hides it even with all three gaps
// present.
TEST(AccountPageRules, PromptAndConnectionText) {
    // signedIn, screen, accessibility, restart → prompt
    EXPECT_FALSE(accountShowsPreparationPrompt(false, true, true, false));
    EXPECT_TRUE(accountShowsPreparationPrompt(false, true, false, false));
    EXPECT_TRUE(accountShowsPreparationPrompt(false, false, true, false));
    EXPECT_TRUE(accountShowsPreparationPrompt(false, true, true, true));
    EXPECT_FALSE(accountShowsPreparationPrompt(true, false, false, true));
    // The status text passes through only when the first argument is true; otherwise the hint to
    // switch remote access on replaces it, even though the status given says connected.
    EXPECT_EQ(accountConnectionText(false, "연결됨"), "이 Mac의 원격 접속을 켜면 같은 Apple 계정에서 바로 연결할 수 있어요.");
    EXPECT_EQ(accountConnectionText(true, "연결됨"), "연결됨");
}

TEST(DetailsPageRules, VerificationCodeIsTheKeysDigest) {
    const auto identity = DeviceIdentity::load(true);
    const std::string code = verificationCode(identity);
    ASSERT_EQ(code.size(), 64u);
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
    EXPECT_EQ(code, Platform::hexString(Platform::Crypto::sha256(identity.publicKey())));
    // A second load(true) has to bring another key, so its code differs too.
    EXPECT_NE(code, verificationCode(DeviceIdentity::load(true)));
}

TEST(PrivacyLink, Table) {
    const std::string ko = "https://example.test/legal/privacy-ko.html";
    const std::string en = "https://example.test/legal/privacy-en.html";
    const std::string english = "개인정보처리방침·문의 (영어)";
    const std::string plain = "개인정보처리방침·문의";
    struct Case {
        std::optional<std::string> address;
        const char* language;
        std::optional<PrivacyLink> link;
    };
    // A /legal/privacy-ko.html address follows the reader's language: ko keeps it, every other
    // language in the table gets the privacy-en page, and languages other than ko and en also get
    // the label that names the page as English. The kok and enm rows prove that whole codes are
    // compared, not their first two letters. An https address with another page stays as given,
    // with the plain label. The scheme is matched in lower case, so HTTPS gives no link, like
    // http, an empty text or no address.
    const std::vector<Case> cases{
        {ko, "ko", PrivacyLink{plain, ko}},
        {ko, "en", PrivacyLink{plain, en}},
        {ko, "ja", PrivacyLink{english, en}},
        {ko, "kok", PrivacyLink{english, en}},
        {ko, "enm", PrivacyLink{english, en}},
        {std::string("https://example.test/policy.html"), "ko", PrivacyLink{plain, "https://example.test/policy.html"}},
        {std::string("https://example.test/policy.html"), "ja", PrivacyLink{plain, "https://example.test/policy.html"}},
        {std::string("http://example.test/legal/privacy-ko.html"), "ko", std::nullopt},
        {std::string("HTTPS://example.test/legal/privacy-ko.html"), "ko", std::nullopt},
        {std::string("not an address"), "ko", std::nullopt},
        {std::string(""), "ko", std::nullopt},
        {std::nullopt, "ko", std::nullopt},
    };
    for (const auto& c : cases) {
        // Built for every row because the call takes a pointer; it must outlive that call. A row
        // without an address passes a null pointer instead of a pointer to an empty value.
        const auto value = c.address ? Platform::Json::Value(*c.address) : Platform::Json::Value();
        EXPECT_EQ(privacyPolicyLink(c.address ? &value : nullptr, c.language), c.link)
            << c.address.value_or("<none>") << " " << c.language;
    }
    // A setting of the wrong JSON type counts as no address.
    const Platform::Json::Value number(5.0);
    EXPECT_EQ(privacyPolicyLink(&number, "ko"), std::nullopt);
}

// The code is what stands before the first `_`, `-` or `.`, so kok_IN keeps its three letters. An
// empty name, C and POSIX name no language and give en; C.UTF-8 does so after the cut.
TEST(PrivacyLink, LanguageCodeOfLocale) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {"ko_KR.UTF-8", "ko"}, {"en_US", "en"}, {"kok_IN", "kok"}, {"ja", "ja"}, {"", "en"},
        {"C", "en"},           {"POSIX", "en"}, {"C.UTF-8", "en"}, {"de_DE@euro", "de"}, {"pt-BR", "pt"}};
    for (const auto& [name, code] : cases) EXPECT_EQ(languageCodeOfLocale(name), code) << name;
}

TEST(ThirdPartyNotices, TextOrFailure) {
    ::Testing::TempDir dir("notices");
    const auto good = dir.path() / "ThirdPartyNotices.txt";
    // The unnamed stream closes at the end of the statement, so the text is written out before the
    // next line reads it.
    std::ofstream(good) << "Qt 6 — LGPL-3.0\n";
    EXPECT_EQ(thirdPartyNoticesText(good), "Qt 6 — LGPL-3.0\n");
    const auto bad = dir.path() / "bad.txt";
    // 0xFF and 0xFE never occur in valid UTF-8. The whole file is then refused, and the readable
    // `abc` before them is not shown.
    std::ofstream(bad, std::ios::binary) << "abc\xff\xfe";
    const std::string failure = "라이선스 파일을 읽을 수 없습니다.";
    EXPECT_EQ(thirdPartyNoticesText(bad), failure);
    EXPECT_EQ(thirdPartyNoticesText(dir.path() / "missing.txt"), failure);
    // Read again each time: a changed file shows its new text.
    std::ofstream(good) << "GStreamer — LGPL-2.1\n";
    EXPECT_EQ(thirdPartyNoticesText(good), "GStreamer — LGPL-2.1\n");
}

} // namespace
} // namespace Kaldrevian::Interface
