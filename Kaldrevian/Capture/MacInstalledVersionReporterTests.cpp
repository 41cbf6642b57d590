// The version reporter against the account fixture over real TLS, every
// wait in virtual time.
#include "Kaldrevian/Capture/MacInstalledVersionReporter.h"
#include "Kaldrevian/Capture/tests/SignedInAccount.h"
#include "Platform/Core/ContinuousSleep.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using Platform::Json::Value;
using Testing::AccountFixture;
using Strings = std::vector<std::string>;

namespace {

// Path and key are spelled out here, so a change to the class constants fails these tests.
const char* endpoint = "/v1/device-version";
const char* storedKey = "host.acknowledgedInstalledVersion";
const char* model = "Standard PC (Q35 + ICH9, 2009)";

class VersionReporterTest : public ::testing::Test {
protected:
    Platform::ScopedVirtualClock clock;
    Testing::ServiceOrigin origin;
    Testing::SignedInAccount signedIn{origin, clock.shared()};
    Platform::UserDefaults& defaults = signedIn.defaults;
    std::shared_ptr<CloudAccount>& account = signedIn.account;
    Platform::InfoPlist bundle{bundleStrings("2.4.1", "241")};
    std::optional<std::string> modelBytes = std::string(model);
    std::vector<double> sleeps;
    // Declared after the members that make and its lambdas use: members are built in order and
    // destroyed in reverse, so the reporter is created last of these and goes first.
    std::unique_ptr<MacInstalledVersionReporter> reporter = make();

    // An absent argument leaves its key out altogether, which is how the missing-string cases are
    // built.
    static Value bundleStrings(std::optional<std::string> version, std::optional<std::string> build) {
        Value v = Value::object();
        if (version) v.set("CFBundleShortVersionString", *version);
        if (build) v.set("CFBundleVersion", *build);
        return v;
    }
    void TearDown() override {
        // The worker has to finish before the loop's remaining work is discarded.
        stop();
        Platform::MainActor::loop().discardAll();
    }
    // Ends the reporter and lets its cancelled worker finish on the main
    // actor: a discarded resumption would leave the worker's frame behind.
    void stop() {
        // The handle is copied first because reset destroys the reporter that holds it. The
        // destructor only requests cancellation, so the loop must still run until the worker
        // returns.
        const auto worker = reporter ? reporter->worker : Platform::TaskHandle{};
        reporter.reset();
        if (worker.isValid()) {
            EXPECT_TRUE(Platform::MainActor::loop().runUntil([&] { return worker.isDone(); }, Platform::seconds(10)));
        }
    }
    std::unique_ptr<MacInstalledVersionReporter> make() {
        MacInstalledVersionReporter::Services s;
        s.infoPlist = &bundle;
        s.defaults = &defaults;
        // A fixed version keeps the expected bodies the same on every machine.
        s.osVersion = [] { return std::string("12.5.0"); };
        // Reads the member at call time, so a test can change it after the reporter was made.
        s.modelBytes = [this] { return modelBytes; };
        s.sleep = [this](Platform::Duration d) -> Platform::Task<void> {
            // Recorded before the wait starts, so untilSleeps can return while that wait is still
            // pending and the test can then advance the clock.
            sleeps.push_back(Platform::toSeconds(d));
            co_await Platform::sleepOnContinuousClock(d);
        };
        return std::make_unique<MacInstalledVersionReporter>(s);
    }
    // The order must match the list update builds, since scopes are compared element by element.
    Strings scope(const std::string& lastModel = model) const {
        return {origin.baseURL(), "user-1", signedIn.credential.deviceId, "2.4.1", "241", "12.5.0", lastModel};
    }
    std::optional<Strings> stored() const {
        auto v = defaults.value(storedKey);
        if (!v || !v->isArray()) return std::nullopt;
        Strings out;
        // A non-string entry becomes "?", so a badly stored scope shows up as a mismatch instead
        // of being skipped.
        for (const auto& s : v->asArray()) out.push_back(s.isString() ? s.asString() : "?");
        return out;
    }
    void reply(const std::string& body, int times = -1, int status = 200) {
        origin.account().script("POST", endpoint, AccountFixture::Scripted{status, {}, body, times});
    }
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        // Requests to other paths are left out, so the counts cover version reports alone.
        for (const auto& r : origin.account().requests()) {
            if (r.path == endpoint) out.push_back(r.method + " " + r.body);
        }
        return out;
    }
    void untilDone() {
        ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return reporter->worker.isDone(); }, Platform::seconds(20)));
    }
    void untilSleeps(size_t n) {
        ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return sleeps.size() >= n; }, Platform::seconds(20)));
    }
    void advance(double s) { Platform::MainActor::loop().advance(Platform::seconds(s)); }
    // Keys are expected in alphabetical order, although update sets version first.
    const std::string fullBody = std::string("POST {\"build\":\"241\",\"model\":\"") + model +
                                 "\",\"os\":\"12.5.0\",\"version\":\"2.4.1\"}";
};

} // namespace

