// System audio for the session: the rules against a loopback viewer, and a
// tone played into a throwaway PulseAudio reaching the forwarder's audio
// sink while the Xvfb screen is captured for the viewer.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Platform/Audio/Pulse.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/LogOnce.h"
#include "testing/PulseServer.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

#include <atomic>
#include <cmath>

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;

// Exercises the session's audio rules by writing the model's state directly and then asking for a
// verdict or a switch. The first fixture connects a loopback viewer but runs no video stream, so a
// switch that turns audio on ends in its failure path there. The second adds a screen, a sound
// server and a sine tone, and counts the frames that reach the forwarder's sink. Switches and stop
// callbacks finish later on the main loop, so a test changes state, triggers the work, and pumps
// the loop until the result shows.
class AudioRulesTest : public Testing::AgentViewerHome {
protected:
    void connect(bool filesOnly = false) {
        model = makeModel();
        drain();
        model->sharing = true;
        viewer.start(*model, true, filesOnly);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        drain();
    }
    size_t count(const std::string& key) const { return viewer.messages(key).size(); }
};

// Each row starts from a state in which audio is allowed and changes what its name says, so a
// refusal comes from that change alone.
TEST_F(AudioRulesTest, WhenAudioMayFlow) {
    connect();
    struct Case {
        const char* what;
        std::function<void()> apply;
        bool allowed;
    } cases[] = {
        {"capture running", [] {}, true},
        {"capture off", [&] { model->captureActive = false; }, false},
        {"a display change with audio on",
         [&] {
             // With capture off, the rule falls back to displayChanging && audioActive &&
             // !captureUnavailable. All three hold here, so audio that was already on survives the
             // gap in which the display changes.
             model->captureActive = false;
             model->displayChanging = true;
             model->audioActive = true;
         },
         true},
        {"a display change with capture unavailable",
         [&] {
             // The same display change, but captureUnavailable makes the third term false: no
             // picture is coming back for the sound to accompany.
             model->captureActive = false;
             model->displayChanging = true;
             model->audioActive = true;
             model->captureUnavailable = true;
         },
         false},
        {"a display change without audio",
         [&] {
             // audioActive stays false from the loop's reset, so a display change keeps running
             // audio alive but does not start it.
             model->captureActive = false;
             model->displayChanging = true;
         },
         false},
        {"the Mac locked", [&] { lockState = 1; }, false},
        {"the lock state unknown", [&] { lockState = 2; }, true},
        {"the viewer's end under way", [&] { model->endingSessionID = viewer.sessionID; }, false},
        {"a grant with view and audio",
         [&] {
             // The first flag is view and the third is audio. The other four are false here, which
             // shows that these two are enough; the refused rows below set the other four to true
             // to show that they cannot make up for a missing one.
             model->activeCloudKey = "k";
             model->cloudGrants["k"] = SessionCapabilities{true, false, true, false, false, false};
         },
         true},
        {"a grant with view but not audio",
         [&] {
             model->activeCloudKey = "k";
             model->cloudGrants["k"] = SessionCapabilities{true, true, false, true, true, true};
         },
         false},
        {"a grant with audio but not view",
         [&] {
             model->activeCloudKey = "k";
             model->cloudGrants["k"] = SessionCapabilities{false, true, true, true, true, true};
         },
         false},
        {"a key without a grant", [&] { model->activeCloudKey = "other"; }, false},
    };
    // Rows share one model, so whatever a row may have touched is put back before the next one
    // applies its change. A new row that writes another field needs that field reset here too.
    for (const auto& c : cases) {
        model->captureActive = true;
        model->displayChanging = false;
        model->audioActive = false;
        model->captureUnavailable = false;
        model->endingSessionID.reset();
        model->activeCloudKey.reset();
        model->cloudGrants.clear();
        lockState = 0;
        c.apply();
        EXPECT_EQ(model->audioStreamingAllowed(), c.allowed) << c.what;
    }
    model->captureActive = true;
    model->session->filesOnly = true;
    EXPECT_FALSE(model->audioStreamingAllowed()) << "files only";
}

// Without a viewer there is no peer, and audioStreamingAllowed returns at that first check, before
// it reads session->filesOnly through the session pointer.
TEST_F(AudioRulesTest, NoSessionNoAudio) {
    model = makeModel();
    drain();
    model->captureActive = true;
    EXPECT_FALSE(model->audioStreamingAllowed());
}

TEST_F(AudioRulesTest, AFailedSwitchIsShownAndTurnsAudioOff) {
    connect();
    // No video stream runs here, so the audio stream cannot start.
    model->captureActive = true;
    // The request is made at once, but the stream is switched later on the capture-operation
    // chain. The failure therefore shows only after the loop has run.
    model->updateAudioCapture();
    ASSERT_TRUE(loop().runUntil([&] { return model->status.get() == "시스템 소리 캡처 설정 실패"; }, seconds(5)))
        << model->status.get();
    // switchFailed clears the flag before it writes the status, so once the status is seen no
    // further wait is needed.
    EXPECT_FALSE(model->audioActive);
}

