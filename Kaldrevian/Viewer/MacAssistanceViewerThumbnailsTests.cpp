// The viewer's screen thumbnails over the file store in a scratch cache folder
// (XDG_CACHE_HOME pointed at it), the account fixture's signed-in owner and
// the thumbnail queue; the video retry at a scripted host on loopback.
#include "Kaldrevian/Viewer/tests/ViewerHostTestSupport.h"
#include "Platform/Core/Bytes.h"

#include "Platform/Video/PixelBuffer.h"
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
namespace fs = std::filesystem;
using Platform::Image::RGBAImage;
using Platform::Video::PixelBuffer;
using Platform::Video::PixelFormat;
using CM = ControlMessage;

// Builds an opaque grey image. The fill also writes the alpha bytes, so the loop resets every
// fourth byte from index 3: a 64 by 40 image has 10240 bytes, of which 2560 become 255.
RGBAImage grey(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
    RGBAImage img;
    img.width = w;
    img.height = h;
    img.rgba.assign(std::size_t(w) * h * 4, value);
    for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
    return img;
}

// Both chroma planes are set to the neutral 128, so the luma value alone decides the brightness:
// 120 gives a mid grey and 16 is video black.
std::shared_ptr<const PixelBuffer> yuvFrame(PixelFormat format, int w, int h, std::uint8_t y) {
    auto f = PixelBuffer::create(format, w, h);
    f->fill({y, 128, 128});
    return f;
}

// Gives each test its own cache folder and puts the process-wide variable back afterwards, so the
// file store does not touch the user's real cache and tests do not see each other's pictures.
class ViewerThumbnailsTest : public HostSessionHarness {
protected:
    ViewerThumbnailsTest() : HostSessionHarness(true) {}
    void SetUp() override {
        HostSessionHarness::SetUp();
        // The optional keeps a variable that was unset apart from one that was set to an empty
        // text, and TearDown restores either state.
        if (const char* v = std::getenv("XDG_CACHE_HOME")) oldCache = v;
        fs::create_directories(tmp / "cache");
        ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
    }
    void TearDown() override {
        // The harness is torn down while the variable still points at the scratch folder, so late
        // work there cannot reach the real cache.
        HostSessionHarness::TearDown();
        if (oldCache) ::setenv("XDG_CACHE_HOME", oldCache->c_str(), 1);
        else ::unsetenv("XDG_CACHE_HOME");
    }
    // Must match the folder the store builds below the cache folder, because the existence and
    // permission checks look here directly.
    fs::path root() const { return tmp / "cache/zorvik/MacScreenPreviews"; }
    static CloudDevice mac(const std::string& id, const std::string& platform = "macOS") {
        CloudDevice d;
        d.id = id;
        d.name = id;
        d.platform = platform;
        // The key bytes come from the length of the id, so "d1" and "d2" share a key of 32 bytes
        // of value 2. A test that needs a different key has to supply its own.
        d.publicKey = Platform::base64Encode(Bytes(32, std::uint8_t(id.size())));
        return d;
    }
    // A viewer showing the picture of Mac `m` in a session of user-1's account.
    void showing(const CloudDevice& m) {
        // Signing in comes before the reload so that the reload finds a credential and records
        // user-1 as the loaded owner. The fields after it are set by hand to meet the conditions
        // saveThumbnail compares, without a real connection.
        signIn("user-1");
        makeViewer();
        viewer->reloadThumbnails(account);
        viewer->activeAccount = account;
        viewer->accountOwner = accountOwnerText(*account->credential.get());
        viewer->connectedMac = m;
        viewer->hasVideo = true;
    }
    // A WebRTC frame reaches the viewer's renderer from the stack's thread.
    bool showFrame() {
        // Kept in a member so that the track outlives this call; tests that show a frame detach
        // the renderer at their end.
        track = std::make_shared<Platform::WebRTC::RemoteVideoTrack>("screen-1", std::vector<std::string>{"desktop"});
        viewer->renderer->attach(track);
        std::vector<std::uint8_t> pixels(std::size_t(1280) * 720 * 4, 140);
        // The view only points at the pixel vector, so the thread is joined before that vector
        // goes out of scope.
        std::thread([&] {
            Platform::WebRTC::VideoFrameView v;
            v.data = pixels.data();
            v.width = 1280;
            v.height = 720;
            v.stride = 1280 * 4;
            v.timestampNS = 1000;
            track->deliver(v);
        }).join();
        // The frame is awaited, since it need not be displayed yet when the delivering thread
        // ends.
        return settle([&] { return viewer->renderer->displayedFrame.has_value(); }, 10);
    }
    std::optional<std::string> oldCache;
    std::shared_ptr<Platform::WebRTC::RemoteVideoTrack> track;
};

