/*
 * Answers port-mapping requests on loopback UDP with replies that a test can bend field by field.
 * run() polls the gateway socket on its own thread, decodes each request it recognises, records it
 * under lock_, wakes waiters and lets respond() build the reply from the request bytes and the
 * current Answer. answerLast() sends a further reply from the test's thread, using the stored
 * bytes of the last mapping request and the last client port. The constructor binds the sockets
 * before the thread starts, and the destructor joins the thread before closing them.
 */
#include "testing/FakeNATGateway.h"
#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace Testing {

namespace {
// Binds to port 0, so the kernel picks a free one; getsockname() then fills `a` with the real
// port, which is handed out only when `port` is not null.
int bindUDP(const char* address, std::uint16_t* port) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::runtime_error("fake gateway socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t n = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        ::close(s);
        throw std::runtime_error("fake gateway bind");
    }
    if (port) *port = ntohs(a.sin_port);
    return s;
}
// Network byte order, high byte first, whatever the host's own order: 1000 is written as 03 E8.
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
// Each cast comes before its shift, because a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]; }
} // namespace

FakeNATGateway::FakeNATGateway() {
    socket_ = bindUDP("127.0.0.1", &port_);
    otherPort_ = bindUDP("127.0.0.1", nullptr);
    otherAddress_ = bindUDP("127.0.0.2", nullptr);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("fake gateway pipe");
    thread_ = std::thread([this] { run(); });
}

FakeNATGateway::~FakeNATGateway() {
    {
        std::lock_guard l(lock_);
        stop_ = true;
    }
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    for (int fd : {socket_, otherPort_, otherAddress_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void FakeNATGateway::setAnswer(const Answer& answer) {
    std::lock_guard l(lock_);
    answer_ = answer;
}

std::vector<FakeNATGateway::Seen> FakeNATGateway::requests() const {
    std::lock_guard l(lock_);
    return seen_;
}

// The predicate runs with lock_ held, so it must not call requests() or setAnswer(). It is tested
// before the first wait, so requests already seen count.
bool FakeNATGateway::waitFor(const std::function<bool(const std::vector<Seen>&)>& predicate, std::chrono::milliseconds limit) {
    std::unique_lock l(lock_);
    return changed_.wait_for(l, limit, [&] { return predicate(seen_); });
}

void FakeNATGateway::answerLast(const Answer& answer, Source source, bool wrongNonce) {
    std::vector<std::uint8_t> last;
    {
        std::lock_guard l(lock_);
        last = lastMapping_;
    }
    if (last.empty()) return;
    int s = source == Source::gateway ? socket_ : source == Source::otherPort ? otherPort_ : otherAddress_;
    respond(last.data(), last.size(), answer, s, wrongNonce);
}

void FakeNATGateway::respond(const std::uint8_t* q, std::size_t n, const Answer& answer, int s, bool wrongNonce) {
    std::uint8_t r[60] = {};
    std::size_t size = 0;
    if (n >= 60 && q[0] == 2) {
        // r[0] stays 0, the NAT-PMP version, which tells a PCP client what this gateway speaks
        // instead.
        if (!answer.speaksPCP) {
            r[1] = 128 + q[1];
            put16(r + 2, 1); // unsupported version
            size = 8;
        } else {
            // Nonce (bytes 24 to 35), protocol and internal port carry over from the request
            // unless changed below. The client address at 8 to 23 is cleared, since a response has
            // its epoch and reserved bytes there.
            std::memcpy(r, q, 60);
            std::memset(r + 8, 0, 16);
            r[1] = 0x80 | q[1];
            r[2] = 0;
            r[3] = answer.resultCode;
            put32(r + 4, answer.lifetime.value_or(get32(q + 4)));
            put32(r + 8, 1000); // epoch
            if (wrongNonce) r[24] ^= 0xff;
            if (answer.protocol) r[36] = *answer.protocol;
            if (answer.internalPort) put16(r + 40, *answer.internalPort);
            // The fallback reads the request, not the internalPort override: a request for
            // internal port 8080 gets external port 8080 even if the reply names another internal
            // port.
            put16(r + 42, answer.externalPort ? answer.externalPort : get16(q + 40));
            std::memset(r + 44, 0, 10);
            // IPv4-mapped IPv6 form: ten zero bytes, FF FF, then the four address bytes.
            r[54] = r[55] = 0xff;
            put32(r + 56, answer.externalAddress);
            size = 60;
        }
    } else if (n == 2 && q[0] == 0 && q[1] == 0) {
        r[1] = 128;
        put16(r + 2, answer.resultCode);
        put32(r + 4, 1000);
        put32(r + 8, answer.externalAddress);
        size = 12;
    } else if (n == 12 && q[0] == 0 && (q[1] == 1 || q[1] == 2)) {
        r[1] = std::uint8_t(128 + answer.protocol.value_or(q[1]));
        put16(r + 2, answer.resultCode);
        put32(r + 4, 1000);
        put16(r + 8, answer.internalPort.value_or(get16(q + 4)));
        put16(r + 10, answer.externalPort ? answer.externalPort : get16(q + 4));
        put32(r + 12, answer.lifetime.value_or(get32(q + 8)));
        size = 16;
    } else {
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        std::lock_guard l(lock_);
        to.sin_port = htons(clientPort_);
    }
    ::sendto(s, r, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void FakeNATGateway::run() {
    std::uint8_t buffer[2048];
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, 500) < 0) continue;
        {
            std::lock_guard l(lock_);
            if (stop_) return;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // MSG_DONTWAIT keeps the thread from blocking here, where the wake pipe could not reach
        // it, if the datagram is gone after poll() reported it.
        ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0) continue;
        Seen seen;
        bool mapping = false;
        if (n >= 60 && buffer[0] == 2) {
            seen.pcp = true;
            seen.opcode = buffer[1];
            seen.lifetime = get32(buffer + 4);
            std::memcpy(seen.nonce.data(), buffer + 24, 12);
            seen.protocol = buffer[36];
            seen.internalPort = get16(buffer + 40);
            mapping = true;
        } else if (n == 2 && buffer[0] == 0) {
            seen.opcode = buffer[1];
        } else if (n == 12 && buffer[0] == 0) {
            seen.opcode = buffer[1];
            seen.internalPort = get16(buffer + 4);
            seen.lifetime = get32(buffer + 8);
            mapping = true;
        } else {
            continue;
        }
        Answer answer;
        {
            // Client port, record and answer belong to one request, so they change together. The
            // lock must be released before respond(), which takes it again.
            std::lock_guard l(lock_);
            clientPort_ = ntohs(from.sin_port);
            seen_.push_back(seen);
            if (mapping) lastMapping_.assign(buffer, buffer + n);
            answer = answer_;
        }
        changed_.notify_all();
        if (!answer.silent) respond(buffer, size_t(n), answer, socket_, false);
    }
}

} // namespace Testing
