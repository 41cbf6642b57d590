#include "testing/STUNResponder.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace Testing {

namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001, kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001, kXorMappedAddress = 0x0020, kFingerprint = 0x8028;
constexpr std::uint32_t kFingerprintXor = 0x5354554E;

void put16(Platform::Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}
void put32(Platform::Bytes& b, std::uint32_t v) {
    put16(b, std::uint16_t(v >> 16));
    put16(b, std::uint16_t(v));
}
std::uint16_t get16(Platform::ByteView b, std::size_t at) { return std::uint16_t(b[at] << 8 | b[at + 1]); }
std::uint32_t get32(Platform::ByteView b, std::size_t at) { return std::uint32_t(get16(b, at)) << 16 | get16(b, at + 2); }

} // namespace

std::uint32_t stunCRC32(Platform::ByteView bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFF;
    for (auto byte : bytes) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFF;
}

std::optional<Platform::Bytes> stunBindingAnswer(Platform::ByteView request, std::uint32_t ipv4, std::uint16_t port) {
    // A 20-byte header: type, length (a multiple of 4), cookie, transaction.
    if (request.size() < 20 || (request[0] & 0xC0) != 0) return std::nullopt;
    if (get16(request, 0) != kBindingRequest) return std::nullopt;
    const std::uint16_t length = get16(request, 2);
    if (length % 4 != 0 || request.size() != 20 + std::size_t(length)) return std::nullopt;
    Platform::Bytes out;
    if (get32(request, 4) != kMagicCookie) {
        // The classic form without the cookie, which libnice's discovery
        // sends: a 16-byte transaction and a plain MAPPED-ADDRESS, nothing more.
        put16(out, kBindingSuccess);
        put16(out, 12);
        out.insert(out.end(), request.begin() + 4, request.begin() + 20);
        put16(out, kMappedAddress);
        put16(out, 8);
        put16(out, 0x0001); // IPv4
        put16(out, port);
        put32(out, ipv4);
        return out;
    }
    put16(out, kBindingSuccess);
    put16(out, 0); // length, set below
    put32(out, kMagicCookie);
    out.insert(out.end(), request.begin() + 8, request.begin() + 20);
    put16(out, kXorMappedAddress);
    put16(out, 8);
    put16(out, 0x0001); // IPv4
    put16(out, std::uint16_t(port ^ (kMagicCookie >> 16)));
    put32(out, ipv4 ^ kMagicCookie);
    // The fingerprint covers the message with its length already counting the fingerprint.
    const std::uint16_t total = std::uint16_t(out.size() - 20 + 8);
    out[2] = std::uint8_t(total >> 8);
    out[3] = std::uint8_t(total);
    const std::uint32_t crc = stunCRC32(Platform::ByteView(out.data(), out.size())) ^ kFingerprintXor;
    put16(out, kFingerprint);
    put16(out, 4);
    put32(out, crc);
    return out;
}

STUNResponder::STUNResponder(const std::string& ipv4, std::uint16_t port) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) throw std::runtime_error(std::string("stun responder: socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) != 1 || ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const std::string why = std::strerror(errno);
        ::close(socket_);
        throw std::runtime_error("stun responder: cannot bind " + ipv4 + ": " + why);
    }
    socklen_t n = sizeof a;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

STUNResponder::~STUNResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(socket_);
}

std::string STUNResponder::lastSender() const {
    const std::uint64_t v = lastSender_;
    in_addr a{};
    a.s_addr = htonl(std::uint32_t(v >> 16));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(std::uint16_t(v));
}

void STUNResponder::run() {
    std::array<std::uint8_t, 1500> buffer{};
    while (!stop_) {
        pollfd p{socket_, POLLIN, 0};
        // Short polls so the owner's destructor is never kept waiting.
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const auto got = ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got <= 0 || from.sin_family != AF_INET) continue;
        ++received_;
        const std::uint32_t ip = ntohl(from.sin_addr.s_addr);
        const std::uint16_t port = ntohs(from.sin_port);
        const std::int64_t mapped = mapped_;
        auto answer = stunBindingAnswer(Platform::ByteView(buffer.data(), std::size_t(got)), mapped >= 0 ? std::uint32_t(mapped) : ip, port);
        if (!answer) continue;
        // Counted before it goes out: a caller that has the answer reads the count at once.
        const auto previous = lastSender_.exchange(std::uint64_t(ip) << 16 | port);
        ++answered_;
        if (::sendto(socket_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), n) < 0) {
            --answered_;
            lastSender_ = previous;
        }
    }
}

} // namespace Testing
