#pragma once
// The account signalling session to a Windows PC.
#include "WindowsRemoteClient/Protocol/WindowsCoding.h"

#include <cstdint>
#include <exception>
#include <string>
#include <tuple>

namespace WindowsRemoteClient {

class WindowsCloudSession {
public:
    // The service's answer to a renewal.
    struct Renewed {
        std::int64_t expiresAt = 0; // Unix seconds
        static auto wireFields() { return std::tuple{Wire::field("expiresAt", &Renewed::expiresAt)}; }
        WINDOWS_WIRE_RECORD(Renewed)
    };

    // "실패 단계: <stage> 시간 초과|실패 (오류 <code>). …" for a failure in a stage.
    static std::string stageFailureText(const std::exception_ptr& error, const std::string& stage);
};

} // namespace WindowsRemoteClient
