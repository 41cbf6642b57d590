#include "WindowsRemoteClient/Signalling/WindowsCloudSession.h"

#include "WindowsRemoteClient/Protocol/TransientNetworkError.h"

#include "Platform/Core/Localization.h"
#include "Platform/Web/HTTPSClient.h"

namespace WindowsRemoteClient {

namespace {
std::string stageText(const std::string& stage) {
    using Platform::localized;
    if (stage == "renew") return localized("접속 권한 갱신");
    if (stage == "ping") return localized("접속 정보 서버 연결의 응답 확인");
    if (stage == "send") return localized("연결 정보 전송");
    if (stage == "prepare_send") return localized("연결 정보 전송 준비");
    if (stage == "receive_or_setup") return localized("연결 정보 수신 또는 통신 준비");
    if (stage == "recovery") return localized("접속 정보 서버 연결 복구");
    return localized("접속 정보 통신");
}
} // namespace

std::string WindowsCloudSession::stageFailureText(const std::exception_ptr& error, const std::string& stage) {
    using Platform::localized;
    const auto object = platformErrorObject(error);
    const bool timedOut = object.isURL(Platform::Web::URLError::timedOut);
    // The closing sentence is one localizable text with the code inserted.
    std::string closing = localized(" (오류 %lld). 영상 직접 경로의 속도 측정 결과와는 별개예요.");
    const auto at = closing.find("%lld");
    if (at != std::string::npos) closing.replace(at, 4, std::to_string(object.code));
    return localized("실패 단계: ") + stageText(stage) + localized(timedOut ? " 시간 초과" : " 실패") + closing;
}

} // namespace WindowsRemoteClient
