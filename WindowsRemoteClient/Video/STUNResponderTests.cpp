// The tests' STUN responder answers a binding request as an ICE agent reads
// it: the success type, the request's transaction, XOR-MAPPED-ADDRESS and a
// FINGERPRINT. Encoded values are the published STUN test vector's.
#include "testing/STUNResponder.h"

#include "Platform/Core/RunLoop.h"
#include "Platform/WebRTC/PeerConnection.h"

#include <arpa/inet.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace stun_responder_tests {

using Platform::Bytes;

// Twelve bytes: with the type, the length and the cookie before them they fill the 20-byte header,
// and an answer must return them unchanged.
const Bytes kTransaction{0xB7, 0xE7, 0xA7, 0x01, 0xBC, 0x34, 0xD6, 0x86, 0xFA, 0x87, 0xDF, 0xAE};

// Builds a bare header in network byte order with a length of zero, so it carries no attributes.
// Type and cookie are parameters because the cases below each bend one of them and leave the rest
// valid.
Bytes request(std::uint16_t type = 0x0001, std::uint32_t cookie = 0x2112A442) {
    Bytes b{std::uint8_t(type >> 8), std::uint8_t(type), 0, 0, std::uint8_t(cookie >> 24), std::uint8_t(cookie >> 16),
            std::uint8_t(cookie >> 8), std::uint8_t(cookie)};
    b.insert(b.end(), kTransaction.begin(), kTransaction.end());
    return b;
}

