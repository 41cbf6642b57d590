// Video requests of an own-stream viewer on loopback: quality settings
// against the viewer's announced features; fixed video refused over a table
// of conditions and applied under Xvfb, with the stream's configuration
// reports fed through the peer's entry as the engine calls it, and rolled
// back; the advanced-video answers.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Peer/NativePeerStreamSessions.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Stream/ZorvikStreamCompanions.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

namespace Kaldrevian {
namespace {

using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;

constexpr const char* unavailable = "현재 연결에서 고정 설정을 적용할 수 없어요.";
constexpr const char* differs = "요청한 설정과 인코더 설정이 달라요.";
constexpr const char* rolledBack = "고정 설정 적용 실패 · 이전 설정 복원을 시도했어요.";
constexpr const char* restoreUnknown = "영상 설정 복원을 확인하지 못했어요.";

QualitySettings fixedRequest(UUID epoch, bool fixed = true) {
    QualitySettings s;
    s.longEdge = 1280;
    s.fps = 30;
    s.bitrate = 5'000'000;
    s.zorvikStreamMode = true;
    s.zorvikStreamClientFingerprint = Bytes(32, 7);
    s.zorvikStreamTransport = ZorvikStreamTransport::webRTC;
    s.userTuned = true;
    s.fixedVideo = fixed;
    s.fixedRequestID = UUID::random();
    s.fixedRequestEpoch = epoch;
    return s;
}

// A viewer whose hello asks for the own stream over WebRTC.
class OwnStreamViewerHome : public Testing::AgentViewerHome {
protected:
    static void SetUpTestSuite() {
        Testing::LoopbackViewer::useLoopbackOnly();
        setOwnStreamSessions(true);
    }
    static void TearDownTestSuite() { setOwnStreamSessions(false); }

