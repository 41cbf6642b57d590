#pragma once
// The session-modes contract on the viewer's side: switching the PC's screen
// off and on inside one connection, following its file-session status, and
// falling back to files only when video fails. The flow members answer what
// the viewer controller is to do; its clocks, video reset, outcome observer
// and support record stay its own.
#include "WindowsRemoteClient/Protocol/SessionReady.h"
#include "WindowsRemoteClient/Protocol/SignalHello.h"
#include "WindowsRemoteClient/Protocol/StatusRecords.h"

#include <optional>
#include <string>
#include <vector>

namespace WindowsRemoteClient {

// How a Windows session attempt ended, reported once to the outcome observer.
enum class WindowsRemoteOutcome { resume, frame, userStop, policyDenied, unknown, firstFrameDeadline, decoderFatal };

namespace SessionModeText {
inline constexpr const char* refused = "컴퓨터의 조르빅에서 확인한 연결 정보를 사용해 주세요.";
inline constexpr const char* screenStopped = "PC 화면 전송이 중단됐어요. 파일 연결은 유지돼요. PC의 화면 공유 상태를 확인해 주세요.";
inline constexpr const char* recovering = "게임 화면 변경 후 화면 전송을 다시 준비하고 있어요.";
inline constexpr const char* sendFailed = "화면 공유 변경을 보내지 못했어요. 다시 연결해 주세요.";
inline constexpr const char* locked = "컴퓨터가 잠겨 공유를 종료했습니다.";
inline constexpr const char* timedOut = "연결 시간이 초과되었습니다.";
inline constexpr const char* noAnswer = "화면 공유 변경 응답이 없어 연결을 종료했어요. 다시 연결해 주세요.";
inline constexpr const char* supportStep = "video_unavailable_files_retained";
} // namespace SessionModeText

// What the viewer controller knows when a flow member runs.
struct WindowsModeContext {
    std::optional<UUID> sessionID;
    bool connected = false;
    bool ending = false;
    bool foreground = true;
    bool interactive = true;
    bool mayConnect = true;
    bool controlChannelOpen = false;
    bool filesChannelOpen = false;
    bool mediaChannelOpen = false;
    const SessionReady* ready = nullptr;
    bool startedFilesOnly = false;
};

// What the viewer controller is to do after a flow member.
struct WindowsModeAction {
    std::optional<std::string> endSession;      // the failure text
    bool resetVideo = false;
    bool restartFrameClocks = false;            // first and last frame
    bool restartFirstFrameClock = false;
    bool stopPreservingDisplayFit = false;
    bool preserveDisplayFitForRecovery = false;
    bool screenIntentChanged = false;
    bool withdrawRead = false;                  // and invalidate the file and media listings
    bool sendActivity = false;
    std::optional<WindowsRemoteOutcome> outcome; // to report, at most once per session
    std::optional<std::string> supportStep;
    std::optional<UUID> heartbeatFor;           // send fileHeartbeat with this session id
};

struct WindowsSessionModes {
    bool negotiated = false;
    std::optional<FileSessionStatus> fileStatus;
    bool screenEnabled = true;
    std::optional<ScreenSharingRequest> pending;
    std::optional<double> sentAt; // uptime
    std::optional<std::string> notice;
    std::optional<bool> desired;
    bool wantsScreen = true;
    std::optional<std::string> pausedScreenFailure;
    std::optional<UUID> lastRecoveryID;
    std::vector<double> recoveryAttempts;
    std::optional<double> lastSent;      // none: never
    std::optional<double> lastHeartbeat; // none: never
    bool outcomeReported = false;

    bool hasFileStatus() const { return negotiated && fileStatus.has_value(); }
    bool expectsScreen() const { return !pausedScreenFailure && (screenEnabled || (pending && pending->enabled)); }
    bool acceptFileStatus(const FileSessionStatus& status, const UUID& sessionID);
    bool beginScreenRecovery(double now);
    bool acceptScreenSharingAnswer(const ScreenSharingRequest& answer, const UUID& sessionID);

    // 1. The PC's hello: a refusal gives the text that ends the attempt.
    std::optional<std::string> negotiate(const SignalHello& pc, std::string_view requestedMode, bool initialFilesOnly);
    // 2. The user switches the screen; nothing when the switch is not taken.
    std::optional<WindowsModeAction> userSwitch(bool on, const WindowsModeContext& context);
    // 3. The request to send now, if any: it is pending from here on. The caller
    // sends a releaseAll first, then screenSharing; a failed send ends the
    // session with SessionModeText::sendFailed.
    std::optional<ScreenSharingRequest> nextRequest(double now, const WindowsModeContext& context);
    // 4. A screenSharingChanged; nothing when refused.
    std::optional<WindowsModeAction> afterAnswer(const ScreenSharingRequest& answer, const WindowsModeContext& context);
    // 5. A fileStatus; nothing when refused.
    std::optional<WindowsModeAction> afterFileStatus(const FileSessionStatus& status, double now, const WindowsModeContext& context);
    // 6. The one-second tick: the heartbeat and the answer time-out.
    WindowsModeAction tick(double now, const WindowsModeContext& context);
    void foregrounded(double now) {
        if (pending) sentAt = now;
    }
    // 7. The files-only fall-back.
    bool canFallBack(const WindowsModeContext& context) const;
    WindowsModeAction fallBack(std::string failureText, WindowsRemoteOutcome outcome);

    // Read-outs for the session model.
    bool modeChangePending() const { return pending || desired; }
    std::optional<std::string> modeMessage() const { return pausedScreenFailure ? pausedScreenFailure : notice; }
    bool mustSendEndSession(const SessionReady* ready) const {
        return negotiated || (ready && ready->supportsSessionEnd.value_or(false));
    }
    void reset() { *this = WindowsSessionModes{}; }
};

} // namespace WindowsRemoteClient