TEST_F(VersionReporterTest, ReportsOnceAndRemembersTheAcknowledgedScope) {
    // The extra key checks that unknown fields do not spoil an acknowledgement.
    reply("{\"version\":\"2.4.1\",\"build\":\"241\",\"extra\":1}");
    reporter->update(account);
    EXPECT_EQ(reporter->scope, scope());
    untilDone();
    EXPECT_EQ(bodies(), Strings{fullBody});
    EXPECT_EQ(stored(), scope());
    EXPECT_TRUE(sleeps.empty());

    reporter->update(account); // the same scope
    Platform::MainActor::loop().drain();
    EXPECT_EQ(bodies().size(), 1u);
    // After a restart the stored scope says it was reported.
    reporter = make();
    // The new reporter has no scope in memory, so it gets past the first comparison and stops at
    // the stored one: the scope is set but no worker starts.
    reporter->update(account);
    EXPECT_EQ(reporter->scope, scope());
    EXPECT_FALSE(reporter->worker.isValid());
    Platform::MainActor::loop().drain();
    EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(VersionReporterTest, WhatIsNotAnAcknowledgementIsRetriedWithBackOff) {
    // Each case must end in the same back-off, whether the reply fails to decode, decodes to
    // nothing or names other figures.
    struct Case {
        const char* name;
        std::string body;
        int status;
    } cases[] = {
        {"another build", "{\"version\":\"2.4.1\",\"build\":\"240\"}", 200},
        {"another version", "{\"version\":\"2.4.0\",\"build\":\"241\"}", 200},
        {"null", "null", 200},
        {"a key missing", "{\"version\":\"2.4.1\"}", 200},
        {"an error status", "{}", 500},
    };
    for (const auto& c : cases) {
        // The previous worker is finished before the records are cleared, so nothing it does late
        // can count towards the next case.
        stop();
        origin.account().clearRequests();
        sleeps.clear();
        reply(c.body, 3, c.status);
        reporter = make();
        reporter->update(account);
        untilSleeps(1);
        // The first wait is 60 seconds and the second 120. The third, 240, is recorded but never
        // run out, so exactly three requests are seen.
        advance(60);
        untilSleeps(2);
        advance(120);
        untilSleeps(3);
        EXPECT_EQ(bodies(), (Strings{fullBody, fullBody, fullBody})) << c.name;
        EXPECT_EQ(sleeps, (std::vector<double>{60, 120, 240})) << c.name;
        EXPECT_FALSE(stored()) << c.name;
    }
}

TEST_F(VersionReporterTest, WithoutAModelTheKeyIsLeftOut) {
    // Takes effect although the reporter already exists, because the model is read during update.
    modelBytes.reset();
    reply("{\"version\":\"2.4.1\",\"build\":\"241\"}");
    reporter->update(account);
    untilDone();
    EXPECT_EQ(bodies(), Strings{"POST {\"build\":\"241\",\"os\":\"12.5.0\",\"version\":\"2.4.1\"}"});
    // The stored scope keeps seven entries; the missing model is an empty string there, while the
    // body has no such key.
    EXPECT_EQ(stored(), scope(""));
}

TEST_F(VersionReporterTest, SigningOutForgetsTheScopeSoTheNextSignInReportsAgain) {
    reply("{\"version\":\"2.4.1\",\"build\":\"241\"}");
    reporter->update(account);
    untilDone();
    account->credential = std::nullopt;
    // With the credential gone, update clears the scope in memory and the stored one as well.
    reporter->update(account);
    EXPECT_FALSE(reporter->scope);
    EXPECT_FALSE(defaults.value(storedKey));

    // The same credential comes back, so the scope equals the first one. A second request appears
    // only because the stored copy was removed at sign-out.
    account->adoptCredential(CloudCredential::decode(Platform::view(signedIn.credential.json)));
    reporter->update(account);
    untilDone();
    EXPECT_EQ(bodies().size(), 2u);
    EXPECT_EQ(stored(), scope());
}

TEST_F(VersionReporterTest, ReauthenticationStopsTheLoopAndClearsTheScope) {
    reply("{}", -1, 500);
    reporter->update(account);
    untilSleeps(1);
    // A running loop stops at its next check by itself.
    account->requiresReauthentication = true;
    // The worker is asleep when the flag is set and notices it only after its 60 seconds, then
    // returns before posting. The request count therefore stays at one.
    advance(60);
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return reporter->worker.isDone(); }, Platform::seconds(10)));
    EXPECT_EQ(bodies().size(), 1u);
    // The worker stopped by itself without touching the reporter's scope. That scope is still set,
    // so the next update also removes this planted value.
    defaults.set(storedKey, Value(Platform::Json::Array{Value("x")}));
    reporter->update(account);
    EXPECT_FALSE(reporter->scope);
    EXPECT_FALSE(reporter->worker.isValid());
    EXPECT_FALSE(defaults.value(storedKey));
}