    void startViewer() {
        viewer.ownStream = ZorvikStreamTransport::webRTC;
        model->sharing = true;
        viewer.start(*model);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        ASSERT_TRUE(viewer.hostPeer->zorvikStreamMode());
    }
    std::vector<FixedVideoResult> results(const UUID& requestID) const {
        std::vector<FixedVideoResult> out;
        for (const auto& r : viewer.messages("fixedVideoResult")) {
            EXPECT_EQ(r.channel, "control-reliable");
            const auto& result = r.message.get<ControlMessage::FixedVideoResult>()->_0;
            if (result.requestID == requestID) out.push_back(result);
        }
        return out;
    }
    std::optional<FixedVideoResult> awaitResult(const UUID& requestID, std::function<bool(const FixedVideoResult&)> which = {}) {
        std::optional<FixedVideoResult> found;
        loop().runUntil(
            [&] {
                for (const auto& r : results(requestID))
                    if (!which || which(r)) found = r;
                return found.has_value();
            },
            seconds(10));
        return found;
    }
    std::vector<MacAdvancedVideoResult> advancedResults() const {
        std::vector<MacAdvancedVideoResult> out;
        for (const auto& r : viewer.messages("macAdvancedVideoResult"))
            out.push_back(r.message.get<ControlMessage::MacAdvancedVideoResult>()->_0);
        return out;
    }
    // Holds the chain of capture operations until released.
    std::shared_ptr<bool> holdChain() {
        auto released = std::make_shared<bool>(false);
        model->chainCaptureOperation([released](std::shared_ptr<AgentModel> m) -> Platform::Task<void> {
            m.reset();
            for (int i = 0; i < 2000 && !*released; ++i) co_await Platform::sleep(milliseconds(5));
        });
        return released;
    }
};

// ---- refusals: no capture runs; the model is told it does ----

class FixedVideoRefusalTest : public OwnStreamViewerHome {
protected:
    void SetUp() override {
        OwnStreamViewerHome::SetUp();
        model = makeModel();
        drain();
        startViewer();
        drain();
        ready();
    }
    DisplayGeometry shown{UUID::random(), 1, 0, 0, 320, 240, 320, 240};
    void ready() {
        model->captureActive = true;
        model->displayChanging = false;
        model->sharing = true;
        model->input->enabled = true;
        model->endingSessionID.reset();
        model->geometry = shown;
        lockState = 0;
        viewer.hostPeer->supportsFixedVideo = true;
    }
};

TEST_F(FixedVideoRefusalTest, EachFailedConditionIsAnsweredWithTheNotice) {
    const auto streamDecision = *viewer.hostPeer->zorvikStreamQuality();
    const auto before = model->customQuality;
    struct Row {
        const char* what;
        std::function<void(QualitySettings&)> change;
        bool withGeometry = true;
        // Switching the peer's stream restarts the own stream, which drops the
        // answer it was still sending: only the refusal's effect is checked.
        bool answerArrives = true;
    };
    // The host's control messages ride the own stream's transport: switching
    // it to tcp would cut the channel, so the decision names no transport.
    auto otherStream = streamDecision;
    otherStream.zorvikStreamTransport.reset();
    const std::vector<Row> rows{
        {"the viewer's hello lacks fixed video", [&](QualitySettings&) { viewer.hostPeer->supportsFixedVideo = false; }},
        {"the peer is not in stream mode",
         [&](QualitySettings&) {
             viewer.hostPeer->applyQualityDecision(QualityDecision::defaults(QualityProfile::automatic), 320, 240);
         }},
        {"the peer's stream is not over WebRTC",
         [&](QualitySettings&) { viewer.hostPeer->applyQualityDecision(otherStream, 320, 240); }, true, false},
        {"the request is for tcp", [](QualitySettings& s) { s.zorvikStreamTransport = ZorvikStreamTransport::tcp; }},
        {"invalid settings", [](QualitySettings& s) { s.bitrate = 4'000'000; }},
        {"an older epoch", [](QualitySettings& s) { s.fixedRequestEpoch = UUID::random(); }},
        {"no geometry", [&](QualitySettings&) { model->geometry.reset(); }, false},
        {"capture off", [&](QualitySettings&) { model->captureActive = false; }},
        {"a display change", [&](QualitySettings&) { model->displayChanging = true; }},
        {"sharing off", [&](QualitySettings&) { model->sharing = false; }},
        {"input disabled", [&](QualitySettings&) { model->input->enabled = false; }},
        {"the Mac locked", [&](QualitySettings&) { lockState = 1; }},
        {"the session ending", [&](QualitySettings&) { model->endingSessionID = viewer.sessionID; }},
        {"a release of fixed settings takes the same path", [](QualitySettings& s) {
             s.fixedVideo = false;
             s.zorvikStreamTransport = ZorvikStreamTransport::tcp;
         }},
    };
    for (const auto& r : rows) {
        auto request = fixedRequest(shown.epoch);
        r.change(request);
        const UUID operation = UUID::random();
        model->fixedVideoOperationID = operation;
        model->handleFixedVideoRequest(request, viewer.hostPeer);
        EXPECT_EQ(model->fixedVideoOperationID, operation) << r.what << ": nothing changes";
        EXPECT_EQ(model->customQuality, before) << r.what;
        EXPECT_EQ(model->quality, QualityProfile::custom) << r.what;
        // The answer first: a stream restart drops what the own stream still sends.
        const auto answer = r.answerArrives ? awaitResult(*request.fixedRequestID) : std::nullopt;
        ready();
        if (!(viewer.hostPeer->zorvikStreamQuality() == std::optional(streamDecision))) {
            viewer.hostPeer->applyQualityDecision(streamDecision, 320, 240);
            loop().runUntil([&] { return false; }, seconds(1));
        }
        if (!r.answerArrives) continue;
        ASSERT_TRUE(answer) << r.what;
        EXPECT_FALSE(answer->success) << r.what;
        EXPECT_EQ(answer->notice, unavailable) << r.what;
        EXPECT_EQ(answer->sessionID, viewer.sessionID) << r.what;
        EXPECT_EQ(answer->requestEpoch, *request.fixedRequestEpoch) << r.what;
        EXPECT_EQ(answer->epoch, r.withGeometry ? shown.epoch : *request.fixedRequestEpoch) << r.what;
        EXPECT_FALSE(answer->fixedVideo) << r.what;
        EXPECT_FALSE(answer->appliedLongEdge || answer->appliedFPS || answer->appliedBitrate) << r.what;
    }
}

TEST_F(FixedVideoRefusalTest, NoIdNoEpochOrNoSessionGetNothing) {
    auto noID = fixedRequest(shown.epoch);
    noID.fixedRequestID.reset();
    auto noEpoch = fixedRequest(shown.epoch);
    noEpoch.fixedRequestEpoch.reset();
    model->handleFixedVideoRequest(noID, viewer.hostPeer);
    model->handleFixedVideoRequest(noEpoch, viewer.hostPeer);
    auto session = model->session;
    model->session.reset();
    auto orphan = fixedRequest(shown.epoch);
    model->handleFixedVideoRequest(orphan, viewer.hostPeer);
    model->session = session;
    loop().runUntil([] { return false; }, milliseconds(500));
    EXPECT_TRUE(viewer.messages("fixedVideoResult").empty());
    EXPECT_FALSE(model->fixedVideoOperationID);
}

// ---- advanced video ----

TEST_F(FixedVideoRefusalTest, AdvancedVideoGatesAndTheEnginesAnswer) {
    int asked = 0;
    std::function<void(MacAdvancedVideoResult)> pending;
    model->advancedVideoChange = [&](NativePeer&, std::optional<bool>, std::optional<MacVideoQueueTuning>, bool,
                                     std::function<void(MacAdvancedVideoResult)> done) {
        ++asked;
        pending = std::move(done);
    };
    MacAdvancedVideoRequest request;
    request.sessionID = viewer.sessionID;
    request.epoch = shown.epoch;
    request.requestID = UUID::random();
    request.prioritizeSpeed = true;
    struct Gate {
        const char* what;
        std::function<void(MacAdvancedVideoRequest&)> change;
    };
    const std::vector<Gate> gates{
        {"another session", [](MacAdvancedVideoRequest& r) { r.sessionID = UUID::random(); }},
        {"an old epoch", [](MacAdvancedVideoRequest& r) { r.epoch = UUID::random(); }},
        {"no geometry", [&](MacAdvancedVideoRequest&) { model->geometry.reset(); }},
        {"input disabled", [&](MacAdvancedVideoRequest&) { model->input->enabled = false; }},
        {"sharing off", [&](MacAdvancedVideoRequest&) { model->sharing = false; }},
        {"capture off", [&](MacAdvancedVideoRequest&) { model->captureActive = false; }},
        {"locked", [&](MacAdvancedVideoRequest&) { lockState = 1; }},
        {"a display change", [&](MacAdvancedVideoRequest&) { model->displayChanging = true; }},
    };
    for (const auto& g : gates) {
        auto r = request;
        g.change(r);
        model->handleAdvancedVideoRequest(r, viewer.hostPeer);
        ready();
        EXPECT_EQ(asked, 0) << g.what;
    }

    // The engine's values come back with the constant queue defaults.
    model->handleAdvancedVideoRequest(request, viewer.hostPeer);
    ASSERT_EQ(asked, 1);
    MacAdvancedVideoResult engine;
    engine.status = "applied";
    engine.prioritizeSpeed = true;
    engine.speedModifiable = true;
    engine.keyframeInterval = 120;
    engine.hardware = false;
    engine.queueTuning = MacVideoQueueTuning{4, 0, 16348, 0, 0, 0, 0};
    MacEncoderDiagnostics diagnostics;
    diagnostics.realtime = true;
    diagnostics.speedOverride = true;
    engine.diagnostics = diagnostics;
    pending(engine);
    ASSERT_TRUE(loop().runUntil([&] { return !advancedResults().empty(); }, seconds(10)));
    const auto got = advancedResults().front();
    EXPECT_EQ(viewer.messages("macAdvancedVideoResult").front().channel, "control-reliable");
    EXPECT_EQ(got.sessionID, viewer.sessionID);
    EXPECT_EQ(got.epoch, shown.epoch);
    EXPECT_EQ(got.requestID, request.requestID);
    EXPECT_EQ(got.status, "applied");
    EXPECT_EQ(got.prioritizeSpeed, true);
    EXPECT_EQ(got.speedModifiable, true);
    EXPECT_EQ(got.keyframeInterval, 120);
    EXPECT_EQ(got.hardware, false);
    EXPECT_EQ(got.queueTuning, engine.queueTuning);
    EXPECT_EQ(got.diagnostics, engine.diagnostics);
    ASSERT_TRUE(got.queueDefaults);
    EXPECT_EQ(got.queueDefaults->frameLimit, 6);
    EXPECT_EQ(got.queueDefaults->chunkBytes, 16348);
    EXPECT_EQ(got.queueDefaults->congestionAgeMs, 200);
    EXPECT_EQ(got.queueDefaults->congestionSamples, 3);
    EXPECT_EQ(got.queueDefaults->recoverySamples, 2);
    EXPECT_EQ(got.queueDefaults->supportsWANQueueTuning, true);

    // An answer after the epoch moved on, or after the peer was replaced, is not sent.
    model->handleAdvancedVideoRequest(request, viewer.hostPeer);
    model->geometry->epoch = UUID::random();
    pending(engine);
    drain();
    model->geometry = shown;
    model->handleAdvancedVideoRequest(request, viewer.hostPeer);
    auto session = model->session;
    model->session = AuthenticatedSession::make(DeviceIdentity::load(true), viewer.sessionID, true);
    pending(engine);
    drain();
    model->session = session;
    loop().runUntil([] { return false; }, milliseconds(500));
    EXPECT_EQ(advancedResults().size(), 1u);
}

TEST_F(FixedVideoRefusalTest, TheStreamEngineAnswersOnItsQueue) {
    // No encoder runs without capture: the engine itself says so.
    MacAdvancedVideoRequest request;
    request.sessionID = viewer.sessionID;
    request.epoch = shown.epoch;
    request.requestID = UUID::random();
    request.queueTuning = MacVideoQueueTuning{4, 0, 16348, 0, 0, 0, 0};
    model->handleAdvancedVideoRequest(request, viewer.hostPeer);
    ASSERT_TRUE(loop().runUntil([&] { return !advancedResults().empty(); }, seconds(10)));
    const auto got = advancedResults().front();
    EXPECT_EQ(got.requestID, request.requestID);
    EXPECT_EQ(got.status, "unavailable");
    ASSERT_TRUE(got.queueDefaults);
    EXPECT_EQ(got.queueDefaults->chunkBytes, 16348);
    EXPECT_TRUE(model->session) << "only \"unknown\" ends the session";
}

TEST_F(FixedVideoRefusalTest, AnUnknownEncoderStateIsAnsweredThenEndsTheSession) {
    model->advancedVideoChange = [](NativePeer&, std::optional<bool>, std::optional<MacVideoQueueTuning>, bool,
                                    std::function<void(MacAdvancedVideoResult)> done) {
        // No healthy encoder answers "unknown": the answer is scripted.
        MacAdvancedVideoResult r;
        r.status = "unknown";
        done(r);
    };
    MacAdvancedVideoRequest request;
    request.sessionID = viewer.sessionID;
    request.epoch = shown.epoch;
    request.requestID = UUID::random();
    request.prioritizeSpeed = false;
    // The session's end stops the own stream, which may drop the result it
    // was still carrying: what the host sent is read where it sends it.
    std::vector<std::string> sent;
    bool sessionWhenSent = false;
    viewer.hostPeer->onControlAccepted = [&](const ControlMessage& m) {
        if (auto r = m.get<ControlMessage::MacAdvancedVideoResult>()) {
            sent.push_back(r->_0.status);
            sessionWhenSent = model->session != nullptr;
        }
    };
    model->handleAdvancedVideoRequest(request, viewer.hostPeer);
    ASSERT_TRUE(loop().runUntil([&] { return !model->session; }, seconds(10)));
    EXPECT_EQ(model->status.get(), "인코더 설정 복구 여부를 확인하지 못했어요.");
    EXPECT_EQ(viewer.hostPeer->recordedAttempt(), std::optional<std::string>("capture_failed"));
    EXPECT_EQ(sent, std::vector<std::string>{"unknown"});
    EXPECT_TRUE(sessionWhenSent) << "the result went first";
    viewer.hostPeer->onControlAccepted = nullptr;
}

// ---- application under Xvfb ----

class FixedVideoTest : public OwnStreamViewerHome {
protected:
    std::unique_ptr<::Testing::Xvfb> xvfb;
    void SetUp() override {
        OwnStreamViewerHome::SetUp();
        std::string why;
        xvfb = ::Testing::Xvfb::start(320, 240, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        Platform::ScreenCapture::setServerName(xvfb->displayName());
        markFirstSetupDone();
        seed("host-preferences",
             R"({"audio":false,"clipboard":false,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})");
        model = makeModel();
        drain();
        model->setScreenCaptureVerified(true);
        startViewer();
        ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get() && model->geometry; }, seconds(20)))
            << model->status.get();
        // The own stream's readiness can come after the capture: it renews the
        // epoch and queues a system-audio switch whose failure (no sound
        // server here) writes the status, so a request sent before either
        // lands would be stale or see its status overwritten.
        ASSERT_TRUE(loop().runUntil([&] { return viewer.hostPeer->transportState() == NativePeer::State::connected; },
                                    seconds(20)));
        auto drained = std::make_shared<bool>(false);
        model->chainCaptureOperation([drained](std::shared_ptr<AgentModel>) -> Platform::Task<void> {
            *drained = true;
            co_return;
        });
        ASSERT_TRUE(loop().runUntil([&] { return *drained; }, seconds(20)));
        viewer.hostPeer->supportsFixedVideo = true;
        model->input->enabled = true;
    }
    void TearDown() override {
        viewer.close();
        if (model) {
            try {
                Platform::runBlocking(model->capture->stop());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "capture stop: " << e.what();
            }
        }
        Platform::ScreenCapture::setServerName(std::nullopt);
        OwnStreamViewerHome::TearDown();
    }
    // Sends the request on the viewer's channel and waits until the stream
    // waits for its encoder's report.
    bool applied(const QualitySettings& request) {
        viewer.hostPeer->onFixedHEVCConfiguration = nullptr;
        viewer.viewerPeer->sendControl(ControlMessage{ControlMessage::QualitySettings{request}}, "control-reliable");
        return loop().runUntil([&] { return bool(viewer.hostPeer->onFixedHEVCConfiguration); }, seconds(10));
    }
};

