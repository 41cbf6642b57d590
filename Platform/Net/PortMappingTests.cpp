#include "Platform/Net/PortMapping.h"
#include "Platform/Core/RunLoop.h"
#include "testing/FakeNATGateway.h"
#include <gtest/gtest.h>

using namespace Platform::Net;
using namespace std::chrono_literals;
using Testing::FakeNATGateway;

namespace {

constexpr std::uint32_t address(int a, int b, int c, int d) { return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | std::uint32_t(d); }

// A request to the fake gateway whose replies land on the main actor.
struct Mapping {
    FakeNATGateway gateway;
    std::vector<PortMappingReply> replies;
    std::shared_ptr<PortMapping> request;

    explicit Mapping(FakeNATGateway::Answer answer = {}) { gateway.setAnswer(answer); }
    ~Mapping() { PortMapping::overrideGateway(std::nullopt); }
    void start(std::uint32_t protocol = PortMapping::tcp, std::uint16_t port = 40123) {
        PortMapping::overrideGateway(PortMappingGateway{"127.0.0.1", gateway.port()});
        PortMapping::Request r;
        r.protocol = protocol;
        r.internalPort = port;
        request = PortMapping::create(r, [](std::function<void()> f) { Platform::MainActor::post(std::move(f)); },
                                      [this](const PortMappingReply& reply) { replies.push_back(reply); });
        ASSERT_TRUE(request);
    }
    bool waitReplies(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
        return Platform::MainActor::loop().runUntil([&] { return replies.size() >= n; }, limit);
    }
};

} // namespace

TEST(PortMapping, PCPMapping) {
    Mapping m;
    m.start(PortMapping::udp, 40123);
    ASSERT_TRUE(m.waitReplies(1));
    auto r = m.replies[0];
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.externalAddress, address(93, 184, 216, 34));
    EXPECT_EQ(r.externalPort, 40123);
    EXPECT_EQ(r.internalPort, 40123);
    EXPECT_EQ(r.protocol, 16u);
    EXPECT_EQ(r.lifetime, 120u);
    auto seen = m.gateway.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].pcp);
    EXPECT_EQ(seen[0].opcode, 1);
    EXPECT_EQ(seen[0].protocol, 17);
    EXPECT_EQ(seen[0].lifetime, 120u);
}

TEST(PortMapping, FallsBackToNATPMP) {
    FakeNATGateway::Answer natpmp;
    natpmp.speaksPCP = false;
    natpmp.externalAddress = address(8, 8, 4, 4);
    natpmp.externalPort = 50000;
    Mapping m(natpmp);
    m.start(PortMapping::tcp, 40200);
    ASSERT_TRUE(m.waitReplies(1));
    EXPECT_EQ(m.replies[0].error, 0);
    EXPECT_EQ(m.replies[0].externalAddress, address(8, 8, 4, 4));
    EXPECT_EQ(m.replies[0].externalPort, 50000);
    EXPECT_EQ(m.replies[0].protocol, 32u);
    auto seen = m.gateway.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].pcp);
    EXPECT_FALSE(seen[1].pcp);
    EXPECT_EQ(seen[1].opcode, 0); // external address
    EXPECT_EQ(seen[2].opcode, 2); // TCP mapping
    EXPECT_EQ(seen[2].internalPort, 40200);
    EXPECT_EQ(seen[2].lifetime, 120u);
}

TEST(PortMapping, RenewsAtHalfTheLifetimeAndReleasesOnCancel) {
    for (bool pcp : {true, false}) {
        FakeNATGateway::Answer a;
        a.speaksPCP = pcp;
        a.lifetime = 2;
        Mapping m(a);
        m.start(PortMapping::udp, 40300);
        ASSERT_TRUE(m.waitReplies(1)) << pcp;
        // A renewal about 1 s later asks for the same mapping again.
        ASSERT_TRUE(m.waitReplies(2, 4000ms)) << pcp;
        auto seen = m.gateway.requests();
        std::vector<FakeNATGateway::Seen> maps;
        for (auto& s : seen)
            if (s.internalPort == 40300) maps.push_back(s);
        ASSERT_GE(maps.size(), 2u);
        EXPECT_EQ(maps[1].lifetime, 120u);
        if (pcp) {
            EXPECT_EQ(maps[1].nonce, maps[0].nonce);
        }
        m.request->cancel();
        ASSERT_TRUE(m.gateway.waitFor([](const std::vector<FakeNATGateway::Seen>& s) { return !s.empty() && s.back().lifetime == 0 && s.back().internalPort == 40300; }))
            << pcp;
        // No reply after cancel.
        auto count = m.replies.size();
        Platform::MainActor::loop().runUntil([] { return false; }, 100ms);
        EXPECT_EQ(m.replies.size(), count);
    }
}

TEST(PortMapping, AnswersFromElsewhereOrForAnotherRequestAreIgnored) {
    FakeNATGateway::Answer silent;
    silent.silent = true;
    Mapping m(silent);
    m.start(PortMapping::tcp, 40400);
    ASSERT_TRUE(m.gateway.waitFor([](const auto& s) { return !s.empty(); }));
    FakeNATGateway::Answer good;
    FakeNATGateway::Answer otherProtocol;
    otherProtocol.protocol = 17;
    FakeNATGateway::Answer otherPort;
    otherPort.internalPort = 40401;
    m.gateway.answerLast(good, FakeNATGateway::Source::otherPort);
    m.gateway.answerLast(good, FakeNATGateway::Source::otherAddress);
    m.gateway.answerLast(good, FakeNATGateway::Source::gateway, true);
    m.gateway.answerLast(otherProtocol);
    m.gateway.answerLast(otherPort);
    EXPECT_FALSE(m.waitReplies(1, 300ms));
    m.gateway.answerLast(good);
    ASSERT_TRUE(m.waitReplies(1));
    EXPECT_EQ(m.replies.size(), 1u);
    EXPECT_EQ(m.replies[0].error, 0);
}

TEST(PortMapping, DoubleNATAndErrors) {
    struct Case {
        std::uint32_t external;
        std::uint8_t result;
        std::int32_t error;
    } cases[] = {
        {address(10, 0, 0, 1), 0, -65558},   {address(172, 16, 0, 1), 0, -65558}, {address(172, 31, 255, 1), 0, -65558},
        {address(192, 168, 0, 1), 0, -65558}, {address(172, 32, 0, 1), 0, 0},     {address(100, 64, 1, 2), 0, 0},
        {address(8, 8, 8, 8), 2, PortMapping::errorUnsupported}, {address(8, 8, 8, 8), 7, PortMapping::errorUnknown},
    };
    for (auto c : cases) {
        FakeNATGateway::Answer a;
        a.externalAddress = c.external;
        a.resultCode = c.result;
        Mapping m(a);
        m.start();
        ASSERT_TRUE(m.waitReplies(1));
        EXPECT_EQ(m.replies[0].error, c.error) << c.external << " result " << int(c.result);
    }
}
