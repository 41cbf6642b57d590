// The wallpaper publisher against the account fixture over real TLS, with
// picture files made here and every wait in virtual time.
#include "Kaldrevian/Capture/MacWallpaperPublisher.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Capture/tests/SignedInAccount.h"
#include "Platform/Core/ContinuousSleep.h"
#include "Platform/Image/tests/JPEGTestImages.h"
#include <gtest/gtest.h>

#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>

using namespace Kaldrevian;
using Platform::Json::Value;
using ::Testing::AccountFixture;

namespace {

const char* wallpaperEndpoint = "/v1/device-wallpapers";

// Runs a real publisher against the scripted service; the picture source and the sleep are
// replaced so that each pass and wait is recorded. The members depend on their order: signedIn is
// built from origin and clock, and the references after it point into signedIn.
class WallpaperPublisherTest : public ::testing::Test {
protected:
    Platform::ScopedVirtualClock clock;
    Testing::ServiceOrigin origin;
    Testing::SignedInAccount signedIn{origin, clock.shared()};
    Platform::UserDefaults& defaults = signedIn.defaults;
    const Testing::TempDir& dir = signedIn.dir;
    std::shared_ptr<CloudAccount>& account = signedIn.account;
    const AccountFixture::Credential& credential = signedIn.credential;

    // Read afresh on every pass, so a test can change or clear it between waits.
    std::optional<std::string> pictureURL;
    std::vector<double> sleeps; // every wait of the worker, in seconds
    std::vector<double> passes; // virtual time of every look at the screen
    // Zero point of passes; a test that runs several rounds sets it again, because the virtual
    // clock keeps running.
    double start = 0;
    std::unique_ptr<MacWallpaperPublisher> publisher;

    void SetUp() override {
        start = Platform::continuousSeconds();
        publisher = makePublisher();
    }
    void TearDown() override {
        stop();
        Platform::MainActor::loop().discardAll();
    }
    // Ends the publisher and lets its cancelled worker finish on the main
    // actor: a discarded resumption would leave the worker's frame behind.
    void stop() {
        // The handle is copied first because reset destroys the publisher, whose destructor
        // cancels the worker; the copy is what lets the test wait for its end. A publisher that
        // was never updated has an invalid handle and nothing to wait for.
        const auto worker = publisher ? publisher->worker : Platform::TaskHandle{};
        publisher.reset();
        if (worker.isValid()) {
            EXPECT_TRUE(finishes(worker));
        }
    }
    static bool finishes(const Platform::TaskHandle& worker) {
        return Platform::MainActor::loop().runUntil([&] { return worker.isDone(); }, Platform::seconds(10));
    }
    std::unique_ptr<MacWallpaperPublisher> makePublisher() {
        MacWallpaperPublisher::Services s;
        // The lambdas capture the fixture, so the worker must have finished before the fixture
        // goes away; stop sees to that.
        s.desktopPictureURL = [this] {
            passes.push_back(Platform::continuousSeconds() - start);
            return pictureURL;
        };
        s.defaults = &defaults;
        s.sleep = [this](Platform::Duration d) -> Platform::Task<void> {
            // Recorded before the sleep begins, so a new entry means that the pass before it has
            // finished its requests and its changes to the settings.
            sleeps.push_back(Platform::toSeconds(d));
            co_await Platform::sleepOnContinuousClock(d);
        };
        return std::make_unique<MacWallpaperPublisher>(s);
    }

    // Spelled out by hand rather than taken from scopeKey, so that a change of the stored key's
    // format fails a test.
    std::string key() const { return "deviceWallpaper.v1." + origin.baseURL() + "|user-1|" + credential.deviceId; }
    std::string picture(const std::string& name, std::uint32_t left = 0xFF0000) {
        // At 640 by 480 the picture is larger than the 320 pixel limit, so the thumbnail has to be
        // scaled down.
        auto bytes = *Platform::Image::encodeJPEG(Platform::Image::Testing::twoHalves(640, 480, left, 0x0000FF), 90);
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the URL is handed out.
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return "file://" + (dir / name).string();
    }
    static std::string digestOf(const std::string& url) {
        // Goes through the same thumbnail code as the worker, so the digests match as long as
        // encoding the same file twice gives the same bytes.
        auto jpeg = MacWallpaperPublisher::thumbnailJPEG(url);
        EXPECT_TRUE(jpeg);
        // A missing thumbnail has already failed the expectation; empty bytes stand in so that the
        // test does not read an empty optional.
        return Platform::hexString(Platform::Crypto::sha256Bytes(jpeg.value_or(Platform::Bytes{})));
    }
    // A count of 1 lets a test queue different answers to the same method, used in the order they
    // were scripted; the default -1 keeps answering.
    void reply(const std::string& method, const std::string& body, int times = -1, int status = 200) {
        origin.account().script(method, wallpaperEndpoint, AccountFixture::Scripted{status, {}, body, times});
    }
    static std::string digestReply(const std::string& digest) { return "{\"digest\":\"" + digest + "\"}"; }

