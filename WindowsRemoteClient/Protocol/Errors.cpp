#include "WindowsRemoteClient/Protocol/Errors.h"

namespace WindowsRemoteClient {

std::string PairingError::localizedDescription() const { return "컴퓨터의 조르빅에서 확인한 연결 정보를 사용해 주세요."; }

VideoError::VideoError(int code, std::string text)
    : Error(std::string(domain) + " " + std::to_string(code)), code_(code), text_(std::move(text)) {}

VideoError VideoError::realtimeHEVCUnsupported() {
    return VideoError(4, "이 PC는 저지연 HEVC를 지원하지 않아요. Windows 앱을 업데이트해 주세요.");
}

} // namespace WindowsRemoteClient