TEST_F(AudioRulesTest, ARepeatedSwitchFailureIsAnErrorOnceAndANoticeAfter) {
    // Whether a failure counts as the first is remembered outside the model. An earlier test that
    // failed with the same reason would otherwise have used up the one error line expected here.
    Platform::forgetOccurrencesForTesting();
    Platform::LogCapture capture;
    connect();
    const auto failures = [&] {
        std::vector<Platform::Log::Level> levels;
        for (const auto& r : capture.records())
            if (r.category == "RemoteAudio" && r.event == "system_audio_switch_failed") levels.push_back(r.level);
        return levels;
    };
    for (size_t attempt = 1; attempt <= 3; ++attempt) {
        // The status is overwritten in each round so that the wait below sees a fresh write and
        // not the text left by the round before.
        model->status = std::string("대기");
        model->captureActive = true;
        model->updateAudioCapture(); // no video stream runs here, so the audio stream cannot start
        ASSERT_TRUE(loop().runUntil([&] { return failures().size() == attempt; }, seconds(5))) << attempt;
        ASSERT_TRUE(loop().runUntil([&] { return model->status.get() == "시스템 소리 캡처 설정 실패"; }, seconds(5)))
            << "the status says so every time";
    }
    // The occurrence key is the event name plus the reason. Three attempts that fail for the same
    // reason give error, notice, notice; a different reason would count as a first occurrence
    // again.
    EXPECT_EQ(failures(), (std::vector<Platform::Log::Level>{Platform::Log::Level::error, Platform::Log::Level::notice,
                                                            Platform::Log::Level::notice}));
}

TEST_F(AudioRulesTest, ASwitchAfterTheViewerWasReplacedDoesNothing) {
    connect();
    model->captureActive = true;
    // The chain is held so the switch runs after the session has ended.
    auto released = std::make_shared<bool>(false);
    // The holding task drops its model reference before it waits, so it does not keep the model
    // alive. Its 2000 rounds of 5 ms bound the wait to roughly 10 s if the flag is never raised.
    model->chainCaptureOperation([released](std::shared_ptr<AgentModel> m) -> Platform::Task<void> {
        m.reset();
        for (int i = 0; i < 2000 && !*released; ++i) co_await Platform::sleep(milliseconds(5));
    });
    model->updateAudioCapture();
    // The queued switch remembers the viewer's peer. With the session gone the current peer no
    // longer equals it, so switchSystemAudio returns before it touches the stream.
    model->session.reset(); // the viewer is gone before the switch runs
    model->status = std::string("대기");
    *released = true;
    // The predicate never holds, so the loop runs for the whole 500 ms: that something does not
    // happen can only be shown by giving it time to happen.
    loop().runUntil([] { return false; }, milliseconds(500));
    EXPECT_EQ(model->status.get(), "대기") << "neither continuation ran";
}

TEST_F(AudioRulesTest, TwoStopsWithinFiveSecondsRestartOnce) {
    connect();
    model->captureActive = true;
    model->audioActive = true;
    // The callbacks are set before the stream is switched, so they are in place even though this
    // switch fails.
    model->updateAudioCapture(); // installs the stream's callbacks
    loop().runUntil([&] { return model->status.get() == "시스템 소리 캡처 설정 실패"; }, seconds(5));
    model->captureActive = true;
    ASSERT_TRUE(model->capture->onAudioStopped);
    // The failed switch has cleared audioActive, so it is raised again to look like running audio.
    // Passing the capture manager's current audio generation gets the report past the stale-stream
    // check.
    const auto stopped = [&] {
        model->audioActive = true;
        model->capture->onAudioStopped(std::make_exception_ptr(Platform::Audio::AudioError("sink gone")),
                                       model->capture->audioGeneration());
    };
    stopped();
    ASSERT_TRUE(loop().runUntil([&] { return model->lastAudioRecovery.has_value(); }, seconds(5)));
    const auto first = *model->lastAudioRecovery;
    // Gives the restarted switch time to fail and settle, so that its own clearing of audioActive
    // is not mistaken for the effect of the second stop.
    loop().runUntil([] { return false; }, milliseconds(300));
    model->captureActive = true;
    stopped();
    // The second stop turns audio off and, within 5 s of the first, restarts nothing.
    ASSERT_TRUE(loop().runUntil([&] { return !model->audioActive; }, seconds(5)));
    loop().runUntil([] { return false; }, milliseconds(300));
    // The time is written just before a restart. The second stop comes about 0.3 s after the
    // first, inside the 5 s interval, so recovery returns early and the value stays equal.
    EXPECT_EQ(model->lastAudioRecovery, std::optional(first)) << "no second restart within 5 s";
    // A stop of an older generation is ignored.
    model->audioActive = true;
    // A random generation does not match the manager's, so recovery returns before the step that
    // turns audio off, and the flag stays up.
    model->capture->onAudioStopped(std::make_exception_ptr(Platform::Audio::AudioError("old")), UUID::random());
    loop().runUntil([] { return false; }, milliseconds(300));
    EXPECT_TRUE(model->audioActive);
}

// ---- a real tone ----

