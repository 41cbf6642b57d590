#pragma once
// The refusals of the Windows signalling and session checks. what() names
// the case; localizedDescription() is the text the user sees.
#include "Kaldrevian/Protocol/IdentityError.h"
#include "Platform/Core/Error.h"

#include <cstdint>
#include <string>

namespace WindowsRemoteClient {

// The Mac viewer's identity refusal, named in the Windows client's domain
// and shown without the localisation table.
class IdentityError : public Kaldrevian::IdentityError {
public:
    static IdentityError keychain(std::int32_t status) { return IdentityError(Kind::keychain, status); }
    static IdentityError invalidSignature() { return IdentityError(Kind::invalidSignature, 0); }
    static IdentityError wrongSession() { return IdentityError(Kind::wrongSession, 0); }
    std::string localizedDescription() const override { return text(kind()); }

private:
    IdentityError(Kind k, std::int32_t status) : Kaldrevian::IdentityError(k, status, "WindowsRemoteClient.") {}
};

class PairingError : public Platform::Error {
public:
    enum class Kind { invalid };
    static PairingError invalid() { return PairingError(); }
    Kind kind() const { return Kind::invalid; }
    std::string localizedDescription() const override;

private:
    PairingError() : Error("PairingError.invalid") {}
};

// An error of the video domain "Zorvik.Video" with its code.
class VideoError : public Platform::Error {
public:
    static constexpr const char* domain = "Zorvik.Video";
    // Code 4: the PC does not speak the real-time HEVC settings contract.
    static VideoError realtimeHEVCUnsupported();
    int code() const { return code_; }
    std::string localizedDescription() const override { return text_; }

private:
    VideoError(int code, std::string text);
    int code_;
    std::string text_;
};

} // namespace WindowsRemoteClient

namespace WindowsRemoteClient {

// The PC on the local network answers another video mode than asked.
class HelloModeError : public Platform::Error {
public:
    HelloModeError() : Error("WindowsRemoteClient.HelloModeError") {}
    std::string localizedDescription() const override {
        return "이 컴퓨터에서는 기본 연결 방식을 사용할 수 없어요. 컴퓨터 앱을 업데이트해 주세요.";
    }
};

} // namespace WindowsRemoteClient