TEST_F(VersionReporterTest, AnotherDeviceOrMissingBundleStringsEndTheReport) {
    reply("{}", -1, 500);
    reporter->update(account);
    untilSleeps(1);
    // No update follows, so the worker has to find the changed device id by itself when its wait
    // ends.
    signedIn.switchToAnotherDevice();
    advance(60);
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return reporter->worker.isDone(); }, Platform::seconds(10)));
    EXPECT_EQ(bodies().size(), 1u);

    for (auto strings : {bundleStrings(std::nullopt, "241"), bundleStrings("2.4.1", std::nullopt)}) {
        // The services point at this member, so it is replaced in place. The fresh reporter made
        // next starts without a scope.
        bundle = Platform::InfoPlist(strings);
        reporter = make();
        reporter->update(account);
        EXPECT_FALSE(reporter->scope);
        EXPECT_FALSE(reporter->worker.isValid());
    }
    Value numeric = Value::object();
    // A number in place of the version string must count as missing, not be converted to text.
    numeric.set("CFBundleShortVersionString", 2);
    numeric.set("CFBundleVersion", "241");
    bundle = Platform::InfoPlist(numeric);
    reporter = make();
    reporter->update(account);
    EXPECT_FALSE(reporter->scope);
}

TEST(VersionReporterFigures, ModelFollowsTheLengthRule) {
    // With the terminator counted, 63 bytes make 64 and pass, while 64 make 65 and are refused.
    // The "ab\0cd" case passes its size of 5 explicitly, since the string would otherwise end at
    // the zero byte. In the last case the first C3 has its continuation byte and is kept; the
    // final one has none and is replaced.
    struct Case {
        std::optional<std::string> raw;
        std::optional<std::string> model;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {std::string(""), std::nullopt},
        {std::string("x"), std::string("x")},
        {std::string(63, 'm'), std::string(63, 'm')},
        {std::string(64, 'm'), std::nullopt},
        {std::string("ab\0cd", 5), std::string("ab")},
        {std::string("Mac\xFF"), std::string("Mac\xEF\xBF\xBD")},
        {std::string("\xC3\xA9t\xC3"), std::string("\xC3\xA9t\xEF\xBF\xBD")},
    };
    for (const auto& c : cases) EXPECT_EQ(MacInstalledVersionReporter::modelFrom(c.raw), c.model) << c.raw.value_or("<none>");
}

TEST(VersionReporterFigures, OperatingSystemVersionAsThreeNumbers) {
    const std::string bookworm = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n";
    // "trixie/sid" has no leading digits, so os-release decides. 22.04 becomes 22.4.0 because
    // components are numbers and lose leading zeros, and a fourth component is dropped. The kernel
    // release counts only when neither file gives a number.
    struct Case {
        std::optional<std::string> osRelease, debian;
        std::string kernel, expected;
    } cases[] = {
        {bookworm, std::string("12.5\n"), "6.1.0-18-amd64", "12.5.0"},
        {bookworm, std::string("trixie/sid\n"), "6.1.0-18-amd64", "12.0.0"},
        {bookworm, std::string("11.9"), "6.1.0", "12.0.0"},
        {bookworm, std::nullopt, "6.1.0", "12.0.0"},
        {std::string("VERSION_ID=22.04\n"), std::nullopt, "6.1.0", "22.4.0"},
        {std::string("VERSION_ID='1.2.3.4'\n"), std::nullopt, "", "1.2.3"},
        {std::nullopt, std::string("12.5"), "6.1.0", "12.5.0"},
        {std::string("ID=arch\n"), std::nullopt, "6.5.3-arch1-1", "6.5.3"},
        {std::nullopt, std::nullopt, "6.1.0-18-amd64", "6.1.0"},
        {std::nullopt, std::nullopt, "weird", "0.0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MacInstalledVersionReporter::osVersionFrom(c.osRelease, c.debian, c.kernel), c.expected)
            << c.osRelease.value_or("<none>") << " / " << c.debian.value_or("<none>") << " / " << c.kernel;
    }
    // This machine's own reading has the shape.
    const auto own = MacInstalledVersionReporter::systemOSVersion();
    // The numbers depend on the machine, so only the two dots between three parts are checked.
    EXPECT_EQ(std::count(own.begin(), own.end(), '.'), 2) << own;
}