TEST_F(FixedVideoTest, TheStreamsReportAnswersTheRequest) {
    struct Row {
        const char* what;
        bool fixedRequest;
        bool fixed;
        int dw;
        std::int64_t fps, bitrate;
        bool success;
    };
    const std::vector<Row> rows{
        {"exactly as asked", true, true, 0, 30, 5'000'000, true},
        {"one frame per second less", true, true, 0, 29, 5'000'000, false},
        {"another bit rate", true, true, 0, 30, 3'000'000, false},
        {"another size", true, true, -2, 30, 5'000'000, false},
        {"not fixed when fixed was asked", true, false, 0, 30, 5'000'000, false},
        {"a release within the limits", false, false, 0, 25, 4'000'000, true},
        {"a release at the limits", false, false, 0, 30, 5'000'000, true},
        {"a release above the frame rate", false, false, 0, 31, 4'000'000, false},
        {"a release at frame rate 0", false, false, 0, 0, 4'000'000, false},
        {"a release reported fixed", false, true, 0, 25, 4'000'000, false},
    };
    for (const auto& r : rows) {
        const auto request = fixedRequest(model->geometry->epoch, r.fixedRequest);
        ASSERT_TRUE(applied(request)) << r.what << ": " << model->status.get();
        if (r.fixedRequest) {
            // The capture really runs at the fixed frame rate.
            EXPECT_EQ(model->capture->frameRate, 30) << r.what;
            EXPECT_EQ(model->capture->stream()->configuration().minimumFrameInterval, Platform::seconds(1.0 / 30)) << r.what;
        }
        const auto w = model->capture->width + r.dw, h = model->capture->height;
        viewer.hostPeer->zorvikStreamFixedConfiguration({*request.fixedRequestID, r.fixed, w, h, r.fps, r.bitrate});
        // The engine may report what it took as well: the answer to this report is the one with its values.
        const auto answer = awaitResult(*request.fixedRequestID, [&](const FixedVideoResult& a) {
            return a.appliedFPS == r.fps && a.appliedBitrate == r.bitrate && a.appliedLongEdge == std::max(w, h) &&
                   a.fixedVideo == r.fixed;
        });
        ASSERT_TRUE(answer) << r.what;
        EXPECT_EQ(answer->success, r.success) << r.what;
        EXPECT_EQ(answer->notice, r.success ? std::nullopt : std::optional<std::string>(differs)) << r.what;
        EXPECT_EQ(answer->fixedVideo, r.fixed) << r.what;
        EXPECT_EQ(answer->appliedLongEdge, std::max(w, h)) << r.what;
        EXPECT_EQ(answer->appliedBitrate, r.bitrate) << r.what;
        EXPECT_EQ(answer->requestEpoch, *request.fixedRequestEpoch) << r.what;
        EXPECT_EQ(answer->epoch, *request.fixedRequestEpoch) << r.what;
        EXPECT_EQ(answer->sessionID, viewer.sessionID) << r.what;
        EXPECT_EQ(model->customQuality, request) << r.what;
        EXPECT_EQ(model->geometry->pixelWidth, model->capture->width) << r.what;
    }
}

