// The dispatcher of the host's control messages, the pre-video status, the
// ready record and the first frame, on a wired session whose peer never
// connects (what is sent to a host is tested against the scripted host).
#include "Kaldrevian/Viewer/tests/ViewerTestSupport.h"

#include "Platform/Image/PNGImage.h"

#include <thread>

namespace Kaldrevian {
namespace {

using namespace ViewerTesting;
using CM = ControlMessage;

// Exercises the viewer by handing it host messages and presented frames directly, then reading its
// fields. The fixture gives each test a viewer with an adopted session, and the helpers build
// messages that are valid for it, so a test can spoil one property and know which rule rejected
// it. Time is moved by hand through the loop, which lets the deadlines be tested without waiting.
// Many tests are chains in which a step starts from the state the previous one left, so their
// order matters.
class ViewerControlTest : public ViewerHarness {
protected:
    // The session and peer the helpers speak for. A test that finishes the session must adopt a
    // new one here, or sessionID() and control() go on using the old.
    Loose l;
    void SetUp() override {
        ViewerHarness::SetUp();
        makeViewer();
        l = adoptLoose();
    }
    UUID sessionID() const { return l.session->sessionID; }
    // Sends as the current peer, by default on the ordinary channel. Pointer messages need fast
    // set to true to be admitted.
    void control(const ControlMessage& m, bool fast = false) { viewer->handleControl(m, fast, l.peer); }
    // A ready record applied, its frame shown.
    UUID showPicture(SessionReady r = readyRecord(UUID::random())) {
        // The order is required: handleFramePresented ignores a frame until a ready record has
        // named a track.
        control(CM{CM::Ready{r}});
        viewer->handleFramePresented(r.videoTrackID);
        return r.geometry.epoch;
    }
    HostPointerPosition pointer(std::uint64_t sequence, std::optional<HostCursorAppearance> cursor = std::nullopt) {
        HostPointerPosition p;
        p.sessionID = sessionID();
        // The current epoch makes the pointer acceptable. Without geometry there is none to match,
        // so a random one stands in.
        p.epoch = viewer->geometry ? viewer->geometry->epoch : UUID::random();
        p.sequence = sequence;
        p.point = NormalizedPoint{0.5, 0.5};
        p.cursor = std::move(cursor);
        return p;
    }
    // w and h are the pixels of the encoded image, while the logical size stays 20 by 28. The
    // hotspot is given as fractions of that size.
    static HostCursorAppearance pngCursor(std::uint32_t w, std::uint32_t h, double hx, double hy) {
        // One factor is widened first so that the byte count is computed in std::size_t.
        Platform::Image::PNGImage image{w, h, Bytes(std::size_t(w) * h * 4, 0x7f)};
        HostCursorAppearance c;
        c.kind = "system";
        c.width = 20;
        c.height = 28;
        c.hotspot = NormalizedPoint{hx, hy};
        c.png = Platform::Image::encodePNG(image);
        return c;
    }
};

// Admission is tested with messages that would otherwise take effect, so only the channel or the
// sender can explain why nothing happens.
TEST_F(ViewerControlTest, MessagesOnTheWrongChannelOrFromAnotherPeerChangeNothing) {
    showPicture();
    const auto seq = viewer->cursorSequence;
    // Sequence 5 is new and the record is valid; it is dropped for arriving on the ordinary
    // channel.
    control(CM{CM::HostPointer{pointer(5)}}, false);
    EXPECT_EQ(viewer->cursorSequence, seq);
    // Each of these two would end this session if it were admitted, since the viewer has no
    // account owner.
    control(CM{CM::SessionEnded{sessionID()}}, true);
    control(CM{CM::LockState{true}}, true);
    EXPECT_TRUE(viewer->presented);
    EXPECT_FALSE(viewer->screenLocked);

    // The previous peer's message, its session id the current one's, is inert.
    auto old = l.peer;
    // After the new adoption sessionID() names the new session, so the old peer's messages carry
    // the right id and fail on the sender alone.
    viewer->finishSession(kEnded);
    l = adoptLoose();
    viewer->handleControl(CM{CM::SessionEnded{sessionID()}}, false, old);
    viewer->handleControl(CM{CM::ChangingDisplay{}}, false, old);
    EXPECT_TRUE(viewer->presented);
    EXPECT_NE(viewer->status, "화면 전환 중…");
    // And a gone peer likewise.
    viewer->handleControl(CM{CM::SessionEnded{sessionID()}}, false, std::weak_ptr<NativePeer>{});
    EXPECT_TRUE(viewer->presented);
    // The same message from the current peer does end the session, which shows that the earlier
    // ones were dropped for their sender or channel.
    control(CM{CM::SessionEnded{sessionID()}});
    EXPECT_FALSE(viewer->presented);
    EXPECT_EQ(viewer->status, kEnded);
}

// Covers two separate rules: which sequences are taken, and what the accepted cursor does to the
// one shown.
TEST_F(ViewerControlTest, HostPointerSequencesAndCursors) {
    showPicture();
    const auto valid = pngCursor(20, 28, 0.25, 0.5);
    auto notPNG = valid;
    // A PNG begins with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together. The
    // record still passes isValid(), so the failure is met only when the cursor is built, and the
    // result is the arrow.
    notPNG.png = Bytes(valid.png->begin(), valid.png->begin() + 33); // the header alone: no image
    ASSERT_TRUE(notPNG.isValid());

    control(CM{CM::HostPointer{pointer(3, valid)}}, true);
    EXPECT_EQ(viewer->cursorSequence, 3u);
    ASSERT_FALSE(viewer->cursor->isArrow());
    const auto& pic = *viewer->cursor->picture;
    EXPECT_EQ(pic.image.width, 20u);
    EXPECT_EQ(pic.image.height, 28u);
    EXPECT_EQ(pic.width, 20);
    EXPECT_EQ(pic.height, 28);
    // The fractions become positions in the logical size: 0.25 * 20 = 5 across and 0.5 * 28 = 14
    // down.
    EXPECT_DOUBLE_EQ(pic.hotX, 5);
    EXPECT_DOUBLE_EQ(pic.hotY, 14);
    // The picture of sequence 3, against which the steps marked samePicture are compared.
    const auto built = viewer->cursor->picture;

    struct Step {
        const char* what;
        std::uint64_t sequence;
        std::optional<HostCursorAppearance> cursor;
        std::uint64_t expectedSequence;
        bool arrow;
        bool samePicture;
    };
    // The steps form one chain. Sequence 3 is first refused as equal to the stored 3, and later as
    // lower than the 4 that a pointer without a cursor had set. In the last step the sequence
    // advances to 8 although the image is unusable.
    const Step steps[] = {
        {"same sequence", 3, HostCursorAppearance::builtInArrow(), 3, false, true},
        {"lower sequence", 2, HostCursorAppearance::builtInArrow(), 3, false, true},
        {"no cursor advances only the sequence", 4, std::nullopt, 4, false, true},
        {"lower sequence with a cursor after it", 3, HostCursorAppearance::builtInArrow(), 4, false, true},
        {"the same cursor again is not rebuilt", 5, valid, 5, false, true},
        {"the built-in arrow", 6, HostCursorAppearance::builtInArrow(), 6, true, false},
        {"a picture again", 7, valid, 7, false, false},
        {"bytes that are not a PNG", 8, notPNG, 8, true, false},
    };
    for (const auto& s : steps) {
        // Sent on the fast channel, so that the sequence and the cursor alone decide the outcome.
        control(CM{CM::HostPointer{pointer(s.sequence, s.cursor)}}, true);
        EXPECT_EQ(viewer->cursorSequence, s.expectedSequence) << s.what;
        EXPECT_EQ(viewer->cursor->isArrow(), s.arrow) << s.what;
        if (s.samePicture) {
            EXPECT_EQ(viewer->cursor->picture, built) << s.what;
        }
    }
    // Another session's or another epoch's pointer, or an invalid one, is dropped.
    auto foreign = pointer(20);
    // Sequences 20 to 22 are all above the stored 8, so each of these three pointers fails only on
    // its one spoiled property.
    foreign.sessionID = UUID::random();
    control(CM{CM::HostPointer{foreign}}, true);
    auto otherEpoch = pointer(21);
    otherEpoch.epoch = UUID::random();
    control(CM{CM::HostPointer{otherEpoch}}, true);
    auto invalid = pointer(22);
    // A horizontal position of 1.5 lies outside the normalized range and makes the record invalid.
    invalid.point = NormalizedPoint{1.5, 0};
    control(CM{CM::HostPointer{invalid}}, true);
    // Still 8: a rejected pointer must not advance the sequence, or it would block valid ones that
    // follow with lower numbers.
    EXPECT_EQ(viewer->cursorSequence, 8u);
}

// The same answer is offered four times, with one obstacle removed at a time, until it is taken.
TEST_F(ViewerControlTest, AnInputSourceAnswerIsTakenOnlyForTheAwaitedRequest) {
    showPicture();
    RemoteInputSourceStatus st;
    st.sessionID = sessionID();
    st.epoch = viewer->geometry->epoch;
    st.sequence = 7;
    st.succeeded = true;
    st.inputSourceLanguage = "ko";
    control(CM{CM::InputSourceStatus{st}}); // nothing awaited
    EXPECT_FALSE(viewer->inputSourceStatus.get());
    // Set by hand in place of a request that was really sent. The answer still carries 7 and does
    // not match.
    viewer->sourceRequestSequence = 8;
    control(CM{CM::InputSourceStatus{st}}); // another request's answer
    EXPECT_FALSE(viewer->inputSourceStatus.get());
    st.sequence = 8;
    // Now the number matches, so the channel alone keeps the answer out.
    control(CM{CM::InputSourceStatus{st}}, true); // on the pointer channel
    EXPECT_FALSE(viewer->inputSourceStatus.get());
    control(CM{CM::InputSourceStatus{st}});
    ASSERT_TRUE(viewer->inputSourceStatus.get());
    EXPECT_EQ(viewer->inputSourceStatus.get()->inputSourceLanguage, std::optional<std::string>("ko"));
    // Taking the answer ends the wait, so a duplicate would find nothing awaited.
    EXPECT_FALSE(viewer->sourceRequestSequence);
}

// The account owner decides what a lock means, so the test switches it by hand between otherwise
// equal messages.
TEST_F(ViewerControlTest, ALockedHostEndsACodeSessionAndLocksAnAccountSession) {
    showPicture();
    // An unlocked state is harmless even without an owner.
    control(CM{CM::LockState{false}});
    EXPECT_TRUE(viewer->presented);
    viewer->accountOwner = "user-1:device";
    control(CM{CM::LockState{true}});
    EXPECT_TRUE(viewer->presented);
    EXPECT_TRUE(viewer->screenLocked);
    // Without an owner the same message is fatal, even though the screen was already marked as
    // locked.
    viewer->accountOwner.reset();
    control(CM{CM::LockState{true}});
    EXPECT_FALSE(viewer->presented);
    EXPECT_EQ(viewer->status, "상대 Mac이 잠겨 연결을 종료했어요.");
}

// An answer is taken only while a fit is running and when its id equals the awaited one. Two
// absent ids count as equal, for hosts that do not echo an id.
TEST_F(ViewerControlTest, DisplayFitResultsMatchTheirRequest) {
    showPicture();
    const UUID a = UUID::random(), b = UUID::random();
    struct Case {
        const char* what;
        bool fitting;
        std::optional<UUID> awaited, answered;
        DisplayFitResult result;
        bool taken;
        std::optional<std::string> notice;
    };
    const std::string unavailable = "이 모니터는 변경 가능한 가로 화면 모드를 제공하지 않아요. 원래 비율로 표시합니다.";
    // A dropped answer and a taken "matched" both leave the notice empty. The callback's record in
    // told is what tells them apart.
    const Case cases[] = {
        {"none outstanding", false, std::nullopt, std::nullopt, DisplayFitResult::failed, false, std::nullopt},
        {"both absent", true, std::nullopt, std::nullopt, DisplayFitResult::unavailable, true, unavailable},
        {"an id while none is awaited", true, std::nullopt, a, DisplayFitResult::failed, false, std::nullopt},
        {"no id while one is awaited", true, a, std::nullopt, DisplayFitResult::failed, false, std::nullopt},
        {"a different id", true, a, b, DisplayFitResult::failed, false, std::nullopt},
        {"equal ids", true, a, a, DisplayFitResult::mirrored, true, "미러링 중인 모니터의 화면 설정은 변경하지 않아요."},
        {"failed", true, b, b, DisplayFitResult::failed, true, "Mac 화면 설정을 변경하지 못했어요. 원래 설정으로 다시 연결해 주세요."},
        {"matched", true, std::nullopt, std::nullopt, DisplayFitResult::matched, true, std::nullopt},
    };
    std::vector<DisplayFitResult> told;
    viewer->onDisplayFitResult = [&](DisplayFitResult r) { told.push_back(r); };
    for (const auto& c : cases) {
        // Everything a case can change is set again here, so unlike other tables in these tests
        // the rows do not depend on each other.
        told.clear();
        viewer->fittingDisplay = c.fitting;
        viewer->fitRequestID = c.awaited;
        viewer->fitResultReceived = false;
        viewer->displayFitNotice = std::nullopt;
        control(CM{CM::DisplayFitResult{c.result, c.answered}});
        // A taken answer ends the fit at once: the picture is shown.
        EXPECT_EQ(viewer->fittingDisplay.get(), c.fitting && !c.taken) << c.what;
        EXPECT_EQ(viewer->displayFitNotice.get(), c.notice) << c.what;
        EXPECT_EQ(told, c.taken ? std::vector<DisplayFitResult>{c.result} : std::vector<DisplayFitResult>{}) << c.what;
    }
    // Restored clears the user's request and shows nothing.
    viewer->fittingDisplay = true;
    viewer->fitRequestID.reset();
    viewer->displayFitWasRequested = true;
    // A stale notice is planted so that its absence afterwards proves it was cleared and not just
    // left unset.
    viewer->displayFitNotice = std::string("old");
    control(CM{CM::DisplayFitResult{DisplayFitResult::restored, std::nullopt}});
    EXPECT_FALSE(viewer->displayFitWasRequested);
    EXPECT_FALSE(viewer->displayFitNotice.get());
    // Without a picture the answer waits for it.
    viewer->hasVideo = false;
    viewer->fittingDisplay = true;
    // The id was reset above, so this answer without an id is accepted. The fit stays open because
    // completeDisplayFit also needs the picture.
    control(CM{CM::DisplayFitResult{DisplayFitResult::matched, std::nullopt}});
    EXPECT_TRUE(viewer->fittingDisplay);
    // The answer is remembered, so the next frame of the ready track can complete the fit.
    EXPECT_TRUE(viewer->fitResultReceived);
}

// The session throws on a signal it cannot accept, and handleControl has to turn that into an end
// with its own text.
TEST_F(ViewerControlTest, ARefusedSessionSignalEndsTheSession) {
    showPicture();
    // An empty JSON object with 64 equal bytes as its signature, which the session is expected to
    // refuse.
    SignedSignal junk{Platform::toBytes("{}"), Bytes(64, 1)};
    control(CM{CM::SessionSignal{junk}});
    EXPECT_FALSE(viewer->presented);
    EXPECT_EQ(viewer->status, "화면 연결을 확인하지 못했어요. 새 코드로 다시 연결해 주세요.");
}

TEST_F(ViewerControlTest, AnotherSessionsEndIsIgnored) {
    showPicture();
    // The sender and the channel are right and only the id differs, so this reaches the id
    // comparison and stops there.
    control(CM{CM::SessionEnded{UUID::random()}});
    EXPECT_TRUE(viewer->presented);
    EXPECT_EQ(viewer->status, "연결됨");
}

// Besides the cleared state, this checks that the change arms a new first-frame deadline.
TEST_F(ViewerControlTest, ChangingTheDisplayDropsThePicture) {
    auto r = readyRecord(UUID::random());
    // One window id is announced so that emptying the set can be observed.
    r.windowDisplayIDs = std::vector<std::uint32_t>{1};
    showPicture(r);
    ASSERT_TRUE(viewer->hasVideo);
    // The change comes at 50 s, which puts the new deadline at 110 s. The session is still there
    // at 80 s and gone at 111 s, while a deadline counted from the start would have fired at 60 s.
    loop().advance(seconds(50));
    control(CM{CM::ChangingDisplay{}});
    EXPECT_EQ(viewer->status, "화면 전환 중…");
    EXPECT_FALSE(viewer->hasVideo);
    EXPECT_FALSE(viewer->canControl);
    EXPECT_FALSE(viewer->readyTrack);
    EXPECT_FALSE(viewer->frameTrack);
    EXPECT_TRUE(viewer->readyWindowIDs.empty());
    // The deadline starts again: 60 s from now, not from the session's start.
    loop().advance(seconds(30));
    EXPECT_TRUE(viewer->presented);
    loop().advance(seconds(31));
    EXPECT_FALSE(viewer->presented);
}

// One long chain of messages, each checked for the picture, the status text and the retry offer. A
// step relies on the state before it, so a step cannot be moved or removed on its own.
TEST_F(ViewerControlTest, StatusAndReadyDriveTheSessionsStateAndTexts) {
    viewer->accountOwner = "user-1:device"; // locks keep the session
    struct Step {
        const char* what;
        // Stored as functions so that each message is built and sent in its turn, against the
        // state of that moment.
        std::function<void()> apply;
        bool hasVideo;
        std::string status;
        bool retry;
    };
    // Shared by the ready records below. A new epoch in one of them would count as a new picture
    // and drop the frame.
    const UUID epoch = UUID::random();
    // After the failed capture, neither the ready record nor a frame of screen-9 changes the text
    // or the retry, because updateVideoPresence returns until the frame is of the ready track. The
    // frame of screen-0 then sets both at once.
    const Step steps[] = {
        {"waiting", [&] { control(CM{CM::SessionStatus{preVideo(sessionID(), PreVideoCapture::preparing)}}); }, false,
         "상대 Mac에서 화면을 준비하고 있어요.", false},
        {"locked waiting", [&] { control(CM{CM::SessionStatus{preVideo(sessionID(), PreVideoCapture::locked, true)}}); },
         false, "Mac 잠금 화면 연결 중…", false},
        {"capture failed", [&] { control(CM{CM::SessionStatus{preVideo(sessionID(), PreVideoCapture::unavailable)}}); },
         false, "Mac 화면을 가져오지 못했어요. 화면 캡처를 다시 시도해 주세요.", true},
        {"ready without frame", [&] { control(CM{CM::Ready{readyRecord(epoch)}}); }, false,
         "Mac 화면을 가져오지 못했어요. 화면 캡처를 다시 시도해 주세요.", true},
        {"a frame of another track", [&] { viewer->handleFramePresented("screen-9"); }, false,
         "Mac 화면을 가져오지 못했어요. 화면 캡처를 다시 시도해 주세요.", true},
        {"picture shown with control", [&] { viewer->handleFramePresented("screen-0"); }, true, "연결됨", false},
        {"view only", [&] {
             // The epoch and the track are unchanged, so the shown frame is kept. The record
             // itself switches the text to view only, with no new frame.
             auto r = readyRecord(epoch);
             r.capabilities.control = false;
             control(CM{CM::Ready{r}});
         }, true, "화면 보기", false},
        {"lock screen shown", [&] {
             // With an account owner a locked record keeps the session, and the picture shown is
             // then the lock screen, without control.
             auto r = readyRecord(epoch);
             r.screenLocked = true;
             control(CM{CM::Ready{r}});
             viewer->handleFramePresented("screen-0");
         }, true, "Mac 잠금 화면", false},
        {"display changing", [&] { control(CM{CM::ChangingDisplay{}}); }, false, "화면 전환 중…", false},
    };
    for (const auto& s : steps) {
        s.apply();
        EXPECT_EQ(viewer->hasVideo.get(), s.hasVideo) << s.what;
        EXPECT_EQ(viewer->status.get(), s.status) << s.what;
        EXPECT_EQ(viewer->videoRetryAvailable.get(), s.retry) << s.what;
    }
    // None of the steps may end the session, not even the locked ones.
    EXPECT_TRUE(viewer->presented);
}

// The ready record alone grants nothing: control and the end of the deadline both wait for the
// first frame.
TEST_F(ViewerControlTest, TheFrameGrantsControlAndStopsTheDeadline) {
    auto r = readyRecord(UUID::random());
    r.capabilities.control = true;
    control(CM{CM::Ready{r}});
    EXPECT_TRUE(viewer->firstFrameDeadline.isValid());
    EXPECT_FALSE(viewer->canControl);
    viewer->handleFramePresented("screen-0");
    EXPECT_TRUE(viewer->canControl);
    EXPECT_EQ(viewer->status, "연결됨");
    EXPECT_FALSE(viewer->firstFrameDeadline.isValid());
    // One second more than the 60 s deadline, so a timer that was only forgotten, not cancelled,
    // would have ended the session by now.
    loop().advance(seconds(61));
    EXPECT_TRUE(viewer->presented);
}

// A viewer without a window system (zorvik viewer --headless): its renderer has
// no surface, so a delivered frame of the ready track is the picture and the
// session outlives the first-frame deadline; without one it ends there still.
TEST_F(ViewerControlTest, WithoutASurfaceADeliveredFrameIsThePictureTheDeadlineWaitsFor) {
    // keeps is true only where a frame of screen-0 follows the ready record. One that came earlier
    // does not count, because no ready track existed when it was presented.
    struct Case {
        const char* what;
        std::string track;
        bool frameBeforeReady;
        int framesAfterReady;
        bool keeps;
    } cases[] = {
        {"a frame of the ready track", "screen-0", false, 1, true},
        {"frames before and after the ready record", "screen-0", true, 3, true},
        {"the ready record and no frame", "screen-0", false, 0, false},
        {"a frame only before the ready record", "screen-0", true, 0, false},
        {"frames of another track", "screen-9", false, 2, false},
    };
    const std::string noPicture = "화면을 받지 못했어요. 두 기기의 네트워크와 상대 Mac의 화면 기록 권한을 확인해 주세요.";
    std::vector<std::uint8_t> pixels(64 * 36 * 4, 128);
    for (const auto& c : cases) {
        // A new viewer and session for each case, so that no frame, deadline or recorded attempt
        // carries over.
        makeViewer();
        l = adoptLoose();
        viewer->renderer->video.reset(); // as in a process without a window system, whatever an earlier test started
        auto track = std::make_shared<Platform::WebRTC::RemoteVideoTrack>(c.track, std::vector<std::string>{"desktop"});
        // Attached before the ready record, so that frames can be delivered on either side of it.
        viewer->handleVideoTrack(track, l.peer);
        std::int64_t stamp = 0;
        // Delivers one frame from another thread and then drains the loop, which runs the work the
        // renderer posted for the main thread. The join keeps the view and its pixels alive until
        // the delivery has returned.
        auto decode = [&] {
            Platform::WebRTC::VideoFrameView v;
            // Each frame gets a later timestamp: 1000 ns, then 2000, and so on. The stride is 64 *
            // 4 = 256 bytes, with no padding between the rows.
            v.data = pixels.data(), v.width = 64, v.height = 36, v.stride = 64 * 4, v.timestampNS = ++stamp * 1000;
            std::thread([&] { track->deliver(v); }).join();
            loop().drain();
        };
        // Half of the deadline passes first. Together with the 31 s below that makes 61 s, just
        // past the limit.
        loop().advance(seconds(30));
        if (c.frameBeforeReady) decode();
        control(CM{CM::Ready{readyRecord(UUID::random())}});
        for (int i = 0; i < c.framesAfterReady; ++i) decode();
        // Checked before time moves on: the frame itself must have cancelled the deadline.
        EXPECT_EQ(viewer->firstFrameDeadline.isValid(), !c.keeps) << c.what;
        loop().advance(seconds(31)); // past the deadline, 60 s after the session began
        EXPECT_EQ(viewer->presented.get(), c.keeps) << c.what;
        if (c.keeps) {
            EXPECT_TRUE(viewer->hasVideo) << c.what;
            EXPECT_EQ(viewer->status, "연결됨") << c.what;
            EXPECT_FALSE(l.peer->recordedAttempt()) << c.what;
        } else {
            EXPECT_EQ(viewer->status, noPicture) << c.what;
            // An end for want of a frame is recorded on the peer, while the cases that keep their
            // session record nothing.
            EXPECT_EQ(l.peer->recordedAttempt(), std::optional<std::string>("frame_timeout")) << c.what;
        }
        loop().advance(seconds(120));
        EXPECT_EQ(viewer->presented.get(), c.keeps) << c.what << ": a long session goes on";
    }
}

// Follows one session through statuses that keep the picture, remove it, are dropped and finally
// end it.
TEST_F(ViewerControlTest, VideoAvailabilityOfTheStatus) {
    viewer->accountOwner = "user-1:device";
    showPicture();
    auto keep = preVideo(sessionID(), PreVideoCapture::preparing);
    // A capture in preparation does not take away a picture that is already shown.
    control(CM{CM::SessionStatus{keep}});
    EXPECT_TRUE(viewer->hasVideo);
    EXPECT_TRUE(viewer->geometry);
    // Only this field differs from the status before it, so the explicit false is what removes the
    // picture and its geometry.
    keep.videoAvailable = false;
    control(CM{CM::SessionStatus{keep}});
    EXPECT_FALSE(viewer->hasVideo);
    EXPECT_FALSE(viewer->geometry);
    EXPECT_FALSE(viewer->canControl);
    EXPECT_FALSE(viewer->readyTrack);
    EXPECT_EQ(viewer->status, "상대 Mac에서 화면을 준비하고 있어요.");

    // Capture unavailable on the lock screen: no picture, no retry, the lock text stays.
    showPicture();
    // The same capture state offers a retry on an unlocked screen. Here the lock is applied first
    // and suppresses it.
    auto locked = preVideo(sessionID(), PreVideoCapture::unavailable, true);
    control(CM{CM::SessionStatus{locked}});
    EXPECT_FALSE(viewer->hasVideo);
    EXPECT_FALSE(viewer->videoRetryAvailable);
    EXPECT_EQ(viewer->status, "Mac 잠금 화면 연결 중…");

    // Another session's status, or an inconsistent one, is dropped.
    auto foreign = preVideo(UUID::random(), PreVideoCapture::unavailable);
    control(CM{CM::SessionStatus{foreign}});
    auto inconsistent = preVideo(sessionID(), PreVideoCapture::locked); // locked capture, screen not locked
    control(CM{CM::SessionStatus{inconsistent}});
    EXPECT_EQ(viewer->status, "Mac 잠금 화면 연결 중…");
    // The stored status is still the locked one, so neither of the two later ones got as far as
    // being recorded.
    EXPECT_EQ(viewer->preVideoStatus->epoch, locked.epoch);

    // A locked status ends a session without an account owner.
    viewer->accountOwner.reset();
    // This exact status was accepted above; the missing owner is the only difference.
    control(CM{CM::SessionStatus{locked}});
    EXPECT_FALSE(viewer->presented);
    EXPECT_EQ(viewer->status, "상대 Mac이 잠겨 연결을 종료했어요.");
}

// A picture is identified by its epoch and its track together, so a repeated record must not make
// the viewer wait for another frame.
TEST_F(ViewerControlTest, ASecondReadyOfTheSamePictureKeepsIt) {
    const UUID epoch = showPicture();
    ASSERT_EQ(viewer->frameTrack, std::optional<std::string>("screen-0"));
    // readyRecord names screen-0 by default, so both parts of the identity match the picture
    // shown.
    control(CM{CM::Ready{readyRecord(epoch)}});
    EXPECT_EQ(viewer->frameTrack, std::optional<std::string>("screen-0"));
    EXPECT_TRUE(viewer->hasVideo);
    // Another track of the same epoch is a new picture.
    control(CM{CM::Ready{readyRecord(epoch, "screen-1")}});
    EXPECT_FALSE(viewer->frameTrack);
    EXPECT_FALSE(viewer->hasVideo);
}

TEST_F(ViewerControlTest, ANewEpochAcceptsThePointerOfAnySequence) {
    showPicture();
    // Sequences need not be consecutive, so a jump straight to 500 is accepted.
    control(CM{CM::HostPointer{pointer(500)}}, true);
    ASSERT_EQ(viewer->cursorSequence, 500u);
    // A fresh epoch sets the stored sequence back to 0. The pointer numbered 1 is then taken
    // although it is far below 500.
    showPicture(readyRecord(UUID::random()));
    EXPECT_EQ(viewer->cursorSequence, 0u);
    control(CM{CM::HostPointer{pointer(1)}}, true);
    EXPECT_EQ(viewer->cursorSequence, 1u);
}

TEST_F(ViewerControlTest, AnInvalidReadyEndsTheSession) {
    auto r = readyRecord(UUID::random());
    // A record without a track id is not valid. There is no picture to wait for, so the session
    // ends at once.
    r.videoTrackID.clear();
    control(CM{CM::Ready{r}});
    EXPECT_FALSE(viewer->presented);
    EXPECT_EQ(viewer->status, "Mac 화면 정보가 유효하지 않아요.");
}

TEST_F(ViewerControlTest, TheReadyRecordsDisplaysCapabilitiesAndWindows) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> current;
        std::uint32_t geometryDisplay;
        std::vector<RemoteDisplay> displays;
        std::uint32_t selected;
    };
    const RemoteDisplay one{1, "A", 1920, 1080}, two{2, "B", 2560, 1440}, three{3, "C", 1280, 720};
    // The choice runs from the host's current display to the geometry's, then to a sole listed
    // one. In the last row display 7 is not listed and two others are, so nothing decides and the
    // result is 0.
    const Case cases[] = {
        {"the current display when listed", 2, 1, {one, two}, 2},
        {"else the geometry's display", std::nullopt, 2, {one, two}, 2},
        {"no current display and one listed", std::nullopt, 7, {three}, 3},
        {"several, the geometry's not among them", std::nullopt, 7, {one, two}, 0},
    };
    for (const auto& c : cases) {
        auto r = readyRecord(UUID::random());
        r.currentDisplayID = c.current;
        r.geometry.displayID = c.geometryDisplay;
        r.displays = c.displays;
        control(CM{CM::Ready{r}});
        ASSERT_TRUE(viewer->presented) << c.what;
        EXPECT_EQ(viewer->selectedDisplay, c.selected) << c.what;
        EXPECT_EQ(viewer->displays.get(), c.displays) << c.what;
    }