TEST(STUNResponder, TheAnswerAsTheVectorsEncodeIt) {
    const std::string check = "123456789";
    // The well-known check value of CRC-32. It is tested on its own because the fingerprint below
    // is compared with a result of the same function, and a wrong checksum would agree with itself
    // there.
    EXPECT_EQ(Testing::stunCRC32(Platform::ByteView(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xCBF43926u);

    // 192.0.2.1:32853, the vector's mapped address.
    const auto answer = Testing::stunBindingAnswer(request(), 0xC0000201, 32853);
    ASSERT_TRUE(answer);
    // Header, then the address attribute (4 bytes of type and length, 8 of value), then the
    // fingerprint (4 and 4).
    ASSERT_EQ(answer->size(), 20u + 12u + 8u);
    // The length field counts only what follows the header: 0x14 is 20, the 12 and 8 bytes of the
    // two attributes.
    const Bytes header{0x01, 0x01, 0x00, 0x14, 0x21, 0x12, 0xA4, 0x42};
    EXPECT_EQ(Bytes(answer->begin(), answer->begin() + 8), header);
    EXPECT_EQ(Bytes(answer->begin() + 8, answer->begin() + 20), kTransaction);
    // Port and address are XORed with the cookie: 32853 is 0x8055, and with 0x2112 it becomes
    // 0xA147; 0xC0000201 with 0x2112A442 becomes 0xE112A643.
    const Bytes mapped{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};
    EXPECT_EQ(Bytes(answer->begin() + 20, answer->begin() + 32), mapped);
    EXPECT_EQ(Bytes(answer->begin() + 32, answer->begin() + 36), (Bytes{0x80, 0x28, 0x00, 0x04}));
    const std::uint32_t fingerprint = std::uint32_t((*answer)[36]) << 24 | std::uint32_t((*answer)[37]) << 16 |
                                      std::uint32_t((*answer)[38]) << 8 | (*answer)[39];
    // The checksum covers the 32 bytes before the fingerprint attribute, with a header length that
    // already counts that attribute. An answer that set its length afterwards would fail here.
    EXPECT_EQ(fingerprint, Testing::stunCRC32(Platform::ByteView(answer->data(), 32)) ^ 0x5354554Eu);

    struct Row {
        const char* name;
        Bytes datagram;
    };
    Bytes odd = request();
    odd[3] = 2; // a length that is no multiple of 4
    // The datagram grows to 22 bytes so that it does match its length field of 2. Only the rule
    // about multiples of 4 is left to refuse it.
    odd.resize(22);
    const std::vector<Row> refused = {
        {"a success answer", request(0x0101)},
        {"a length the datagram does not have", [] { auto b = request(); b[3] = 8; return b; }()},
        {"a length no multiple of 4", odd},
        {"shorter than a header", Bytes(19, 0)},
    };
    // Without the cookie (libnice's discovery asks so): the 16 bytes after
    // the length are the transaction, the address goes plain.
    const auto classic = Testing::stunBindingAnswer(request(0x0001, 0x1AFF91CC), 0xC0000201, 32853);
    ASSERT_TRUE(classic);
    // The length is 0x0C, 12, for the address attribute alone: this form of the answer ends
    // without a fingerprint.
    Bytes classicExpected{0x01, 0x01, 0x00, 0x0C, 0x1A, 0xFF, 0x91, 0xCC};
    classicExpected.insert(classicExpected.end(), kTransaction.begin(), kTransaction.end());
    // Attribute type 0x0001 in place of 0x0020, and the values unmasked: port 0x8055 is 32853, and
    // C0 00 02 01 is 192.0.2.1.
    for (std::uint8_t b : {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x80, 0x55, 0xC0, 0x00, 0x02, 0x01}) classicExpected.push_back(b);
    EXPECT_EQ(*classic, classicExpected);

    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(Testing::stunBindingAnswer(Platform::ByteView(row.datagram.data(), row.datagram.size()), 0x7F000001, 1));
    }
}

TEST(STUNResponder, AnswersOverLoopbackWithTheSendersAddress) {
    Testing::STUNResponder responder;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
    // The bind left the port at zero, so the kernel chose one. It is read back here because the
    // answer has to name exactly that port.
    socklen_t n = sizeof self;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &n);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(responder.port());
    const auto r = request();
    ASSERT_EQ(::sendto(s, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(r.size()));
    pollfd p{s, POLLIN, 0};
    // Waiting with a limit first keeps a silent responder from blocking the recv below forever.
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no answer within 5 s";
    std::uint8_t buffer[128];
    const auto got = ::recv(s, buffer, sizeof buffer, 0);
    ::close(s);
    ASSERT_EQ(got, 40);
    // The port sits at offset 26: 20 bytes of header, 4 of attribute type and length, then a zero
    // byte and the address family. XOR with the cookie's upper half undoes the mask.
    const std::uint16_t port = std::uint16_t((buffer[26] << 8 | buffer[27]) ^ 0x2112);
    EXPECT_EQ(port, ntohs(self.sin_port));
    EXPECT_EQ(Bytes(buffer + 28, buffer + 32), (Bytes{0x7F ^ 0x21, 0x00 ^ 0x12, 0x00 ^ 0xA4, 0x01 ^ 0x42}));
    EXPECT_EQ(responder.answered(), 1u);
    EXPECT_EQ(responder.lastSender(), "127.0.0.1:" + std::to_string(ntohs(self.sin_port)));
}

// webrtcbin pointed at the responder ("stun:127.0.0.1:PORT", the form the
// client's property list gives) asks it while gathering on loopback and
// takes its answer: a server-reflexive candidate with the mapped address,
// its related address the loopback host candidate. The mapped address is
// set apart from the sender's, as a NAT's would be: one equal to a host
// candidate is dropped by the ICE agent.
TEST(STUNResponder, WebrtcbinGathersAServerReflexiveCandidateFromIt) {
    using namespace Platform::WebRTC;
    Testing::STUNResponder stun;
    stun.setMappedAddress(0xCB007107); // 203.0.113.7
    prepareCertificate();
    Configuration config;
    config.localAddresses = {"127.0.0.1"};
    config.stunURLs = {"stun:127.0.0.1:" + std::to_string(stun.port())};
    auto pc = PeerConnection::create(config);
    ASSERT_TRUE(pc);
    // The offer needs something to negotiate, or ICE would have no section to gather candidates
    // for.
    pc->createDataChannel("control-reliable", {});
    std::vector<std::string> candidates;
    bool gathered = false;
    PeerConnection::Handlers h;
    h.iceCandidate = [&](std::string c, std::optional<std::string>, int) {
        // Handlers hand their results to the main loop, which this test runs itself, so the locals
        // are changed only between its own checks and need no lock. The string is captured by copy
        // because it must outlive the handler call.
        Platform::MainActor::post([&, c] { candidates.push_back(c); });
    };
    h.gatheringStateChanged = [&](GatheringState s) {
        if (s == GatheringState::complete) Platform::MainActor::post([&] { gathered = true; });
    };
    pc->setHandlers(h);
    std::optional<SessionDescription> offer;
    pc->createOffer([&](std::optional<SessionDescription> o, std::optional<std::string>) {
        Platform::MainActor::post([&, o] { offer = o; });
    });
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return offer.has_value(); }, Platform::seconds(10)));
    pc->setLocalDescription(*offer, [](auto) {});
    // Searches anew on each call, since a candidate added in the meantime may move the vector's
    // storage and invalidate an older iterator.
    const auto srflx = [&] {
        return std::find_if(candidates.begin(), candidates.end(),
                            [](const std::string& c) { return c.find(" typ srflx") != std::string::npos; });
    };
    // The end of gathering also stops the wait, so true here does not yet mean that a reflexive
    // candidate came; the assertion on srflx() below decides that.
    const bool found = Platform::MainActor::loop().runUntil([&] { return srflx() != candidates.end() || gathered; }, Platform::seconds(20));
    // The handlers refer to this test's locals, so they are taken off and the connection closed
    // before an assertion can leave the function.
    pc->setHandlers({});
    pc->close();
    ASSERT_TRUE(found) << "gathering did not end within 20 s";
    EXPECT_GE(stun.answered(), 1u) << "webrtcbin never asked the STUN server (datagrams: " << stun.received() << ")";
    ASSERT_NE(srflx(), candidates.end()) << "answers: " << stun.answered() << ", candidates: " << candidates.size();
    // The spaces around the address make it match as a whole field of the candidate line, not as
    // part of a longer one.
    EXPECT_NE(srflx()->find(" 203.0.113.7 "), std::string::npos) << *srflx();
    EXPECT_NE(srflx()->find(" raddr 127.0.0.1 "), std::string::npos) << *srflx();
}

} // namespace stun_responder_tests