TEST_F(FixedVideoTest, AcceptedSettingsAreInPlaceBeforeTheTaskAndADisplayChangeRestoresThem) {
    const auto previous = model->customQuality;
    const auto previousQuality = model->quality;
    const auto held = holdChain();
    const auto request = fixedRequest(model->geometry->epoch);
    model->handleFixedVideoRequest(request, viewer.hostPeer);
    EXPECT_EQ(model->fixedVideoOperationID, request.fixedRequestID);
    EXPECT_EQ(model->customQuality, request);
    EXPECT_EQ(model->quality, QualityProfile::custom);
    EXPECT_TRUE(model->currentQualityDecision().fixedVideo);
    // A display change before the application runs renews the epoch.
    const UUID renewed = UUID::random();
    model->geometry->epoch = renewed;
    *held = true;
    const auto answer = awaitResult(*request.fixedRequestID);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->notice, unavailable);
    EXPECT_EQ(answer->epoch, renewed);
    EXPECT_EQ(answer->requestEpoch, *request.fixedRequestEpoch);
    EXPECT_EQ(model->customQuality, previous);
    EXPECT_EQ(model->quality, previousQuality);
    EXPECT_FALSE(viewer.hostPeer->onFixedHEVCConfiguration);
    // Adaptive decisions reach the stream again.
    EXPECT_FALSE(model->currentQualityDecision().fixedVideo);
}