class AudioToneTest : public Testing::AgentViewerHome {
protected:
    ::Testing::PulseServer pulse;
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::unique_ptr<Platform::Audio::PlaybackStream> tone;
    // Frames are added from the forwarder's sink while the test thread reads, hence the atomic.
    // The sink's closure shares ownership, so the counter outlives the fixture if the forwarder
    // does.
    std::shared_ptr<std::atomic<int>> frames = std::make_shared<std::atomic<int>>(0);

    void SetUp() override {
        AgentViewerHome::SetUp();
        ZORVIK_REQUIRE_PULSE(pulse);
        std::string why;
        xvfb = ::Testing::Xvfb::start(320, 240, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        Platform::ScreenCapture::setServerName(xvfb->displayName());
        markFirstSetupDone();
        seed("host-preferences",
             R"({"audio":true,"clipboard":false,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})");
        Platform::Audio::PlaybackStream::Options o;
        o.server = {pulse.address()};
        auto phase = std::make_shared<double>(0);
        // n counts frames, not floats: the buffer is interleaved stereo, so frame 3 fills out[6]
        // and out[7]. The phase lives outside the callback and carries over between calls, which
        // keeps the sine unbroken; at a step of 2π·1000/48000 it repeats every 48 frames.
        tone = std::make_unique<Platform::Audio::PlaybackStream>(o, [phase](float* out, int n) {
            for (int i = 0; i < n; ++i) {
                const float v = 0.5f * float(std::sin(*phase));
                *phase += 2 * M_PI * 1000 / 48000;
                out[i * 2] = out[i * 2 + 1] = v;
            }
        });
        tone->start();
    }
    // Runs after a failed setup too, so the model may be missing. Audio is stopped before the
    // video stream, and an exception is recorded as a test failure so that the tone, the server
    // name and the base fixture are still cleaned up.
    void TearDown() override {
        viewer.close();
        if (model) {
            try {
                Platform::runBlocking(model->capture->setAudioCapture(false));
                Platform::runBlocking(model->capture->stop());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "capture stop: " << e.what();
            }
        }
        tone.reset();
        Platform::ScreenCapture::setServerName(std::nullopt);
        AgentViewerHome::TearDown();
    }
    // The forwarder is replaced before the viewer starts because the capture callbacks copy the
    // forwarder pointer when they are installed; a later replacement would receive no samples. The
    // capture side must also use the sound server the tone plays into.
    void connect() {
        model = makeModel();
        drain();
        // The shared device takes samples only while WebRTC records: the
        // forwarder's sink counts what it is handed instead.
        model->frames = std::make_shared<CaptureForwarder>(std::make_unique<HostStreamingActivity>(),
                                                           [count = frames](CaptureForwarder::AudioBuffer b) {
                                                               *count += b->frames;
                                                           });
        model->capture->audioServer = {pulse.address()};
        // Without this mark the capture operation stops before it starts a stream, and the wait
        // for captureActive below would time out.
        model->setScreenCaptureVerified(true);
        model->sharing = true;
        viewer.start(*model);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get() && model->geometry; }, seconds(20)))
            << model->status.get();
    }
    // Counts from the present value, so frames from before the call prove nothing: starting at
    // 96000, the count has to pass 100800. When no sound flows, the answer false takes the full 5
    // s.
    bool flowing() {
        const int before = frames->load();
        return loop().runUntil([&] { return frames->load() > before + 4800; }, seconds(5));
    }
};

TEST_F(AudioToneTest, TheToneFlowsWhileAllowedAndStopsWhenTheMacLocks) {
    connect();
    model->updateAudioCapture();
    ASSERT_TRUE(loop().runUntil([&] { return model->audioActive; }, seconds(10))) << model->status.get();
    EXPECT_TRUE(model->capture->hasAudioStream());
    ASSERT_TRUE(viewer.hostPeer->audioTrack());
    EXPECT_TRUE(viewer.hostPeer->audioTrack()->trackEnabled());
    EXPECT_TRUE(flowing());
    // Changing the lock state only changes what the rule answers; the call that follows applies it
    // to the track, the forwarder and the stream.
    lockState = 1;
    model->updateAudioCapture();
    ASSERT_TRUE(loop().runUntil([&] { return !model->capture->hasAudioStream() && !model->audioActive; }, seconds(10)));
    EXPECT_FALSE(viewer.hostPeer->audioTrack()->trackEnabled());
    EXPECT_FALSE(flowing());
}

TEST_F(AudioToneTest, TheEndOfTheSessionStopsTheAudioStream) {
    connect();
    model->updateAudioCapture();
    ASSERT_TRUE(loop().runUntil([&] { return model->audioActive; }, seconds(10))) << model->status.get();
    model->endSession("연결 종료", std::nullopt);
    // Checked before the loop is pumped: ending the session clears the flag at once, while the
    // streams themselves stop later, which is why the next line waits.
    EXPECT_FALSE(model->audioActive);
    ASSERT_TRUE(loop().runUntil([&] { return !model->capture->hasAudioStream() && !model->capture->stream(); }, seconds(10)));
    EXPECT_FALSE(flowing());
}

} // namespace
} // namespace Kaldrevian