    // Runs the worker until it has begun its n-th wait.
    void untilSleeps(size_t n) {
        ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return sleeps.size() >= n; }, Platform::seconds(20)))
            << "the worker did not reach wait " << n;
    }
    void advance(double s) { Platform::MainActor::loop().advance(Platform::seconds(s)); }
    // Other requests to the fixture are left out, so expectations speak of wallpaper traffic
    // alone.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& r : origin.account().requests()) {
            if (r.path == wallpaperEndpoint) out.push_back(r.method);
        }
        return out;
    }
    std::vector<AccountFixture::Recorded> sentRequests() {
        std::vector<AccountFixture::Recorded> out;
        for (const auto& r : origin.account().requests()) {
            if (r.path == wallpaperEndpoint) out.push_back(r);
        }
        return out;
    }
    using Methods = std::vector<std::string>;
};

} // namespace

// With no stored digest the worker uploads without asking first. The matching acknowledgement
// stores the digest and sets the 60 s wait, and the second pass finds the same date and size and
// sends nothing.
TEST_F(WallpaperPublisherTest, FirstPassUploadsAndStoresTheAcknowledgedDigest) {
    pictureURL = picture("a.jpg");
    const auto digest = digestOf(*pictureURL);
    reply("PUT", digestReply(digest));
    publisher->update(account);
    EXPECT_EQ(publisher->scope, key());
    untilSleeps(1);

    auto requests = sentRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    const auto jpeg = MacWallpaperPublisher::thumbnailJPEG(*pictureURL);
    EXPECT_EQ(requests[0].body, "{\"jpeg\":\"" + Platform::base64Encode(*jpeg) + "\"}");
    EXPECT_TRUE(requests[0].header("Authorization").value_or("").starts_with("Bearer "));
    EXPECT_EQ(defaults.string(key()), digest);
    EXPECT_EQ(sleeps, std::vector<double>{60});

    advance(60);
    untilSleeps(2);
    EXPECT_EQ(passes, (std::vector<double>{0, 60}));
    EXPECT_EQ(sent(), Methods{"PUT"});
}

// A digest left by an earlier run is confirmed with one POST. After that the run trusts it, so
// even a thumbnail made again needs no request.
TEST_F(WallpaperPublisherTest, ANewRunAsksOnceAboutTheStoredDigest) {
    pictureURL = picture("a.jpg");
    const auto digest = digestOf(*pictureURL);
    defaults.set(key(), digest);
    reply("POST", digestReply(digest));
    publisher->update(account);
    untilSleeps(1);
    auto requests = sentRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body,
              "{\"deviceId\":\"" + credential.deviceId + "\",\"known\":\"" + digest + "\",\"metadataOnly\":true}");
    EXPECT_EQ(sleeps, std::vector<double>{60});

    // A new modification date with the same pixels: made again, nothing sent.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
    // The access time is left alone; the fixed modification time differs from that of the file
    // just written, which makes the worker encode it again.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.jpg").c_str(), times, 0), 0);
    advance(60);
    untilSleeps(2);
    // By this third pass the new date has been remembered, so the file counts as unchanged.
    advance(60);
    untilSleeps(3);
    EXPECT_EQ(sent(), Methods{"POST"});
    EXPECT_EQ(sleeps, (std::vector<double>{60, 60, 60}));
    EXPECT_EQ(defaults.string(key()), digest);
}

// Another digest, a missing one and a null one all differ from ours. The worker then forgets the
// stored digest and uploads at once, which is why there is one wait of 60 s and no back-off
// between POST and PUT.
TEST_F(WallpaperPublisherTest, AKnownCheckWithAnotherOrNoDigestUploadsInTheSamePass) {
    for (const std::string answer : {"{\"digest\":\"0000\"}", "{}", "{\"digest\":null}"}) {
        // Ends the worker of the round before, so that it cannot add requests or waits to this
        // one.
        stop();
        origin.account().clearRequests();
        sleeps.clear();
        pictureURL = picture("a.jpg");
        const auto digest = digestOf(*pictureURL);
        defaults.set(key(), digest);
        reply("POST", answer, 1);
        reply("PUT", digestReply(digest), 1);
        publisher = makePublisher();
        publisher->update(account);
        untilSleeps(1);
        EXPECT_EQ(sent(), (Methods{"POST", "PUT"})) << answer;
        EXPECT_EQ(defaults.string(key()), digest) << answer;
        EXPECT_EQ(sleeps, std::vector<double>{60}) << answer;
    }
}

