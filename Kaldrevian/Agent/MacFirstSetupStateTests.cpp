#include "Kaldrevian/Agent/MacFirstSetupState.h"
#include "Platform/Core/Settings.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

namespace Kaldrevian {
namespace {

MacFirstSetupState decodeText(const std::string& text) { return MacFirstSetupState::decode(Platform::toBytes(text)); }

TEST(MacFirstSetupStateTest, DecodingRules) {
    EXPECT_EQ(decodeText("{}"), MacFirstSetupState{});
    auto s = decodeText(R"({"active":true,"started":true,"completed":null})");
    EXPECT_TRUE(s.active);
    EXPECT_FALSE(s.completed);
    EXPECT_FALSE(decodeText(R"({"active":true,"started":true,"fileAccessRequested":false})").fileAccessRequested);
    EXPECT_THROW(decodeText(R"({"active":1})"), Wire::DecodingError);
    EXPECT_THROW(decodeText(R"([true])"), Wire::DecodingError);
    EXPECT_THROW(decodeText("not json"), Wire::DecodingError);
}

// What load gives for what is stored: a failure is the all-false record.
TEST(MacFirstSetupStateTest, LoadTable) {
    MacFirstSetupState unknownKey;
    unknownKey.started = true;
    MacFirstSetupState verified;
    verified.fileVerified = true;
    verified.fileAccessRequested = true;
    MacFirstSetupState activeStarted;
    activeStarted.active = activeStarted.started = activeStarted.fileAccessRequested = true;
    MacFirstSetupState onlyActive;
    onlyActive.active = true;
    const struct {
        const char* name;
        std::optional<std::string> stored;
        MacFirstSetupState expected;
    } cases[] = {
        {"nothing stored", std::nullopt, {}},
        {"fileVerified without fileAccessRequested", R"({"fileVerified":true})", verified},
        {"active and started", R"({"active":true,"started":true})", activeStarted},
        {"only active", R"({"active":true})", onlyActive},
        {"a string for started", R"({"active":true,"started":"yes"})", {}},
        {"not an object", R"([true])", {}},
        {"not JSON", "{", {}},
        {"an unknown key", R"({"started":true,"colour":"blue"})", unknownKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::Testing::TempDir dir;
        Platform::UserDefaults defaults(dir / "defaults.json");
        if (c.stored) defaults.setData("onboarding.firstSetup.v1", Platform::toBytes(*c.stored));
        EXPECT_EQ(MacFirstSetupState::load(defaults), c.expected);
        if (c.stored) {
            EXPECT_EQ(defaults.data("onboarding.firstSetup.v1"), Platform::toBytes(*c.stored)) << "left in place";
        }
    }
}

TEST(MacFirstSetupStateTest, FilesVerified) {
    using F = MacFirstSetupState::FolderCheck;
    const struct {
        std::vector<F> checks;
        bool configured, expected;
    } cases[] = {
        {{F::readable, F::missing, F::readable}, true, true},
        {{F::readable, F::missing, F::readable}, false, false},
        {{F::missing, F::missing, F::missing}, true, true},
        {{F::readable, F::readable}, true, false},
        {{F::readable, F::readable, F::readable, F::readable}, true, false},
        {{}, true, false},
        {{F::readable, F::denied, F::readable}, true, false},
        {{F::readable, F::readable, F::unavailable}, true, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(MacFirstSetupState::filesVerified(cases[i].checks, cases[i].configured), cases[i].expected) << i;
}

TEST(MacFirstSetupStateTest, StepsInOrderWithTheirNames) {
    using S = MacFirstSetupState::Step;
    const std::pair<S, const char*> order[] = {
        {S::welcome, "welcome"}, {S::screen, "screen"},   {S::accessibility, "accessibility"}, {S::files, "files"},
        {S::background, "background"}, {S::restart, "restart"}, {S::capture, "capture"}, {S::login, "login"},
        {S::connecting, "connecting"}, {S::complete, "complete"},
    };
    for (size_t i = 0; i < std::size(order); ++i) {
        EXPECT_EQ(static_cast<size_t>(order[i].first), i);
        EXPECT_STREQ(MacFirstSetupState::name(order[i].first), order[i].second);
    }
}

// Each case starts from every fact true and the record started, then changes
// what it names; the first rule that applies wins.
TEST(MacFirstSetupStateTest, CurrentStepTable) {
    using S = MacFirstSetupState::Step;
    using R = MacFirstSetupState;
    using Facts = MacFirstSetupState::Facts;
    const struct {
        const char* name;
        void (*change)(R&, Facts&);
        S expected;
    } cases[] = {
        {"everything done", [](R&, Facts&) {}, S::complete},
        {"not started", [](R& r, Facts& f) { r.started = false; f.screenAllowed = false; }, S::welcome},
        {"no screen recording", [](R&, Facts& f) { f.screenAllowed = false; f.accessibilityAllowed = false; }, S::screen},
        {"no accessibility", [](R&, Facts& f) { f.accessibilityAllowed = false; f.restartRequired = true; }, S::accessibility},
        {"stored verdict, not revalidated", [](R&, Facts& f) { f.fileChecksRevalidated = false; }, S::files},
        {"revalidated but no stored verdict", [](R& r, Facts&) { r.fileVerified = false; }, S::files},
        {"files deferred", [](R& r, Facts& f) { r.fileVerified = false; r.fileDeferred = true; f.fileChecksRevalidated = false; }, S::complete},
        {"background not ready", [](R&, Facts& f) { f.backgroundReady = false; }, S::background},
        {"background deferred", [](R& r, Facts& f) { r.backgroundDeferred = true; f.backgroundReady = false; }, S::complete},
        {"relaunch owed over a passed capture", [](R&, Facts& f) { f.restartRequired = true; }, S::restart},
        {"capture not passed", [](R&, Facts& f) { f.captureVerified = false; f.signedIn = false; }, S::capture},
        {"signed out", [](R&, Facts& f) { f.signedIn = false; f.acceptsAccountConnections = false; }, S::login},
        {"signed in, not accepting", [](R&, Facts& f) { f.acceptsAccountConnections = false; }, S::connecting},
        {"other fields play no part",
         [](R& r, Facts&) { r.active = false; r.completed = true; r.prerequisitesReady = false; r.fileAccessRequested = false; },
         S::complete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        R record;
        record.active = record.started = record.fileVerified = true;
        Facts facts{true, true, true, true, false, true, true, true};
        c.change(record, facts);
        EXPECT_EQ(MacFirstSetupState::name(MacFirstSetupState::currentStep(record, facts)),
                  std::string(MacFirstSetupState::name(c.expected)));
    }
}

TEST(MacFirstSetupStateTest, EncodingWritesAllEightKeys) {
    MacFirstSetupState s;
    s.active = true;
    s.completed = true;
    const auto text = std::string(reinterpret_cast<const char*>(s.encode().data()), s.encode().size());
    EXPECT_EQ(text, R"({"active":true,"backgroundDeferred":false,"completed":true,"fileAccessRequested":false,)"
                    R"("fileDeferred":false,"fileVerified":false,"prerequisitesReady":false,"started":false})");
    EXPECT_EQ(MacFirstSetupState::decode(s.encode()), s);
}

TEST(MacFirstSetupStateTest, StorageUnderItsKey) {
    ::Testing::TempDir dir;
    Platform::UserDefaults defaults(dir / "defaults.json");
    MacFirstSetupState s;
    s.started = true;
    MacFirstSetupState::save(defaults, s);
    EXPECT_TRUE(defaults.data("onboarding.firstSetup.v1"));
    EXPECT_EQ(MacFirstSetupState::load(Platform::UserDefaults(dir / "defaults.json")), s);
}

TEST(MacFirstSetupStateTest, LaunchMarker) {
    ::Testing::TempDir dir;
    const auto file = dir / "defaults.json";
    constexpr const char* key = "onboarding.permissionSetupLaunch";
    {
        Platform::UserDefaults defaults(file);
        defaults.set(key, Platform::Json::Value(std::string("launch-1")));
        MacPermissionSetupProgress earlier(defaults, "launch-1");
        EXPECT_TRUE(earlier.isCurrentLaunch()) << "its own marker stays";
        EXPECT_FALSE(earlier.screenVisited || earlier.accessibilityVisited);
    }
    Platform::UserDefaults defaults(file);
    MacPermissionSetupProgress next(defaults, "launch-2");
    EXPECT_FALSE(Platform::UserDefaults(file).value(key)) << "another launch's marker is removed";
    EXPECT_FALSE(next.isCurrentLaunch());
    next.markAccessibilityVisited();
    EXPECT_TRUE(next.accessibilityVisited);
    EXPECT_FALSE(next.screenVisited);
    EXPECT_EQ(Platform::UserDefaults(file).string(key), std::optional<std::string>("launch-2"));
    EXPECT_TRUE(next.isCurrentLaunch());
    next.markScreenVisited();
    EXPECT_TRUE(next.screenVisited);
    defaults.set(key, Platform::Json::Value(std::string("launch-3")));
    EXPECT_FALSE(next.isCurrentLaunch());
}

TEST(MacFirstSetupStateTest, CaptureProof) {
    ::Testing::TempDir dir;
    const auto file = dir / "defaults.json";
    constexpr const char* version = "onboarding.captureVerifiedVersion";
    constexpr const char* pending = "onboarding.captureVerificationPending";
    Platform::UserDefaults defaults(file);
    MacCaptureSetupProof proof{&defaults};
    auto disk = [&] { return Platform::UserDefaults(file); };
    EXPECT_FALSE(proof.isVerified());
    EXPECT_FALSE(proof.isPending());

    proof.markVerified();
    EXPECT_EQ(disk().integer(version), std::optional<std::int64_t>(1));
    EXPECT_FALSE(disk().value(pending));
    EXPECT_TRUE(proof.isVerified());

    proof.markPending();
    EXPECT_FALSE(disk().value(version));
    EXPECT_EQ(disk().boolean(pending), std::optional<bool>(true));
    EXPECT_TRUE(proof.isPending());
    EXPECT_FALSE(proof.isVerified());

    defaults.set(version, Platform::Json::Value(std::int64_t(1)));
    proof.invalidate();
    EXPECT_FALSE(disk().value(version));
    EXPECT_TRUE(proof.isPending()) << "an owed check stays owed";

    defaults.set(version, Platform::Json::Value(std::int64_t(1)));
    proof.clear();
    EXPECT_FALSE(disk().value(version));
    EXPECT_FALSE(disk().value(pending));

    for (auto stored : {Platform::Json::Value(std::int64_t(2)), Platform::Json::Value(std::int64_t(0)),
                        Platform::Json::Value(std::string("1")), Platform::Json::Value(true)}) {
        defaults.set(version, stored);
        EXPECT_FALSE(proof.isVerified()) << "only the integer 1 is proof";
    }
}

} // namespace
} // namespace Kaldrevian