TEST_F(FixedVideoTest, ARefusingCaptureRollsBack) {
    const auto previous = model->customQuality;
    const auto previousQuality = model->quality;
    for (const bool bothRefuse : {false, true}) {
        model->status = std::string("대기");
        // The X stream takes every configuration: the refusal is the test's.
        model->captureQualityChange = [bothRefuse](std::shared_ptr<CaptureManager> capture,
                                                   QualityDecision d) -> Platform::Task<void> {
            if (d.fixedVideo || bothRefuse) throw Platform::Error("the capture refused the settings");
            co_await capture->applyDecision(d);
        };
        const auto request = fixedRequest(model->geometry->epoch);
        viewer.viewerPeer->sendControl(ControlMessage{ControlMessage::QualitySettings{request}}, "control-reliable");
        const auto answer = awaitResult(*request.fixedRequestID);
        ASSERT_TRUE(answer) << bothRefuse;
        EXPECT_FALSE(answer->success);
        EXPECT_EQ(answer->notice, rolledBack);
        EXPECT_EQ(answer->epoch, model->geometry->epoch);
        EXPECT_FALSE(answer->fixedVideo);
        EXPECT_FALSE(answer->appliedFPS);
        EXPECT_EQ(model->customQuality, previous);
        EXPECT_EQ(model->quality, previousQuality);
        if (bothRefuse) EXPECT_EQ(model->status.get(), restoreUnknown);
        else EXPECT_NE(model->status.get(), restoreUnknown);
        EXPECT_FALSE(viewer.hostPeer->onFixedHEVCConfiguration);
    }
}

