/*
 * Checks the port mapping from single lines up to leases: candidate parsing and formatting, the
 * mapping's bookkeeping with leases that only record, real leases against a fake gateway, and the
 * system lease against a service that the test answers by hand. Tests with real leases drive the
 * main actor's loop themselves under a virtual clock, so the 8 s time-out can be checked to the
 * millisecond.
 */
#include "Kaldrevian/Transport/ZorvikStreamICEPortMapping.h"
#include "testing/FakeNATGateway.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;
using namespace std::chrono_literals;
using C = ZorvikStreamICEMapCandidate;
using Platform::Net::PortMapping;

namespace {

// Puts the first octet highest, as candidate keys hold it: ip(10, 0, 0, 5) is 0x0A000005.
constexpr std::uint32_t ip(int a, int b, int c, int d) { return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | std::uint32_t(d); }

const std::string hostLine = "candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host generation 0 ufrag abcd network-id 1 network-cost 10";

// The line has 12 fields and is valid apart from what the caller passes, so a refusal comes from
// the address or the port.
std::string withAddress(const std::string& address, std::uint16_t port = 54321) {
    return "candidate:1 1 udp 2122260223 " + address + " " + std::to_string(port) + " typ host generation 0 ufrag abcd";
}

} // namespace

// Several refused lines sit just past a limit: 65536 and 4294967296 are one above the largest
// 16-bit and 32-bit values. The overlong line adds a complete pair, so its field count stays even
// and only its length can refuse it.
TEST(ZorvikStreamICEMapCandidate, WhatIsMapped) {
    struct Case {
        const char* name;
        std::string line;
        std::int32_t index;
        bool mapped;
    } cases[] = {
        {"host on 192.168.1.20", hostLine, 0, true},
        {"10/8", withAddress("10.1.2.3"), 0, true},
        {"172.31/12", withAddress("172.31.0.9"), 0, true},
        {"UDP in capitals", "candidate:1 1 UDP 2122260223 192.168.1.20 54321 typ host", 0, true},
        {"eight fields", "candidate:1 1 udp 1 192.168.1.20 1 typ host", 0, true},
        {"tabs and runs of spaces", "candidate:1\t1  udp 2122260223 192.168.1.20 54321 typ   host", 0, true},
        {"component 2", "candidate:1 2 udp 2122260223 192.168.1.20 54321 typ host", 0, false},
        {"TCP", "candidate:1 1 tcp 2122260223 192.168.1.20 9 typ host tcptype active", 0, false},
        {"srflx", "candidate:1 1 udp 1686052607 93.184.216.34 54321 typ srflx raddr 192.168.1.20 rport 54321", 0, false},
        {"relay", "candidate:1 1 udp 41885439 93.184.216.34 3478 typ relay raddr 192.168.1.20 rport 54321", 0, false},
        {"public address", withAddress("93.184.216.34"), 0, false},
        {"link-local address", withAddress("169.254.1.2"), 0, false},
        {"IPv6", withAddress("fd00::1"), 0, false},
        {"odd field count", hostLine + " tcptype", 0, false},
        {"leading zero", withAddress("192.168.1.020"), 0, false},
        {"empty address part", withAddress("192.168..20"), 0, false},
        {"port 0", withAddress("192.168.1.20", 0), 0, false},
        {"port too large", "candidate:1 1 udp 2122260223 192.168.1.20 65536 typ host", 0, false},
        {"priority too large", "candidate:1 1 udp 4294967296 192.168.1.20 54321 typ host", 0, false},
        {"no foundation", "candidate: 1 udp 2122260223 192.168.1.20 54321 typ host", 0, false},
        {"line feed", hostLine + "\n", 0, false},
        {"negative line index", hostLine, -1, false},
        {"too long", hostLine + " x " + std::string(4096, 'y'), 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(C::parse(c.line, "0", c.index).has_value(), c.mapped) << c.name;
    auto parsed = *C::parse(hostLine, "0", 0);
    EXPECT_EQ(parsed.key.address, ip(192, 168, 1, 20));
    EXPECT_EQ(parsed.key.port, 54321);
    EXPECT_EQ(parsed.ufrag(), "abcd");
    // Names are compared whole, so "ufragx" does not count as "ufrag".
    EXPECT_FALSE(C::parse("candidate:1 1 udp 1 192.168.1.20 1 typ host ufragx abcd", "0", 0)->ufrag());
}

TEST(ZorvikStreamICEMapCandidate, ServerReflexiveLine) {
    // The foundation has 40 digits, of which 30 are kept. The pairs "tcptype x" and "foo bar" are
    // dropped, and the others keep their order.
    auto c = *C::parse("candidate:1234567890123456789012345678901234567890 1 udp 2122260223 192.168.1.20 54321 typ host generation 0 tcptype x "
                       "ufrag abcd foo bar network-id 1 network-cost 10",
                       "0", 0);
    EXPECT_EQ(c.serverReflexiveLine(ip(93, 184, 216, 34), 61000),
              "candidate:vm123456789012345678901234567890 1 udp 1686052607 93.184.216.34 61000 typ srflx raddr 192.168.1.20 rport 54321 "
              "generation 0 ufrag abcd network-id 1 network-cost 10");
    // The largest priority shows the upper end: its low 24 bits are 16777215, and 1677721600 +
    // 16777215 = 1694498815. Without pairs after the eighth field, the line ends at rport.
    auto small = *C::parse("candidate:ab 1 udp 4294967295 10.0.0.2 9 typ host", std::nullopt, 1);
    EXPECT_EQ(small.serverReflexiveLine(ip(8, 8, 8, 8), 1), "candidate:vmab 1 udp 1694498815 8.8.8.8 1 typ srflx raddr 10.0.0.2 rport 9");
    // Neither the shared range 100.64/10, nor a private address, nor multicast counts as public,
    // and port 0 is refused even with a public address.
    EXPECT_FALSE(small.serverReflexiveLine(ip(100, 64, 1, 2), 5000));
    EXPECT_FALSE(small.serverReflexiveLine(ip(192, 168, 0, 1), 5000));
    EXPECT_FALSE(small.serverReflexiveLine(ip(224, 0, 0, 1), 5000));
    EXPECT_FALSE(small.serverReflexiveLine(ip(8, 8, 8, 8), 0));
}

namespace {

// A lease that remembers its replies, for the mapping's own bookkeeping.
struct RecordingLease : ZorvikStreamICEMapLease {
    std::uint16_t port = 0;
    std::uint32_t interfaceIndex = 0;
    Reply reply;
    bool cancelled = false;
    // Stores the callback instead of answering, so the test decides when a reply comes and how
    // often.
    void start(std::uint16_t p, std::uint32_t i, Reply r) override {
        port = p;
        interfaceIndex = i;
        reply = std::move(r);
    }
    // Keeps the callback, unlike the system lease, so a test can still send a late reply through a
    // cancelled lease.
    void cancel() override { cancelled = true; }
};

struct Published {
    std::string line;
    std::optional<std::string> mid;
    std::int32_t index;
};

// Leases are kept in the order the mapping asked for them, so leases[n] belongs to the entry made
// n-th, counted from 0. The callbacks capture this, so the fixture has to stay where it was built.
struct MappingFixture {
    std::vector<std::shared_ptr<RecordingLease>> leases;
    std::vector<Published> published;
    // Tests edit this table to move an address to another interface or take it away; an address
    // not listed has no interface.
    std::map<std::uint32_t, std::uint32_t> interfaces{{ip(192, 168, 1, 20), 3}, {ip(192, 168, 1, 21), 3}, {ip(10, 0, 0, 5), 4},
                                                      {ip(10, 0, 0, 6), 4},      {ip(10, 0, 0, 7), 4}};
    std::shared_ptr<ZorvikStreamICEPortMapping> mapping = std::make_shared<ZorvikStreamICEPortMapping>(
        [this](const std::string& l, const std::optional<std::string>& m, std::int32_t i) { published.push_back({l, m, i}); });
    MappingFixture() {
        mapping->interfaceForAddress = [this](std::uint32_t a) -> std::optional<std::uint32_t> {
            auto it = interfaces.find(a);
            if (it == interfaces.end()) return std::nullopt;
            return it->second;
        };
        mapping->makeLease = [this] {
            leases.push_back(std::make_shared<RecordingLease>());
            return leases.back();
        };
    }
};

} // namespace

TEST(ZorvikStreamICEPortMapping, EntriesLeasesAndTokens) {
    MappingFixture f;
    f.mapping->add(hostLine, "0", 0);
    ASSERT_EQ(f.leases.size(), 1u);
    EXPECT_EQ(f.leases[0]->port, 54321);
    EXPECT_EQ(f.leases[0]->interfaceIndex, 3u);
    f.mapping->add(hostLine, "0", 0); // already in place
    EXPECT_EQ(f.leases.size(), 1u);
    f.mapping->add(withAddress("8.8.8.8"), "0", 0); // not mappable
    f.mapping->add(withAddress("192.168.7.7"), "0", 0); // no interface
    EXPECT_EQ(f.leases.size(), 1u);

    // The same key with a changed line: a new lease with a new token.
    std::string changed = hostLine + " extra 1";
    // The added pair keeps the field count even, so the line still parses. Its key is the same,
    // but its text and fields differ, which makes add replace the entry.
    f.mapping->add(changed, "0", 0);
    ASSERT_EQ(f.leases.size(), 2u);
    EXPECT_TRUE(f.leases[0]->cancelled);
    f.leases[0]->reply(ip(93, 184, 216, 34), 61000); // stale token
    EXPECT_TRUE(f.published.empty());
    f.leases[1]->reply(ip(93, 184, 216, 34), 61000);
    ASSERT_EQ(f.published.size(), 1u);
    EXPECT_EQ(f.published[0].mid, "0");
    EXPECT_EQ(f.published[0].index, 0);
    EXPECT_EQ(f.published[0].line.rfind("candidate:vm1 1 udp 1686052607 93.184.216.34 61000 typ srflx", 0), 0u);
    f.leases[1]->reply(ip(93, 184, 216, 34), 61000); // the same again
    EXPECT_EQ(f.published.size(), 1u);
    f.leases[1]->reply(ip(8, 8, 8, 8), 61000); // a new public address
    ASSERT_EQ(f.published.size(), 2u);
    // The entry remembers only the last line published, so another address gives another line and
    // is published.
    EXPECT_NE(f.published[1].line.find(" 8.8.8.8 61000 "), std::string::npos);

    // The same key on another interface: replaced too.
    f.interfaces[ip(192, 168, 1, 20)] = 9;
    f.leases[1]->reply(ip(1, 1, 1, 1), 61000); // the interface changed under it: ignored
    EXPECT_EQ(f.published.size(), 2u);
    // The candidate is equal this time, so only the interface, 3 in the entry and 9 now, leads to
    // the replacement.
    f.mapping->add(changed, "0", 0);
    ASSERT_EQ(f.leases.size(), 3u);
    EXPECT_EQ(f.leases[2]->interfaceIndex, 9u);

    // At most four entries; a fifth distinct candidate is ignored.
    for (const char* a : {"10.0.0.5", "10.0.0.6", "10.0.0.7"}) f.mapping->add(withAddress(a), "0", 0);
    EXPECT_EQ(f.mapping->entries.size(), 4u);
    f.mapping->add(withAddress("192.168.1.21"), "0", 0);
    EXPECT_EQ(f.mapping->entries.size(), 4u);
    EXPECT_EQ(f.leases.size(), 6u);

    // Remove takes only the candidate it names.
    f.mapping->remove(withAddress("10.0.0.5", 1), "0", 0);
    // Port 1 makes another key, so that call found no entry to remove.
    EXPECT_EQ(f.mapping->entries.size(), 4u);
    f.mapping->remove(withAddress("10.0.0.5"), "0", 0);
    EXPECT_EQ(f.mapping->entries.size(), 3u);
    EXPECT_TRUE(f.leases[3]->cancelled);

    // Refresh drops the entries whose interface went away.
    f.interfaces.erase(ip(10, 0, 0, 6));
    f.mapping->refresh();
    EXPECT_EQ(f.mapping->entries.size(), 2u);
    EXPECT_TRUE(f.leases[4]->cancelled);
    EXPECT_FALSE(f.leases[5]->cancelled);
    f.mapping->stop();
    EXPECT_TRUE(f.mapping->entries.empty());
    EXPECT_TRUE(f.leases[5]->cancelled);
}

namespace {

// Real leases through the port-mapping client and the fake gateway.
struct GatewayFixture {
    // Declared first, so the virtual clock is in place before the gateway and the mapping are
    // built and goes away after them.
    Platform::ScopedVirtualClock clock;
    Testing::FakeNATGateway gateway;
    std::vector<Published> published;
    std::map<std::uint32_t, std::uint32_t> interfaces{{ip(192, 168, 1, 20), 3}, {ip(10, 0, 0, 5), 4}};
    std::shared_ptr<ZorvikStreamICEPortMapping> mapping = std::make_shared<ZorvikStreamICEPortMapping>(
        [this](const std::string& l, const std::optional<std::string>& m, std::int32_t i) { published.push_back({l, m, i}); });
    GatewayFixture() {
        // Drops tasks that an earlier test left on the shared loop, so they cannot run within this
        // one.
        Platform::MainActor::loop().discardAll();
        PortMapping::overrideGateway(Platform::Net::PortMappingGateway{"127.0.0.1", gateway.port()});
        mapping->interfaceForAddress = [this](std::uint32_t a) -> std::optional<std::uint32_t> {
            auto it = interfaces.find(a);
            if (it == interfaces.end()) return std::nullopt;
            return it->second;
        };
    }
    ~GatewayFixture() {
        // Leases are cancelled while the override still points at the fake gateway; only then is
        // it lifted and the loop emptied for the next test.
        mapping->stop();
        PortMapping::overrideGateway(std::nullopt);
        Platform::MainActor::loop().discardAll();
    }
    // A request with lifetime 0 is how a port mapping is given back, so this waits until the
    // gateway has seen one for the port.
    bool releasedPort(std::uint16_t port) {
        return gateway.waitFor([port](const std::vector<Testing::FakeNATGateway::Seen>& s) {
            for (auto& x : s)
                if (x.internalPort == port && x.lifetime == 0) return true;
            return false;
        });
    }
};

} // namespace

TEST(ZorvikStreamICEPortMapping, PublishesTheRoutersPublicAnswer) {
    GatewayFixture f;
    Testing::FakeNATGateway::Answer a;
    // Only the port is set here; the address in the expected line is the one the fake answers with
    // by default.
    a.externalPort = 61000;
    f.gateway.setAnswer(a);
    f.mapping->add(hostLine, "audio", 2);
    // Replies are posted to the main actor, so nothing is published until its loop runs. The 5 s
    // only bound the wait.
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return !f.published.empty(); }, 5s));
    EXPECT_EQ(f.published[0].line,
              "candidate:vm1 1 udp 1686052607 93.184.216.34 61000 typ srflx raddr 192.168.1.20 rport 54321 generation 0 ufrag abcd network-id 1 "
              "network-cost 10");
    EXPECT_EQ(f.published[0].mid, "audio");
    EXPECT_EQ(f.published[0].index, 2);
    auto seen = f.gateway.requests();
    // The request that reaches the gateway carries the IP protocol number of UDP, 17, while the
    // lease hands the service a bit mask.
    EXPECT_EQ(seen[0].protocol, 17);
    EXPECT_EQ(seen[0].internalPort, 54321);
    EXPECT_EQ(seen[0].lifetime, 120u);

    // A later answer with a new address publishes again; the same one does not.
    Testing::FakeNATGateway::Answer moved = a;
    moved.externalAddress = ip(8, 8, 8, 8);
    f.gateway.answerLast(moved);
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return f.published.size() == 2; }, 5s));
    EXPECT_NE(f.published[1].line.find(" 8.8.8.8 61000 "), std::string::npos);
    f.gateway.answerLast(moved);
    // The condition stays false, so the loop runs for the full 200 ms and a second publish would
    // have time to show up.
    Platform::MainActor::loop().runUntil([] { return false; }, 200ms);
    EXPECT_EQ(f.published.size(), 2u);

    // The interface goes away: refresh drops the entry and the router sees the release.
    f.interfaces.clear();
    f.mapping->refresh();
    EXPECT_TRUE(f.mapping->entries.empty());
    EXPECT_TRUE(f.releasedPort(54321));
}

