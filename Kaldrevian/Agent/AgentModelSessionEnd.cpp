// The end of a host session: the one synchronous teardown, the capture stop
// chained after it, and the stop of sharing when capture cannot go on.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/AgentModelCaptureStop.h"
#include "Kaldrevian/Account/CloudAccount.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Diagnostics/OperationalDiagnostics.h"
#include "Kaldrevian/Files/FileTypes.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Kaldrevian/Rendezvous/CloudSignalPipe.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace Kaldrevian {

using Platform::Log;

namespace {

const Log& teardownLog() {
    static const Log log("com.telvorani.kaldrevian.agent", "ConnectionStartup");
    return log;
}

// The failure codes the before-peer log line keeps; any other is "session_failure".
constexpr std::array<std::string_view, 4> failureCodes{"capture_failed", "session_failure", "signaling_closed",
                                                       "host_locked"};

// The record id goes straight into the request path: only plain ids are sent.
bool isPlainRecordID(const std::string& id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

Platform::Task<void> deleteCloudSession(std::shared_ptr<CloudAccount> cloud, std::string recordID) {
    if (!isPlainRecordID(recordID)) {
        teardownLog().error("cloud_session_release_refused", {Log::pub("reason", std::string("record_id"))});
        co_return;
    }
    try {
        co_await cloud->request("/v1/sessions/" + recordID, "DELETE");
    } catch (const std::exception& e) {
        // Released once: the service expires the record on its own.
        teardownLog().info("cloud_session_release_failed", {Log::pub("reason", std::string(e.what()))});
    }
}

std::string beforePeerFailureLine(const std::optional<UUID>& sessionID, const std::string& failure) {
    std::string tag = "unassigned";
    if (sessionID) {
        tag = sessionID->uuidString().substr(0, 8);
        std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    }
    const bool known = std::find(failureCodes.begin(), failureCodes.end(), failure) != failureCodes.end();
    return "session=" + tag + " role=host phase=before_peer failure=" + (known ? failure : "session_failure");
}

void stopCaptureAfterSession(AgentModel& m, std::optional<UUID> endedSessionID) {
    // 1.
    if (m.idleCaptureTask) m.idleCaptureTask->cancel();
    m.idleCaptureGeneration = UUID::random();
    // 2, 3.
    m.chainCaptureOperation([endedSessionID](std::shared_ptr<AgentModel> m) -> Platform::Task<void> {
        std::weak_ptr<AgentModel> weak = m;
        auto capture = m->capture;
        m.reset();
        co_await stopSessionCapture(capture);
        m = weak.lock();
        if (!m) co_return;
        m->setCaptureActive(false);
        // 4.
        if (!endedSessionID) co_return;
        auto fit = m->desktopDisplayFit;
        m.reset();
        const DisplayFitResult result = co_await fit->restore(*endedSessionID, "session_disconnect");
        m = weak.lock();
        if (m && result == DisplayFitResult::failed) m->status = std::string("Mac 화면 설정 복원 실패 · 디스플레이 설정을 확인해 주세요.");
    });
}

} // namespace

Platform::Task<void> stopSessionCapture(std::shared_ptr<CaptureManager> capture) {
    try {
        auto audioOff = capture->setAudioCapture(false);
        co_await std::move(audioOff);
    } catch (const std::exception& e) {
        // The picture stops all the same.
        teardownLog().info("system_audio_stop_failed", {Log::pub("reason", std::string(e.what()))});
    }
    auto stopped = capture->stop();
    co_await std::move(stopped);
}

void AgentModel::endSession(const std::string& message, std::optional<std::string> failureCode) {
    // 1.
    if (failureCode) {
        if (session && session->peer()) {
            session->peer()->recordConnectionAttempt(*failureCode);
        } else {
            std::optional<UUID> id;
            if (session) id = session->sessionID;
            OperationalDiagnostics::shared().storeFailureLog(beforePeerFailureLine(id, *failureCode));
        }
    }
    // 2.
    stopWindowCaptures();
    cancelFrameRecoveryCheck();
    audioOutputIsolation->restore();
    lastAudioRecovery.reset();
    // 3.
    std::optional<UUID> endedSessionID;
    if (session) {
        endedSessionID = session->sessionID;
        setCaptureActive(false);
    }
    // 4.
    endingSessionID.reset();
    // 5.
    viewerPresenceTimer.cancel();
    viewerPresence = ViewerPresence{};
    // 6.
    monitorFrameFloor.reset();
    pendingMonitor.reset();
    cancelDisplayFitRequests();
    captureResumePeerID.reset();
    captureUnavailable = false;
    remoteUnlockNotice.reset();
    liveLockInputActive = false;
    liveLockInputSequence = 0;
    focusHintGeneration = UUID::random();
    // 7. A pending ICE restart belongs to the ended peer too.
    hostPointerTimer.cancel();
    hostPointerLast.reset();
    lockStateTimer.cancel();
    lastReportedLockState.reset();
    iceRestartTimer.cancel();
    // 8.
    frames->setAudioEnabled(false);
    audioActive = false;
    // 9.
    input->endSession();
    // 10.
    if (fileEngine) fileEngine->detach();
    discardFinderPhotoReceiver();
    if (filePump) filePump->reset();
    filePump.reset();
    if (mediaHost) mediaHost->stop();
    mediaHost.reset();
    // 11.
    frames->setPeer(nullptr, false);
    // 12.
    if (auto pipe = std::move(cloudPipe)) {
        cloudPipe.reset();
        pipe->close();
        startTask([cloud = cloud, recordID = pipe->recordID] { return deleteCloudSession(cloud, recordID); });
    }
    // 13.
    const bool assistance = assistanceActive.get() || (manual.get() && manual.get() == assistanceManual.lock());
    if (auto connection = manual.get()) {
        manual = Connection{};
        connection->close();
    }
    if (assistance) assistanceConnection->stop();
    assistanceActive = false;
    assistanceManual.reset();
    if (assistance) endAssistance(message);
    // 14.
    activeCloudKey.reset();
    // 15.
    if (session) session->close();
    session.reset();
    // 16.
    status = message;
    // 17.
    updateAudioCapture();
    // 18.
    if (endedSessionID) stopCaptureAfterSession(*this, endedSessionID);
    else scheduleIdleCaptureStop();
}

Platform::Task<void> AgentModel::stopSharing(std::string text) {
    // 1, 2.
    if (!sharing.get() || busy.get()) co_return;
    busy = true;
    // 3.
    endSession(text, std::nullopt);
    // 4.
    if (idleCaptureTask) idleCaptureTask->cancel();
    idleCaptureGeneration = UUID::random();
    // 5.
    std::weak_ptr<AgentModel> weak = weak_from_this();
    auto stopped = chainCaptureOperation([](std::shared_ptr<AgentModel> m) -> Platform::Task<void> {
        std::weak_ptr<AgentModel> weakModel = m;
        auto capture = m->capture;
        m.reset();
        co_await stopSessionCapture(capture);
        if (auto model = weakModel.lock()) model->setCaptureActive(false);
    });
    try {
        co_await stopped.value();
    } catch (const std::exception& e) {
        teardownLog().error("stop_sharing_capture_stop_failed", {Log::pub("reason", std::string(e.what()))});
    }
    // 6.
    if (auto m = weak.lock()) m->busy = false;
}

} // namespace Kaldrevian
