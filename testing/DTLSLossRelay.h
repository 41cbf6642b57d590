#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Testing {

// A UDP relay on 127.0.0.1 between a DTLS client and a server's port: the
// client is told the relay's port in place of the server's. Everything is
// forwarded both ways; towards the client, application-data records
// (content type 23) are dropped, duplicated or held back by a seeded script,
// while handshake and alert records always pass. Stops with its owner.
class DTLSLossRelay {
public:
    struct Script {
        std::uint64_t seed = 1;
        // Single losses: one record, then a seeded gap of minimumGap..maximumGap
        // records before the next (0: none). A gap of ten or more never puts
        // two losses in one parity group of nine datagrams.
        int minimumGap = 0, maximumGap = 0;
        // Bursts: after every `burstEvery` records, `burstLength` in a row are dropped.
        int burstEvery = 0, burstLength = 0;
        // Each record is lost with this chance, in percent, drawn from the seed (0: never).
        int lossPercent = 0;
        // Everything is dropped while set: a cut of the path.
        bool cut = false;
        // Every n-th record is sent twice (0: never).
        int duplicateEvery = 0;
        // Every n-th record is held until the next one has gone (0: never).
        int holdEvery = 0;
    };
    struct Counts {
        std::uint64_t forwarded = 0; // towards the client, application records
        std::uint64_t dropped = 0;
        std::uint64_t duplicated = 0;
        std::uint64_t reordered = 0;
        std::uint64_t other = 0; // handshake, alerts and everything towards the server
    };

    // The server sees the relay's traffic come from `backAddress` (a loopback
    // address), so one relay stands for one remote machine. Throws std::runtime_error.
    explicit DTLSLossRelay(std::uint16_t serverPort, const char* backAddress = "127.0.0.1");
    ~DTLSLossRelay();
    DTLSLossRelay(const DTLSLossRelay&) = delete;
    DTLSLossRelay& operator=(const DTLSLossRelay&) = delete;

    std::uint16_t port() const { return frontPort_; }
    void setScript(const Script& script);
    // Sends bytes to the server from the relay's own address, as if the client had sent them.
    void sendToServer(const std::uint8_t* data, std::size_t size) const;
    Counts counts() const;

private:
    void run();
    int front_ = -1, back_ = -1; // front faces the client, back is connected to the server
    std::uint16_t frontPort_ = 0;
    mutable std::mutex lock_;
    Script script_;
    Counts counts_;
    std::atomic<bool> stop_{false};
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace Testing
