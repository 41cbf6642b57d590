// The viewer's input, the clipboard and the host pointer against a private X
// server: the model captures the Xvfb screen for a viewer on loopback, its
// executor posts through XTEST, its pasteboard owns the real CLIPBOARD
// selection and xclip is the other X client.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Platform/Core/Clock.h"
#include "Platform/Session/ScreenLock.h"
#include "Platform/X11/Clipboard.h"
#include "Platform/XInput/XTestInjector.h"
#include "testing/ChildProcess.h"
#include "testing/RequireServer.h"
#include "testing/Xvfb.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace Kaldrevian {
namespace {

using Platform::seconds;
using Platform::MainActor::loop;
using M = ControlMessage;

constexpr const char* controlPreferences =
    R"({"audio":false,"clipboard":true,"control":true,"keepAwake":true,"startSharing":false,"unattended":false})";

class HostInputXvfbTest : public Testing::AgentHome {
protected:
    std::unique_ptr<::Testing::Xvfb> xvfb;
    std::optional<std::string> oldDisplay;
    std::unique_ptr<Platform::XInput::XTestInjector> probe;
    // The host's own injector flushes its events without waiting for them, and
    // the probe is another connection: a check of what the host injected syncs
    // this one first.
    std::weak_ptr<Platform::XInput::XTestInjector> hostInjector;
    Testing::LoopbackViewer viewer;
    std::shared_ptr<AgentModel> model;
    std::vector<std::unique_ptr<::Testing::Child>> owners; // xclip processes holding the selection
    // What arrives on the viewer's "clipboard" channel, recorded on the channel's thread.
    struct Clip {
        UUID requestID;
        std::string text;
    };
    std::shared_ptr<std::mutex> clipLock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Clip>> clips = std::make_shared<std::vector<Clip>>();
    std::uint64_t sequence = 0;

    static void SetUpTestSuite() { Testing::LoopbackViewer::useLoopbackOnly(); }
    void SetUp() override {
        AgentHome::SetUp();
        std::string why;
        xvfb = ::Testing::Xvfb::start(640, 480, &why);
        if (!xvfb) ZORVIK_SERVER_UNAVAILABLE("Xvfb could not start: " << why);
        const char* old = std::getenv("DISPLAY");
        if (old) oldDisplay = old;
        ::setenv("DISPLAY", xvfb->displayName().c_str(), 1); // the cursor sampler's server
        Platform::ScreenCapture::setServerName(xvfb->displayName());
        ::Testing::XDrawing(xvfb->displayName()).fillRoot(0, 0, 640, 480, 0x304050);
        probe = Platform::XInput::XTestInjector::open(xvfb->displayName());
        ASSERT_TRUE(probe);
        markFirstSetupDone();
        seed("host-preferences", controlPreferences);
        screenGranted = postingGranted = true;
    }
    void TearDown() override {
        viewer.close();
        if (model) {
            try {
                Platform::runBlocking(model->capture->stop());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "capture stop: " << e.what();
            }
            model.reset();
        }
        owners.clear();
        loop().runUntil([] { return false; }, Platform::milliseconds(200));
        Platform::ScreenCapture::setServerName(std::nullopt);
        if (oldDisplay) ::setenv("DISPLAY", oldDisplay->c_str(), 1);
        else ::unsetenv("DISPLAY");
        AgentHome::TearDown();
    }

