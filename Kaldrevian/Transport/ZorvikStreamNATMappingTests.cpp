#include "Kaldrevian/Transport/ZorvikStreamNATMapping.h"
#include "Platform/Core/RunLoop.h"
#include "testing/FakeNATGateway.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using namespace std::chrono_literals;
using Platform::Net::PortMapping;
using Platform::Net::PortMappingReply;
using Status = ZorvikStreamNATStatus;

namespace {

constexpr std::uint32_t ip(int a, int b, int c, int d) { return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | std::uint32_t(d); }

// The port-mapping service under the test's control: replies are given by hand.
struct ScriptedService {
    std::vector<PortMapping::Request> requests;
    PortMapping::Executor executor;
    PortMapping::Reply reply;
    bool refuse = false;
    ZorvikStreamPortMappingService service() {
        return [this](const PortMapping::Request& r, PortMapping::Executor e, PortMapping::Reply cb) -> std::shared_ptr<void> {
            requests.push_back(r);
            if (refuse) return nullptr;
            executor = std::move(e);
            reply = std::move(cb);
            return std::make_shared<int>(0);
        };
    }
    void answer(PortMappingReply r) {
        executor([cb = reply, r] { cb(r); });
        Platform::MainActor::loop().drain();
    }
};

struct Report {
    std::optional<ZorvikStreamTCPCandidate> candidate;
    Status status;
};

struct Fixture {
    Platform::ScopedVirtualClock clock;
    ScriptedService script;
    std::shared_ptr<ZorvikStreamNATMapping> mapping = std::make_shared<ZorvikStreamNATMapping>(script.service());
    std::vector<Report> reports;
    Fixture() { Platform::MainActor::loop().discardAll(); }
    ~Fixture() { Platform::MainActor::loop().discardAll(); }
    void start(bool udp, std::uint16_t port = 45000) {
        mapping->start(port, ZorvikStreamMappingQueue::mainActor(), udp, [this](std::optional<ZorvikStreamTCPCandidate> c, Status s) {
            reports.push_back({std::move(c), s});
        });
    }
    PortMappingReply good(std::uint32_t protocol = 32, std::uint16_t port = 45000) {
        return {0, 0, ip(93, 184, 216, 34), protocol, port, 45000, 120};
    }
};

} // namespace

TEST(ZorvikStreamNATMapping, ProtocolFlagsAndTheOtherProtocol) {
    for (bool udp : {false, true}) {
        Fixture f;
        f.start(udp);
        ASSERT_EQ(f.script.requests.size(), 1u);
        const auto& r = f.script.requests[0];
        EXPECT_EQ(r.protocol, udp ? 16u : 32u);
        EXPECT_EQ(r.internalPort, 45000);
        EXPECT_EQ(r.externalPort, 0);
        EXPECT_EQ(r.lifetime, 120u);
        EXPECT_EQ(r.interfaceIndex, 0u);
        f.script.answer(f.good(udp ? 32 : 16));
        ASSERT_EQ(f.reports.size(), 1u);
        EXPECT_EQ(f.reports[0].status, Status::unavailable);
        EXPECT_FALSE(f.reports[0].candidate);
        f.script.answer(f.good(udp ? 16 : 32));
        ASSERT_EQ(f.reports.size(), 2u);
        EXPECT_EQ(f.reports[1].status, Status::mapped);
    }
}