TEST_F(FixedVideoTest, ANewerRequestSilencesTheOlderCallback) {
    const auto first = fixedRequest(model->geometry->epoch);
    ASSERT_TRUE(applied(first));
    const auto older = viewer.hostPeer->onFixedHEVCConfiguration;
    const auto second = fixedRequest(model->geometry->epoch);
    ASSERT_TRUE(applied(second));
    const ZorvikStreamFixedConfiguration c{*first.fixedRequestID, true, model->capture->width, model->capture->height, 30,
                                           5'000'000};
    // The engine may have reported the first request before the second was taken.
    const auto answered = results(*first.fixedRequestID).size();
    older(c);
    viewer.hostPeer->zorvikStreamFixedConfiguration(c);
    // The second request's own report is still answered.
    viewer.hostPeer->zorvikStreamFixedConfiguration(
        {*second.fixedRequestID, true, model->capture->width, model->capture->height, 30, 5'000'000});
    ASSERT_TRUE(awaitResult(*second.fixedRequestID));
    loop().runUntil([] { return false; }, milliseconds(300));
    EXPECT_EQ(results(*first.fixedRequestID).size(), answered);
}


// ---- quality settings ----

QualitySettings tunedStream(std::int64_t fps = 60) {
    QualitySettings s;
    s.longEdge = 1920;
    s.fps = fps;
    s.bitrate = 10'000'000;
    s.zorvikStreamMode = true;
    s.zorvikStreamClientFingerprint = Bytes(32, 9);
    s.zorvikStreamTransport = ZorvikStreamTransport::webRTC;
    s.userTuned = true;
    return s;
}

class QualitySettingsTest : public OwnStreamViewerHome {
protected:
    std::optional<QualitySettings> initial;
    void SetUp() override {
        OwnStreamViewerHome::SetUp();
        model = makeModel();
        drain();
        startViewer();
        drain();
        initial = model->customQuality;
        ASSERT_TRUE(initial);
    }
    using Flag = bool SessionPeer::*;
    void announceAll() {
        for (Flag f : {&SessionPeer::supportsGameMode, &SessionPeer::supportsBitrateAutoOnly, &SessionPeer::supportsStutterTest,
                       &SessionPeer::supportsDisplayPacingTest, &SessionPeer::supportsS2, &SessionPeer::supportsPacedBacklogTest,
                       &SessionPeer::supportsDirectUDPVideo})
            (*viewer.hostPeer).*f = true;
    }
    void restore() {
        model->quality = QualityProfile::custom;
        model->customQuality = initial;
    }
};

TEST_F(QualitySettingsTest, EachAnnouncedFeatureIsRequiredOnItsOwn) {
    using T = ZorvikStreamStutterTest;
    struct Row {
        const char* what;
        std::function<void(QualitySettings&)> change;
        std::vector<Flag> needs;
    };
    const std::vector<Row> rows{
        {"game mode", [](QualitySettings& s) { s.gameMode = true; }, {&SessionPeer::supportsGameMode}},
        {"automatic bit rate on", [](QualitySettings& s) { s.automaticBitrate = true; }, {&SessionPeer::supportsBitrateAutoOnly}},
        {"automatic bit rate off", [](QualitySettings& s) { s.automaticBitrate = false; }, {&SessionPeer::supportsBitrateAutoOnly}},
        {"stutter test off", [](QualitySettings& s) { s.stutterTest = T::off; }, {}},
        {"transport test", [](QualitySettings& s) { s.stutterTest = T::transport; }, {&SessionPeer::supportsStutterTest}},
        {"display pacing",
         [](QualitySettings& s) { s.stutterTest = T::displayPacing; },
         {&SessionPeer::supportsStutterTest, &SessionPeer::supportsDisplayPacingTest}},
        {"s2",
         [](QualitySettings& s) { s.stutterTest = T::s2; },
         {&SessionPeer::supportsStutterTest, &SessionPeer::supportsDisplayPacingTest, &SessionPeer::supportsS2}},
        {"paced backlog",
         [](QualitySettings& s) { s.stutterTest = T::pacedBacklog; },
         {&SessionPeer::supportsStutterTest, &SessionPeer::supportsDisplayPacingTest, &SessionPeer::supportsPacedBacklogTest}},
        {"direct udp",
         [](QualitySettings& s) {
             s.stutterTest = T::displayPacing;
             s.zorvikStreamTransport = ZorvikStreamTransport::udp;
         },
         {&SessionPeer::supportsStutterTest, &SessionPeer::supportsDisplayPacingTest, &SessionPeer::supportsDirectUDPVideo}},
    };
    for (const auto& r : rows) {
        auto settings = tunedStream();
        r.change(settings);
        ASSERT_TRUE(settings.isValid()) << r.what;
        for (Flag missing : r.needs) {
            announceAll();
            (*viewer.hostPeer).*missing = false;
            restore();
            const UUID fixed = UUID::random();
            model->fixedVideoOperationID = fixed;
            model->handleQualitySettings(settings, viewer.hostPeer);
            EXPECT_EQ(model->customQuality, initial) << r.what << ": refused";
            EXPECT_EQ(model->fixedVideoOperationID, fixed) << r.what << ": nothing changes";
        }
        announceAll();
        restore();
        model->handleQualitySettings(settings, viewer.hostPeer);
        EXPECT_EQ(model->quality, QualityProfile::custom) << r.what;
        EXPECT_EQ(model->customQuality, settings) << r.what << ": taken with every feature announced";
        EXPECT_FALSE(model->fixedVideoOperationID) << r.what;
    }
    // Invalid settings are refused whatever was announced; a client
    // fingerprint of another length than 32 bytes never makes valid stream settings.
    auto invalid = tunedStream();
    invalid.zorvikStreamClientFingerprint = Bytes(31, 9);
    restore();
    model->handleQualitySettings(invalid, viewer.hostPeer);
    EXPECT_EQ(model->customQuality, initial);
}