    // A viewer session whose screen is the Xvfb's, with input allowed.
    void connect() {
        auto env = environment();
        const std::string display = xvfb->displayName();
        env.inputServices = [this, display] {
            auto injector = std::shared_ptr<Platform::XInput::XTestInjector>(Platform::XInput::XTestInjector::make(display));
            hostInjector = injector;
            // No logind here: the lock state is not determined.
            auto lock = std::make_shared<Platform::Session::LockStateService>("unix:path=/nonexistent/zorvik-bus");
            return RemoteInputExecutor::defaultServices(injector, lock, display);
        };
        model = AgentModel::make(std::move(env));
        drain();
        model->setScreenCaptureVerified(true);
        model->sharing = true;
        viewer.start(*model);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get() && model->geometry; }, seconds(20)))
            << model->status.get();
        // The session's input is begun by the permission refresh, which this
        // build's model does not run yet: begun here as it would.
        model->input->beginSession(viewer.sessionID, *model->geometry, true);
        ASSERT_TRUE(model->input->enabled);
    }
    InputEvent event(InputKind kind) {
        InputEvent e;
        e.sessionID = viewer.sessionID;
        e.epoch = model->geometry->epoch;
        e.sequence = ++sequence;
        e.kind = kind;
        e.createdAtMS = Platform::wallMilliseconds();
        return e;
    }
    std::optional<std::pair<double, double>> xPointer() { return probe->cursorPosition(); }

    // ---- clipboard ----
    void recordClipboardChannel() {
        ASSERT_TRUE(loop().runUntil(
            [&] {
                auto c = viewer.viewerPeer->channel("clipboard");
                return c && c->state() == Platform::WebRTC::DataChannelState::open;
            },
            seconds(10)));
        std::weak_ptr<std::vector<Clip>> sink = clips;
        auto lock = clipLock;
        viewer.viewerPeer->channel("clipboard")->setHandlers(
            {nullptr, nullptr, [sink, lock](Platform::WebRTC::DataChannel&, Bytes data) {
                 std::optional<ControlMessage> message;
                 try {
                     message = ControlMessage::decode(data);
                 } catch (const std::exception& e) {
                     // Kept as a text no answer has, so the case that sees it fails.
                     message = ControlMessage{M::ClipboardText{UUID(), "undecodable: " + std::string(e.what()) + " " +
                                                                          std::to_string(data.size()) + " bytes"}};
                 }
                 auto* t = message->get<M::ClipboardText>();
                 std::lock_guard guard(*lock);
                 if (auto s = sink.lock(); s && t) s->push_back({t->_0, t->_1});
             }});
    }
    std::vector<Clip> clipsNow() {
        std::lock_guard guard(*clipLock);
        return *clips;
    }
    // Asks for the host's text; none when no answer came. A wrong answer
    // to a refused request would arrive well within the shorter wait.
    std::optional<std::string> ask(bool expectAnswer = true) {
        const UUID id = UUID::random();
        const size_t before = clipsNow().size();
        viewer.viewerPeer->sendControl(ControlMessage{M::ClipboardRequest{id}}, "control-reliable");
        if (!loop().runUntil([&] { return clipsNow().size() > before; },
                             expectAnswer ? seconds(5) : Platform::milliseconds(1500)))
            return std::nullopt;
        const auto all = clipsNow();
        EXPECT_EQ(all.back().requestID, id);
        return all.back().text;
    }
    // xclip serving this content as the CLIPBOARD owner until killed.
    // "UTF8_STRING_RAW": served as UTF8_STRING, but expected to be read as no text.
    void serveWithXclip(const std::string& content, std::string target = "UTF8_STRING") {
        const bool raw = target == "UTF8_STRING_RAW";
        if (raw) target = "UTF8_STRING";
        const auto file = home / ("clip-" + std::to_string(owners.size()));
        std::ofstream(file, std::ios::binary) << content;
        owners.push_back(std::make_unique<::Testing::Child>(
            std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-display", xvfb->displayName(), "-selection", "clipboard",
                                     "-t", target, "-i", file.string()},
            home / ("xclip-" + std::to_string(owners.size()) + ".log")));
        // Served once xclip owns the selection.
        ASSERT_TRUE(loop().runUntil(
            [&] {
                try {
                    auto t = model->pasteboard->text();
                    return target == "UTF8_STRING" && !raw ? t == content : !t.has_value();
                } catch (const Platform::Error&) {
                    return false;
                }
            },
            seconds(10)));
    }
    std::string readWithXclip() {
        ::Testing::Child out({"/usr/bin/xclip", "-o", "-display", xvfb->displayName(), "-selection", "clipboard"},
                             home / "xclip-out.log");
        EXPECT_EQ(out.wait(std::chrono::seconds(10)), std::optional<int>(0));
        return out.output();
    }
};