    auto r = readyRecord(UUID::random());
    r.displays = {one, two};
    r.windowDisplayIDs = std::vector<std::uint32_t>{2};
    r.supportsZorvikStreamTransports = true;
    // The two fields are set differently on purpose. The viewer's supportsZorvikStreamMode follows
    // supportsZorvikStreamTransports, so it is expected to be true below.
    r.supportsZorvikStreamMode = false;
    r.supportsDisplayFit = true;
    r.supportsDisplayFitRequestID = true;
    r.desktopInputVersion = 1;
    r.supportsMiddleMouse = true;
    r.capabilities = SessionCapabilities{true, true, false, true, true, false};
    r.preparedDisplayFit = InitialDisplayFitResult{DisplayFitSelection{1920, 1080, true, std::nullopt}, DisplayFitResult::mirrored};
    // Null tracks are enough, since the pruning looks only at the display ids that serve as keys.
    viewer->displayTracks[1] = nullptr;
    viewer->displayTracks[3] = nullptr;
    control(CM{CM::Ready{r}});
    EXPECT_TRUE(viewer->supportsZorvikStreamMode);
    EXPECT_TRUE(viewer->supportsDisplayFit);
    EXPECT_TRUE(viewer->hostEchoesFitID);
    // The record does not set this one, and an absent flag must read as unsupported.
    EXPECT_FALSE(viewer->supportsDesktopScale);
    EXPECT_EQ(viewer->desktopInputVersion, std::optional<int>(1));
    EXPECT_TRUE(viewer->middleMouseSupported);
    EXPECT_FALSE(viewer->inputSourceSupported);
    EXPECT_EQ(viewer->fileCapabilities.get(), r.capabilities);
    EXPECT_TRUE(viewer->controlGranted);
    EXPECT_EQ(viewer->lastFit, r.preparedDisplayFit->selection);
    EXPECT_EQ(viewer->displayFitNotice.get(), std::optional<std::string>("미러링 중인 모니터의 화면 설정은 변경하지 않아요."));
    EXPECT_TRUE(viewer->supportsDisplayWindows);
    EXPECT_EQ(viewer->readyWindowIDs, (std::set<std::uint32_t>{2}));
    EXPECT_EQ(viewer->displayTracks.size(), 1u); // the track of display 3 is no longer listed
    // Display 1 keeps its track although only display 2 may have a window: the pruning follows the
    // list of displays, not the window ids.
    EXPECT_TRUE(viewer->displayTracks.count(1));
    // The host's clock: its stamp minus this computer's wall clock.
    EXPECT_NEAR(viewer->clockOffsetMS, 0, 5);

