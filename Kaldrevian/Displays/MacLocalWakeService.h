#pragma once
#include "Platform/Core/ByteTypes.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kaldrevian {

// "zorvik-" and 48 hex digits derived from a 32-byte device key; none for a
// key of any other length.
std::optional<std::string> localWakeServiceName(Platform::ByteView key);

// Leaves the host findable on the local network for network wake: a DNS-SD
// service named after the device key on a TCP port that closes every
// connection at once. Main actor only.
class MacLocalWakeService {
public:
    static constexpr const char* serviceType = "_zorvik-wake._tcp";
    static constexpr const char* serviceDomain = "local";
    static constexpr const char* failureText =
        "네트워크 깨우기를 준비하지 못했어요. 로컬 네트워크 권한과 연결을 확인해 주세요.";

    MacLocalWakeService();
    ~MacLocalWakeService(); // withdraws like stop()
    MacLocalWakeService(const MacLocalWakeService&) = delete;
    MacLocalWakeService& operator=(const MacLocalWakeService&) = delete;

    // A failure text, or absent once the advertisement stands.
    std::function<void(const std::optional<std::string>&)> onNotice;
    // The name and port once the responder confirmed the advertisement.
    std::function<void(const std::string& name, std::uint16_t port)> onAdvertised;

    // Advertises for this key; the same key with a listener running keeps it.
    void configure(Platform::ByteView publicKey);
    void stop();

    const std::optional<std::string>& name() const;
    std::optional<std::uint16_t> listenerPort() const; // none: no listener
    bool hasRegistration() const;
    bool advertised() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace Kaldrevian