TEST_F(HostInputXvfbTest, TheViewersMoveReachesTheXPointer) {
    connect();
    auto move = event(InputKind::mouseMove);
    move.point = NormalizedPoint{0.25, 0.5};
    // The same absolute move again until it lands: the session may still be
    // turning input on when the first one arrives.
    auto sent = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(loop().runUntil(
        [&] {
            if (std::chrono::steady_clock::now() - sent >= std::chrono::milliseconds(250)) {
                viewer.viewerPeer->sendControl(ControlMessage{M::Input{move}}, "pointer-fast");
                sent = std::chrono::steady_clock::now();
            }
            auto p = xPointer();
            return p && std::abs(p->first - 160) <= 1 && std::abs(p->second - 240) <= 1;
        },
        seconds(5)))
        << (xPointer() ? xPointer()->first : -1);
    // A click while the Mac is locked is dropped before the executor.
    lockState = 1;
    auto second = event(InputKind::mouseMove);
    second.point = NormalizedPoint{0.75, 0.5};
    viewer.viewerPeer->sendControl(ControlMessage{M::Input{second}}, "pointer-fast");
    loop().runUntil([] { return false; }, Platform::milliseconds(400));
    EXPECT_NEAR(xPointer()->first, 160, 1);
}

TEST_F(HostInputXvfbTest, ClipboardTextCrossesBothWays) {
    connect();
    model->pasteboard = Platform::X11::ClipboardPasteboard::open(xvfb->displayName());
    ASSERT_TRUE(model->pasteboard);
    recordClipboardChannel();
    // Another program's text is answered to the viewer on the "clipboard" channel.
    serveWithXclip("호스트에서 복사한 글");
    EXPECT_EQ(ask(), std::optional<std::string>("호스트에서 복사한 글"));
    // The viewer's text becomes the CLIPBOARD's: another program reads it.
    viewer.viewerPeer->sendControl(ControlMessage{M::ClipboardText{UUID::random(), "뷰어 글"}}, "control-reliable");
    ASSERT_TRUE(loop().runUntil([&] { return model->pasteboard->text() == std::optional<std::string>("뷰어 글"); },
                                seconds(5)));
    EXPECT_EQ(readWithXclip(), "뷰어 글");
}

// A copy on the host reaches the viewer unasked; the viewer's own text is not sent back.
TEST_F(HostInputXvfbTest, TheHostsCopiedTextGoesToTheViewerUnasked) {
    connect();
    model->pasteboard = Platform::X11::ClipboardPasteboard::open(xvfb->displayName());
    ASSERT_TRUE(model->pasteboard);
    model->watchPasteboard();
    recordClipboardChannel();
    serveWithXclip("호스트에서 복사");
    ASSERT_TRUE(loop().runUntil([&] { return !clipsNow().empty(); }, seconds(5)));
    EXPECT_EQ(clipsNow().back().text, "호스트에서 복사");
    // Not allowed, or over the limit: nothing goes.
    model->setAllowClipboard(false);
    model->sendClipboardChange("꺼진 동안");
    model->setAllowClipboard(true);
    model->sendClipboardChange(std::string(16001, 'a'));
    viewer.viewerPeer->sendControl(ControlMessage{M::ClipboardText{UUID::random(), "뷰어 글"}}, "control-reliable");
    ASSERT_TRUE(loop().runUntil([&] { return model->pasteboard->text() == std::optional<std::string>("뷰어 글"); },
                                seconds(5)));
    serveWithXclip("다음 복사");
    ASSERT_TRUE(loop().runUntil([&] { return clipsNow().back().text == "다음 복사"; }, seconds(5)));
    std::vector<std::string> texts;
    for (const auto& c : clipsNow()) texts.push_back(c.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"호스트에서 복사", "다음 복사"}));
}

TEST_F(HostInputXvfbTest, TheLimitIs16000Utf8Bytes) {
    connect();
    model->pasteboard = Platform::X11::ClipboardPasteboard::open(xvfb->displayName());
    recordClipboardChannel();
    serveWithXclip(std::string(16000, 'a'));
    auto answer = ask();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), 16000u);
    struct Case {
        const char* what;
        std::string text;
    } over[] = {{"16001 bytes", std::string(16001, 'a')}, {"8000 syllables (24000 bytes)", [] {
                                                               std::string s;
                                                               for (int i = 0; i < 8000; ++i) s += "가";
                                                               return s;
                                                           }()}};
    for (const auto& c : over) {
        serveWithXclip(c.text);
        EXPECT_FALSE(ask(false)) << c.what << " is not answered";
    }
    // A viewer text over the limit leaves the host's clipboard as it was.
    serveWithXclip("그대로");
    viewer.viewerPeer->sendControl(ControlMessage{M::ClipboardText{UUID::random(), std::string(16001, 'b')}},
                                   "control-reliable");
    viewer.viewerPeer->sendControl(ControlMessage{M::ClipboardRequest{UUID::random()}}, "control-reliable");
    ASSERT_TRUE(loop().runUntil([&] { return clipsNow().size() >= 2; }, seconds(5)));
    EXPECT_EQ(clipsNow().back().text, "그대로");
}

