// The capture operation's initial display fit under Xvfb: a scripted fit
// stands for the display helper (none exists on this platform), the capture
// and the viewer's peer are real.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Agent/tests/RecordingDisplayFit.h"
#include "Platform/Core/Clock.h"
#include "Platform/X11/DisplayQueries.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <thread>

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;

using Testing::joined;

bool hasStage(const NativePeer& peer, const std::string& stage) {
    // Each stage is written after its time since the peer opened.
    const auto& s = peer.localStages();
    return std::any_of(s.begin(), s.end(), [&](const std::string& line) {
        return line == stage || (line.size() > stage.size() && line.ends_with(stage) &&
                                 !std::isalnum(static_cast<unsigned char>(line[line.size() - stage.size() - 1])) &&
                                 line[line.size() - stage.size() - 1] != '_');
    });
}

// What the display helper would answer, scripted per case; restores are
// recorded and answered by the recording fit.
class ScriptedFit : public Testing::RecordingDisplayFit {
public:
    bool changeNeeded = false;
    DisplayFitResult applyResult = DisplayFitResult::unavailable;
    std::optional<std::uint32_t> mappedDisplay; // what a matched fit captures
    std::function<void()> duringApply;
    std::vector<std::uint32_t> applied;
    bool needsChange(const DisplayFitRequest&, std::uint32_t, const UUID&, bool) const override { return changeNeeded; }
    Platform::Task<DisplayFitResult> apply(DisplayFitRequest, std::uint32_t physical, UUID, bool) override {
        applied.push_back(physical);
        if (duringApply) duringApply();
        co_return applyResult;
    }
    std::uint32_t captureDisplayID(std::uint32_t physical) const override { return mappedDisplay.value_or(physical); }
    std::vector<std::string> reasons() const {
        std::vector<std::string> out;
        for (const auto& r : restores) out.push_back(r.second);
        return out;
    }
};

class InitialFitTest : public Testing::AgentHome {
protected:
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::unique_ptr<Testing::LoopbackViewer> viewer;
    std::shared_ptr<AgentModel> model;
    std::shared_ptr<ScriptedFit> fit;
    std::uint32_t screenID = 0;

    static void SetUpTestSuite() { Testing::LoopbackViewer::useLoopbackOnly(); }
    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        xvfb = ::Testing::Xvfb::start(640, 480, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("no X server for the initial fit: " << why);
        Platform::ScreenCapture::setServerName(xvfb->displayName());
        screenGranted = postingGranted = true;
        const auto snapshot = Platform::X11::queryDisplays(xvfb->displayName());
        screenID = snapshot.mainDisplayID;
    }
    void TearDown() override {
        end();
        Platform::ScreenCapture::setServerName(std::nullopt);
        AgentHome::TearDown();
    }
    void end() {
        if (viewer) viewer->close();
        if (model) {
            auto capture = model->capture;
            model.reset();
            Platform::runBlocking(capture->stop(), seconds(10));
        }
        viewer.reset();
        loop().runUntil([] { return false; }, milliseconds(200));
    }
    // A fresh model whose viewer asks for a 1280 x 720 first picture.
    void connect() {
        end();
        auto env = environment();
        env.displaySnapshot = [name = xvfb->displayName()] { return Platform::X11::queryDisplays(name); };
        model = AgentModel::make(env);
        drain();
        auto old = model->desktopDisplayFit;
        auto scripted = std::make_shared<ScriptedFit>();
        scripted->ownedStandbyDisplayID = old->ownedStandbyDisplayID;
        scripted->offerStandbyMode = old->offerStandbyMode;
        scripted->applyResult = fit ? fit->applyResult : DisplayFitResult::unavailable;
        scripted->answer = fit ? fit->answer : DisplayFitResult::restored;
        scripted->mappedDisplay = fit ? fit->mappedDisplay : std::nullopt;
        scripted->duringApply = fit ? fit->duringApply : nullptr;
        scripted->changeNeeded = fit && fit->changeNeeded;
        fit = scripted;
        model->desktopDisplayFit = fit;
        model->sharing = true;
        model->screenCaptureVerified = true;
        model->screenAllowed = true;
        model->accessibilityAllowed = true;
        model->setAllowControl(true);
        viewer = std::make_unique<Testing::LoopbackViewer>();
        viewer->initialDisplayFit = DisplayFitSelection{1280, 720, true, std::nullopt};
        viewer->start(*model);
    }
    // The operation has run to its end for this viewer.
    bool settled() {
        return loop().runUntil([&] { return model->session && !model->captureResumePeerID && !fit->applied.empty(); },
                               seconds(20));
    }
    void script(DisplayFitResult result, std::optional<std::uint32_t> mapped = std::nullopt) {
        fit = std::make_shared<ScriptedFit>();
        fit->applyResult = result;
        fit->mappedDisplay = mapped;
    }
};

