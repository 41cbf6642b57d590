// The host's status lines for the agent window and the menu, and the
// feature predicates of what the connected viewer may use.
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Capture/CaptureManager.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Kaldrevian/Protocol/AuthenticatedSession.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian {

using Platform::localized;

std::string AgentModel::connectionStatusText() const {
    if (!sharing.get()) return localized("공유 꺼짐");
    if (!session) return localized("접속 대기 중");
    if (endingSessionID) return localized("연결 종료 중");
    auto peer = currentPeer();
    if (!peer) return localized("연결 준비 중");
    if (peer->recoveringConnection()) return localized("재연결 중");
    using State = NativePeer::State;
    switch (peer->transportState()) {
    case State::disconnected:
    case State::failed: return localized("재연결 중");
    case State::closed: return localized("연결 종료 중");
    case State::connected: return localized(peer->isControlReady() ? "접속 중" : "연결 준비 중");
    default: return localized("연결 준비 중");
    }
}

bool AgentModel::hasConnectedViewer() const {
    if (!sharing.get() || !session || endingSessionID) return false;
    auto peer = currentPeer();
    return peer && !peer->recoveringConnection() && peer->transportState() == NativePeer::State::connected &&
           peer->isControlReady();
}

bool AgentModel::awaitingWakeRecovery() const {
    const auto& r = hostRecovery.get();
    return r.sleeping && r.requested && !sharing.get();
}

std::string AgentModel::homeStatusText() const {
    if (checkingScreenPermission.get()) return localized("실제 화면 캡처 확인 중");
    if (!screenCaptureVerified.get()) return localized("홈에서 화면 캡처 확인 필요");
    if (awaitingWakeRecovery()) return localized("Mac 잠자기 · 접속 복구 대기");
    if (!sharing.get()) return localized("화면 캡처 꺼짐");
    if (!captureActive.get()) return localized("원격 접속 준비 완료 · 연결 대기 중");
    if (!session) return localized("접속 대기 · 화면 캡처 중");
    return localized("화면 전송 중");
}

std::string AgentModel::captureResolutionText() const {
    if (!captureActive.get()) return localized("캡처 중단");
    return std::to_string(capture->width) + "×" + std::to_string(capture->height);
}

// Browsing the whole Mac follows the grant for reading files: a grant to view
// alone must not open every file of the Mac.
bool AgentModel::macFileReadAllowed() const {
    return !assistanceActive.get() && allowMacFileRead_ && grantAllows(&SessionCapabilities::fileRead);
}

bool AgentModel::clipboardAllowed() const {
    return !assistanceActive.get() && allowClipboard_ && grantAllows(&SessionCapabilities::clipboard);
}

bool AgentModel::fileReadAllowed() const { return effectiveFilePermissions().first; }

bool AgentModel::fileWriteAllowed() const { return effectiveFilePermissions().second; }

std::string AgentModel::sessionFeatureSummary() const {
    if (!session) return localized("접속하면 허용된 기능을 여기에 표시합니다.");
    if (session->filesOnly)
        return localized(macFileReadAllowed() ? "Mac 파일 보기 · 화면과 소리 전송 안 함" : "파일 접근 꺼짐");
    std::vector<std::string> items{localized("화면 보기")};
    if (input->enabled) items.push_back(localized("원격 제어"));
    if (audioActive) items.push_back(localized("시스템 소리"));
    if (clipboardAllowed()) items.push_back(localized("클립보드"));
    if (macFileReadAllowed()) items.push_back(localized("Mac 파일 보기"));
    if (fileReadAllowed()) items.push_back(localized("지정 폴더에서 가져오기"));
    if (fileWriteAllowed()) items.push_back(localized("파일 보내기"));
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : " · ") + item;
    return text;
}

} // namespace Kaldrevian