TEST_F(QualitySettingsTest, SettingsClearFixedVideoAndConfigureTheStreamClient) {
    model->fixedVideoOperationID = UUID::random();
    int reports = 0;
    viewer.hostPeer->onFixedHEVCConfiguration = [&](const ZorvikStreamFixedConfiguration&) { ++reports; };
    auto settings = tunedStream();
    model->handleQualitySettings(settings, viewer.hostPeer);
    EXPECT_FALSE(model->fixedVideoOperationID);
    EXPECT_FALSE(viewer.hostPeer->onFixedHEVCConfiguration);
    EXPECT_EQ(viewer.hostPeer->zorvikStreamClientFingerprint(), Bytes(32, 9));
    EXPECT_EQ(viewer.hostPeer->zorvikStreamTransport(), ZorvikStreamTransport::webRTC);
    EXPECT_EQ(reports, 0);
    // A preset clears it the same way.
    model->fixedVideoOperationID = UUID::random();
    viewer.hostPeer->onFixedHEVCConfiguration = [&](const ZorvikStreamFixedConfiguration&) { ++reports; };
    model->handleQualityProfile(QualityProfile::economy, viewer.hostPeer);
    EXPECT_FALSE(model->fixedVideoOperationID);
    EXPECT_FALSE(viewer.hostPeer->onFixedHEVCConfiguration);
    EXPECT_EQ(model->quality, QualityProfile::economy);
    EXPECT_FALSE(model->customQuality);
}

TEST_F(QualitySettingsTest, HeldInputIsReleasedOnceAheadOfAStreamChange) {
    constexpr std::uint16_t key = 0x26;
    const auto held = [&] { return model->input->keys.count(key) == 1; };
    const auto press = [&] { model->input->keys.insert(key); };
    ASSERT_TRUE(viewer.hostPeer->zorvikStreamMode());
    // New own-stream settings while in stream mode: released.
    press();
    const auto settings = tunedStream(30);
    model->handleQualitySettings(settings, viewer.hostPeer);
    EXPECT_FALSE(held()) << "new settings";
    ASSERT_TRUE(viewer.hostPeer->zorvikStreamMode());
    // The same settings again: kept.
    press();
    model->handleQualitySettings(settings, viewer.hostPeer);
    EXPECT_TRUE(held()) << "the same settings sent again";
    // A change out of the stream mode: released, and once out, nothing more.
    QualitySettings plain;
    plain.longEdge = 1920;
    plain.fps = 30;
    plain.bitrate = 5'000'000;
    plain.zorvikStreamMode = false;
    ASSERT_TRUE(plain.isValid());
    model->handleQualitySettings(plain, viewer.hostPeer);
    EXPECT_FALSE(held()) << "leaving the stream mode";
    ASSERT_FALSE(viewer.hostPeer->zorvikStreamMode());
    press();
    model->handleQualitySettings(plain, viewer.hostPeer);
    EXPECT_TRUE(held()) << "both out of the stream mode";
    plain.zorvikStreamMode.reset();
    model->handleQualitySettings(plain, viewer.hostPeer);
    EXPECT_TRUE(held()) << "no mode while out of it";
    // Back into it: released.
    model->handleQualitySettings(settings, viewer.hostPeer);
    EXPECT_FALSE(held()) << "entering the stream mode";
    ASSERT_TRUE(viewer.hostPeer->zorvikStreamMode());
    // No mode in the settings while in it: released.
    press();
    model->handleQualitySettings(plain, viewer.hostPeer);
    EXPECT_FALSE(held()) << "no mode while in it";
    // A preset from the stream mode releases once; from outside it nothing.
    model->handleQualitySettings(settings, viewer.hostPeer);
    press();
    model->handleQualityProfile(QualityProfile::automatic, viewer.hostPeer);
    EXPECT_FALSE(held()) << "a preset from the stream mode";
    press();
    model->handleQualityProfile(QualityProfile::economy, viewer.hostPeer);
    EXPECT_TRUE(held()) << "a preset outside it";
}