TEST_F(InitialFitTest, TheFitsResultDecidesWhatIsCaptured) {
    struct Row {
        DisplayFitResult result;
        const char* name;
    };
    for (const Row row : {Row{DisplayFitResult::matched, "matched"}, Row{DisplayFitResult::restored, "restored"},
                          Row{DisplayFitResult::unavailable, "unavailable"}, Row{DisplayFitResult::mirrored, "mirrored"},
                          Row{DisplayFitResult::failed, "failed"}}) {
        SCOPED_TRACE(row.name);
        Platform::LogCapture logs;
        script(row.result);
        connect();
        ASSERT_TRUE(settled());
        ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get(); }, seconds(20))) << model->status.get();
        ASSERT_EQ(fit->applied, std::vector<std::uint32_t>{screenID});
        EXPECT_TRUE(fit->reasons().empty());
        EXPECT_EQ(model->initialDisplayFitSession, std::optional<UUID>(viewer->sessionID));
        EXPECT_FALSE(model->needsInitialDisplayFit());
        ASSERT_TRUE(model->preparedDisplayFit);
        EXPECT_EQ(model->preparedDisplayFit->result, row.result);
        EXPECT_EQ(model->preparedDisplayFit->selection.width, 1280);
        EXPECT_EQ(model->preparedDisplayFit->selection.height, 720);
        EXPECT_FALSE(model->preparedDisplayFit->selection.uiScale) << "no helper-made displays here";
        ASSERT_TRUE(model->geometry);
        EXPECT_EQ(model->geometry->displayID, screenID);
        EXPECT_EQ(model->frames->peer(), viewer->hostPeer);
        EXPECT_TRUE(hasStage(*viewer->hostPeer, "fit_initial_begin"));
        EXPECT_TRUE(hasStage(*viewer->hostPeer, std::string("fit_initial_result=") + row.name));
        // Only a matched fit captures the fitted display and waits for its first frame.
        EXPECT_EQ(hasStage(*viewer->hostPeer, "fit_fitted_frame"), row.result == DisplayFitResult::matched);
        EXPECT_FALSE(hasStage(*viewer->hostPeer, "fit_original_frame"));
        const std::string id = std::to_string(screenID);
        EXPECT_TRUE(logs.contains(std::string("result=") + row.name + " physical=" + id + " capture=" + id)) << joined(logs);
        EXPECT_TRUE(logs.contains("initial_fit mode_ms=")) << joined(logs);
        EXPECT_TRUE(logs.contains("capture_prepare inventory_ms=")) << joined(logs);
        EXPECT_TRUE(logs.contains("monitor_selection initial=" + id)) << joined(logs);
    }
}

// The fitted display cannot be captured: the fit is rolled back and capture
// falls back to the physical display, or, when the rollback fails, the first
// error is the operation's failure.
TEST_F(InitialFitTest, AMatchedFitWhoseDisplayIsGoneRollsBackToThePhysicalDisplay) {
    script(DisplayFitResult::matched, 0x7fff0001u);
    connect();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get(); }, seconds(20))) << model->status.get();
    EXPECT_EQ(fit->reasons(), std::vector<std::string>{"fitted_capture_unavailable"});
    EXPECT_EQ(model->geometry->displayID, screenID);
    ASSERT_TRUE(model->preparedDisplayFit);
    EXPECT_EQ(model->preparedDisplayFit->result, DisplayFitResult::unavailable) << "the fallback was used";
    EXPECT_TRUE(hasStage(*viewer->hostPeer, "fit_capture_rollback=restored"));
    EXPECT_TRUE(hasStage(*viewer->hostPeer, "fit_original_frame"));
    EXPECT_FALSE(hasStage(*viewer->hostPeer, "fit_fitted_frame"));
    EXPECT_FALSE(model->captureUnavailable);
}

