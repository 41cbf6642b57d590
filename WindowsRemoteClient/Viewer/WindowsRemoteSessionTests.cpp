// The session facade and its read-outs over a real viewer whose state the
// tests set as the PC's messages would.
#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"

#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"
#include "WindowsRemoteClient/Signalling/AuthenticatedSession.h"

#include "WindowsRemoteClient/Viewer/tests/WindowsSessionTestSupport.h"

#include "Kaldrevian/Protocol/WireCoding.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace WindowsRemoteClient;
using Platform::MainActor::loop;

namespace {

// Drives a RemoteSession over a WindowsViewer in virtual time. The tests write the viewer's state
// or call its hooks, then read the facade or the receivers bound through it. SetUp builds the
// viewer over the temporary defaults and the facade over the viewer; attach adds an authenticated
// session for the tests that need one. TearDown stops the viewer and empties the main loop.
struct WindowsRemoteSessionTest : ::testing::Test {
    // Declared first, so virtual time is in place before the other members are built and is
    // removed after they are destroyed.
    Platform::ScopedVirtualClock clock;
    ::Testing::TempDir dir{"windows-remote-session"};
    // Declared before the viewer, which is made from a reference to it. Members are destroyed in
    // reverse order, so the fixture lets go of the facade and the viewer first.
    std::unique_ptr<Platform::UserDefaults> defaults = std::make_unique<Platform::UserDefaults>(dir / "defaults.json");
    std::shared_ptr<WindowsViewer> viewer;
    std::shared_ptr<RemoteSession> facade;