TEST(ZorvikStreamICEPortMapping, NonPublicAnswersPublishNothingAndTheLeaseEndsAt8s) {
    // Each address gets a fresh fixture, so the request history and the entry count start from
    // nothing.
    for (std::uint32_t answer : {ip(100, 64, 1, 2), ip(192, 168, 0, 1)}) {
        GatewayFixture f;
        Testing::FakeNATGateway::Answer a;
        a.externalAddress = answer;
        f.gateway.setAnswer(a);
        f.mapping->add(withAddress("10.0.0.5", 40000), "0", 0);
        // The request has to reach the gateway before the clock moves, or there would be no answer
        // to judge.
        ASSERT_TRUE(f.gateway.waitFor([](const auto& s) { return !s.empty(); }));
        Platform::MainActor::loop().runUntil([] { return false; }, 200ms); // the answer is handled
        Platform::MainActor::loop().advance(7999ms);
        // At 7999 ms the last request still asks for 120 s, so nothing has been released; the next
        // millisecond reaches the time-out.
        EXPECT_EQ(f.gateway.requests().back().lifetime, 120u);
        Platform::MainActor::loop().advance(1ms);
        EXPECT_TRUE(f.releasedPort(40000)) << answer;
        EXPECT_TRUE(f.published.empty());
        // The entry stays, counted, and is not retried.
        EXPECT_EQ(f.mapping->entries.size(), 1u);
        auto count = f.gateway.requests().size();
        // The entry outlives its ended lease and still equals this candidate on the same
        // interface, so add returns before it makes a lease.
        f.mapping->add(withAddress("10.0.0.5", 40000), "0", 0);
        EXPECT_EQ(f.gateway.requests().size(), count);
    }
}