TEST_F(InitialFitTest, AMatchedFitWhoseRollbackFailsThrowsTheFirstError) {
    script(DisplayFitResult::matched, 0x7fff0001u);
    fit->answer = DisplayFitResult::failed;
    connect();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(loop().runUntil([&] { return model->status.get().starts_with("화면 전송을 시작하지 못했습니다: "); },
                                seconds(10)))
        << model->status.get();
    EXPECT_EQ(fit->reasons(), std::vector<std::string>{"fitted_capture_unavailable"});
    EXPECT_FALSE(model->captureActive.get());
    EXPECT_TRUE(model->captureUnavailable);
    EXPECT_TRUE(hasStage(*viewer->hostPeer, "fit_capture_rollback=failed"));
    EXPECT_FALSE(hasStage(*viewer->hostPeer, "fit_original_frame"));
    EXPECT_EQ(model->preparedDisplayFit->result, DisplayFitResult::matched) << "no fallback was used";
}

TEST_F(InitialFitTest, TheSessionChangingDuringTheFitRestoresIt) {
    script(DisplayFitResult::matched);
    fit->duringApply = [this] { model->endingSessionID = UUID::random(); };
    connect();
    ASSERT_TRUE(settled());
    EXPECT_EQ(fit->reasons(), std::vector<std::string>{"initial_session_changed"});
    EXPECT_FALSE(model->initialDisplayFitSession);
    EXPECT_FALSE(model->preparedDisplayFit);
    EXPECT_FALSE(model->captureActive.get());
}

TEST_F(InitialFitTest, StreamingWithdrawnAfterTheFit) {
    // A restore that fails leaves capture waiting with the owner told.
    script(DisplayFitResult::matched);
    fit->answer = DisplayFitResult::failed;
    fit->duringApply = [this] { model->accessibilityAllowed = false; };
    connect();
    ASSERT_TRUE(settled());
    EXPECT_EQ(fit->reasons(), std::vector<std::string>{"initial_permission_changed"});
    EXPECT_EQ(model->status.get(), "Mac 화면 설정 복원 실패 · 디스플레이 설정을 확인해 주세요.");
    EXPECT_TRUE(model->captureUnavailable);
    EXPECT_FALSE(model->captureActive.get());
    EXPECT_FALSE(model->initialDisplayFitSession);

    // A restore that works captures the physical display with no fit to report.
    Platform::LogCapture logs;
    script(DisplayFitResult::matched, 0x7fff0001u);
    fit->duringApply = [this] { model->accessibilityAllowed = false; };
    connect();
    ASSERT_TRUE(settled());
    EXPECT_EQ(fit->reasons(), std::vector<std::string>{"initial_permission_changed"});
    ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get(); }, seconds(20))) << model->status.get();
    EXPECT_FALSE(model->preparedDisplayFit);
    EXPECT_EQ(model->geometry->displayID, screenID) << "the mapped display is not used";
    const std::string id = std::to_string(screenID);
    EXPECT_TRUE(logs.contains("result=matched physical=" + id + " capture=" + id)) << joined(logs);
}