    void SetUp() override {
        viewer = WindowsRemoteClient::Testing::makeTestViewer(*defaults);
        // The answer is fixed to true, so no test depends on the state of a real connection.
        viewer->canConnect = [] { return true; };
        facade = RemoteSession::make(viewer);
    }
    // The order matters: the stop may leave work on the loop, one virtual second lets that work
    // run, and the rest is discarded so that it cannot run during a later test.
    void TearDown() override {
        viewer->stop("requested");
        loop().advance(Platform::seconds(1));
        loop().discardAll();
    }
    // Hands back a shared pointer of its own, so a test can still read the session after the
    // viewer has dropped it.
    std::shared_ptr<AuthenticatedSession> attach() {
        WindowsRemoteClient::Testing::attachTestSession(*viewer);
        return viewer->session;
    }
};

// Records each call as text in one list, because the order of the cursor and pointer calls is part
// of what is checked.
TEST_F(WindowsRemoteSessionTest, PointerBindingDeliversCursorThenPointer) {
    std::vector<std::string> calls;
    auto pointer = [&calls](std::optional<Kaldrevian::DisplayGeometry::Point> p) {
        calls.push_back(p ? "pointer " + std::to_string(p->x) : "pointer none");
    };
    auto cursor = [&calls](const std::optional<Bytes>& json) {
        calls.push_back(json ? "cursor " + std::string(json->begin(), json->end()) : "cursor none");
    };
    const UUID first = facade->bindPointer(pointer, cursor);
    // Nothing has been reported yet, so binding calls both receivers with an empty value, the
    // cursor first.
    EXPECT_EQ(calls, (std::vector<std::string>{"cursor none", "pointer none"}));
    // The viewer's hooks reach the bound receivers.
    calls.clear();
    // std::to_string prints six decimals, so an x of 0.25 is expected as "0.250000".
    viewer->onHostPointer(NormalizedPoint{0.25, 0.5});
    viewer->onHostPointer(std::nullopt);
    EXPECT_EQ(calls, (std::vector<std::string>{"pointer 0.250000", "pointer none"}));
    calls.clear();
    auto arrow = HostCursorAppearance::builtInArrow();
    viewer->onHostCursor(arrow);
    // An assertion and not an expectation, because calls[0] is read next and must exist.
    ASSERT_EQ(calls.size(), 1u);
    // Cuts off the "cursor " label, which leaves the JSON text the receiver was given.
    const auto json = calls[0].substr(std::string("cursor ").size());
    EXPECT_EQ(Kaldrevian::Wire::decode<HostCursorAppearance>(std::string_view(json)).kind, arrow.kind);
    // A state the PC reported is delivered at once on binding.
    viewer->hostPointer.point = NormalizedPoint{0.75, 0.1};
    // Written to the viewer's state and not sent through its hooks, so the next binding has to
    // read the values from there.
    viewer->hostPointer.cursor = arrow;
    calls.clear();
    std::vector<std::string> second;
    // A second binding without a release of the first. Its receivers write to another list, which
    // shows which binding was called.
    const UUID current = facade->bindPointer(
        [&second](std::optional<Kaldrevian::DisplayGeometry::Point> p) { second.push_back(p ? "pointer" : "pointer none"); },
        [&second](const std::optional<Bytes>& j) { second.push_back(j ? "cursor" : "cursor none"); });
    EXPECT_EQ(second, (std::vector<std::string>{"cursor", "pointer"}));
    EXPECT_TRUE(calls.empty()); // the earlier binding is dropped without a call
    // An unbind with the earlier token keeps the current receivers.
    facade->releasePointerBinding(first);
    // The list still holds the two calls made on binding. Clearing it leaves only what arrives
    // after the stale release.
    second.clear();
    viewer->onHostPointer(std::nullopt);
    EXPECT_EQ(second, std::vector<std::string>{"pointer none"});
    facade->releasePointerBinding(current);
    viewer->onHostPointer(std::nullopt);
    // The hook can still be called after the current token is released, but the count stays at the
    // one earlier entry.
    EXPECT_EQ(second.size(), 1u);
}

// Both limits are inclusive and apply to each side on its own. A refused request leaves the
// earlier intent as it was.
TEST_F(WindowsRemoteSessionTest, DisplayFitTakesOnlySidesWithin32To8192) {
    struct Row {
        double width, height;
        bool taken;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Each side is tried just outside both limits and with a value that is not finite. NaN matters
    // because every ordered comparison with it is false, so a test of the form "below 32 or above
    // 8192" would let it through. The last two rows sit exactly on the limits.
    const std::vector<Row> rows = {
        {31.9, 600, false}, {800, 31.9, false}, {8192.1, 600, false}, {800, 8192.1, false}, {nan, 600, false},
        {800, nan, false},  {inf, 600, false},  {800, -inf, false},   {32, 32, true},       {8192, 8192, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.width << " x " << row.height);
        // Every row starts from the same 100 by 100 disabled intent. A refused row must still show
        // those values, and no result carries over from the row before.
        facade->displayFitIntent = RemoteSession::DisplayFitIntent{100, 100, false, std::nullopt};
        facade->requestDisplayFit(true, std::string("large"), true, row.width, row.height);
        // The intent is dereferenced in both branches below, so an empty one has to end the test
        // here.
        ASSERT_TRUE(facade->displayFitIntent);
        if (row.taken) {
            EXPECT_EQ(facade->displayFitIntent->width, row.width);
            EXPECT_EQ(facade->displayFitIntent->height, row.height);
            EXPECT_TRUE(facade->displayFitIntent->enabled);
            EXPECT_EQ(facade->displayFitIntent->scale, std::optional<std::string>("large"));
        } else {
            EXPECT_EQ(facade->displayFitIntent->width, 100);
            EXPECT_FALSE(facade->displayFitIntent->enabled);
        }
    }
}

// A file binding consists of a token, a message receiver and an invalidation callback, and the
// viewer holds one such set at a time.
TEST_F(WindowsRemoteSessionTest, FileBindingInvalidatesTheOldOneFirst) {
    std::vector<std::string> events;
    auto& connection = facade->transferConnection();
    const UUID first = connection.bindFileReceiver([](const Bytes&) {}, [&events](bool v) { events.push_back(v ? "first true" : "first false"); });
    const UUID second = connection.bindFileReceiver([&events](const Bytes&) { events.push_back("message"); },
                                                    [&events](bool v) { events.push_back(v ? "second true" : "second false"); });
    // Binding again calls the first binding's callback once, with true. The second one's callback
    // stays silent until its own unbind.
    EXPECT_EQ(events, std::vector<std::string>{"first true"});
    EXPECT_EQ(viewer->filesBinding, std::optional<UUID>(second));
    // Calls the viewer's stored receiver directly, as an arriving file message would, and reaches
    // the second binding.
    viewer->filesReceiver(Bytes{1});
    EXPECT_EQ(events.back(), "message");
    connection.unbindFileReceiver(first); // stale: nothing
    EXPECT_EQ(viewer->filesBinding, std::optional<UUID>(second));
    // The two entries are "first true" and "message", so the stale unbind added none.
    EXPECT_EQ(events.size(), 2u);
    connection.unbindFileReceiver(second);
    // Unbinding the current token reports true as well, and all three parts of the binding are
    // then empty.
    EXPECT_EQ(events.back(), "second true");
    EXPECT_FALSE(viewer->filesBinding);
    EXPECT_FALSE(viewer->filesReceiver);
    EXPECT_FALSE(viewer->filesInvalidated);
}

TEST_F(WindowsRemoteSessionTest, TransferStateKeyAndPeerKey) {
    auto& connection = facade->transferConnection();
    // The key is the session id followed by four flags, joined by colons. Without a session the id
    // part is empty, so the key begins with a colon.
    EXPECT_EQ(connection.transferStateKey(), ":false:false:false:false");
    EXPECT_EQ(connection.transferKey(), connection.transferStateKey());
    EXPECT_FALSE(connection.remotePublicKey());
    // Without a session the message is refused through the return value.
    EXPECT_FALSE(connection.sendFileMessage(Bytes{1, 2}));
    auto session = attach();
    viewer->fileResumeVersion = 1;
    // Attaching supplies the id, and resume version 1 turns the last flag to true.
    EXPECT_EQ(connection.transferStateKey(), session->sessionID().uuidString() + ":false:false:false:true");
    // Compares the id with an upper-cased copy of itself, which pins the letter case used in the
    // key. The cast is needed because std::toupper is undefined for negative char values.
    EXPECT_EQ(session->sessionID().uuidString(), [&] {
        auto t = session->sessionID().uuidString();
        for (auto& c : t) c = char(std::toupper(static_cast<unsigned char>(c)));
        return t;
    }());
    // Version 2 turns the flag back to false, so the check is not "at least 1".
    viewer->fileResumeVersion = 2;
    EXPECT_TRUE(connection.transferStateKey().ends_with(":false"));
    ASSERT_TRUE(connection.remotePublicKey());
    EXPECT_EQ(*connection.remotePublicKey(), session->remote()->publicKey);
}

// Covers two ways for the user to end a session. In both, one disconnect raises onUserEnd once and
// runs the completion once.
TEST_F(WindowsRemoteSessionTest, UserEnd) {
    int userEnds = 0, completions = 0;
    facade->onUserEnd = [&] { ++userEnds; };
    // During a mode transition while the viewer already ends: stopped at once.
    attach();
    facade->modeTransition = true;
    viewer->ending = true;
    // Created after the attach, so it captures only what is logged from the disconnect onwards.
    Platform::LogCapture log;
    facade->disconnect([&] { ++completions; });
    EXPECT_EQ(userEnds, 1);
    // The loop has not been advanced, so the completion must have run inside the disconnect call
    // itself.
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(log.contains("session_stop reason=requested"));
    EXPECT_FALSE(viewer->session);
    // Otherwise the viewer's graceful end: a PC that does not acknowledge is stopped at once.
    facade->modeTransition = false;
    // The first stop cleared the viewer's session, so the second case needs a new one.
    attach();
    facade->disconnect([&] { ++completions; });
    // Three virtual seconds let the graceful end run to its finish without real waiting.
    loop().advance(Platform::seconds(3));
    EXPECT_EQ(userEnds, 2);
    EXPECT_EQ(completions, 2);
    EXPECT_FALSE(viewer->session);
}

// Each assignment must raise the count by exactly one before the next line runs, which rules out
// missed, doubled and delayed announcements.
TEST_F(WindowsRemoteSessionTest, EveryModelsChangeIsAnnounced) {
    int announced = 0;
    auto watch = facade->changes.observe([&] { ++announced; });
    viewer->curtain.active = true;
    EXPECT_EQ(announced, 1);
    viewer->clipboard.busy = true;
    EXPECT_EQ(announced, 2);
    viewer->status = std::string("연결됨");
    EXPECT_EQ(announced, 3);
    // This field belongs to the facade itself, unlike the three above, and is announced through
    // the same channel.
    facade->modeTransition = true;
    EXPECT_EQ(announced, 4);
}

TEST_F(WindowsRemoteSessionTest, BeforeTheReady) {
    // With a suitable ready record this mode does support display fit, as DisplayFitPredicates
    // shows. The false answers below therefore come from the missing record and not from the mode.
    viewer->requestedMode = "s2";
    EXPECT_TRUE(facade->displays().empty());
    EXPECT_FALSE(facade->geometry());
    // With no video size known the answer is 16 by 9, so a caller that computes a ratio does not
    // divide by zero.
    EXPECT_EQ(facade->videoPixelSize(), (std::pair<double, double>{16, 9}));
    EXPECT_EQ(facade->pixelSize(), (std::pair<std::int64_t, std::int64_t>{16, 9}));
    EXPECT_EQ(facade->keyboardVersion(), 0);
    EXPECT_FALSE(facade->screenLocked());
    for (bool v : {facade->supportsDesktopInput(), facade->supportsDisplayFit(), facade->supportsDesktopScale(),
                   facade->supportsScaleWithoutFit(), facade->supportsAutomaticVideo(), facade->supportsAutomaticVideoSettings(),
                   facade->supportsCurtain(), facade->supportsFileResume(), facade->canUseCurtain(), facade->canControlCurtain(),
                   facade->canUseClipboard(), facade->canConfigureVideo(), facade->canTransferFiles()})
        EXPECT_FALSE(v);
    EXPECT_TRUE(facade->automaticResolutionChoices().empty());
    EXPECT_FALSE(facade->hasLiveConnection());
    // A mode transition alone makes the connection count as live, even though no session is
    // attached.
    facade->modeTransition = true;
    EXPECT_TRUE(facade->hasLiveConnection());
    EXPECT_TRUE(facade->isActive());
}

TEST_F(WindowsRemoteSessionTest, DisplayFitPredicates) {
    // An empty fit or scale stands for a ready record that does not carry that version.
    struct Row {
        const char* mode;
        std::optional<std::int64_t> fit, scale;
        bool displayFit, desktopScale, scaleWithoutFit;
    };
    // Fit version 1 counts and 2 does not; scale versions 1 and 2 count for desktop scale and 3
    // does not. So "sillWebRTC" with fit 1 and scale 2 has all three abilities, "realtimeHEVC"
    // with scale 3 keeps only display fit, and "s2" with fit 2 has none although its scale is 2.
    const std::vector<Row> rows = {
        {"s2", 1, std::nullopt, true, false, false},
        {"s2", 1, 1, true, true, false},
        {"sillWebRTC", 1, 2, true, true, true},
        {"realtimeHEVC", 1, 3, true, false, false},
        {"testS", std::nullopt, 2, false, false, false},
        {"s2", 2, 2, false, false, false},
        {"standard", 1, 2, false, false, false},
        {"other", 1, 2, false, false, false},
    };
    for (const auto& row : rows) {
        // An absent version is printed as -1 in the trace.
        SCOPED_TRACE(testing::Message() << row.mode << " fit " << row.fit.value_or(-1) << " scale " << row.scale.value_or(-1));
        viewer->requestedMode = row.mode;
        // A fresh record for each row, so no version is left over from the row before.
        auto r = Fixture::ready();
        r.windowsDisplayFitVersion = row.fit;
        r.windowsDesktopScaleVersion = row.scale;
        viewer->ready = r;
        EXPECT_EQ(facade->supportsDisplayFit(), row.displayFit);
        EXPECT_EQ(facade->supportsDesktopScale(), row.desktopScale);
        EXPECT_EQ(facade->supportsScaleWithoutFit(), row.scaleWithoutFit);
    }
}

TEST_F(WindowsRemoteSessionTest, ReadOuts) {
    auto r = Fixture::ready();
    // The fixture's record already holds one display, so this one is expected at index 1.
    r.displays.push_back(Kaldrevian::RemoteDisplay{7, "Side", 1280, 1024});
    r.windowsKeyboardVersion = 2;
    r.desktopInputVersion = 1;
    // Emptied on purpose, to separate a PC that does not report the lock from one that reports
    // false.
    r.screenLocked.reset();
    viewer->ready = r;
    const auto displays = facade->displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[1].id, 7u);
    EXPECT_EQ(displays[1].name, "Side");
    EXPECT_EQ(displays[1].width, 1280);
    EXPECT_EQ(displays[1].height, 1024);
    // The size is the fixture's 1920 by 1080 and is not affected by the added 1280 by 1024
    // display.
    EXPECT_EQ(facade->videoPixelSize(), (std::pair<double, double>{1920, 1080}));
    ASSERT_TRUE(facade->geometry());
    EXPECT_EQ(facade->geometry()->epoch, Fixture::kEpoch);
    EXPECT_EQ(facade->keyboardVersion(), 2);
    EXPECT_TRUE(facade->supportsDesktopInput());
    EXPECT_FALSE(facade->screenLocked()); // absent answers false
    r.screenLocked = true;
    // The edited local record reaches the viewer only through this assignment.
    viewer->ready = r;
    EXPECT_TRUE(facade->screenLocked());
    // The failure wins over the status.
    viewer->status = std::string("연결됨");
    EXPECT_EQ(facade->statusText(), "연결됨");
    viewer->setFailure(std::string("연결이 끊겼어요"));
    EXPECT_EQ(facade->statusText(), "연결이 끊겼어요");
    // Session modes.
    auto modes = viewer->sessionModes.get();
    modes.desired = true;
    modes.notice = "알림";
    viewer->sessionModes = modes;
    EXPECT_TRUE(facade->sessionModeChangePending());
    EXPECT_EQ(facade->sessionModeNotice(), std::optional<std::string>("알림"));
    // The earlier notice is still set, so the next check shows that the paused-screen failure
    // takes precedence over it.
    modes.pausedScreenFailure = "멈춤";
    viewer->sessionModes = modes;
    EXPECT_EQ(facade->sessionModeNotice(), std::optional<std::string>("멈춤"));
    EXPECT_FALSE(facade->canChangeSessionMode());
    // Negotiation and a connection are set together, and the change becomes possible. Ending then
    // withdraws it although both still hold.
    modes.negotiated = true;
    viewer->sessionModes = modes;
    viewer->connected = true;
    EXPECT_TRUE(facade->canChangeSessionMode());
    viewer->ending = true;
    EXPECT_FALSE(facade->canChangeSessionMode());
}

// Reads the facade through its interface and compares the answers with the facade's own members,
// so the two sets of names cannot drift apart.
TEST_F(WindowsRemoteSessionTest, InterfaceNamesAnswerAsTheirMembers) {
    auto r = Fixture::ready();
    r.windowsCurtainVersion = 1;
    r.supportsCurtain = true;
    r.windowsVideoFrameRates = std::vector<std::int64_t>{30, 60};
    viewer->ready = r;
    viewer->curtain.active = true;
    // An explicit false, so the check below can tell a stored false from an empty optional.
    viewer->curtain.requested = false;
    viewer->curtain.notice = std::string("가림 켜짐");
    const Kaldrevian::WindowsRemoteSession& seam = *facade;
    EXPECT_TRUE(seam.curtainOffered());
    EXPECT_EQ(seam.curtainOffered(), facade->supportsCurtain());
    EXPECT_EQ(seam.canToggleCurtain(), facade->canControlCurtain());
    EXPECT_EQ(seam.canUseCurtain(), facade->canUseCurtain());
    EXPECT_TRUE(seam.curtainActive());
    EXPECT_EQ(seam.curtainRequested(), std::optional<bool>(false));
    EXPECT_EQ(seam.curtainNotice(), std::optional<std::string>("가림 켜짐"));
    EXPECT_EQ(seam.canConfigureAutomaticVideo(), facade->supportsAutomaticVideoSettings());
    EXPECT_EQ(seam.canConfigureVideo(), facade->canConfigureVideo());
    EXPECT_EQ(seam.frameRateChoices(), (std::vector<std::int64_t>{30, 60}));
    EXPECT_EQ(seam.bitrateChoices(), facade->offeredBitrates());
    EXPECT_EQ(seam.isActive(), facade->hasLiveConnection());
    EXPECT_EQ(seam.hasFirstFrame(), facade->firstFrame());
    // The curtain version is still 1, so this shows that the version alone does not offer the
    // curtain.
    r.supportsCurtain = false;
    viewer->ready = r;
    EXPECT_FALSE(seam.curtainOffered());
    // The concrete facade is recovered from the interface reference, and it is the same object,
    // not a copy.
    EXPECT_EQ(RemoteSession::of(seam), facade.get());
}

} // namespace
