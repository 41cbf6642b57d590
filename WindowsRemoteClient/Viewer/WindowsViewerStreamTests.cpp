// The stream intake: offers through the real peer's callback into the real
// receiver and display, keyframe requests signed through the real session,
// and the display's and the track's failures.
#include "WindowsRemoteClient/Viewer/tests/WindowsViewerAttemptFixture.h"

#include "WindowsRemoteClient/Video/StreamReceiver.h"

#include "Platform/WebRTC/PeerConnection.h"

using namespace WindowsRemoteClient;
using WindowsRemoteClient::Testing::ViewerAttempt;

namespace {

// The texts are written out again because the constants under test are private to their source
// file. A changed wording therefore fails here.
const std::string kDuplicate = "영상 연결이 중복 등록됐습니다.";
const std::string kTrackMismatch = "영상 세션 정보가 일치하지 않습니다.";
const std::string kModeMismatch = "선택한 영상 방식과 받은 영상이 일치하지 않습니다.";
const std::string kProtect = "기존 연결을 보호하기 위해 컴퓨터 연결을 종료했습니다.";

// The helper sends offers through the callback the viewer installed on the real peer, so the tests
// cover the wiring as well as the checks.
struct WindowsViewerStream : ViewerAttempt {
    void offer(const WindowsZorvikStreamOffer& o) {
        // ASSERT_TRUE leaves this helper only; the calling test carries on and reports the
        // failure.
        ASSERT_TRUE(native && native->onWindowsZorvikStreamOffer);
        native->onWindowsZorvikStreamOffer(o);
    }
    // Version and presentation are set together because an S2 offer needs both to fit; tests that
    // want a misfit change one of them.
    static WindowsZorvikStreamOffer s2Offer() {
        auto o = Fixture::offer("s2");
        o.windowsS2Version = 1;
        return o;
    }
    static WindowsZorvikStreamOffer realtimeOffer() {
        auto o = Fixture::offer("realtimeV1");
        o.windowsRealtimeHEVCSettingsVersion = 1;
        return o;
    }
};

// Each row changes one condition of an otherwise acceptable offer and names the outcome: accepted,
// ignored without a failure, or refused with a text and a site number.
TEST_F(WindowsViewerStream, OfferTable) {
    struct Row {
        const char* name;
        std::function<void(WindowsViewer&)> setUp;
        std::function<WindowsZorvikStreamOffer()> offer;
        std::optional<std::string> failure; // none: no failure
        // The number given to fail, which the log prints as source_line.
        unsigned site = 0;
        bool accepted = false;
    };
    auto paced = [] { return Fixture::offer(); };
    auto screenOff = [](WindowsViewer& v) {
        // Modes are copied, changed and assigned back as a whole, the way the other tests do it
        // too.
        auto m = *v.sessionModes;
        m.negotiated = true;
        m.screenEnabled = false;
        v.sessionModes = m;
    };
    const std::vector<Row> rows{
        {"retired track", [](WindowsViewer& v) { v.retiredVideoTracks.insert("video-1"); }, paced, std::nullopt, 0, false},
        {"screen off in negotiated modes", screenOff, paced, std::nullopt, 0, false},
        {"pending enable",
         [screenOff](WindowsViewer& v) {
             screenOff(v);
             auto m = *v.sessionModes;
             // A pending request to enable the screen is enough to expect it, although
             // screenEnabled is still false, so the offer is accepted.
             m.pending = ScreenSharingRequest{v.session->sessionID(), UUID::random(), true, std::nullopt, std::nullopt};
             v.sessionModes = m;
         },
         paced, std::nullopt, 0, true},
        {"paused screen", [](WindowsViewer& v) {
             auto m = *v.sessionModes;
             m.negotiated = true;
             // A paused screen is not expected even though it is enabled, so the offer is ignored
             // rather than refused.
             m.pausedScreenFailure = "x";
             v.sessionModes = m;
         }, paced, std::nullopt, 0, false},
        {"no ready: no track compare", [](WindowsViewer&) {},
         [] {
             auto o = Fixture::offer();
             // The viewer has no ready record here and nothing to compare the track with, so any
             // track id passes.
             o.trackID = "another";
             return o;
         },
         std::nullopt, 0, true},
        {"ready of another track", [](WindowsViewer& v) { v.ready = ViewerAttempt::ready(); },
         [] {
             auto o = Fixture::offer();
             // The same offer as two rows above, but now a ready record names a different track.
             o.trackID = "another";
             return o;
         },
         kTrackMismatch, 1210},
        {"S2 offer without S2", [](WindowsViewer& v) { v.requestedProductMode = "s2"; }, s2Offer, kModeMismatch, 1215},
        {"S2 version 2", [](WindowsViewer& v) { v.s2Accepted = true; },
         [] {
             auto o = s2Offer();
             // s2Accepted is set, so only the version value is wrong.
             o.windowsS2Version = 2;
             return o;
         },
         kModeMismatch, 1215},
        {"no S2 offer with S2", [](WindowsViewer& v) { v.s2Accepted = true; }, paced, kModeMismatch, 1215},
        {"realtime settings outside realtime", [](WindowsViewer&) {},
         [] {
             auto o = Fixture::offer();
             // The default mode is not realtimeHEVC, so the mere presence of this field is a
             // mismatch.
             o.windowsRealtimeHEVCSettingsVersion = 1;
             return o;
         },
         kModeMismatch, 1215},
        {"keyframe deadline not accepted", [](WindowsViewer&) {},
         [] {
             auto o = Fixture::offer();
             // The deadline was not accepted by this viewer, so the offer may not carry it, even
             // with version 1.
             o.windowsRealtimeKeyframeDeadlineVersion = 1;
             return o;
         },
         kModeMismatch, 1215},
        // Neither serves a mode (the offer check refuses S2 outside "s2"), so
        // the mode check answers before the presentation check.
        {"no presentation", [](WindowsViewer&) {},
         [] {
             auto o = Fixture::offer();
             o.presentation.reset();
             return o;
         },
         kModeMismatch, 1215},
        {"S2 with the paced presentation", [](WindowsViewer& v) { v.s2Accepted = true; },
         [] {
             auto o = s2Offer();
             o.presentation = "pacedBacklog";
             return o;
         },
         kModeMismatch, 1215},
        {"window may not connect", [](WindowsViewer& v) { v.canConnect = [] { return false; }; }, paced, kProtect, 1977},
    };
    // One test body runs many attempts, so each pass starts its own and tears it down by hand at
    // the end. Without that, a held offer from one row would make the next a duplicate.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        signals.clear();
        begin(true);
        // Runs after begin, which would otherwise set the attempt's state over the row's, and
        // before the offer that is to meet it.
        row.setUp(*v);
        // Created inside the loop so that a failure logged by an earlier row cannot satisfy this
        // one.
        Platform::LogCapture log;
        offer(row.offer());
        EXPECT_EQ(*v->failure, row.failure);
        if (row.failure) {
            // The space at the end closes the number: without it "1210" would also match a longer
            // one such as 12100.
            EXPECT_TRUE(log.contains("session_failure source_line=" + std::to_string(row.site) + " "));
            EXPECT_EQ(*v->status, "연결 종료");
        } else {
            EXPECT_FALSE(log.contains("session_failure"));
        }
        // Tells an ignored offer from an accepted one, since neither leaves a failure.
        EXPECT_EQ(v->zorvikStreamOffer.has_value(), row.accepted);
        EXPECT_EQ(keyframeSignals(), row.accepted ? 1u : 0u);
        TearDown();
        v.reset();
        native.reset();
    }
}