// Each attempt goes through the capture chain, as every start does: an
// operation run beside the chain would race the starts it launches.
TEST_F(InitialFitTest, ARunningCaptureIsRestartedOnlyWhenTheFitNeedsAChange) {
    script(DisplayFitResult::unavailable);
    connect();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get(); }, seconds(20))) << model->status.get();
    const UUID first = model->capture->generation;
    auto attempt = [&] {
        model->startCapture(viewer->hostPeer, false);
        return loop().runUntil([&] { return !model->captureResumePeerID; }, seconds(20));
    };

    // Capture runs, nothing is owed: the operation ends before its inventory.
    {
        Platform::LogCapture logs;
        ASSERT_TRUE(attempt());
        EXPECT_FALSE(logs.contains("monitor_selection")) << joined(logs);
        EXPECT_FALSE(logs.contains("capture_prepare")) << joined(logs);
        EXPECT_EQ(model->capture->generation, first);
        EXPECT_EQ(fit->applied.size(), 1u);
    }
    // The fit owed again and the helper needing no change: the stream stays.
    model->initialDisplayFitSession.reset();
    fit->changeNeeded = false;
    ASSERT_TRUE(attempt());
    EXPECT_EQ(fit->applied.size(), 2u);
    EXPECT_EQ(model->capture->generation, first);
    EXPECT_TRUE(model->captureActive.get());
    // A change needed: the stream restarts.
    model->initialDisplayFitSession.reset();
    fit->changeNeeded = true;
    ASSERT_TRUE(attempt());
    EXPECT_EQ(fit->applied.size(), 3u);
    EXPECT_NE(model->capture->generation, first);
    EXPECT_TRUE(model->captureActive.get());
}

// The end of an attempt starts another only while the fit is still owed and
// capture is not marked unavailable; a started attempt marks itself owned.
TEST_F(InitialFitTest, TheEndOfAnAttemptRestartsOnlyWhileTheFitIsOwed) {
    script(DisplayFitResult::unavailable);
    connect();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get(); }, seconds(20))) << model->status.get();
    struct Row {
        const char* name;
        bool owed, unavailable, ending;
        bool restarts;
    };
    const Row rows[] = {
        {"fit done", false, false, false, false},
        {"fit owed", true, false, false, true},
        {"fit owed, capture unavailable", true, true, false, false},
        {"fit owed, the session ending", true, false, true, false},
    };
    const void* id = viewer->hostPeer.get();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(loop().runUntil([&] { return !model->captureResumePeerID; }, seconds(20)));
        if (row.owed) model->initialDisplayFitSession.reset();
        model->captureUnavailable = row.unavailable;
        if (row.ending) model->endingSessionID = viewer->sessionID;
        model->captureResumePeerID = id;
        model->finishCaptureAttempt(id, viewer->hostPeer);
        EXPECT_EQ(model->captureResumePeerID.has_value(), row.restarts);
        model->endingSessionID.reset();
        model->captureUnavailable = false;
        if (row.restarts) {
            ASSERT_TRUE(loop().runUntil([&] { return !model->captureResumePeerID && !model->needsInitialDisplayFit(); },
                                        seconds(20)));
        }
        model->initialDisplayFitSession = viewer->sessionID;
    }
}

// ---- the stream start ----

// What one start of the stream gave back, and whether a frame had arrived at its return.
struct StreamStart {
    std::optional<std::pair<std::vector<Platform::ScreenCapture::Display>, bool>> result;
    std::exception_ptr error;
    bool frameAtReturn = false;
    // What the start left behind, seen as it returned or threw.
    bool streamRunning = false;
    std::shared_ptr<NativePeer> framesPeer;
    double seconds = 0;
    bool done = false;
};

Platform::Task<void> startStream(std::shared_ptr<AgentModel> m, std::shared_ptr<NativePeer> peer, std::uint32_t display,
                                 std::optional<std::vector<Platform::ScreenCapture::Display>> displays,
                                 std::optional<std::uint32_t> fallback, bool transition, std::shared_ptr<StreamStart> out) {
    const double begin = Platform::uptimeSeconds();
    try {
        auto starting = m->startCaptureStream(display, displays, peer, fallback, transition);
        out->result = co_await std::move(starting);
        out->frameAtReturn = m->capture->receivedOutputFrame();
    } catch (...) {
        out->error = std::current_exception();
    }
    out->streamRunning = bool(m->capture->stream());
    out->framesPeer = m->frames->peer();
    out->seconds = Platform::uptimeSeconds() - begin;
    out->done = true;
}

enum class Thrown { nothing, noFrames, noDisplay, cancelled, declined };

Thrown thrown(std::exception_ptr error) {
    if (!error) return Thrown::nothing;
    try {
        std::rethrow_exception(error);
    } catch (const CaptureError& e) {
        if (e.kind() == CaptureError::Kind::noFrames) return Thrown::noFrames;
        if (e.kind() == CaptureError::Kind::noDisplay) return Thrown::noDisplay;
        throw;
    } catch (const Platform::CancellationError&) {
        return Thrown::cancelled;
    } catch (const Platform::ScreenCapture::ServiceError& e) {
        if (e.code() == -3801) return Thrown::declined;
        throw;
    }
}