// None of these answers confirms the digest. Each failed pass doubles the interval before waiting:
// 60 becomes 120, then 240, then 480, so the passes fall at 0, 120 and 120 + 240 = 360 s.
TEST_F(WallpaperPublisherTest, AnUnacknowledgedUploadIsRepeatedWithBackOff) {
    for (const std::string answer : {"null", "{\"digest\":\"0000\"}", "{}"}) {
        stop();
        origin.account().clearRequests();
        sleeps.clear();
        passes.clear();
        // The earlier rounds moved the virtual clock on, so pass times are counted from here.
        start = Platform::continuousSeconds();
        pictureURL = picture("a.jpg");
        reply("PUT", answer, 3);
        publisher = makePublisher();
        publisher->update(account);
        untilSleeps(1);
        advance(120);
        untilSleeps(2);
        advance(240);
        untilSleeps(3);
        EXPECT_EQ(sent(), (Methods{"PUT", "PUT", "PUT"})) << answer;
        EXPECT_EQ(sleeps, (std::vector<double>{120, 240, 480})) << answer;
        EXPECT_EQ(passes, (std::vector<double>{0, 120, 360})) << answer;
        // With nothing stored the next pass goes straight to PUT, so no POST appears among the
        // requests.
        EXPECT_FALSE(defaults.string(key())) << answer;
    }
}

TEST_F(WallpaperPublisherTest, ARefusedReplacementIsUploadedAgainAfterTheBackOff) {
    // The service holds another picture and refuses ours once: the digest the
    // service no longer holds must not make the next pass count as published.
    pictureURL = picture("a.jpg");
    const auto digest = digestOf(*pictureURL);
    defaults.set(key(), digest);
    reply("POST", digestReply("0000"), 1);
    reply("PUT", "null", 1);
    reply("PUT", digestReply(digest), 1);
    publisher->update(account);
    untilSleeps(1);
    EXPECT_EQ(sent(), (Methods{"POST", "PUT"}));
    EXPECT_FALSE(defaults.string(key()));
    EXPECT_EQ(sleeps, std::vector<double>{120});
    advance(120);
    untilSleeps(2);
    // The second pass has no stored digest to ask about, so it uploads without another POST, and
    // the acknowledgement brings the wait back to 60 s.
    EXPECT_EQ(sent(), (Methods{"POST", "PUT", "PUT"}));
    EXPECT_EQ(defaults.string(key()), digest);
    EXPECT_EQ(sleeps, (std::vector<double>{120, 60}));
}

// Unlike a failed upload, a failed question waits the current interval and doubles it afterwards:
// 60, 120, 240 s, with passes at 0, 60 and 60 + 120 = 180 s. The picture is not uploaded while the
// answer is unknown.
TEST_F(WallpaperPublisherTest, AFailedKnownCheckWaitsDoublingAndAsksAgain) {
    pictureURL = picture("a.jpg");
    defaults.set(key(), digestOf(*pictureURL));
    reply("POST", "{\"reason\":\"busy\"}", -1, 503);
    publisher->update(account);
    untilSleeps(1);
    advance(60);
    untilSleeps(2);
    advance(120);
    untilSleeps(3);
    EXPECT_EQ(sleeps, (std::vector<double>{60, 120, 240}));
    EXPECT_EQ(passes, (std::vector<double>{0, 60, 180}));
    EXPECT_EQ(sent(), (Methods{"POST", "POST", "POST"}));
}