TEST_F(ViewerThumbnailsTest, ReloadingListsTheAccountsOtherMacsWithTheirFileTimes) {
    signIn("user-1");
    makeViewer();
    const std::string self = account->credential.get()->deviceId;
    // Pictures are stored for the Windows machine and for this computer too, so their absence from
    // the map shows the filter at work and not a missing file.
    for (const std::string& id : {std::string("d1"), std::string("pc"), self})
        ASSERT_TRUE(viewer->thumbnailStore.save(grey(64, 40, 200), "user-1", id));
    // The account lists d2, but its file belongs to user-2, so loading it under user-1 has to find
    // nothing.
    ASSERT_TRUE(viewer->thumbnailStore.save(grey(64, 40, 200), "user-2", "d2")); // another account's picture
    const auto file = viewer->thumbnailStore.fileURL("user-1", "d1");
    // A fixed time far from the present shows that savedAt is read from the file and is not the
    // moment of loading.
    const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    account->devices = std::vector<CloudDevice>{mac("d1"), mac("d2"), mac("pc", "Windows"), mac(self)};
    viewer->reloadThumbnails(account);
    EXPECT_EQ(viewer->thumbnailOwner, std::optional<std::string>("user-1"));
    const auto shown = viewer->thumbnails.get();
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_TRUE(shown.count("d1"));
    EXPECT_DOUBLE_EQ(shown.at("d1").savedAt, 1'700'000'000.0);
    EXPECT_EQ(shown.at("d1").image.width, 64u);
    // A file that no longer reads leaves the entry out.
    fs::remove(file);
    // The map still holds d1 from the first load, so an empty result shows that a reload replaces
    // the entries instead of adding to them.
    viewer->reloadThumbnails(account);
    EXPECT_TRUE(viewer->thumbnails.get().empty());
}

TEST_F(ViewerThumbnailsTest, ASignOutNoticedWhilePicturesAreLoadedRemovesThemAll) {
    // Signed out from the start: nothing is deleted.
    makeViewer();
    // Written straight to the store while no owner is loaded, so the signed-out reload that
    // follows has a file it could wrongly delete.
    ASSERT_TRUE(viewer->thumbnailStore.save(grey(64, 40, 200), "user-1", "d1"));
    viewer->reloadThumbnails(account);
    EXPECT_TRUE(fs::exists(viewer->thumbnailStore.fileURL("user-1", "d1")));
    signIn("user-1");
    account->devices = std::vector<CloudDevice>{mac("d1")};
    viewer->reloadThumbnails(account);
    ASSERT_EQ(viewer->thumbnails.get().size(), 1u);
    // Signing out alone is not what this test checks; the removal happens in the next reload,
    // which finds no credential while user-1 is still the loaded owner.
    account->signOut();
    viewer->reloadThumbnails(account);
    EXPECT_TRUE(viewer->thumbnails.get().empty());
    EXPECT_FALSE(viewer->thumbnailOwner);
    // The whole preview folder is gone, not just the picture of the listed Mac.
    EXPECT_FALSE(fs::exists(root()));
    // Signed in again: no pictures until a session stores one.
    signIn("user-1");
    viewer->reloadThumbnails(account);
    EXPECT_TRUE(viewer->thumbnails.get().empty());
}

TEST_F(ViewerThumbnailsTest, ForgettingAMacRemovesItsPicture) {
    signIn("user-1");
    makeViewer();
    ASSERT_TRUE(viewer->thumbnailStore.save(grey(64, 40, 200), "user-1", "d1"));
    ASSERT_TRUE(viewer->thumbnailStore.save(grey(64, 40, 200), "user-1", "d2"));
    account->devices = std::vector<CloudDevice>{mac("d1"), mac("d2")};
    viewer->reloadThumbnails(account);
    // Removes both the file and the map entry of this one Mac; d2 keeps both, which a reload or a
    // full clear would not show.
    viewer->forgetDevice("d1");
    EXPECT_FALSE(fs::exists(viewer->thumbnailStore.fileURL("user-1", "d1")));
    EXPECT_TRUE(fs::exists(viewer->thumbnailStore.fileURL("user-1", "d2")));
    EXPECT_EQ(viewer->thumbnails.get().size(), 1u);
    EXPECT_TRUE(viewer->thumbnails.get().count("d2"));
}

// Runs each pixel format through the conversion and the store, then checks the map entry, the file
// read back and the permissions. It ends with a black frame, which must leave nothing behind.
TEST_F(ViewerThumbnailsTest, ACaptureIsConvertedOffTheMainActorAndStoredAtItsSize) {
    struct Case {
        PixelFormat format;
        int w, h;
        std::uint32_t storedW, storedH;
    };
    // The large case is scaled so that its longer side becomes 1024: 2160 * 1024 / 3840 = 576. The
    // smaller ones keep their size, so nothing is scaled up.
    const Case cases[] = {{PixelFormat::i420, 3840, 2160, 1024, 576},
                          {PixelFormat::nv12, 640, 480, 640, 480},
                          {PixelFormat::i444, 640, 480, 640, 480},
                          {PixelFormat::bgra, 800, 600, 800, 600}};
    const auto m = mac("d1");
    showing(m);
    for (const auto& c : cases) {
        // Reset for each case, otherwise the wait below would end at once on the previous case's
        // save.
        viewer->thumbnailSaved = false;
        std::shared_ptr<const PixelBuffer> frame;
        if (c.format == PixelFormat::bgra) {
            auto b = PixelBuffer::create(PixelFormat::bgra, c.w, c.h);
            b->fill({90});
            frame = b;
        } else {
            frame = yuvFrame(c.format, c.w, c.h, 120);
        }
        // Called directly, without the delay; the result is still posted to the main actor, so it
        // arrives only while settle waits.
        MacAssistanceViewer::captureThumbnail(frame, viewer, account, viewer->generation, "user-1", m);
        ASSERT_TRUE(settle([&] { return viewer->thumbnailSaved; }, 20)) << c.w;
        const auto& t = viewer->thumbnails.get().at("d1");
        EXPECT_EQ(t.image.width, c.storedW);
        EXPECT_EQ(t.image.height, c.storedH);
        // Read back from disk, so the check covers the file itself and not only the entry kept in
        // memory.
        auto stored = viewer->thumbnailStore.load("user-1", "d1");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->image.width, c.storedW);
        struct stat st{};
        ASSERT_EQ(::stat(viewer->thumbnailStore.fileURL("user-1", "d1").c_str(), &st), 0);
        // The mask drops the file type bits. Pictures of a screen are private, so the file is
        // readable and writable by its owner only, and the folder is closed to others too.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(root().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // A black screen is never stored.
    viewer->thumbnailSaved = false;
    // The last case left a file for d1, which would make the check for a missing file fail.
    fs::remove(viewer->thumbnailStore.fileURL("user-1", "d1"));
    // A task that ends at once serves as a valid handle. Nothing is stored for a black frame, so
    // the clearing of this handle is the only sign that the result has arrived.
    viewer->thumbnailTask = Platform::spawn([]() -> Platform::Task<void> { co_return; }());
    MacAssistanceViewer::captureThumbnail(yuvFrame(PixelFormat::i420, 640, 480, 16), viewer, account, viewer->generation,
                                          "user-1", m);
    ASSERT_TRUE(settle([&] { return !viewer->thumbnailTask.isValid(); }, 20));
    EXPECT_FALSE(viewer->thumbnailSaved);
    EXPECT_FALSE(fs::exists(viewer->thumbnailStore.fileURL("user-1", "d1")));
}

// Each refused row spoils the match in one respect and the last row spoils none, which proves that
// the setup itself would be saved and that the refusals come from the change.
TEST_F(ViewerThumbnailsTest, SavingChecksTheSessionTheCaptureBelongsTo) {
    const auto m = mac("d1");
    struct Case {
        const char* what;
        std::function<void(MacAssistanceViewer&)> change;
        std::string owner = "user-1";
        // Empty means that the carried Mac keeps its own key.
        std::string key;
        bool stored = false;
    };
    const std::string otherKey = Platform::base64Encode(Bytes(32, 0xEE));
    const Case cases[] = {
        {"another generation", [](MacAssistanceViewer& v) { v.generation = UUID::random(); }},
        {"another Mac key", [](MacAssistanceViewer&) {}, "user-1", otherKey},
        {"the screen locked", [](MacAssistanceViewer& v) { v.screenLocked = true; }},
        {"no picture", [](MacAssistanceViewer& v) { v.hasVideo = false; }},
        {"another account owner", [](MacAssistanceViewer& v) { v.accountOwner = "user-2:x"; }},
        {"another carried owner", [](MacAssistanceViewer&) {}, "user-2"},
        {"no loaded owner", [](MacAssistanceViewer& v) { v.thumbnailOwner.reset(); }},
        {"no connected Mac", [](MacAssistanceViewer& v) { v.connectedMac.reset(); }},
        {"all hold", [](MacAssistanceViewer&) {}, "user-1", "", true},
    };
    for (const auto& c : cases) {
        showing(m);
        // Taken before the change, so the row that replaces the generation really carries an
        // outdated one.
        const UUID g = viewer->generation;
        c.change(*viewer);
        auto carried = m;
        if (!c.key.empty()) carried.publicKey = c.key;
        viewer->saveThumbnail(account, g, c.owner, carried, grey(64, 40, 200));
        EXPECT_EQ(viewer->thumbnailSaved, c.stored) << c.what;
        // Looked up under the carried owner, so a picture wrongly stored for user-2 would be found
        // as well.
        EXPECT_EQ(fs::exists(viewer->thumbnailStore.fileURL(c.owner, "d1")), c.stored) << c.what;
        EXPECT_EQ(viewer->thumbnails.get().count("d1"), c.stored ? 1u : 0u) << c.what;
        // Rows share the same cache folder, so a file left by one would falsify the next.
        viewer->thumbnailStore.remove(c.owner, "d1");
    }
    // No image made: nothing stored.
    showing(m);
    // Everything else matches here, so only the missing image can be the reason for the refusal.
    viewer->saveThumbnail(account, viewer->generation, "user-1", m, std::nullopt);
    EXPECT_FALSE(viewer->thumbnailSaved);
}

TEST_F(ViewerThumbnailsTest, TheDelayedCaptureGivesUpAndLetsTheNextFrameTryAgain) {
    const auto m = mac("d1");
    showing(m);
    // A session that ends during the wait: nothing is captured.
    viewer->scheduleThumbnailCapture();
    ASSERT_TRUE(viewer->thumbnailTask.isValid());
    // Ending the session drops the handle at once, without waiting for the delay to run out.
    viewer->finishSession(kEnded);
    EXPECT_FALSE(viewer->thumbnailTask.isValid());
    // Goes past the 1.5 s, so a wait that had survived the end of the session would show itself.
    loop().advance(seconds(2));
    EXPECT_FALSE(viewer->thumbnailSaved);
    // One that finds the screen locked clears its handle.
    showing(m);
    ASSERT_TRUE(showFrame());
    viewer->scheduleThumbnailCapture();
    ASSERT_TRUE(viewer->thumbnailTask.isValid());
    viewer->scheduleThumbnailCapture(); // one at a time
    // With 1.4 s passed the wait is still running and the handle is valid; the further 0.2 s below
    // make 1.6 s and cross the limit with the screen locked.
    loop().advance(seconds(1.4));
    EXPECT_TRUE(viewer->thumbnailTask.isValid());
    viewer->screenLocked = true;
    loop().advance(seconds(0.2));
    EXPECT_FALSE(viewer->thumbnailTask.isValid());
    // The condition is never true, so this runs for its full time and gives a wrongly started
    // conversion the chance to finish and be noticed.
    settle([] { return false; }, 0.3);
    EXPECT_FALSE(viewer->thumbnailSaved);
    viewer->screenLocked = false;
    // No new frame is delivered: the one shown earlier is still on display, and the cleared handle
    // is what lets a new capture start.
    viewer->scheduleThumbnailCapture();
    EXPECT_TRUE(viewer->thumbnailTask.isValid());
    loop().advance(seconds(1.6));
    ASSERT_TRUE(settle([&] { return viewer->thumbnailSaved; }, 20));
    viewer->renderer->detach();
}

TEST_F(ViewerThumbnailsTest, ThePictureOnScreenIsStoredOnceAfterTheDelay) {
    const auto m = mac("d1");
    showing(m);
    ASSERT_TRUE(showFrame());
    viewer->scheduleThumbnailCapture();
    loop().advance(seconds(1.4));
    // The loop's clock stands at 1.4 s here, and the pause lets any capture started too early
    // reach the store before the check.
    settle([] { return false; }, 0.2);
    EXPECT_FALSE(viewer->thumbnailSaved);
    loop().advance(seconds(0.2));
    ASSERT_TRUE(settle([&] { return viewer->thumbnailSaved; }, 20));
    // saveThumbnail clears the handle before it sets the flag, so once the flag is seen the handle
    // must be empty.
    EXPECT_FALSE(viewer->thumbnailTask.isValid());
    const auto& t = viewer->thumbnails.get().at("d1");
    // The 1280 by 720 frame is scaled to a width of 1024, and 720 * 1024 / 1280 gives a height of
    // 576.
    EXPECT_EQ(t.image.width, 1024u);
    EXPECT_EQ(t.image.height, 576u);
    EXPECT_TRUE(fs::exists(viewer->thumbnailStore.fileURL("user-1", "d1")));
    // One per session.
    viewer->scheduleThumbnailCapture();
    // The handle was already free before this call, so it is the stored picture that keeps a
    // second capture from being scheduled.
    EXPECT_FALSE(viewer->thumbnailTask.isValid());
    viewer->renderer->detach();
}

// ---- video retry ----

TEST_F(ViewerThumbnailsTest, ACaptureRetryAsksTheHostAgain) {
    reachByAccount();
    auto s = preVideo(viewer->session->sessionID, PreVideoCapture::unavailable);
    // The offer is not set by hand: the host's report of an unavailable capture has to produce it.
    ASSERT_TRUE(host->send(CM{CM::SessionStatus{s}}));
    ASSERT_TRUE(settle([&] { return viewer->videoRetryAvailable.get(); }, 10));
    const std::string shown = viewer->status;
    // Locked or ending: nothing.
    viewer->screenLocked = true;
    viewer->retryVideo();
    viewer->screenLocked = false;
    viewer->ending = true;
    viewer->retryVideo();
    viewer->ending = false;
    // Gives a message sent by mistake time to reach the host before its absence is checked.
    settle([] { return false; }, 0.3);
    EXPECT_TRUE(host->received("retryCapture").empty());
    EXPECT_TRUE(viewer->videoRetryAvailable);
    EXPECT_EQ(viewer->status.get(), shown);
    viewer->retryVideo();
    EXPECT_FALSE(viewer->videoRetryAvailable);
    EXPECT_EQ(viewer->status.get(), "상대 Mac에서 화면을 준비하고 있어요.");
    ASSERT_TRUE(settle([&] { return !host->received("retryCapture").empty(); }, 10));
    const auto r = host->received("retryCapture");
    // Three calls were made, so exactly one message shows that the blocked two were not queued for
    // later.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].channel, "control-reliable");
    EXPECT_EQ(r[0].message.get<CM::RetryCapture>()->_0, viewer->session->sessionID);
    // The deadline is armed again: no picture in time brings the offer back.
    ASSERT_TRUE(viewer->firstFrameDeadline.isValid());
}

TEST_F(ViewerThumbnailsTest, ARetryThatCannotBeSentLeavesTheOffer) {
    makeViewer();
    auto loose = adoptLoose(); // its peer never connects: every send fails
    // The status must say unavailable, otherwise retryVideo would not get as far as the send that
    // is meant to fail.
    viewer->preVideoStatus = preVideo(loose.session->sessionID, PreVideoCapture::unavailable);
    viewer->videoRetryAvailable = true;
    // This text differs from the one shown after a successful request, so finding it unchanged
    // shows that the failed send returned before the status was replaced.
    viewer->status = std::string("상대 Mac의 화면을 가져오지 못했어요.");
    viewer->retryVideo();
    EXPECT_TRUE(viewer->videoRetryAvailable);
    EXPECT_EQ(viewer->status.get(), "상대 Mac의 화면을 가져오지 못했어요.");
}

} // namespace
} // namespace Kaldrevian