// Each start runs on the capture chain behind the viewer's own operation.
// A stream that "never delivers" is the real X11 stream with its output taken
// away before it starts: the X11 service always sends a first frame, where a
// display just made by the display system may start and send none.
TEST_F(InitialFitTest, TheStreamStartWaitsForAFirstFrameAndFallsBackToThePhysicalDisplay) {
    constexpr std::uint32_t gone = 0x7fff0002u;
    constexpr std::uint32_t marker = 0x7fff0003u; // only in the caller's inventory
    enum Fallback { none, physical, missing };
    struct Row {
        const char* name;
        Fallback fallback;
        bool transition;
        bool callersInventory;
        int silentStreams;
        DisplayFitResult rollback;
        bool ended, declined;
        Thrown expected;
        bool usedFallback, frameAtReturn;
        bool fittedStage, originalStage;
        bool rollbackAsked; // the fit restored with "fitted_capture_unavailable"
        bool streamStopped; // stopped and detached when the start threw
        bool waited;        // ran into the 3 s first-frame deadline
    };
    const auto R = DisplayFitResult::restored, F = DisplayFitResult::failed;
    const Row rows[] = {
        {"plain start: no first-frame wait", none, false, true, 1, R, false, false, Thrown::nothing, false, false, false, false, false, false, false},
        {"display transition", none, true, false, 0, R, false, false, Thrown::nothing, false, true, false, false, false, false, false},
        {"display transition, no frame", none, true, false, 1, R, false, false, Thrown::noFrames, false, false, false, false, false, true, true},
        {"fitted display delivers", physical, false, true, 0, R, false, false, Thrown::nothing, false, true, true, false, false, false, false},
        {"fitted display never delivers", physical, false, true, 1, R, false, false, Thrown::nothing, true, true, false, true, true, false, true},
        {"rollback not restored", physical, false, true, 1, F, false, false, Thrown::noFrames, false, false, false, false, true, true, true},
        {"fallback gone from the fresh inventory", missing, false, true, 1, R, false, false, Thrown::noDisplay, false, false, false, false, true, true, true},
        {"the session has ended", physical, false, true, 0, R, true, false, Thrown::cancelled, false, false, false, false, false, false, false},
        {"user declined on the fitted display", physical, false, true, 1, R, false, true, Thrown::declined, false, false, false, false, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        script(DisplayFitResult::unavailable);
        connect();
        ASSERT_TRUE(settled());
        ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get(); }, seconds(20))) << model->status.get();
        fit->answer = row.rollback;
        auto inventory = Platform::runBlocking(CaptureManager::fetchDisplays(), seconds(10));
        inventory.push_back(Platform::ScreenCapture::Display{marker, 640, 480, {0, 0, 640, 480}});
        auto capture = model->capture;
        auto peer = viewer->hostPeer;
        const auto audioPeer = model->frames->audioPeer();
        const UUID before = capture->generation;
        auto created = std::make_shared<int>(0);
        capture->onStreamCreated = [created, silent = row.silentStreams](Platform::ScreenCapture::Stream& stream) {
            if ((*created)++ < silent) stream.removeStreamOutput(Platform::ScreenCapture::OutputType::screen);
        };
        if (row.declined) {
            std::weak_ptr<CaptureManager> weak = capture;
            capture->onStreamStarted = [weak] {
                auto c = weak.lock();
                c->onStreamStarted = nullptr;
                c->didStopWithError(*c->stream(), std::make_exception_ptr(Platform::ScreenCapture::streamError(
                                                      Platform::ScreenCapture::StreamErrorCode::userDeclined, "declined")));
            };
        }
        if (row.ended) model->endingSessionID = UUID::random();
        const std::optional<std::uint32_t> fallback =
            row.fallback == physical ? std::optional(screenID) : row.fallback == missing ? std::optional(gone) : std::nullopt;
        auto out = std::make_shared<StreamStart>();
        std::optional<std::vector<Platform::ScreenCapture::Display>> displays;
        if (row.callersInventory) displays = inventory;
        model->chainCaptureOperation([peer, fallback, out, displays, display = screenID,
                                      transition = row.transition](std::shared_ptr<AgentModel> m) {
            return startStream(std::move(m), peer, display, displays, fallback, transition, out);
        });
        ASSERT_TRUE(loop().runUntil([&] { return out->done; }, seconds(30)));
        capture->onStreamCreated = nullptr;
        capture->onStreamStarted = nullptr;

        EXPECT_EQ(thrown(out->error), row.expected);
        EXPECT_FALSE(model->verifyingCaptureGeneration);
        EXPECT_EQ(hasStage(*peer, "fit_fitted_frame"), row.fittedStage);
        EXPECT_EQ(hasStage(*peer, "fit_original_frame"), row.originalStage);
        EXPECT_EQ(fit->reasons(), row.rollbackAsked ? std::vector<std::string>{"fitted_capture_unavailable"}
                                                    : std::vector<std::string>{});
        // The first-frame wait gives up after 3 s.
        if (row.waited) {
            EXPECT_GE(out->seconds, 2.9);
        }
        if (row.ended) {
            EXPECT_EQ(*created, 0) << "no stream is made for an ended session";
            EXPECT_EQ(capture->generation, before);
        }
        if (row.streamStopped) {
            // Stopped and detached, the peer still the audio receiver.
            EXPECT_FALSE(out->streamRunning);
            EXPECT_FALSE(out->framesPeer);
            EXPECT_EQ(model->frames->audioPeer(), audioPeer);
        }
        if (row.declined) {
            EXPECT_TRUE(out->streamRunning) << "a stream that is not retried is left to the caller";
        }
        if (out->result) {
            EXPECT_EQ(out->result->second, row.usedFallback);
            EXPECT_EQ(out->frameAtReturn, row.frameAtReturn);
            // The caller's inventory serves unless the fallback took a fresh one.
            const bool hasMarker = std::any_of(out->result->first.begin(), out->result->first.end(),
                                               [&](const auto& d) { return d.displayID == marker; });
            EXPECT_EQ(hasMarker, row.callersInventory && !row.usedFallback);
            EXPECT_NE(capture->generation, before);
            EXPECT_TRUE(out->streamRunning);
            EXPECT_EQ(out->framesPeer, peer);
        }
        model->endingSessionID.reset();
    }
}