// Follows one paced offer to its ends: the receiver has a session, the display awaits the track
// and one signal has gone out. A second offer then ends the attempt, since one is still held.
TEST_F(WindowsViewerStream, AnAcceptedOfferStartsTheReceiverAndTheDisplay) {
    begin(true);
    offer(Fixture::offer());
    ASSERT_FALSE(*v->failure);
    EXPECT_EQ(*v->zorvikStreamTrackID, std::optional<std::string>("video-1"));
    ASSERT_TRUE(native->windowsZorvikStream());
    const auto snapshot = native->windowsZorvikStream()->snapshot();
    EXPECT_TRUE(snapshot.session);
    EXPECT_FALSE(snapshot.realtime);
    {
        // The display's fields are shared with its own thread, so they are read under its lock.
        std::lock_guard guard(v->zorvikStreamDisplay->lock);
        ASSERT_TRUE(v->zorvikStreamDisplay->pendingPresentation);
        EXPECT_EQ(v->zorvikStreamDisplay->pendingPresentation->track, "video-1");
        EXPECT_EQ(v->zorvikStreamDisplay->pendingPresentation->fps, 60);
        EXPECT_FALSE(v->zorvikStreamDisplay->pendingPresentation->realtime);
    }
    // The keyframe request: the offer id in lower case, signed to the PC.
    ASSERT_EQ(keyframeSignals(), 1u);
    // The whole payload is compared, so a change in key, case or spacing shows up.
    EXPECT_EQ(std::string(signals.back().payload.begin(), signals.back().payload.end()),
              R"({"id":"5a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"})");
    // A second offer while one is held.
    Platform::LogCapture log;
    offer(Fixture::offer());
    EXPECT_EQ(*v->failure, std::optional<std::string>(kDuplicate));
    EXPECT_TRUE(log.contains("session_failure source_line=1208 "));
}