    // A plain record after the full one. The capabilities it leaves out must be gone, not
    // remembered.
    auto later = readyRecord(UUID::random());
    later.hostTimestampMS += 2500;
    control(CM{CM::Ready{later}});
    EXPECT_FALSE(viewer->supportsDisplayWindows);
    EXPECT_TRUE(viewer->readyWindowIDs.empty());
    EXPECT_FALSE(viewer->supportsZorvikStreamMode);
    // The stamp was moved 2500 ms ahead, and the tolerance of 5 ms covers the time between
    // building the record and applying it.
    EXPECT_NEAR(viewer->clockOffsetMS, 2500, 5);
    EXPECT_FALSE(viewer->desktopInputVersion);
}

// A valid cursor is applied before each kind of bad input, so the arrow seen afterwards is a real
// change and not what was already there.
TEST_F(ViewerControlTest, WindowsCursorsAreTheArrowUnlessValid) {
    const auto valid = pngCursor(8, 8, 0, 0);
    viewer->applyWindowsCursor(valid.encode());
    EXPECT_FALSE(viewer->cursor->isArrow());
    viewer->applyWindowsCursor(Platform::toBytes("{not json"));
    EXPECT_TRUE(viewer->cursor->isArrow());
    viewer->applyWindowsCursor(valid.encode());
    auto invalid = valid;
    // The JSON still decodes, so this input is refused by the validity check, while the broken
    // text above fails in the decoder.
    invalid.kind = "banana";
    viewer->applyWindowsCursor(invalid.encode());
    EXPECT_TRUE(viewer->cursor->isArrow());
    viewer->applyWindowsCursor(valid.encode());
    viewer->applyWindowsCursor(std::nullopt);
    EXPECT_TRUE(viewer->cursor->isArrow());

}

} // namespace
} // namespace Kaldrevian
