// The PC's session-mode, permission, sound-output and text-focus messages
// through the dispatcher, and the viewer's side-feature requests, over the
// stand-in control channel in virtual time: the rows need statuses, answers
// and refused sends the scripted PC does not produce on its own.
#include "WindowsRemoteClient/Viewer/WindowsRemoteSession.h"
#include "WindowsRemoteClient/Viewer/tests/WindowsViewerAttemptFixture.h"

#include "Platform/Core/Bytes.h"

#include <functional>

using namespace WindowsRemoteClient;
using WindowsRemoteClient::Testing::ViewerAttempt;

namespace {

constexpr std::size_t kRefuseAll = std::size_t(1) << 40; // buffered bytes no label takes more after

struct WindowsViewerSessionModes : ViewerAttempt {
    int mediaCalls = 0;
    std::vector<bool> filesCalls;

    // Messages built with this ID belong to the live session. It reads through v->session, so it
    // must be called while a session exists; after a failure has ended the session there is
    // nothing to read.
    UUID sid() const { return v->session->sessionID(); }
    // A connected attempt over the stand-in channel, the modes negotiated or not.
    void live(bool negotiated, std::optional<SessionReady> r) {
        // The attempt must exist before anything else here, since the lines below write into v and
        // channel. The hooks are installed after it and the recordings cleared last, so a row's
        // counts start at zero whatever the start itself sent.
        begin(false);
        v->connected = true;
        // Session modes are changed by copying the value, editing the copy and assigning it back.
        // Rows that need a particular mode follow the same three steps.
        auto m = *v->sessionModes;
        m.negotiated = negotiated;
        v->sessionModes = m;
        // Assigning the ready directly stores the record without sending it through the
        // dispatcher. State derived from a ready therefore stays as it was, which is why the
        // sound-output rows call applyReady themselves. With nullopt the attempt keeps having no
        // ready.
        if (r) v->ready = *r;
        mediaCalls = 0;
        filesCalls.clear();
        v->mediaInvalidated = [this] { ++mediaCalls; };
        v->filesInvalidated = [this](bool ended) { filesCalls.push_back(ended); };
        channel->sent.clear();
        channel->sentBytes.clear();
    }
    // A ready that offers the features these rows use, so a row can take away one version or right
    // and know that a changed result comes from that. The sound-output version is not set here;
    // rows about it add it.
    static SessionReady fullReady() {
        auto r = ready();
        r.windowsInteractionVersion = 1;
        r.windowsMediaVersion = 1;
        r.windowsFileTransferVersion = 1;
        r.windowsCurtainVersion = 1;
        r.supportsCurtain = true;
        r.windowsTextFocusVersion = 1;
        r.windowsKeyboardVersion = 1;
        // The flags are positional. The second to sixth are control, sound, clipboard, fileRead
        // and fileWrite, as the permission rows show by withdrawing them one by one. Reordering
        // the struct's fields would silently change what those rows withdraw.
        r.capabilities = {true, true, true, true, true, true};
        return r;
    }
    // Hands the message straight to the dispatcher with the attempt's current generation and
    // channel, so it counts as coming from this attempt. The effects checked by the rows are
    // visible as soon as the call returns, without draining the loop.
    void deliver(ControlMessage m) { v->handleControlMessage(m, false, v->generation, channel); }
    // A status for the live session over a direct, ready channel, so by default nothing but the
    // two arguments can restrict files. Rows that need a lock, another session or an indirect
    // route change the returned copy before delivering it.
    FileSessionStatus fileStatus(bool filesOnly, bool readAllowed = true) const {
        FileSessionStatus s;
        s.sessionID = sid();
        s.filesOnly = filesOnly;
        s.readAllowed = readAllowed;
        s.direct = true;
        s.channelReady = true;
        s.windowsSessionModesVersion = 1;
        return s;
    }
    // The capabilities are the full set of rights after the update, not a difference, so a row
    // must repeat the rights it wants to keep. A fresh attempt stands at sequence 0, which makes 1
    // the first number that is taken.
    WindowsPermissions permissions(std::uint64_t sequence, Kaldrevian::SessionCapabilities caps) const {
        WindowsPermissions p;
        p.sessionID = sid();
        p.sequence = sequence;
        p.capabilities = caps;
        return p;
    }
    // Lists accepted messages in send order; a refused send leaves no entry. Input messages share
    // one case key, so the kind is appended: a release followed by a heartbeat reads as
    // "input:releaseAll", "input:heartbeat".
    std::vector<std::string> sentKeys() const {
        std::vector<std::string> keys;
        for (const auto& [label, m] : channel->sent) {
            std::string key(m.caseKey());
            if (auto* i = m.as<ControlMessage::Input>())
                key += i->_0.kind == InputKind::releaseAll ? ":releaseAll" : i->_0.kind == InputKind::heartbeat ? ":heartbeat" : ":other";
            keys.push_back(key);
        }
        return keys;
    }
    // Picks the activity messages out of the encoded bytes instead of the decoded ones, so rows
    // can check how the sequence number is written on the wire. A label that has sent nothing yet
    // has no entry, and the result is then empty.
    std::vector<std::string> activityBytes() const {
        std::vector<std::string> out;
        auto it = channel->sentBytes.find("control-reliable");
        if (it == channel->sentBytes.end()) return out;
        for (const auto& b : it->second)
            if (b.find("\"viewerActivity\"") != std::string::npos) out.push_back(b);
        return out;
    }
};

// Each row is a name and a function that gets the fixture and calls live() itself, so rows choose
// their own negotiation state and ready. An ASSERT that fails inside a row returns from that
// function alone; the loop still tears the attempt down and goes on to the next row.
TEST_F(WindowsViewerSessionModes, SessionModesAndPermissionsTable) {
    using Caps = Kaldrevian::SessionCapabilities;
    struct Row {
        const char* name;
        std::function<void(WindowsViewerSessionModes&)> run;
    };
    const std::vector<Row> rows{
        {"a file status for another session changes nothing",
         [](WindowsViewerSessionModes& t) {
             t.live(true, fullReady());
             // The status says files only and read not allowed, and either one would have a
             // visible effect if it were taken. That nothing at all changes shows that the session
             // ID is compared before any field is used.
             auto s = t.fileStatus(true, false);
             s.sessionID = UUID::random();
             t.deliver(ControlMessage{ControlMessage::FileStatus{s}});
             EXPECT_FALSE(t.v->sessionModes->fileStatus);
             EXPECT_TRUE(t.v->sessionModes->screenEnabled);
             EXPECT_TRUE(t.v->readyRecord());
             EXPECT_EQ(t.mediaCalls, 0);
             EXPECT_TRUE(t.channel->sent.empty());
         }},
        {"a locked PC ends with 236 even with the screen off",
         [](WindowsViewerSessionModes& t) {
             t.live(true, fullReady());
             auto m = *t.v->sessionModes;
             m.screenEnabled = false;
             t.v->sessionModes = m;
             Platform::LogCapture log;
             // Built before delivery because fileStatus() needs the session's ID, and the lock
             // failure removes the session. The status also says files only; the expected failure
             // shows that the lock wins over switching to files.
             auto s = t.fileStatus(true);
             s.locked = true;
             t.deliver(ControlMessage{ControlMessage::FileStatus{s}});
             EXPECT_EQ(*t.v->failure, std::optional<std::string>("컴퓨터가 잠겨 공유를 종료했습니다."));
             EXPECT_TRUE(log.contains("session_failure source_line=236"));
             EXPECT_EQ(t.outcomes, std::vector<WindowsRemoteOutcome>{WindowsRemoteOutcome::policyDenied});
             EXPECT_FALSE(t.v->session);
         }},
        {"files only while the viewer's own enable is pending does not switch",
         [](WindowsViewerSessionModes& t) {
             t.live(true, fullReady());
             auto m = *t.v->sessionModes;
             // With an enable of its own under way, the viewer must treat a files-only status as
             // possibly older than that request. Switching to files here would throw away the
             // ready just before the PC's answer turns the screen on.
             m.pending = ScreenSharingRequest{t.sid(), UUID::random(), true, std::nullopt, std::nullopt};
             t.v->sessionModes = m;
             t.deliver(ControlMessage{ControlMessage::FileStatus{t.fileStatus(true)}});
             // The status itself is stored even though the switch is held back, so the file rights
             // it carries are not lost.
             EXPECT_TRUE(t.v->sessionModes->fileStatus);
             EXPECT_TRUE(t.v->readyRecord()); // the video was not reset
             EXPECT_NE(*t.v->status, "파일 연결됨");
             // Activity goes after every taken status.
             EXPECT_EQ(t.activityBytes().size(), 1u);
         }},
        {"files only without a pending enable switches to files",
         [](WindowsViewerSessionModes& t) {
             t.live(true, fullReady());
             t.deliver(ControlMessage{ControlMessage::FileStatus{t.fileStatus(true)}});
             // The switch drops the ready record, so code that runs after it must be prepared for
             // readyRecord() to be empty. The row above differs from this one by the pending
             // enable alone.
             EXPECT_FALSE(t.v->readyRecord());
             EXPECT_EQ(*t.v->status, "파일 연결됨");
             EXPECT_FALSE(t.v->sessionModes->screenEnabled);
         }},
        {"read withdrawn by a file status: media hook, then files with false",
         [](WindowsViewerSessionModes& t) {
             t.live(true, fullReady());
             t.v->fileCapabilities = Caps{true, true, true, true, true, true};
             std::vector<std::string> order;
             // Both hooks write to one list, because separate counters could not show which ran
             // first. They hold a local by reference and so must be cleared before the row
             // returns; the teardown that follows could otherwise call into a dead list.
             t.v->mediaInvalidated = [&] { order.push_back("media"); };
             t.v->filesInvalidated = [&](bool ended) { order.push_back(ended ? "files:true" : "files:false"); };
             t.deliver(ControlMessage{ControlMessage::FileStatus{t.fileStatus(false, false)}});
             EXPECT_EQ(order, (std::vector<std::string>{"media", "files:false"}));
             // The stored file rights had fileRead set and they take precedence over the file
             // status when canReadFiles() decides. The withdrawal therefore has to lower them too,
             // or reading would remain allowed.
             EXPECT_FALSE(t.v->fileCapabilities->fileRead);
             t.v->mediaInvalidated = nullptr;
             t.v->filesInvalidated = nullptr;
         }},
        {"activity: once on backgrounding, then nothing, a failed send retried with the next number",
         [](WindowsViewerSessionModes& t) {
             t.live(true, fullReady());
             t.v->setBackgrounded(true);
             auto sent = t.activityBytes();
             ASSERT_EQ(sent.size(), 1u);
             EXPECT_NE(sent[0].find("\"sequence\":1"), std::string::npos) << sent[0];
             EXPECT_NE(sent[0].find("\"active\":false"), std::string::npos) << sent[0];
             // The inactive state has already been delivered, so there is nothing new to tell and
             // the call returns false without using a number.
             EXPECT_FALSE(t.v->sendViewerActivity());
             EXPECT_EQ(t.activityBytes().size(), 1u);
             t.channel->buffered["control-reliable"] = kRefuseAll;
             // A number is spent on the attempt, not on success: 1 was sent, 2 is refused here,
             // and the retry below goes out as 3. The PC can therefore see gaps but never the same
             // number twice.
             t.v->setBackgrounded(false); // number 2, refused
             EXPECT_EQ(t.activityBytes().size(), 1u);
             t.channel->buffered.clear();
             // The retry works because a refused send does not count as delivered. If it did, this
             // call would look like a repeat of the same state and return false, as above.
             EXPECT_TRUE(t.v->sendViewerActivity());
             sent = t.activityBytes();
             ASSERT_EQ(sent.size(), 2u);
             EXPECT_NE(sent[1].find("\"sequence\":3"), std::string::npos) << sent[1];
             EXPECT_NE(sent[1].find("\"active\":true"), std::string::npos) << sent[1];
         }},
        {"activity numbers stay exact JSON integers",
         [](WindowsViewerSessionModes& t) {
             t.live(true, fullReady());
             // The next number is 9007199254740991, which is 2^53 - 1, the largest integer for
             // which a JSON reader using doubles can still tell neighbours apart. One step below
             // the limit lets the row check both the last number sent and the refusal after it.
             t.v->activityDelivery.sequence = 9'007'199'254'740'990;
             EXPECT_TRUE(t.v->sendViewerActivity());
             ASSERT_EQ(t.activityBytes().size(), 1u);
             EXPECT_NE(t.activityBytes()[0].find("\"sequence\":9007199254740991"), std::string::npos);
             // Forgetting the delivered state removes the other reason for not sending, so the
             // false below can come from the number limit alone.
             t.v->activityDelivery.delivered.reset();
             EXPECT_FALSE(t.v->sendViewerActivity());
             EXPECT_EQ(t.activityBytes().size(), 1u);
         }},
        {"control withdrawn: releaseAll before the ready changes, heartbeat after",
         [](WindowsViewerSessionModes& t) {
             t.live(true, fullReady());
             // A raise of the curtain waiting for its answer goes with the control right.
             t.v->requestCurtain(true);
             ASSERT_EQ(*t.v->curtain.requested, std::optional<bool>(true));
             // Takes the curtain request out of the record, so the list checked after the update
             // holds just what the withdrawal sent.
             t.channel->sent.clear();
             std::optional<std::size_t> sentWhenReadyChanged;
             auto token = t.v->changes.observe([&] {
                 // Notes how many messages had gone out at the first change notice that shows the
                 // ready without control. The expected 1 means that releaseAll was already sent
                 // and the heartbeat was not, so held keys and buttons are let go while the viewer
                 // still has the right to send input.
                 if (!sentWhenReadyChanged && t.v->readyRecord() && !t.v->readyRecord()->capabilities.control)
                     sentWhenReadyChanged = t.channel->sent.size();
             });
             t.deliver(ControlMessage{ControlMessage::Permissions{t.permissions(1, Caps{true, false, true, true, true, true})}});
             EXPECT_EQ(t.sentKeys(), (std::vector<std::string>{"input:releaseAll", "input:heartbeat"}));
             EXPECT_EQ(sentWhenReadyChanged, std::optional<std::size_t>(1));
             EXPECT_EQ(t.v->permissionsSequence, 1u);
             EXPECT_FALSE(*t.v->curtain.requested);
         }},
        {"clipboard withdrawn clears the text without a notice",
         [](WindowsViewerSessionModes& t) {
             t.live(true, fullReady());
             t.v->clipboard.text = std::string("from the pc");
             t.deliver(ControlMessage{ControlMessage::Permissions{t.permissions(1, Caps{true, true, true, false, true, true})}});
             EXPECT_FALSE(*t.v->clipboard.text);
             EXPECT_FALSE(*t.v->clipboard.notice);
             EXPECT_FALSE(t.v->readyRecord()->capabilities.clipboard);
         }},
        {"negotiated without a ready: the sequence advances and a repeat is dropped",
         [](WindowsViewerSessionModes& t) {
             t.live(true, std::nullopt);
             // Jumping from 0 to 5 is accepted: numbers have to grow but need not be consecutive.
             // Without a ready to update, the rights go into fileCapabilities and the media hook
             // still runs.
             t.deliver(ControlMessage{ControlMessage::Permissions{t.permissions(5, Caps{true, false, false, false, false, true})}});
             EXPECT_EQ(t.v->permissionsSequence, 5u);
             ASSERT_TRUE(t.v->fileCapabilities);
             EXPECT_FALSE(t.v->fileCapabilities->fileRead);
             EXPECT_EQ(t.mediaCalls, 1);
             // The repeated number carries fileRead as true, so taking it by mistake would show at
             // once. The same rights under number 6 are then taken, which proves that the number
             // was the reason for the drop.
             t.deliver(ControlMessage{ControlMessage::Permissions{t.permissions(5, Caps{true, false, false, false, true, true})}});
             EXPECT_FALSE(t.v->fileCapabilities->fileRead);
             t.deliver(ControlMessage{ControlMessage::Permissions{t.permissions(6, Caps{true, false, false, false, true, true})}});
             EXPECT_TRUE(t.v->fileCapabilities->fileRead);
         }},
        {"an update failing the version rule leaves the file rights and the bindings alone",
         [](WindowsViewerSessionModes& t) {
             auto r = fullReady();
             r.windowsFileTransferVersion.reset();
             r.windowsMediaVersion.reset();
             t.live(true, r);
             // fileWrite without the file-transfer version, fileRead withdrawn.
             t.deliver(ControlMessage{ControlMessage::Permissions{t.permissions(1, Caps{true, true, true, true, false, true})}});
             // The update is refused as a whole: even its withdrawal of fileRead is not applied,
             // no hook runs and nothing is sent. The sequence stays at 0, so a correct update
             // numbered 1 would not be mistaken for a repeat.
             EXPECT_FALSE(t.v->fileCapabilities);
             EXPECT_EQ(t.mediaCalls, 0);
             EXPECT_TRUE(t.filesCalls.empty());
             EXPECT_EQ(t.v->permissionsSequence, 0u);
             EXPECT_TRUE(t.channel->sent.empty());
         }},
        {"read withdrawn with a ready: at most one files call",
         [](WindowsViewerSessionModes& t) {
             t.live(true, fullReady());
             // Read and write go in the same update. Each loss could call the files hook for
             // itself, and a single false entry shows that they are combined into one call.
             t.deliver(ControlMessage{ControlMessage::Permissions{t.permissions(1, Caps{true, true, true, true, false, false})}});
             EXPECT_EQ(t.mediaCalls, 1);
             EXPECT_EQ(t.filesCalls, std::vector<bool>{false});
             EXPECT_FALSE(t.v->readyRecord()->capabilities.fileRead);
         }},
        {"a sound-output status before the ready is dropped",
         [](WindowsViewerSessionModes& t) {
             t.live(true, std::nullopt);
             WindowsAudioOutputStatus s{t.sid(), Fixture::kEpoch, true, true, std::string("busy")};
             t.deliver(ControlMessage{ControlMessage::AudioOutputStatus{s}});
             // The output state must still equal a default one. The status is not kept for later
             // either: the row has to deliver it a second time once a ready is in place.
             EXPECT_EQ(*t.v->audioOutput, WindowsAudioOutputState{});
             // The same status with a ready that offers the feature is taken.
             auto r = fullReady();
             r.windowsAudioOutputVersion = 1;
             t.v->ready = r;
             auto audio = *t.v->audioOutput;
             // The ready was assigned directly, so the sound-output state has not yet learned that
             // the PC offers the feature. Without this step it would not be prepared for the
             // second status.
             audio.applyReady(r);
             t.v->audioOutput = audio;
             t.deliver(ControlMessage{ControlMessage::AudioOutputStatus{s}});
             EXPECT_EQ(t.v->audioOutput->active, std::optional<bool>(true));
             EXPECT_EQ(t.v->audioOutput->notice, std::optional<std::string>("다른 연결에서 PC 소리 설정을 사용 중이에요."));
         }},
        {"a hint 2.01 s after the pointer is dropped; one within the window gets a new id",
         [](WindowsViewerSessionModes& t) {
             t.live(true, fullReady());
             ASSERT_TRUE(t.v->acceptsTextFocusHints());
             t.v->textFocusPolicy.arm(Fixture::kEpoch, Platform::uptimeSeconds());
             // 2.01 s falls just outside the window and the 1 s used below falls inside it. The
             // policy is armed again in between because the window runs from the latest pointer
             // action.
             t.advance(2.01);
             t.deliver(ControlMessage{ControlMessage::FocusedTextInput{true}});
             EXPECT_FALSE(*t.v->textFocusHint);
             t.v->textFocusPolicy.arm(Fixture::kEpoch, Platform::uptimeSeconds());
             t.advance(1);
             t.deliver(ControlMessage{ControlMessage::FocusedTextInput{true}});
             ASSERT_TRUE(*t.v->textFocusHint);
             const UUID first = (*t.v->textFocusHint)->id;
             // The same hint comes again without a new arm, so one hint does not use up the
             // window. Both say editable, so the new id is the sole way for an observer to tell
             // the second from the first.
             t.deliver(ControlMessage{ControlMessage::FocusedTextInput{true}});
             ASSERT_TRUE(*t.v->textFocusHint);
             EXPECT_NE((*t.v->textFocusHint)->id, first);
             EXPECT_TRUE((*t.v->textFocusHint)->editable);
             // A pending screen change closes the gate.
             auto m = *t.v->sessionModes;
             // A wish for the screen that has not been sent yet is enough to close the gate, with
             // no request pending and the rights unchanged.
             m.desired = true;
             t.v->sessionModes = m;
             EXPECT_FALSE(t.v->acceptsTextFocusHints());
         }},
        {"\"viewer.automaticKeyboard\" false ignores hints",
         [](WindowsViewerSessionModes& t) {
             t.live(true, fullReady());
             t.defaults.set("viewer.automaticKeyboard", Platform::Json::Value(false));
             t.v->textFocusPolicy.arm(Fixture::kEpoch, Platform::uptimeSeconds());
             t.deliver(ControlMessage{ControlMessage::FocusedTextInput{true}});
             EXPECT_FALSE(*t.v->textFocusHint);
             // The loop does not restore preferences itself, so the row turns this one on again
             // for any row added after it.
             t.defaults.set("viewer.automaticKeyboard", Platform::Json::Value(true));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        outcomes.clear();
        // The attempt is torn down by hand, and the test framework calls TearDown once more after
        // the last row. TearDown must therefore cope with a viewer that is already gone. Dropping
        // v makes sure that the next live() does not continue with the old attempt.
        row.run(*this);
        TearDown();
        v.reset();
    }
}

TEST_F(WindowsViewerSessionModes, ScreenSharingAnswers) {
    live(true, fullReady());
    v->requestScreenSharing(false);
    ASSERT_TRUE(v->sessionModes->pending);
    const auto request = *v->sessionModes->pending;
    // An answer to another request is not taken.
    ScreenSharingRequest other{sid(), UUID::random(), false, std::nullopt, std::string("applied")};
    deliver(ControlMessage{ControlMessage::ScreenSharingChanged{other}});
    EXPECT_TRUE(v->sessionModes->pending);
    ScreenSharingRequest answer{sid(), request.requestID, false, std::nullopt, std::string("applied")};
    deliver(ControlMessage{ControlMessage::ScreenSharingChanged{answer}});
    EXPECT_FALSE(v->sessionModes->pending);
    EXPECT_FALSE(v->sessionModes->screenEnabled);
    EXPECT_EQ(*v->status, "파일 연결됨");
    EXPECT_TRUE(v->session);
    // Back on, refused with "videoChannelUnavailable": no files channel to
    // keep, not started files-only: the session ends with site 255.
    advance(1);
    // One second has passed since the first change, more than the 0.6 s spacing, so this wish is
    // sent at once and leaves a pending request whose ID the refusal below can quote.
    v->requestScreenSharing(true);
    ASSERT_TRUE(v->sessionModes->pending);
    Platform::LogCapture log;
    ScreenSharingRequest refused{sid(), v->sessionModes->pending->requestID, false, std::nullopt,
                                 std::string("videoChannelUnavailable")};
    deliver(ControlMessage{ControlMessage::ScreenSharingChanged{refused}});
    EXPECT_EQ(*v->failure, std::optional<std::string>("화면을 다시 보려면 PC에 새로 연결해 주세요."));
    EXPECT_TRUE(log.contains("session_failure source_line=255"));
}

TEST_F(WindowsViewerSessionModes, ScreenSharingAnswerOfAFilesOnlyStartKeepsTheSession) {
    live(true, fullReady());
    v->initialFilesOnly = true;
    v->requestScreenSharing(true);
    auto m = *v->sessionModes;
    // The pending request is written by hand, so the answer has a known ID whether or not the call
    // above sent something.
    m.pending = ScreenSharingRequest{sid(), UUID::random(), true, std::nullopt, std::nullopt};
    v->sessionModes = m;
    ScreenSharingRequest refused{sid(), m.pending->requestID, false, std::nullopt, std::string("videoChannelUnavailable")};
    deliver(ControlMessage{ControlMessage::ScreenSharingChanged{refused}});
    // The same refusal ends the session in the test before. A session that started with files only
    // never depended on the video channel, so it carries on and shows no failure.
    EXPECT_FALSE(*v->failure);
    EXPECT_TRUE(v->session);
}

// Records each playback switch as a pair and can make switching on fail. The hook is put into the
// environment through configure, which has to be set before live() begins an attempt, while
// failPlayback is read when the hook runs and can be changed later.
struct WindowsViewerSideFeatures : WindowsViewerSessionModes {
    std::vector<std::pair<bool, bool>> playbackSwitches; // enabled, restart
    void SetUp() override {
        configure = [this](WindowsViewer::Environment& e) {
            e.remotePlayback = [this](bool enabled, bool restart, std::function<void(const std::optional<std::string>&)> done) {
                playbackSwitches.emplace_back(enabled, restart);
                // Reports the failure from inside the call, the earliest moment possible, so a row
                // can show that the viewer still waits for the loop before it displays the notice.
                if (enabled && failPlayback) done(std::string("Mac 소리 출력을 시작하지 못했어요."));
            };
        };
    }
    bool failPlayback = false;
    // Gives the wanted state of each screen request in send order. A wish that is held back or
    // refused does not appear, so the list tells sent requests from stored wishes.
    std::vector<bool> screenRequests() const {
        std::vector<bool> out;
        for (const auto& [label, m] : channel->sent)
            if (auto* s = m.as<ControlMessage::ScreenSharing>()) out.push_back(s->_0.enabled);
        return out;
    }
};

TEST_F(WindowsViewerSideFeatures, SideFeaturesTable) {
    using Caps = Kaldrevian::SessionCapabilities;
    struct Row {
        const char* name;
        std::function<void(WindowsViewerSideFeatures&)> run;
    };
    const std::vector<Row> rows{
        {"screen on while backgrounded does nothing; off goes through",
         [](WindowsViewerSideFeatures& t) {
             t.live(true, fullReady());
             std::vector<bool> intents;
             t.v->onScreenIntent = [&](bool on) { intents.push_back(on); };
             // Set directly, not through setBackgrounded(), which would send a viewer activity
             // message and spoil the check that nothing was sent.
             t.v->backgrounded = true;
             t.v->requestScreenSharing(true);
             EXPECT_TRUE(intents.empty());
             EXPECT_FALSE(t.v->sessionModes->desired);
             EXPECT_TRUE(t.channel->sent.empty());
             t.v->requestScreenSharing(false);
             EXPECT_EQ(intents, std::vector<bool>{false});
             // releaseAll goes first.
             EXPECT_EQ(t.sentKeys(), (std::vector<std::string>{"input:releaseAll", "screenSharing"}));
             EXPECT_EQ(t.screenRequests(), std::vector<bool>{false});
             t.v->onScreenIntent = nullptr;
         }},
        {"two wishes within 0.6 s: the second after the first's answer and the spacing",
         [](WindowsViewerSideFeatures& t) {
             t.live(true, fullReady());
             t.v->requestScreenSharing(false);
             const UUID first = t.v->sessionModes->pending->requestID;
             t.advance(0.3);
             t.v->requestScreenSharing(true);
             EXPECT_EQ(t.v->sessionModes->desired, std::optional<bool>(true));
             ScreenSharingRequest answer{t.sid(), first, false, std::nullopt, std::string("applied")};
             t.deliver(ControlMessage{ControlMessage::ScreenSharingChanged{answer}});
             // The answer has cleared the way, yet the second wish must also wait until 0.6 s
             // after the first send. The steps below reach 0.59 s, where it is still held, and
             // 0.61 s, where it goes out and the stored wish is cleared.
             EXPECT_EQ(t.screenRequests(), std::vector<bool>{false}); // 0.3 s after the first
             t.advance(0.29);
             t.v->sendScreenSharingChange();
             EXPECT_EQ(t.screenRequests(), std::vector<bool>{false});
             t.advance(0.02);
             t.v->sendScreenSharingChange();
             EXPECT_EQ(t.screenRequests(), (std::vector<bool>{false, true}));
             EXPECT_FALSE(t.v->sessionModes->desired);
         }},
        {"off while already off is sent",
         [](WindowsViewerSideFeatures& t) {
             t.live(true, fullReady());
             auto m = *t.v->sessionModes;
             m.screenEnabled = false;
             t.v->sessionModes = m;
             t.v->requestScreenSharing(false);
             // Unlike a curtain request that matches the current state, switching the screen off
             // is sent even when the viewer believes it is off already.
             EXPECT_EQ(t.screenRequests(), std::vector<bool>{false});
         }},
        {"before negotiation only the hook runs and the start clock moves",
         [](WindowsViewerSideFeatures& t) {
             t.live(false, fullReady());
             auto m = *t.v->sessionModes;
             m.wantsScreen = false;
             t.v->sessionModes = m;
             std::vector<bool> intents;
             t.v->onScreenIntent = [&](bool on) { intents.push_back(on); };
             t.advance(5);
             // The clock is first moved on by 5 s and the start time set to 0, so any restart of
             // the start clock shows up as a value above 0.
             t.v->started = 0;
             t.v->requestScreenSharing(true);
             EXPECT_EQ(intents, std::vector<bool>{true});
             EXPECT_GT(t.v->started, 0);
             EXPECT_FALSE(t.v->sessionModes->desired);
             EXPECT_TRUE(t.channel->sent.empty());
             t.v->onScreenIntent = nullptr;
         }},
        {"the permissions override beats the file status and the ready",
         [](WindowsViewerSideFeatures& t) {
             t.live(true, fullReady());
             auto m = *t.v->sessionModes;
             auto s = t.fileStatus(false, false);
             m.fileStatus = s;
             t.v->sessionModes = m;
             EXPECT_FALSE(t.v->canReadFiles());
             // The override allows what the status denies, and further down it denies what the
             // status allows. Checking both directions rules out a rule that merely combines the
             // two: "either allows" would fail the last check and "both allow" would fail this
             // one.
             t.v->fileCapabilities = Caps{true, false, false, false, true, false};
             EXPECT_TRUE(t.v->canReadFiles());
             t.v->fileCapabilities = Caps{true, true, true, true, false, true};
             m.fileStatus = t.fileStatus(false, true);
             t.v->sessionModes = m;
             EXPECT_FALSE(t.v->canReadFiles());
         }},
        {"direct false makes canReadFiles false",
         [](WindowsViewerSideFeatures& t) {
             t.live(true, fullReady());
             auto m = *t.v->sessionModes;
             m.fileStatus = t.fileStatus(false, true);
             t.v->sessionModes = m;
             EXPECT_TRUE(t.v->canReadFiles());
             m.fileStatus->direct = false;
             t.v->sessionModes = m;
             EXPECT_FALSE(t.v->canReadFiles());
             // Without a file status the ready decides.
             t.v->sessionModes = WindowsSessionModes{};
             EXPECT_TRUE(t.v->canReadFiles());
         }},
        {"the curtain needs screenLocked present and false",
         [](WindowsViewerSideFeatures& t) {
             auto r = fullReady();
             // An absent lock state counts as unknown and not as unlocked, so the curtain stays
             // unavailable until the PC has said that its screen is not locked.
             r.screenLocked.reset();
             t.live(true, r);
             EXPECT_FALSE(t.v->canUseCurtain());
             r.screenLocked = true;
             t.v->ready = r;
             EXPECT_FALSE(t.v->canUseCurtain());
             r.screenLocked = false;
             t.v->ready = r;
             EXPECT_TRUE(t.v->canUseCurtain());
             EXPECT_TRUE(t.v->canControlCurtain());
             // Without the control right the feature still counts as usable, but the viewer may
             // not operate it. The two questions have to stay separate for that reason.
             r.capabilities.control = false;
             t.v->ready = r;
             EXPECT_TRUE(t.v->canUseCurtain());
             EXPECT_FALSE(t.v->canControlCurtain());
         }},
        {"a curtain request equal to active sends nothing; a refused one leaves the notice",
         [](WindowsViewerSideFeatures& t) {
             t.live(true, fullReady());
             t.v->curtain.notice = std::string("kept");
             t.v->requestCurtain(false);
             EXPECT_TRUE(t.channel->sent.empty());
             EXPECT_EQ(*t.v->curtain.notice, std::optional<std::string>("kept"));
             t.v->requestCurtain(true);
             EXPECT_EQ(t.sentKeys(), std::vector<std::string>{"curtain"});
             EXPECT_EQ(*t.v->curtain.requested, std::optional<bool>(true));
             t.v->requestCurtain(true); // one at a time
             EXPECT_EQ(t.channel->sent.size(), 1u);
             // Ends the outstanding request first. Otherwise the next one would be stopped by the
             // one-at-a-time rule and never reach the refusing channel.
             t.v->curtain.cancelPending();
             t.channel->buffered["control-reliable"] = kRefuseAll;
             t.v->requestCurtain(true);
             EXPECT_EQ(*t.v->curtain.notice, std::optional<std::string>("PC에 요청을 보내지 못했어요. 다시 시도해 주세요."));
             EXPECT_FALSE(*t.v->curtain.requested);
             // A refused curtain request costs a notice and nothing more, whereas a refused screen
             // request ends the session, as the last row of this table shows.
             EXPECT_TRUE(t.v->session);
         }},
        {"playback stays off for another track and follows mute",
         [](WindowsViewerSideFeatures& t) {
             t.live(true, fullReady());
             t.v->firstFrame = true;
             t.v->zorvikStreamTrackID = std::optional<std::string>("video-2");
             t.playbackSwitches.clear();
             t.v->updateRemoteAudioPlayback(false);
             t.v->zorvikStreamTrackID = std::optional<std::string>("video-1");
             t.v->updateRemoteAudioPlayback(true);
             t.v->muted = true;
             t.v->updateRemoteAudioPlayback(false);
             // The pairs are enabled and restart. The foreign track gives off, the matching one
             // gives on with the restart passed through, and muting gives off again. Each call
             // reports its result to the hook, including the first, where playback was not
             // running.
             EXPECT_EQ(t.playbackSwitches, (std::vector<std::pair<bool, bool>>{{false, false}, {true, true}, {false, false}}));
             EXPECT_FALSE(t.v->playsRemoteAudio());
             t.v->muted = false;
             EXPECT_TRUE(t.v->playsRemoteAudio());
         }},
        {"a permission update withdrawing the sound switches the playback off",
         [](WindowsViewerSideFeatures& t) {
             t.live(true, fullReady());
             t.v->firstFrame = true;
             t.v->zorvikStreamTrackID = std::optional<std::string>("video-1");
             t.playbackSwitches.clear();
             t.v->updateRemoteAudioPlayback(false);
             t.deliver(ControlMessage{ControlMessage::Permissions{t.permissions(1, Caps{true, true, false, true, true, true})}});
             // The second pair comes from the dispatcher itself: the row makes no playback call
             // after delivering the update.
             EXPECT_EQ(t.playbackSwitches, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}}));
             EXPECT_FALSE(t.v->playsRemoteAudio());
         }},
        {"a playback failure shows on the main actor for this attempt only",
         [](WindowsViewerSideFeatures& t) {
             t.live(true, fullReady());
             t.v->firstFrame = true;
             t.v->zorvikStreamTrackID = std::optional<std::string>("video-1");
             t.failPlayback = true;
             t.v->updateRemoteAudioPlayback(false);
             EXPECT_FALSE(*t.v->audioNotice); // not before the hop
             t.loop().drain();
             EXPECT_EQ(*t.v->audioNotice, std::optional<std::string>("소리 재생: Mac 소리 출력을 시작하지 못했어요."));
             t.v->audioNotice = std::nullopt;
             // The same kind of failure under another generation is dropped when it arrives. This
             // keeps a late report from an earlier attempt from showing a notice in the current
             // one.
             WindowsViewer::relayPlaybackFailure(std::string("x"), t.v, UUID::random());
             t.loop().drain();
             EXPECT_FALSE(*t.v->audioNotice);
             t.failPlayback = false;
         }},
        {"fileStorageKey is absent on the link and code routes",
         [](WindowsViewerSideFeatures& t) {
             t.live(true, fullReady());
             t.v->fileStorageOwner = std::string("owner@example");
             EXPECT_FALSE(t.v->fileStorageKey());
             t.v->accountDevice = std::make_shared<const WindowsAccountDevice>();
             const auto key = t.v->fileStorageKey();
             ASSERT_TRUE(key);
             // The key is the hex form of SHA-256 over the owner's bytes, the viewer's public key
             // and the PC's public key, in that order: 32 bytes, so 64 characters. A change of
             // order or parts would give a different key for the same pair, and whatever was
             // stored under the old key would no longer be found.
             Bytes material{'o', 'w', 'n', 'e', 'r', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e'};
             const Bytes& own = t.v->session->identity().publicKey();
             const Bytes& pc = t.v->session->remote()->publicKey;
             material.insert(material.end(), own.begin(), own.end());
             material.insert(material.end(), pc.begin(), pc.end());
             EXPECT_EQ(*key, Platform::hexString(Platform::Crypto::sha256Bytes(material)));
             EXPECT_EQ(key->size(), 64u);
             t.v->fileStorageOwner = std::string();
             EXPECT_FALSE(t.v->fileStorageKey());
         }},
        {"a refused screen request ends with site 9021",
         [](WindowsViewerSideFeatures& t) {
             t.live(true, fullReady());
             // Refuses this one message case. Filling the buffer would also stop the releaseAll
             // that has to go out ahead of the request, and the check on the first sent key would
             // fail.
             t.channel->refusedCases.insert("screenSharing");
             Platform::LogCapture log;
             t.v->requestScreenSharing(false);
             // The release went; the stop's own release and endSession follow.
             ASSERT_FALSE(t.sentKeys().empty());
             EXPECT_EQ(t.sentKeys()[0], "input:releaseAll");
             EXPECT_TRUE(t.screenRequests().empty());
             EXPECT_EQ(*t.v->failure, std::optional<std::string>("화면 공유 변경을 보내지 못했어요. 다시 연결해 주세요."));
             EXPECT_TRUE(log.contains("session_failure source_line=9021"));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        outcomes.clear();
        row.run(*this);
        // Same teardown as in the first table. failPlayback and the recorded switches belong to
        // the fixture and outlive the viewer, so rows that use them reset them on their own.
        TearDown();
        v.reset();
    }
}

TEST_F(WindowsViewerSideFeatures, TheFacadesSoundAndClipboardMembers) {
    auto r = fullReady();
    r.windowsAudioOutputVersion = 1;
    r.windowsAudioOutputAvailable = true;
    live(true, r);
    auto audio = *v->audioOutput;
    audio.applyReady(r);
    v->audioOutput = audio;
    v->firstFrame = true;
    v->zorvikStreamTrackID = std::optional<std::string>("video-1");
    auto facade = RemoteSession::make(v);
    // Reads the channel anew on every call, so each check below sees the heartbeats sent up to
    // that moment.
    auto heartbeats = [&] {
        std::vector<InputEvent> out;
        for (const auto& [label, event] : channel->inputs())
            if (event.kind == InputKind::heartbeat) out.push_back(event);
        return out;
    };
    // Muting: the device goes off, then one heartbeat that no longer asks for the sound.
    playbackSwitches.clear();
    facade->setMuted(true);
    EXPECT_TRUE(facade->muted());
    EXPECT_EQ(playbackSwitches, (std::vector<std::pair<bool, bool>>{{false, false}}));
    ASSERT_EQ(heartbeats().size(), 1u);
    EXPECT_EQ(heartbeats()[0].remoteAudioPlaybackRequested, std::optional<bool>(false));
    // The PC's speakers are not silenced while its sound does not play here;
    // the refused switch still restates the value in a heartbeat.
    facade->setPCSoundOff(true);
    EXPECT_FALSE(facade->audioOutput().requested);
    ASSERT_EQ(heartbeats().size(), 2u);
    EXPECT_EQ(heartbeats()[1].windowsAudioOutputIsolationRequested, std::optional<bool>(false));
    facade->setMuted(false);
    // The same call succeeds once the sound plays here again. From here on the last heartbeat is
    // checked instead of a fixed position, so the number of heartbeats that unmuting sends does
    // not matter.
    facade->setPCSoundOff(true);
    EXPECT_TRUE(facade->audioOutput().requested);
    EXPECT_EQ(heartbeats().back().windowsAudioOutputIsolationRequested, std::optional<bool>(true));
    facade->setPCSoundOff(false);
    EXPECT_FALSE(facade->audioOutput().requested);
    EXPECT_EQ(heartbeats().back().windowsAudioOutputIsolationRequested, std::optional<bool>(false));
    // The clipboard goes on its own channel, only while the gate allows.
    EXPECT_TRUE(facade->beginClipboard(std::string("to the pc")));
    EXPECT_TRUE(facade->clipboardBusy());
    EXPECT_EQ(channel->sentBytes["clipboard"].size(), 1u);
    // The views write the shown text through the facade.
    facade->setClipboardText(std::string("shown"));
    EXPECT_EQ(facade->clipboardText(), std::optional<std::string>("shown"));
    facade->setClipboardText(std::nullopt);
    EXPECT_FALSE(v->clipboard.text.get());
    facade.reset();
}

TEST_F(WindowsViewerSideFeatures, ClipboardAnswersOfThisAttemptOnly) {
    live(true, fullReady());
    std::weak_ptr<WindowsViewer> weak = v;
    // Beginning without a text asks for the PC's clipboard, and a clipboardRequest goes out. The
    // returned ID has to be quoted in the answer, so the row stops if there is none.
    const auto id = v->clipboard.begin(std::nullopt, v->canUseClipboard(), v->clipboardSend());
    ASSERT_TRUE(id);
    ASSERT_EQ(channel->sent.size(), 1u);
    EXPECT_EQ(channel->sent[0].first, "clipboard");
    EXPECT_EQ(channel->sent[0].second.caseKey(), "clipboardRequest");
    const ControlMessage text{ControlMessage::ClipboardText{*id, "from the pc"}};
    // The request ID is right and the generation is wrong, so the answer is dropped. The request
    // itself stays open: the identical message is accepted on the next try with the attempt's own
    // generation.
    WindowsViewer::receiveClipboardAnswer(text, weak, UUID::random());
    EXPECT_FALSE(*v->clipboard.text);
    WindowsViewer::receiveClipboardAnswer(text, weak, v->generation);
    EXPECT_EQ(*v->clipboard.text, std::optional<std::string>("from the pc"));
}

} // namespace