// The session lets go of everything while frames flow: the model, the
// viewer's session and both peers. The capture queue may hold the last
// reference of the host peer for a moment; it must be released on the main
// actor, never on the capture queue (the sanitizer run checks the memory).
TEST_F(InitialFitTest, DroppingTheModelWhileFramesFlowReleasesThePeerOnTheMainActor) {
    script(DisplayFitResult::unavailable);
    connect();
    ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get(); }, seconds(20))) << model->status.get();
    std::atomic<bool> stop{false};
    std::thread mover([&, name = xvfb->displayName()] {
        ::Testing::XDrawing d(name);
        for (int i = 0; i < 3000 && !stop; ++i) {
            d.fillRoot(0, 0, 640, 480, (i % 2) ? 0x202020 : 0x808080);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto frames = model->frames;
    ASSERT_TRUE(loop().runUntil([&] { return frames->peer() != nullptr; }, seconds(10)));
    loop().runUntil([] { return false; }, milliseconds(300));
    std::weak_ptr<NativePeer> hostPeer = viewer->hostPeer;
    auto capture = model->capture;
    // Everything the model and the viewer hold goes, frames still arriving.
    viewer->close();
    model.reset();
    viewer.reset();
    loop().runUntil([] { return false; }, milliseconds(300));
    stop = true;
    mover.join();
    Platform::runBlocking(capture->stop(), seconds(10));
    // The stopped capture's callbacks still hold the forwarder, and it the peer.
    frames.reset();
    capture.reset();
    EXPECT_TRUE(loop().runUntil([&] { return hostPeer.expired(); }, seconds(10))) << "the host peer was never released";
}

} // namespace
} // namespace Kaldrevian