// Any decoded record confirms the withdrawal, even one with another digest; null or an error
// status keeps the stored digest for a later attempt. Every case waits 120 s, because a file
// without a thumbnail is never remembered as published.
TEST_F(WallpaperPublisherTest, ADamagedPictureIsWithdrawnOnlyWhenADigestIsStored) {
    struct Case {
        const char* name;
        bool stored;
        std::string answer;
        int status;
        Methods expected;
        bool keptAfter;
    } cases[] = {
        {"answered {}", true, "{}", 200, {"DELETE"}, false},
        {"answered another digest", true, "{\"digest\":\"0000\"}", 200, {"DELETE"}, false},
        {"answered null", true, "null", 200, {"DELETE"}, true},
        {"refused", true, "{}", 500, {"DELETE"}, true},
        {"nothing stored", false, "{}", 200, {}, false},
    };
    std::ofstream(dir / "damaged.jpg") << "not a picture at all";
    for (const auto& c : cases) {
        stop();
        origin.account().clearRequests();
        sleeps.clear();
        // The null and refused cases leave their digest behind, which would otherwise carry over
        // into the next round.
        defaults.remove(key());
        // The value need not match a picture, since the worker asks only whether a digest is
        // stored.
        if (c.stored) defaults.set(key(), "1111");
        pictureURL = "file://" + (dir / "damaged.jpg").string();
        reply("DELETE", c.answer, 1, c.status);
        publisher = makePublisher();
        publisher->update(account);
        untilSleeps(1);
        EXPECT_EQ(sent(), c.expected) << c.name;
        EXPECT_EQ(bool(defaults.string(key())), c.keptAfter) << c.name;
        EXPECT_EQ(sleeps, std::vector<double>{120}) << c.name;
    }
    // Attributes that cannot be read: no withdrawal.
    stop();
    origin.account().clearRequests();
    defaults.set(key(), "1111");
    // Not a file URL, so there is no path to examine and the attributes count as unread; nothing
    // is fetched from the address.
    pictureURL = "https://127.0.0.1:9/remote.jpg";
    publisher = makePublisher();
    publisher->update(account);
    // The list still holds the wait of the last case, so one more than its present size is
    // awaited.
    untilSleeps(sleeps.size() + 1);
    EXPECT_EQ(sent(), Methods{});
    EXPECT_EQ(defaults.string(key()), "1111");
}

// Having nothing to publish is no failure: the wait stays at the current interval instead of
// doubling.
TEST_F(WallpaperPublisherTest, NoScreenOrNoPictureWaitsTheInterval) {
    pictureURL.reset();
    publisher->update(account);
    untilSleeps(1);
    advance(60);
    untilSleeps(2);
    EXPECT_EQ(sleeps, (std::vector<double>{60, 60}));
    EXPECT_EQ(passes, (std::vector<double>{0, 60}));
    EXPECT_EQ(sent(), Methods{});
}

// update is not called after the change, so the worker has to notice it on its own when it wakes
// from its wait.
TEST_F(WallpaperPublisherTest, ARunEndsWhenTheAccountSignsOutOrBelongsToAnotherDevice) {
    for (bool otherDevice : {false, true}) {
        stop();
        sleeps.clear();
        defaults.remove(key());
        // The first round ended signed out; the second needs the original credential again.
        account->adoptCredential(CloudCredential::decode(Platform::view(credential.json)));
        pictureURL = picture("a.jpg");
        reply("PUT", digestReply(digestOf(*pictureURL)), 1);
        publisher = makePublisher();
        publisher->update(account);
        untilSleeps(1);
        if (otherDevice) {
            signedIn.switchToAnotherDevice();
        } else {
            account->credential = std::nullopt;
        }
        origin.account().clearRequests();
        advance(60);
        ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return publisher->worker.isDone(); }, Platform::seconds(10)));
        // Still the one wait from before the change: the run ended at the check that opens the
        // pass.
        EXPECT_EQ(sleeps.size(), 1u);
        EXPECT_EQ(sent(), Methods{});
    }
}

TEST_F(WallpaperPublisherTest, UpdateFollowsTheScopeKey) {
    pictureURL.reset();
    EXPECT_EQ(MacWallpaperPublisher::scopeKey(*account), key());
    publisher->update(account);
    untilSleeps(1);
    // A copy of the handle, still able to show the cancellation after the publisher has dropped
    // its own.
    auto first = publisher->worker;
    // The same scope keeps its worker.
    publisher->update(account);
    EXPECT_FALSE(first.isCancelled());

    account->requiresReauthentication = true;
    EXPECT_FALSE(MacWallpaperPublisher::scopeKey(*account));
    publisher->update(account);
    EXPECT_TRUE(first.isCancelled());
    EXPECT_TRUE(finishes(first));
    EXPECT_FALSE(publisher->scope);
    EXPECT_FALSE(publisher->worker.isValid());

    account->requiresReauthentication = false;
    account->credential = std::nullopt;
    EXPECT_FALSE(MacWallpaperPublisher::scopeKey(*account));
    // The scope was already empty, so this call changes nothing.
    publisher->update(account);
    EXPECT_FALSE(publisher->scope);

    // The digests of other scopes stay in the defaults untouched.
    defaults.set("deviceWallpaper.v1.https://other.example|user-2|device-9", "2222");
    account->adoptCredential(CloudCredential::decode(Platform::view(credential.json)));
    publisher->update(account);
    EXPECT_EQ(publisher->scope, key());
    EXPECT_TRUE(publisher->worker.isValid());
    EXPECT_EQ(defaults.string("deviceWallpaper.v1.https://other.example|user-2|device-9"), "2222");
}