TEST_F(HostInputXvfbTest, AnImageOnlyClipboardIsAnsweredEmpty) {
    connect();
    model->pasteboard = Platform::X11::ClipboardPasteboard::open(xvfb->displayName());
    recordClipboardChannel();
    // A text first, so the wait for "no text" below sees the new owner.
    serveWithXclip("앞 글");
    serveWithXclip(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
    EXPECT_EQ(ask(), std::optional<std::string>(""));
    // Bytes that are not UTF-8 are no text either.
    serveWithXclip("앞 글");
    serveWithXclip("\xff\xfe text", "UTF8_STRING_RAW");
    EXPECT_EQ(ask(), std::optional<std::string>(""));
}

TEST_F(HostInputXvfbTest, TheSwitchesStopBothDirections) {
    connect();
    model->pasteboard = Platform::X11::ClipboardPasteboard::open(xvfb->displayName());
    recordClipboardChannel();
    serveWithXclip("원래 글");
    struct Case {
        const char* what;
        std::function<void()> apply, undo;
    } cases[] = {
        {"the owner's switch off", [&] { model->setAllowClipboard(false); }, [&] { model->setAllowClipboard(true); }},
        {"a code session", [&] { model->assistanceActive = true; }, [&] { model->assistanceActive = false; }},
        {"an account viewer without the grant",
         [&] {
             model->activeCloudKey = "viewer";
             model->cloudGrants["viewer"] = SessionCapabilities{true, true, true, false, true, true};
         },
         [&] { model->activeCloudKey.reset(); }},
    };
    for (const auto& c : cases) {
        c.apply();
        model->handleClipboardText("바꾼 글");
        const size_t before = clipsNow().size();
        model->handleClipboardRequest(UUID::random());
        c.undo();
        // The next allowed request is answered with the text unchanged, and alone.
        const UUID id = UUID::random();
        model->handleClipboardRequest(id);
        ASSERT_TRUE(loop().runUntil([&] { return clipsNow().size() > before; }, seconds(5))) << c.what;
        EXPECT_EQ(clipsNow().size(), before + 1) << c.what;
        EXPECT_EQ(clipsNow().back().requestID, id) << c.what;
        EXPECT_EQ(clipsNow().back().text, "원래 글") << c.what;
    }
}

// The pointer reports in virtual time, ticked by hand against the real X pointer and cursor.
TEST_F(HostInputXvfbTest, PointerReports) {
    connect();
    auto peer = viewer.hostPeer;
    ::Testing::XDrawing(xvfb->displayName()).warpPointer(100, 200);
    model->viewerAcceptsHostCursor = true;
    Platform::ScopedVirtualClock clock;
    // Each report leaves before the next tick, so no send is refused for a full buffer.
    auto tick = [&](double after) {
        loop().advance(Platform::milliseconds(int(after * 1000)));
        model->hostPointerTick(peer);
        loop().runUntil([&] { return peer->channel("pointer-fast")->bufferedAmount() == 0; }, seconds(2));
    };
    const auto start = model->hostPointerSequence;
    tick(0);
    ASSERT_EQ(model->hostPointerSequence, start + 1);
    ASSERT_TRUE(model->hostPointerLast);
    ASSERT_TRUE(model->hostPointerLast->point);
    EXPECT_NEAR(model->hostPointerLast->point->x, 100.0 / 640, 1e-9);
    EXPECT_NEAR(model->hostPointerLast->point->y, 200.0 / 480, 1e-9);
    EXPECT_TRUE(model->hostPointerLast->cursor) << "the first report carries the cursor";
    EXPECT_EQ(model->hostPointerLast->appliedInputSequence, std::optional<std::uint64_t>(0));
    // Resting: nothing until 0.5 s, then the cursor again.
    for (int i = 0; i < 4; ++i) tick(0.1);
    EXPECT_EQ(model->hostPointerSequence, start + 1);
    tick(0.1);
    EXPECT_EQ(model->hostPointerSequence, start + 2);
    EXPECT_TRUE(model->hostPointerLast->cursor);

    // A move not yet visible is acknowledged with 0, then with its sequence once within 2 points.
    model->input->pendingPointer = RemoteInputExecutor::PendingPointer{41, {300, 300}};
    tick(0.03);
    EXPECT_EQ(model->hostPointerLast->appliedInputSequence, std::optional<std::uint64_t>(0));
    ::Testing::XDrawing(xvfb->displayName()).warpPointer(302, 298);
    tick(0.03);
    EXPECT_EQ(model->hostPointerLast->appliedInputSequence, std::optional<std::uint64_t>(41));
    EXPECT_FALSE(model->input->pendingPointer);
    EXPECT_EQ(model->input->confirmedPointerSequence, 41u);

    // A new picture: the report goes out again with the cursor.
    const auto beforeEpoch = model->hostPointerSequence;
    model->geometry->epoch = UUID::random();
    tick(0.03);
    EXPECT_EQ(model->hostPointerSequence, beforeEpoch + 1);
    EXPECT_EQ(model->hostPointerLast->epoch, model->geometry->epoch);
    EXPECT_TRUE(model->hostPointerLast->cursor);

    // The pointer on another display: one report without point or cursor, then none.
    model->geometry->originX = 1000;
    tick(0.03);
    EXPECT_FALSE(model->hostPointerLast->point);
    EXPECT_FALSE(model->hostPointerLast->cursor);
    const auto outside = model->hostPointerSequence;
    for (int i = 0; i < 20; ++i) tick(0.1);
    EXPECT_EQ(model->hostPointerSequence, outside);

    // Paused while a display change runs.
    model->geometry->originX = 0;
    model->displayChanging = true;
    tick(0.03);
    EXPECT_EQ(model->hostPointerSequence, outside);
}

TEST_F(HostInputXvfbTest, APenHoverDrawsTheCursorIntoTheCapture) {
    connect();
    ASSERT_FALSE(model->capture->cursorVisible);
    // Ticked as the pointer timer ticks: an update that failed on a loaded
    // machine is tried again on a later tick, 2 s on.
    auto tickUntil = [&](bool active) {
        return loop().runUntil(
            [&] {
                model->hostPointerTick(viewer.hostPeer);
                return model->embeddedCursorActive == active;
            },
            seconds(20));
    };
    model->input->penInRange = true;
    ASSERT_TRUE(tickUntil(true)) << model->status.get();
    EXPECT_TRUE(model->capture->cursorVisible);
    EXPECT_FALSE(model->cursorUpdateToken);
    // Lifted again once the pen leaves.
    model->input->penInRange = false;
    ASSERT_TRUE(tickUntil(false)) << model->status.get();
    EXPECT_FALSE(model->capture->cursorVisible);
}

// ---- the end of the session and the screen switch, on the real capture ----

TEST_F(HostInputXvfbTest, TheViewersEndReleasesHeldKeysAndStopsCapture) {
    connect();
    auto down = event(InputKind::keyDown);
    down.keyCode = 0; // "a"
    // Sent again until it lands: the session may still be turning input on.
    // Each copy is stamped anew, and with the capture's current epoch: a key
    // down older than 2 s is dropped as stale, and a loaded machine can take
    // longer than that.
    auto sent = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(loop().runUntil(
        [&] {
            if (std::chrono::steady_clock::now() - sent >= std::chrono::milliseconds(250)) {
                down.sequence = ++sequence;
                down.createdAtMS = Platform::wallMilliseconds();
                if (model->geometry) down.epoch = model->geometry->epoch;
                viewer.viewerPeer->sendControl(ControlMessage{M::Input{down}}, "control-reliable");
                sent = std::chrono::steady_clock::now();
            }
            return probe->isKeyDown(0);
        },
        seconds(20)))
        << [&] {
               std::string seen;
               for (const auto& [key, count] : model->input->diagnostics) seen += key + "=" + std::to_string(count) + " ";
               return "the host's input verdicts: " + seen;
           }();
    viewer.viewerPeer->sendControl(ControlMessage{M::EndSession{viewer.sessionID}}, "control-reliable");
    ASSERT_TRUE(loop().runUntil([&] { return model->endingSessionID.has_value(); }, seconds(5)));
    if (auto injector = hostInjector.lock()) injector->sync();
    EXPECT_FALSE(probe->isKeyDown(0)) << "released at once";
    ASSERT_TRUE(loop().runUntil([&] { return !viewer.messages("sessionEnded").empty(); }, seconds(10)));
    EXPECT_FALSE(model->capture->stream()) << "the X capture stream ended before the confirmation";
    EXPECT_FALSE(model->captureActive.get());
    ASSERT_TRUE(loop().runUntil([&] { return !model->session; }, seconds(5)));
    EXPECT_EQ(model->status.get(), "세션 종료 · 승인된 기기 접속 대기");
}

TEST_F(HostInputXvfbTest, TheHostsEndStopsCaptureAfterTheSession) {
    connect();
    ASSERT_TRUE(model->capture->stream());
    model->endSession("연결 종료", std::nullopt);
    EXPECT_FALSE(model->session);
    EXPECT_FALSE(model->captureActive.get());
    ASSERT_TRUE(loop().runUntil([&] { return !model->capture->stream(); }, seconds(10)));
}

TEST_F(HostInputXvfbTest, ScreenOffStopsCaptureAndScreenOnStartsItAgain) {
    connect();
    // The state it has already: confirmed, and the ready record sent again.
    ASSERT_TRUE(loop().runUntil([&] { return !viewer.messages("ready").empty(); }, seconds(10)));
    loop().runUntil([] { return false; }, Platform::milliseconds(300));
    const size_t ready = viewer.messages("ready").size();
    ScreenSharingRequest same;
    same.sessionID = viewer.sessionID;
    same.enabled = true;
    viewer.viewerPeer->sendControl(ControlMessage{M::ScreenSharing{same}}, "control-reliable");
    ASSERT_TRUE(loop().runUntil([&] { return viewer.messages("ready").size() > ready; }, seconds(5)));
    ScreenSharingRequest off;
    off.sessionID = viewer.sessionID;
    off.enabled = false;
    viewer.viewerPeer->sendControl(ControlMessage{M::ScreenSharing{off}}, "control-reliable");
    ASSERT_TRUE(loop().runUntil([&] { return model->status.get() == "Mac 연결 유지 · 화면 전송 꺼짐"; }, seconds(10)))
        << model->status.get();
    EXPECT_FALSE(model->capture->stream());
    EXPECT_FALSE(model->captureActive.get());
    EXPECT_FALSE(model->geometry);
    const UUID epoch = model->preVideoEpoch;
    ScreenSharingRequest on = off;
    on.requestID = UUID::random();
    on.enabled = true;
    viewer.viewerPeer->sendControl(ControlMessage{M::ScreenSharing{on}}, "control-reliable");
    ASSERT_TRUE(loop().runUntil([&] { return model->captureActive.get() && model->geometry; }, seconds(20)))
        << model->status.get();
    EXPECT_TRUE(model->capture->stream());
    EXPECT_NE(model->preVideoEpoch, epoch);
    EXPECT_FALSE(model->session->filesOnly);
    EXPECT_EQ(viewer.messages("screenSharingChanged").size(), 3u);
}

// ---- quality changes on the real capture ----

TEST_F(HostInputXvfbTest, TheLastOfTwoQualityChangesSizesTheCaptureAndTheViewerHears) {
    connect();
    ASSERT_EQ(model->capture->width, 640);
    ASSERT_TRUE(loop().runUntil([&] { return !viewer.messages("ready").empty(); }, seconds(10)));
    auto settings = [](std::int64_t longEdge) {
        QualitySettings s;
        s.longEdge = longEdge;
        s.fps = 30;
        s.bitrate = 4'000'000;
        s.userTuned = true; // the long edge is the viewer's own
        return s;
    };
    // Two changes back to back: the second is the one in force when they run.
    model->quality = QualityProfile::custom;
    model->customQuality = settings(480);
    model->applyQualityDecision(viewer.hostPeer);
    model->customQuality = settings(320);
    model->applyQualityDecision(viewer.hostPeer);
    const size_t ready = viewer.messages("ready").size();
    ASSERT_TRUE(loop().runUntil([&] { return model->capture->width == 320 && model->geometry->pixelWidth == 320; },
                                seconds(10)))
        << model->capture->width;
    EXPECT_EQ(model->capture->height, 240);
    EXPECT_EQ(model->geometry->pixelHeight, 240);
    EXPECT_TRUE(loop().runUntil([&] { return viewer.messages("ready").size() > ready; }, seconds(5)))
        << "the viewer hears the new size";
}

} // namespace
} // namespace Kaldrevian
