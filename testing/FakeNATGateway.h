#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Testing {

// A router's port-mapping side on 127.0.0.1 at an ephemeral port, speaking
// PCP (or only NAT-PMP) with scripted answers; it records every request it
// saw. Stops with its owner.
class FakeNATGateway {
public:
    struct Answer {
        bool speaksPCP = true;                       // false: PCP gets NAT-PMP's "unsupported version"
        std::uint32_t externalAddress = 0x5DB8D822;  // 93.184.216.34
        std::uint16_t externalPort = 0;              // 0: the internal port
        std::optional<std::uint32_t> lifetime;       // nothing: as requested
        std::uint8_t resultCode = 0;
        std::optional<std::uint8_t> protocol;        // another PCP protocol number / NAT-PMP map opcode
        std::optional<std::uint16_t> internalPort;   // another internal port
        bool silent = false;
    };
    struct Seen {
        bool pcp = false;
        std::uint8_t opcode = 0;   // PCP: 1 (MAP); NAT-PMP: 0, 1 (UDP) or 2 (TCP)
        std::uint8_t protocol = 0; // PCP only: 6 or 17
        std::uint16_t internalPort = 0;
        std::uint32_t lifetime = 0;
        std::array<std::uint8_t, 12> nonce{};
    };
    enum class Source { gateway, otherPort, otherAddress };

    FakeNATGateway(); // throws std::runtime_error
    ~FakeNATGateway();
    FakeNATGateway(const FakeNATGateway&) = delete;
    FakeNATGateway& operator=(const FakeNATGateway&) = delete;

    std::uint16_t port() const { return port_; }
    void setAnswer(const Answer& answer);
    std::vector<Seen> requests() const;
    // Waits (bounded) until the requests seen satisfy the predicate.
    bool waitFor(const std::function<bool(const std::vector<Seen>&)>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Answers the last mapping request now, from the gateway's port or from
    // elsewhere; with wrongNonce the PCP nonce is changed.
    void answerLast(const Answer& answer, Source source = Source::gateway, bool wrongNonce = false);

private:
    void run();
    void respond(const std::uint8_t* request, std::size_t n, const Answer& answer, int socket, bool wrongNonce);
    int socket_ = -1, otherPort_ = -1, otherAddress_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::uint16_t clientPort_ = 0;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    Answer answer_;
    std::vector<Seen> seen_;
    std::vector<std::uint8_t> lastMapping_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace Testing