TEST(ZorvikStreamNATMapping, ReportTable) {
    struct Case {
        const char* name;
        PortMappingReply reply;
        Status status;
        std::optional<std::string> address;
    } cases[] = {
        {"mapped", {0, 0, ip(93, 184, 216, 34), 32, 45000, 1024, 120}, Status::mapped, "93.184.216.34"},
        {"port 80", {0, 0, ip(93, 184, 216, 34), 32, 45000, 80, 120}, Status::noPublicAddress, std::nullopt},
        {"port 1023", {0, 0, ip(93, 184, 216, 34), 32, 45000, 1023, 120}, Status::noPublicAddress, std::nullopt},
        {"10.0.0.1 without error", {0, 0, ip(10, 0, 0, 1), 32, 45000, 50000, 120}, Status::noPublicAddress, std::nullopt},
        {"shared address space", {0, 0, ip(100, 64, 1, 2), 32, 45000, 50000, 120}, Status::noPublicAddress, std::nullopt},
        {"double NAT", {0, -65558, 0, 32, 45000, 0, 0}, Status::doubleNAT, std::nullopt},
        {"other error", {0, -65537, 0, 32, 45000, 0, 0}, Status::unavailable, std::nullopt},
        {"lease time 0", {0, 0, ip(93, 184, 216, 34), 32, 45000, 50000, 0}, Status::unavailable, std::nullopt},
        {"another internal port", {0, 0, ip(93, 184, 216, 34), 32, 45001, 50000, 120}, Status::unavailable, std::nullopt},
        {"both protocols", {0, 0, ip(93, 184, 216, 34), 48, 45000, 50000, 120}, Status::mapped, "93.184.216.34"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.start(false);
        f.script.answer(c.reply);
        ASSERT_EQ(f.reports.size(), 1u) << c.name;
        EXPECT_EQ(f.reports[0].status, c.status) << c.name;
        EXPECT_EQ(f.reports[0].candidate.has_value(), c.address.has_value()) << c.name;
        if (c.address && f.reports[0].candidate) {
            EXPECT_EQ(f.reports[0].candidate->address, *c.address);
            EXPECT_EQ(f.reports[0].candidate->port, c.reply.externalPort);
            EXPECT_EQ(f.reports[0].candidate->kind, ZorvikStreamTCPCandidate::Kind::natMapping);
        }
    }
}

TEST(ZorvikStreamNATMapping, ErrorThenGoodReplyAndNoTimeoutAfterAReply) {
    for (std::int32_t error : {-65537, -65558}) {
        Fixture f;
        f.start(false);
        f.script.answer({0, error, 0, 32, 45000, 0, 0});
        f.script.answer(f.good());
        Platform::MainActor::loop().advance(20s);
        ASSERT_EQ(f.reports.size(), 2u);
        EXPECT_EQ(f.reports[0].status, error == -65558 ? Status::doubleNAT : Status::unavailable);
        EXPECT_EQ(f.reports[1].status, Status::mapped);
        // A later change of the public address reports again.
        auto changed = f.good();
        changed.externalAddress = ip(8, 8, 8, 8);
        f.script.answer(changed);
        ASSERT_EQ(f.reports.size(), 3u);
        EXPECT_EQ(f.reports[2].candidate->address, "8.8.8.8");
    }
}

TEST(ZorvikStreamNATMapping, CancelBeforeAnyReplyReportsNothing) {
    Fixture f;
    f.start(true);
    f.mapping->cancel();
    Platform::MainActor::loop().advance(20s);
    f.script.answer(f.good(16));
    EXPECT_TRUE(f.reports.empty());
}

TEST(ZorvikStreamNATMapping, FailedStartReportsAtOnce) {
    Fixture f;
    f.script.refuse = true;
    f.start(false);
    ASSERT_EQ(f.reports.size(), 1u); // before start returned, nothing posted
    EXPECT_EQ(f.reports[0].status, Status::unavailable);
    Platform::MainActor::loop().advance(20s);
    EXPECT_EQ(f.reports.size(), 1u);
}

// Through the real port-mapping client and the fake gateway on loopback.
struct GatewayFixture {
    Platform::ScopedVirtualClock clock;
    Testing::FakeNATGateway gateway;
    std::shared_ptr<ZorvikStreamNATMapping> mapping = std::make_shared<ZorvikStreamNATMapping>();
    std::vector<Report> reports;
    GatewayFixture() {
        Platform::MainActor::loop().discardAll();
        PortMapping::overrideGateway(Platform::Net::PortMappingGateway{"127.0.0.1", gateway.port()});
    }
    ~GatewayFixture() {
        mapping->cancel();
        PortMapping::overrideGateway(std::nullopt);
        Platform::MainActor::loop().discardAll();
    }
    void start(bool udp, std::uint16_t port) {
        mapping->start(port, ZorvikStreamMappingQueue::mainActor(), udp, [this](std::optional<ZorvikStreamTCPCandidate> c, Status s) {
            reports.push_back({std::move(c), s});
        });
    }
};

TEST(ZorvikStreamNATMapping, RouterMapsTCPAndUDP) {
    for (bool udp : {false, true}) {
        GatewayFixture f;
        Testing::FakeNATGateway::Answer a;
        a.externalPort = 61000;
        f.gateway.setAnswer(a);
        f.start(udp, 47000);
        ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return !f.reports.empty(); }, 5s));
        EXPECT_EQ(f.reports[0].status, Status::mapped);
        ASSERT_TRUE(f.reports[0].candidate);
        EXPECT_EQ(f.reports[0].candidate->address, "93.184.216.34");
        EXPECT_EQ(f.reports[0].candidate->port, 61000);
        auto seen = f.gateway.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].protocol, udp ? 17 : 6);
        EXPECT_EQ(seen[0].internalPort, 47000);
    }
}

TEST(ZorvikStreamNATMapping, SilentRouterGivesOneUnavailableAfter8s) {
    GatewayFixture f;
    Testing::FakeNATGateway::Answer silent;
    silent.silent = true;
    f.gateway.setAnswer(silent);
    f.start(false, 47100);
    ASSERT_TRUE(f.gateway.waitFor([](const auto& s) { return !s.empty(); }));
    Platform::MainActor::loop().advance(7999ms);
    EXPECT_TRUE(f.reports.empty());
    Platform::MainActor::loop().advance(1ms);
    ASSERT_EQ(f.reports.size(), 1u);
    EXPECT_EQ(f.reports[0].status, Status::unavailable);
    Platform::MainActor::loop().advance(60s);
    EXPECT_EQ(f.reports.size(), 1u);
    // The request was released with the time-out.
    EXPECT_TRUE(f.gateway.waitFor([](const auto& s) { return s.back().lifetime == 0; }));
}