// Checks which settings an offer may fill in. The bitrate starts at 5,000,000, a value that no
// row's offer would compute, so a bitrate left alone can be told from one that was set.
TEST_F(WindowsViewerStream, SeededSettings) {
    struct Row {
        const char* name;
        std::string mode;
        bool s2, realtime, userSettings;
        std::function<WindowsZorvikStreamOffer()> offer;
        std::int64_t fps, bitrate;
    };
    const std::vector<Row> rows{
        {"paced at 60", "sillWebRTC", false, false, false, [] { return Fixture::offer(); }, 60, 15'000'000},
        {"S2", "sillWebRTC", true, false, false, [] { return s2Offer(); }, 60, 10'000'000},
        {"realtime: the rate only", "realtimeHEVC", false, true, false,
         [] {
             auto o = realtimeOffer();
             // At 30 fps a paced offer would show 7,500,000; realtime keeps the 5,000,000 and
             // takes the rate alone.
             o.fps = 30;
             return o;
         },
         30, 5'000'000},
        {"the user's own settings", "sillWebRTC", false, false, true,
         [] {
             auto o = Fixture::offer();
             // The offer says 30, but the user's settings stay in force and the expected rate is
             // still 60.
             o.fps = 30;
             return o;
         },
         60, 5'000'000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        begin(true, row.mode);
        // These flags stand for an accepted hello, and must be set before the offer because the
        // offer is checked against them.
        v->s2Accepted = row.s2;
        v->realtimeHEVCSettingsAccepted = row.realtime;
        auto shown = *v->videoSettings;
        shown.bitrate = 5'000'000;
        v->videoSettings = shown;
        // A desired value alone is enough to keep the offer from touching videoSettings.
        if (row.userSettings) v->desiredVideoSettings = shown;
        offer(row.offer());
        EXPECT_FALSE(*v->failure);
        EXPECT_EQ(v->videoSettings->fps, row.fps);
        EXPECT_EQ(v->videoSettings->bitrate, row.bitrate);
        if (row.realtime) {
            std::lock_guard guard(v->zorvikStreamDisplay->lock);
            ASSERT_TRUE(v->zorvikStreamDisplay->pendingPresentation);
            EXPECT_TRUE(v->zorvikStreamDisplay->pendingPresentation->realtime);
            EXPECT_TRUE(v->zorvikStreamDisplay->pendingPresentation->measured);
        }
        TearDown();
        v.reset();
        native.reset();
    }
}

// The offer sends request one at time 0. Needs then come at 1.0, 1.2, 1.4 and 1.6 seconds: the
// first is sent, the next two fall within half a second of it, and the last is 0.6 seconds later
// and is sent, which makes three.
TEST_F(WindowsViewerStream, KeyframeRequestsAtMostEveryHalfSecond) {
    begin(true, "realtimeHEVC");
    v->realtimeHEVCSettingsAccepted = true;
    offer(realtimeOffer());
    ASSERT_FALSE(*v->failure);
    ASSERT_EQ(keyframeSignals(), 1u);
    // Moves past the half second started by the offer's own request, so that the first need is not
    // dropped.
    advance(1);
    auto& display = *v->zorvikStreamDisplay;
    // The display's own need, as it calls it from its thread.
    auto need = [&] {
        display.onNeedsKeyframe();
        // The callback only posts to the main actor; the request is made when the loop runs.
        loop().drain();
    };
    need();
    const double first = *v->lastKeyframeRequest;
    advance(0.2);
    need();
    advance(0.2);
    need();
    EXPECT_EQ(keyframeSignals(), 2u);
    // Dropped requests leave the clock where the last sent one put it.
    EXPECT_EQ(*v->lastKeyframeRequest, first);
    advance(0.2);
    need();
    EXPECT_EQ(keyframeSignals(), 3u);
    for (const auto& s : signals) {
        if (s.kind == "windows-sill-keyframe") {
            EXPECT_EQ(std::string(s.payload.begin(), s.payload.end()), R"({"id":"5a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"})");
        }
    }
    // With the realtime settings accepted a need is a local recovery, not a loss.
    const auto snapshot = native->windowsZorvikStream()->snapshot();
    EXPECT_EQ(snapshot.loss, 0u);
    // Counts the four needs, including the two whose keyframe request was dropped: the limit
    // applies to the signal, not to the receiver's count.
    EXPECT_EQ(snapshot.diagnostics.decoderPressure, 4u);
}

TEST_F(WindowsViewerStream, WithoutTheRealtimeSettingsANeedCountsAsALoss) {
    begin(true, "realtimeHEVC");
    // Without the realtime settings no realtime offer fits: the receiver is started by hand.
    native->windowsZorvikStream()->start(UUID::random(), true, false, false, false);
    // Called directly, with no hop through the display, so no drain is needed before the checks.
    v->streamNeedsKeyframe(v->generation);
    EXPECT_EQ(native->windowsZorvikStream()->snapshot().loss, 1u);
    // No offer, no request.
    EXPECT_EQ(keyframeSignals(), 0u);
}

TEST_F(WindowsViewerStream, DisplayFailures) {
    begin(true);
    offer(Fixture::offer());
    ASSERT_FALSE(*v->failure);
    auto& display = *v->zorvikStreamDisplay;
    // Read after the offer, because accepting it resets the display and the failure must name the
    // epoch in force afterwards.
    const UUID epoch = display.currentEpoch();
    // An older epoch, and the current one while the display has no track: ignored.
    display.onPresentationFailure("decode failed", UUID::random());
    // The epoch is right here, but no track is shown yet, so there is no picture whose failure
    // would matter.
    display.onMeasuredFailure("decode failed", epoch);
    loop().drain();
    EXPECT_FALSE(*v->failure);
    {
        std::lock_guard guard(display.lock);
        // Set by hand in place of a decoded picture, so that the same epoch now counts as shown.
        display.track = "video-1";
    }
    Platform::LogCapture log;
    display.onMeasuredFailure("화면 표시 준비에 실패했어요. 다시 연결해 주세요.", epoch);
    loop().drain();
    EXPECT_EQ(*v->failure, std::optional<std::string>("화면 표시 준비에 실패했어요. 다시 연결해 주세요."));
    EXPECT_TRUE(log.contains("session_failure source_line=1255 "));
    // Comparing the whole list also proves that the outcome was reported once.
    EXPECT_EQ(outcomes, std::vector<WindowsRemoteOutcome>{WindowsRemoteOutcome::decoderFatal});
}

TEST_F(WindowsViewerStream, ReceiverFailuresOnlyForTheShownStream) {
    begin(true);
    // No offer yet, so there is no active track to match and the failure is dropped.
    v->streamDataFailed("video-1", v->generation);
    EXPECT_FALSE(*v->failure);
    offer(Fixture::offer());
    // The track matches but the generation does not; here it is fail that turns the call away.
    v->streamDataFailed("video-1", UUID::random());
    EXPECT_FALSE(*v->failure);
    Platform::LogCapture log;
    v->streamDataFailed("video-1", v->generation);
    EXPECT_EQ(*v->failure, std::optional<std::string>("영상 데이터를 읽지 못했습니다."));
    EXPECT_TRUE(log.contains("session_failure source_line=1234 "));
}

// In the stream modes the picture comes from the data channel, so a WebRTC track is a mismatch. In
// standard mode the same track is taken over.
TEST_F(WindowsViewerStream, AWebRTCTrackOnlyInStandard) {
    begin(true);
    auto t = std::make_shared<Platform::WebRTC::RemoteVideoTrack>("pc-screen", std::vector<std::string>{"desktop"});
    Platform::LogCapture log;
    native->onVideoTrack(t);
    EXPECT_EQ(*v->failure, std::optional<std::string>(kModeMismatch));
    EXPECT_TRUE(log.contains("session_failure source_line=1277 "));
    TearDown();
    begin(true, "standard");
    // Set to true beforehand so that the reset by the new track can be seen.
    v->firstFrame = true;
    native->onVideoTrack(t);
    EXPECT_FALSE(*v->failure);
    EXPECT_EQ(*v->track, t);
    EXPECT_FALSE(*v->firstFrame);
}

TEST_F(WindowsViewerStream, FramesAndStatusOfTheShownStream) {
    begin(true);
    offer(Fixture::offer());
    auto& display = *v->zorvikStreamDisplay;
    // onFrame is called straight away, without a drain, since it already belongs to the main
    // actor. A frame of another track leaves the placeholder in place.
    display.onFrame(1920, 1080, "other");
    EXPECT_EQ(*v->receivedResolution, "—");
    display.onFrame(1920, 1080, "video-1");
    EXPECT_EQ(*v->receivedResolution, "1920 × 1080");
    // The first frame of the shown track also moves the status to connected.
    EXPECT_TRUE(*v->firstFrame);
    EXPECT_EQ(*v->status, "연결됨");
    v->showRealtimeStatus("rate", 12, 3, "other");
    EXPECT_EQ(*v->realtimeStatus, "수신 대기 중");
    v->showRealtimeStatus("rate", 12, 3, "video-1");
    EXPECT_EQ(*v->realtimeStatus, "rate\n누적 조립 12 · 손실·기한 초과·복구 3");
}

TEST_F(WindowsViewerStream, TheVideoChannelNeed) {
    begin(true);
    ASSERT_TRUE(native->windowsVideoChannelRequired);
    // Modes are not negotiated yet, so the channel is needed by default.
    EXPECT_TRUE(native->windowsVideoChannelRequired());
    auto m = *v->sessionModes;
    m.negotiated = true;
    m.wantsScreen = false;
    v->sessionModes = m;
    EXPECT_FALSE(native->windowsVideoChannelRequired());
    // The same copy is edited step by step: negotiated stays true from above, and each assignment
    // changes what the installed callback answers next.
    m.wantsScreen = true;
    m.screenEnabled = false;
    v->sessionModes = m;
    EXPECT_FALSE(native->windowsVideoChannelRequired());
    m.screenEnabled = true;
    v->sessionModes = m;
    EXPECT_TRUE(native->windowsVideoChannelRequired());
    // A closed video channel without a healthy file part ends the attempt.
    Platform::LogCapture log;
    native->onWindowsVideoChannelClosed();
    EXPECT_EQ(*v->failure, std::optional<std::string>("Windows 영상 연결이 종료됐습니다."));
    EXPECT_TRUE(log.contains("session_failure source_line=1190 category=video_channel_closed"));
}

TEST_F(WindowsViewerStream, ADisplayConfigurationRestartsTheStreamWithoutChecks) {
    begin(true, "realtimeHEVC");
    v->realtimeHEVCSettingsAccepted = true;
    auto o = realtimeOffer();
    o.trackID = "video-9";
    // acceptStreamOffer would ignore this track silently; the restart must take it all the same.
    v->retiredVideoTracks.insert("video-9");
    v->restartStreamForConfiguration(o, native, o.trackID);
    EXPECT_FALSE(*v->failure);
    EXPECT_TRUE(native->windowsZorvikStream()->snapshot().session);
    EXPECT_TRUE(native->windowsZorvikStream()->snapshot().realtime);
    {
        std::lock_guard guard(v->zorvikStreamDisplay->lock);
        ASSERT_TRUE(v->zorvikStreamDisplay->pendingPresentation);
        EXPECT_EQ(v->zorvikStreamDisplay->pendingPresentation->track, "video-9");
        EXPECT_TRUE(v->zorvikStreamDisplay->pendingPresentation->measured);
    }
    // The restart itself asks for no keyframe.
    EXPECT_EQ(keyframeSignals(), 0u);
}

TEST_F(WindowsViewerStream, ReportDelivery) {
    begin(false);
    v->ready = ready();
    // Session and epoch match the attempt, so each check below can break one condition at a time.
    const S1ReportEntry entry{v->session->sessionID(), Fixture::kEpoch, UUID::random(), 1, "x"};
    EXPECT_TRUE(v->canDeliverReport(entry, channel));
    auto other = entry;
    other.sessionID = UUID::random();
    EXPECT_FALSE(v->canDeliverReport(other, channel));
    other = entry;
    other.epoch = Fixture::kOtherEpoch;
    EXPECT_FALSE(v->canDeliverReport(other, channel));
    // An open channel that is not the session's own does not count.
    EXPECT_FALSE(v->canDeliverReport(entry, std::make_shared<WindowsRemoteClient::Testing::ChannelPeer>()));
    channel->labelOpen["control-reliable"] = false;
    EXPECT_FALSE(v->canDeliverReport(entry, channel));
}

} // namespace