// Sends the system lease hand-made answers to tell apart the three outcomes: ignored while the
// lease goes on waiting, passed on as a reply, or ending the lease.
TEST(ZorvikStreamSystemICEMapLease, AnswerChecks) {
    Platform::ScopedVirtualClock clock;
    Platform::MainActor::loop().discardAll();
    // The service under the test's control; its handle shows whether the lease still holds the request.
    struct Service {
        PortMapping::Request request;
        PortMapping::Reply reply;
        std::weak_ptr<void> handle;
    } service;
    auto lease = std::make_shared<ZorvikStreamSystemICEMapLease>(
        [&service](const PortMapping::Request& r, PortMapping::Executor, PortMapping::Reply cb) -> std::shared_ptr<void> {
            service.request = r;
            service.reply = std::move(cb);
            auto h = std::make_shared<int>(0);
            // Once this returns, the lease is the only owner of the handle, so the weak pointer
            // expires as soon as the lease lets go.
            service.handle = h;
            return h;
        });
    std::vector<std::pair<std::uint32_t, std::uint16_t>> replies;
    // Port 50000 and interface 7 are what a matching answer has to repeat.
    auto start = [&] { lease->start(50000, 7, [&](std::uint32_t a, std::uint16_t p) { replies.emplace_back(a, p); }); };
    auto answer = [&](std::int32_t error, std::uint32_t interface, std::uint32_t protocol, std::uint16_t internal, std::uint32_t external,
                      std::uint16_t externalPort, std::uint32_t lifetime) {
        // The reply's own order differs from the helper's: the interface comes before the error,
        // and the external address before the protocol.
        service.reply({interface, error, external, protocol, internal, externalPort, lifetime});
    };

    start();
    EXPECT_EQ(service.request.protocol, 16u);
    EXPECT_EQ(service.request.internalPort, 50000);
    EXPECT_EQ(service.request.interfaceIndex, 7u);
    EXPECT_EQ(service.request.lifetime, 120u);
    answer(-65537, 7, 16, 50000, ip(8, 8, 8, 8), 61000, 120);      // an error: ignored
    answer(0, 7, 16, 50000, ip(100, 64, 1, 2), 61000, 120);        // not public: keep waiting
    answer(0, 7, 16, 50000, ip(8, 8, 8, 8), 0, 120);               // port 0
    answer(0, 7, 16, 50000, ip(8, 8, 8, 8), 61000, 0);             // lease time 0
    // None of the four answers is usable, but none ends the lease either, so the handle is still
    // held.
    EXPECT_TRUE(replies.empty());
    EXPECT_FALSE(service.handle.expired());
    // 48 is 16 + 32, so the UDP bit is found although another bit is set too.
    answer(0, 0, 48, 50000, ip(8, 8, 8, 8), 61000, 120);           // any interface, UDP among the protocols
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], std::make_pair(ip(8, 8, 8, 8), std::uint16_t(61000)));
    // 20 s is well past the 8 s limit, so a timer still running would have dropped the handle.
    Platform::MainActor::loop().advance(20s); // the time-out went with the first usable answer
    EXPECT_FALSE(service.handle.expired());
    answer(0, 7, 16, 50000, ip(1, 1, 1, 1), 61001, 120);           // a later answer replies again
    EXPECT_EQ(replies.size(), 2u);

    // Each row has one wrong value: interface 8 for 7, protocol 32 without the UDP bit, or port
    // 50001 for 50000. The rest of the answer is usable, so only the mismatch can hold it back.
    struct Wrong {
        std::uint32_t interface, protocol;
        std::uint16_t internal;
    } wrongs[] = {{8, 16, 50000}, {7, 32, 50000}, {7, 16, 50001}};
    for (auto w : wrongs) {
        replies.clear();
        // A new start drops whatever the lease still held and makes a new request, so the rounds
        // do not depend on each other.
        start();
        answer(0, w.interface, w.protocol, w.internal, ip(8, 8, 8, 8), 61000, 120);
        EXPECT_TRUE(replies.empty());
        EXPECT_TRUE(service.handle.expired()) << "the lease cancels itself";
    }

    // No usable answer within 8 s: the lease ends silently.
    replies.clear();
    // This start sets a new timer, so the 8 s count from here and not from an earlier request.
    start();
    Platform::MainActor::loop().advance(7999ms);
    EXPECT_FALSE(service.handle.expired());
    Platform::MainActor::loop().advance(1ms);
    // The time-out only cancels; the callback is not told, which is why replies stays empty.
    EXPECT_TRUE(service.handle.expired());
    EXPECT_TRUE(replies.empty());
    // Empties the shared loop, so that no task of this test is left for the next one.
    Platform::MainActor::loop().discardAll();
}