// The viewer sends its settings again with each ready record: the same
// settings leave the stream's running target alone; other settings apply.
TEST_F(QualitySettingsTest, TheSameSettingsAgainLeaveTheStreamAsItRuns) {
    const auto settings = tunedStream(30);
    model->handleQualitySettings(settings, viewer.hostPeer);
    ASSERT_TRUE(viewer.hostPeer->zorvikStreamQuality());
    // The running target moved on since, as the bit-rate ladder moves it.
    auto moved = *viewer.hostPeer->zorvikStreamQuality();
    moved.fps = moved.fps == 15 ? 30 : 15;
    viewer.hostPeer->applyQualityDecision(moved, 1920, 1080);
    model->handleQualitySettings(settings, viewer.hostPeer);
    EXPECT_EQ(viewer.hostPeer->zorvikStreamQuality()->fps, moved.fps) << "the same settings again";
    EXPECT_EQ(model->customQuality, std::optional<QualitySettings>(settings));
    model->handleQualitySettings(tunedStream(60), viewer.hostPeer);
    EXPECT_NE(viewer.hostPeer->zorvikStreamQuality()->fps, moved.fps) << "new settings";
    // A pending fixed-video request is cleared by the same settings, and they apply.
    model->handleQualitySettings(settings, viewer.hostPeer);
    viewer.hostPeer->applyQualityDecision(moved, 1920, 1080);
    model->fixedVideoOperationID = UUID::random();
    model->handleQualitySettings(settings, viewer.hostPeer);
    EXPECT_FALSE(model->fixedVideoOperationID);
    EXPECT_NE(viewer.hostPeer->zorvikStreamQuality()->fps, moved.fps) << "the same settings over a fixed request";
}

TEST_F(QualitySettingsTest, GameModeResetsTheFocusState) {
    announceAll();
    auto game = tunedStream();
    game.gameMode = true;
    viewer.hostPeer->supportsGameMode = false;
    model->focusQueryRunning = model->focusRefreshPending = true;
    const UUID generation = model->focusHintGeneration;
    model->handleQualitySettings(game, viewer.hostPeer);
    EXPECT_TRUE(model->focusQueryRunning && model->focusRefreshPending) << "refused without game-mode support";
    EXPECT_EQ(model->focusHintGeneration, generation);
    viewer.hostPeer->supportsGameMode = true;
    model->handleQualitySettings(game, viewer.hostPeer);
    EXPECT_FALSE(model->focusQueryRunning);
    EXPECT_FALSE(model->focusRefreshPending);
    EXPECT_NE(model->focusHintGeneration, generation);
    // The own stream restarts for game mode and drops what it was still
    // sending then: the same settings again restart nothing, and their one
    // region reaches the viewer.
    loop().runUntil([] { return false; }, milliseconds(500));
    const auto before = viewer.messages("focusedTextRegion").size();
    model->focusQueryRunning = true;
    model->handleQualitySettings(game, viewer.hostPeer);
    EXPECT_FALSE(model->focusQueryRunning);
    ASSERT_TRUE(loop().runUntil([&] { return viewer.messages("focusedTextRegion").size() > before; }, seconds(10)));
    loop().runUntil([] { return false; }, milliseconds(300));
    const auto regions = viewer.messages("focusedTextRegion");
    ASSERT_EQ(regions.size(), before + 1);
    EXPECT_EQ(regions.back().channel, "control-reliable");
    EXPECT_FALSE(regions.back().message.get<ControlMessage::FocusedTextRegion>()->_0);
}


// A session that did not start on the own stream's direct route cannot enter
// it: own-stream settings are dropped and the session goes on; ordinary
// settings are taken.
class PlainViewerQualityTest : public Testing::AgentViewerHome {};

TEST_F(PlainViewerQualityTest, OwnStreamSettingsAreDroppedWithoutTheDirectRoute) {
    model = makeModel();
    drain();
    model->sharing = true;
    viewer.start(*model);
    ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
    drain();
    ASSERT_FALSE(viewer.hostPeer->zorvikStreamDirectConnection());
    const auto before = model->customQuality;
    model->handleQualitySettings(tunedStream(), viewer.hostPeer);
    EXPECT_EQ(model->customQuality, before);
    loop().runUntil([] { return false; }, milliseconds(500));
    EXPECT_TRUE(model->session) << model->status.get();
    QualitySettings plain;
    plain.longEdge = 1920;
    plain.fps = 30;
    plain.bitrate = 5'000'000;
    model->handleQualitySettings(plain, viewer.hostPeer);
    EXPECT_EQ(model->quality, QualityProfile::custom);
    EXPECT_EQ(model->customQuality, plain);
}

} // namespace
} // namespace Kaldrevian
