// A failed capture attempt of a live session, over loopback peers: transient
// failures keep the session and tell the viewer, the others end it; the end
// of an attempt acts only for the peer that owns it.
#include "Kaldrevian/Agent/tests/AgentModelTestSupport.h"
#include "Kaldrevian/Agent/tests/AgentSessionTestSupport.h"
#include "Kaldrevian/Capture/CaptureError.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"

namespace Kaldrevian {
namespace {

using Platform::seconds;
using Platform::MainActor::loop;

// Feeds made-up capture errors straight into the model's failure, stop and end-of-attempt handlers
// and checks what becomes of the session. The path depends on whether the error is retryable, on
// the lock and screen-permission state, and on whether the report belongs to the current peer or
// generation. Part of the outcome is there when the handler returns; status messages and tasks
// need the main loop to run. connect() must come first, as it clears what the session's own
// capture attempt leaves behind.
class CaptureFailureTest : public Testing::AgentViewerHome {
protected:
    // The capture check is left unproven, so the session's own attempt stops at once.
    void connect() {
        model = makeModel();
        drain();
        model->sharing = true;
        viewer.start(*model);
        ASSERT_TRUE(loop().runUntil([&] { return viewer.channelsOpen(); }, seconds(20)));
        // Waiting for the connected status lets the session's start-up pass before the tests write
        // their own state.
        ASSERT_TRUE(loop().runUntil([&] { return model->status.get() == "● Phone 연결됨"; }, seconds(5)));
        model->screenAllowed = true;
        // An attempt with an unproven capture check marks capture as unavailable. Clearing the
        // mark lets a test tell that its own failure set it.
        model->captureUnavailable = false;
    }
    std::string lastStatusJSON() const {
        auto all = viewer.messages("sessionStatus");
        return all.empty() ? std::string() : Platform::toString(all.back().message.encode());
    }
};

TEST_F(CaptureFailureTest, TransientFailuresKeepTheSession) {
    connect();
    struct Row {
        const char* name;
        int lock;
        std::string status;
        bool unavailable;
        const char* capture;
    };
    const std::string noDisplay = CaptureError::noDisplay().localizedDescription();
    const Row rows[] = {
        {"no display", 0, "화면 전송을 시작하지 못했습니다: " + noDisplay, true, "\"capture\":\"unavailable\""},
        {"no display while locked", 1, "Mac 잠금 해제 대기 중", false, "\"capture\":\"locked\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        lockState = row.lock;
        // The first row leaves the mark raised, while the second expects a locked screen not to
        // raise it, so it has to start out cleared.
        model->captureUnavailable = false;
        // Messages pile up over the rows. With 2 already received, the search below starts at
        // index 2 and cannot be satisfied by an answer to an earlier row.
        const size_t before = viewer.messages("sessionStatus").size();
        model->handleCaptureFailure(viewer.hostPeer, std::make_exception_ptr(CaptureError::noDisplay()));
        EXPECT_TRUE(model->session);
        EXPECT_EQ(model->status.get(), row.status);
        EXPECT_EQ(model->captureUnavailable, row.unavailable);
        EXPECT_FALSE(model->frames->peer()) << "the forwarder lets go of the peer";
        const auto log = OperationalDiagnostics::shared().lastFailureLog.get();
        ASSERT_TRUE(log);
        EXPECT_NE(log->find("capture_failed"), std::string::npos) << *log;
        // The lock timer may send its own status too: the failure's is among those that arrive.
        EXPECT_TRUE(loop().runUntil(
            [&] {
                const auto all = viewer.messages("sessionStatus");
                for (size_t i = before; i < all.size(); ++i)
                    if (Platform::toString(all[i].message.encode()).find(row.capture) != std::string::npos) return true;
                return false;
            },
            seconds(3)))
            << lastStatusJSON();
    }
    lockState = 0;

    // A failure reported for a peer that is not the session's changes nothing.
    SessionPeerConfiguration c;
    c.host = true;
    // This peer is valid but is not the session's. The permission error used with it would end the
    // session if it were reported for the right peer, so an unchanged status shows that the
    // ownership check comes first.
    auto stranger = NativePeer::create(c);
    model->status = std::string("unchanged");
    model->handleCaptureFailure(stranger, std::make_exception_ptr(CaptureError::permission()));
    EXPECT_TRUE(model->session);
    EXPECT_EQ(model->status.get(), "unchanged");
    stranger->close();
}

// A failure that a restart cannot mend ends the session with "capture_failed".
TEST_F(CaptureFailureTest, APermissionFailureEndsTheSession) {
    connect();
    // Created after connect(), so the records it holds come from this failure and not from the
    // start of the session.
    Platform::LogCapture logs;
    model->handleCaptureFailure(viewer.hostPeer, std::make_exception_ptr(CaptureError::permission()));
    EXPECT_FALSE(model->session);
    EXPECT_TRUE(model->status.get().starts_with("화면 캡처를 다시 시작하지 못했습니다: ")) << model->status.get();
    // The peer exists: its own report carries the failure, no failure log line is written.
    EXPECT_EQ(viewer.hostPeer->recordedAttempt(), std::optional<std::string>("capture_failed"));
    EXPECT_TRUE(logs.contains("capture_failed"));
}

TEST_F(CaptureFailureTest, ARetryableFailureWithoutTheScreenPermissionEndsTheSession) {
    connect();
    // The same error keeps the session alive in the first test. The handler asks for both a
    // retryable error and the screen permission, so taking the permission away is enough to end
    // it.
    model->screenAllowed = false;
    model->handleCaptureFailure(viewer.hostPeer, std::make_exception_ptr(CaptureError::noDisplay()));
    EXPECT_FALSE(model->session);
    EXPECT_TRUE(model->status.get().starts_with("화면 캡처를 다시 시작하지 못했습니다: ")) << model->status.get();
}

TEST_F(CaptureFailureTest, TheEndOfAnAttemptBelongsToItsPeer) {
    connect();
    // The address serves as the identity of the attempt and is only compared, so the address of a
    // local integer will do for a foreign attempt.
    const void* id = viewer.hostPeer.get();
    model->captureResumePeerID = id;
    int other = 0;
    model->finishCaptureAttempt(&other, viewer.hostPeer);
    EXPECT_EQ(model->captureResumePeerID, std::optional<const void*>(id)) << "another attempt's end changes nothing";
    model->finishCaptureAttempt(id, viewer.hostPeer);
    EXPECT_FALSE(model->captureResumePeerID);
}

// A stream that stopped with an error, reported for a generation: the
// capture manager's own generation stands for the running stream's.
TEST_F(CaptureFailureTest, AStoppedStreamIsHandledByItsGenerationAndItsError) {
    namespace SC = Platform::ScreenCapture;
    // The first three flags set up the situation and the last three fields say what must follow:
    // the stage recorded on the peer, whether the session ends, and whether a restart joins the
    // capture chain.
    struct Row {
        const char* name;
        bool current, verifying, displaysAsleep;
        SC::StreamErrorCode code;
        const char* stage;    // nullptr: none
        bool sessionEnds, restartChained;
    };
    const Row rows[] = {
        {"a stale generation", false, false, false, SC::StreamErrorCode::userDeclined, nullptr, false, false},
        {"retryable, the start still verifying it", true, true, true, SC::StreamErrorCode::noCaptureSource,
         "capture_stop=-3815", false, false},
        {"retryable while the displays sleep", true, false, true, SC::StreamErrorCode::noCaptureSource,
         "capture_stop=-3815", false, true},
        {"declined by the user", true, false, false, SC::StreamErrorCode::userDeclined, "capture_stop=-3801", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A row may end the session or leave a restart queued, so each one gets a new model and
        // viewer. The pause lets work queued by the old pair run out before the new pair connects.
        viewer.close();
        model.reset();
        loop().runUntil([] { return false; }, Platform::milliseconds(200));
        viewer = Testing::LoopbackViewer{};
        connect();
        const UUID generation = row.current ? model->capture->generation : UUID::random();
        // While this mark equals the reported generation, the start that is waiting for its first
        // frame deals with a retryable error itself. That row also has sleeping displays, yet
        // expects no restart, because the mark is checked before the display power.
        if (row.verifying) model->verifyingCaptureGeneration = generation;
        model->desktopDisplayFit->power.sleeping = row.displaysAsleep;
        // A chained operation replaces the tail of the chain, so comparing the tail before and
        // after the call shows whether one was added.
        const auto tail = model->captureOperation;
        model->handleCaptureStopped(std::make_exception_ptr(SC::streamError(row.code, "the stream stopped")), generation);
        // Read before the loop runs, because the restart is chained during the call itself and
        // later work might chain operations of its own.
        const bool chained = !(model->captureOperation == tail);
        loop().runUntil([] { return false; }, Platform::milliseconds(300));
        bool staged = false;
        // A recorded stage has other text in front of its name, so the match is on the ending,
        // with the separating space included.
        for (const auto& s : viewer.hostPeer->localStages())
            staged = staged || (row.stage && s.ends_with(std::string(" ") + row.stage));
        EXPECT_EQ(staged, row.stage != nullptr);
        if (!row.stage) {
            for (const auto& s : viewer.hostPeer->localStages()) EXPECT_EQ(s.find("capture_stop="), std::string::npos) << s;
        }
        EXPECT_EQ(chained, row.restartChained);
        EXPECT_EQ(!model->session, row.sessionEnds);
        if (row.sessionEnds) {
            // stopSharing receives the text of the error unchanged, and it runs in a started task,
            // which is why the loop is pumped before this check.
            EXPECT_EQ(model->status.get(), "the stream stopped") << "sharing stops with the error's text";
        }
        EXPECT_FALSE(model->captureUnavailable) << "no failure is reported to the viewer";
    }
}

} // namespace
} // namespace Kaldrevian
