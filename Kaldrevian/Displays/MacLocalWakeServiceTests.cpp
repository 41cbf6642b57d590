/*
 * Checks the name derivation on its own, then drives the wake service against a fake Avahi daemon
 * on a shared test bus. Each service test wraps the service in a recorder, calls configure or
 * stop, and turns the main loop until a callback arrives. It then compares what the service
 * reports about itself with what the daemon holds, since the two must agree on name, port and
 * withdrawal. Where nothing is supposed to happen, the loop runs for a fixed time first, so that a
 * late registration or notice would be caught.
 */
#include "Kaldrevian/Displays/MacLocalWakeService.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/LogOnce.h"
#include "Platform/Core/RunLoop.h"
#include "testing/FakeAvahi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kaldrevian {
namespace {

using Platform::MainActor::loop;

// Spelled out here rather than taken from failureText, so that a changed wording in the header
// fails these comparisons.
const std::string failure = "네트워크 깨우기를 준비하지 못했어요. 로컬 네트워크 권한과 연결을 확인해 주세요.";

// The default size is the one length the service accepts; key(2, 31) is the same fill one byte
// short and has to be refused.
Platform::Bytes key(std::uint8_t fill, std::size_t size = 32) { return Platform::Bytes(size, fill); }

TEST(LocalWakeServiceNameTest, DerivedFromA32ByteKeyOnly) {
    EXPECT_EQ(localWakeServiceName(key(0)), "zorvik-4cfbbe188e8878c570c112b3c1df74653ab5bb8a6b0b9e68");
    const auto name = localWakeServiceName(key(0xa7));
    ASSERT_TRUE(name);
    // 7 characters of prefix and 48 hex digits make 55.
    EXPECT_EQ(name->size(), 55u);
    EXPECT_EQ(name->rfind("zorvik-", 0), 0u);
    // The search starts at index 7, past the prefix, whose letters such as z are not hex digits.
    // npos then means the rest is lowercase hex.
    EXPECT_EQ(name->find_first_not_of("0123456789abcdef", 7), std::string::npos) << *name;
    EXPECT_EQ(localWakeServiceName(key(0xa7)), name) << "the same key, the same name";
    EXPECT_NE(localWakeServiceName(key(0xa8)), name);
    // One byte short, one byte over, empty and double length: the check is for exactly 32 bytes,
    // not for a minimum.
    for (std::size_t size : {0u, 31u, 33u, 64u}) EXPECT_FALSE(localWakeServiceName(key(0, size))) << size;
}

// Against the stand-in Avahi daemon on this process's test system bus.
class LocalWakeServiceTest : public ::testing::Test {
protected:
    // A fatal assertion in SetUp keeps the test body from running, which is why the tests use bus
    // without checking it.
    void SetUp() override {
        std::string why;
        bus = Testing::processSystemBus(&why);
        ASSERT_TRUE(bus) << why;
    }

    // The service with its notices and advertisements recorded.
    struct Recorded {
        MacLocalWakeService service;
        std::vector<std::optional<std::string>> notices;
        std::vector<std::pair<std::string, std::uint16_t>> advertised;
        // The callbacks hold this. The service's copy constructor is deleted, so a Recorded cannot
        // be copied or moved and the pointer stays right.
        Recorded() {
            service.onNotice = [this](const std::optional<std::string>& t) { notices.push_back(t); };
            service.onAdvertised = [this](const std::string& n, std::uint16_t p) { advertised.emplace_back(n, p); };
        }
    };

    // Turns the main loop, on which the service works, until the condition holds. The 30 seconds
    // are a ceiling for slow machines, not a fixed wait.
    static bool settle(const std::function<bool()>& pred) { return loop().runUntil(pred, Platform::seconds(30)); }

    Testing::DBusDaemon* bus = nullptr;
};

TEST_F(LocalWakeServiceTest, AdvertisesOneServiceOnTheListenersPort) {
    Testing::FakeAvahi avahi(bus->address());
    ASSERT_TRUE(avahi.ok());
    Recorded r;
    r.service.configure(key(1));
    // Waiting for either outcome lets a failure show at once as a wrong notice instead of as a
    // timeout.
    ASSERT_TRUE(settle([&] { return !r.advertised.empty() || !r.notices.empty(); }));
    ASSERT_EQ(r.notices, std::vector<std::optional<std::string>>{std::nullopt}) << "success clears the notice";
    const auto port = r.service.listenerPort();
    ASSERT_TRUE(port && *port != 0);
    const auto services = avahi.established();
    ASSERT_EQ(services.size(), 1u);
    const auto& s = services[0];
    EXPECT_EQ(s.name, *localWakeServiceName(key(1)));
    EXPECT_EQ(s.type, "_zorvik-wake._tcp");
    EXPECT_EQ(s.domain, "local");
    EXPECT_EQ(s.host, "") << "no host name";
    EXPECT_EQ(s.port, *port);
    EXPECT_TRUE(s.txt.empty()) << "no TXT record";
    EXPECT_EQ(s.interface, -1) << "any interface";
    EXPECT_EQ(s.protocol, -1) << "any protocol";
    EXPECT_EQ(r.advertised, (std::vector<std::pair<std::string, std::uint16_t>>{{s.name, *port}}));
    EXPECT_TRUE(r.service.advertised());
    EXPECT_EQ(r.service.name(), s.name);

    // The same key again keeps the listener and the registration.
    r.service.configure(key(1));
    // The predicate stays false, so the loop runs the full 200 ms. A needless second registration
    // would have time to reach the daemon before the calls are counted.
    loop().runUntil([] { return false; }, Platform::milliseconds(200));
    EXPECT_EQ(avahi.addServiceCalls(), 1);
    EXPECT_EQ(r.service.listenerPort(), port);
    EXPECT_TRUE(r.service.advertised());

    // Another key replaces both.
    r.service.configure(key(2));
    // No loop turn lies between configure and this check: the old advertisement has to be gone
    // when configure returns, not when the new one is confirmed.
    EXPECT_FALSE(r.service.advertised());
    // The entry for the first key is still in the vector, so the second advertisement makes the
    // size 2.
    ASSERT_TRUE(settle([&] { return r.advertised.size() == 2; }));
    const auto replaced = avahi.established();
    ASSERT_EQ(replaced.size(), 1u) << "the first registration is withdrawn";
    EXPECT_EQ(replaced[0].name, *localWakeServiceName(key(2)));
    EXPECT_EQ(replaced[0].port, r.service.listenerPort());

    // A key of another length stops everything, without a notice.
    const auto notices = r.notices.size();
    // The checks that follow run without a loop turn, so a refused key has to clear the name,
    // listener and registration inside configure.
    r.service.configure(key(2, 31));
    EXPECT_FALSE(r.service.name());
    EXPECT_FALSE(r.service.listenerPort());
    EXPECT_FALSE(r.service.hasRegistration());
    EXPECT_TRUE(avahi.established().empty()) << "withdrawn from the daemon";
    r.service.configure(key(2));
    ASSERT_TRUE(settle([&] { return r.advertised.size() == 3; }));
    r.service.configure(key(2, 33));
    EXPECT_FALSE(r.service.name());
    EXPECT_TRUE(avahi.established().empty());
    // Gives a late notice time to arrive. The count was taken after the second advertisement; the
    // third adds one empty notice, and the 31 and 33 byte keys add none, hence notices + 1.
    loop().runUntil([] { return false; }, Platform::milliseconds(200));
    EXPECT_EQ(r.notices.size(), notices + 1) << "only the third advertisement's clearing";
}

TEST_F(LocalWakeServiceTest, AConnectionToThePortIsClosedAtOnce) {
    Testing::FakeAvahi avahi(bus->address());
    ASSERT_TRUE(avahi.ok());
    Recorded r;
    r.service.configure(key(3));
    ASSERT_TRUE(settle([&] { return !r.advertised.empty(); }));
    const auto port = *r.service.listenerPort();
    // The one advertised port has to answer over both IPv4 and IPv6.
    for (int family : {AF_INET, AF_INET6}) {
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int rc;
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // A missing IPv6 loopback is tolerated, but a failed IPv4 connection falls through to the
        // assertion below.
        if (family == AF_INET6 && rc != 0) {
            ::close(fd); // no IPv6 loopback on this machine
            continue;
        }
        ASSERT_EQ(rc, 0) << "family " << family;
        // The host closes it: the client reads end of file (or a reset).
        bool closed = false;
        // Polls with a zero timeout so that the main loop keeps turning; a blocking read here
        // would hold that loop. If the time runs out, closed stays false and the check after the
        // close fails.
        settle([&] {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return false;
            char c;
            // End of file reads as 0 and a reset as -1, and both count as closed. A byte of data
            // reads as 1 and fails the test.
            closed = ::read(fd, &c, 1) <= 0;
            return true;
        });
        ::close(fd);
        EXPECT_TRUE(closed) << "family " << family;
    }
    EXPECT_TRUE(r.service.advertised()) << "the listener stays";
}

TEST_F(LocalWakeServiceTest, ANameConflictStopsTheServiceAndKeepsTheName) {
    Testing::FakeAvahi avahi(bus->address());
    ASSERT_TRUE(avahi.ok());
    const std::string name = *localWakeServiceName(key(4));
    // Another client of this daemon holds the name.
    Recorded first, second;
    first.service.configure(key(4));
    ASSERT_TRUE(settle([&] { return !first.advertised.empty(); }));
    second.service.configure(key(4));
    ASSERT_TRUE(settle([&] { return !second.notices.empty(); }));
    EXPECT_EQ(second.notices, std::vector<std::optional<std::string>>{failure});
    EXPECT_TRUE(second.advertised.empty());
    // A conflict is a full stop: the name, port and registration go together, just as after
    // stop().
    EXPECT_FALSE(second.service.name());
    EXPECT_FALSE(second.service.listenerPort());
    EXPECT_FALSE(second.service.hasRegistration());
    EXPECT_TRUE(first.service.advertised()) << "the holder keeps it";

    // Another host on the network answers for the name after the commit.
    first.service.stop();
    // The first service has stopped by now, so the third one's conflict can come from the network
    // claim alone and not from the local holder.
    avahi.claimOnNetwork(name);
    Recorded third;
    third.service.configure(key(4));
    ASSERT_TRUE(settle([&] { return !third.notices.empty(); }));
    EXPECT_EQ(third.notices, std::vector<std::optional<std::string>>{failure});
    EXPECT_FALSE(third.service.hasRegistration());
    EXPECT_FALSE(third.service.listenerPort());
    loop().runUntil([] { return false; }, Platform::milliseconds(300));
    EXPECT_EQ(third.notices.size(), 1u) << "no retry";
    // Avahi clients commonly take an alternative name on a collision. Here the name is derived
    // from the key, so a renamed service would no longer match localWakeServiceName.
    for (const auto& s : avahi.added()) EXPECT_EQ(s.name, name) << "never another name";
    // One add per service: first, second and third. A higher count would mean that a refused add
    // was tried again.
    EXPECT_EQ(avahi.addServiceCalls(), 3);
}

TEST_F(LocalWakeServiceTest, NoDaemonOrALostOneIsTheFailureText) {
    {
        Recorded r; // nothing owns the daemon's name on the bus
        r.service.configure(key(5));
        ASSERT_TRUE(settle([&] { return !r.notices.empty(); }));
        EXPECT_EQ(r.notices, std::vector<std::optional<std::string>>{failure});
        EXPECT_FALSE(r.service.name());
        EXPECT_FALSE(r.service.listenerPort());
    }
    // Held by pointer so that the daemon can be dropped in the middle of the test, after the
    // service has advertised.
    auto avahi = std::make_unique<Testing::FakeAvahi>(bus->address());
    ASSERT_TRUE(avahi->ok());
    Recorded r;
    r.service.configure(key(5));
    ASSERT_TRUE(settle([&] { return !r.advertised.empty(); }));
    avahi.reset(); // the daemon goes away
    // The first notice is the empty one from the successful advertisement; the loss of the daemon
    // adds the second.
    ASSERT_TRUE(settle([&] { return r.notices.size() == 2; }));
    EXPECT_EQ(r.notices.back(), failure);
    EXPECT_FALSE(r.service.hasRegistration());
    EXPECT_FALSE(r.service.advertised());
}

TEST_F(LocalWakeServiceTest, AMissingDaemonIsAnErrorOnceAndANoticeAfter) {
    // The memory of what was already logged outlives a single test. Without this, an earlier test
    // with no daemon could have used up the one error-level record.
    Platform::forgetOccurrencesForTesting();
    Platform::LogCapture capture;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Recorded r; // nothing owns the daemon's name on the bus
        // A new service and a new key (fill 6, 7, 8) on each round show that the error is logged
        // once across services, not once per service or key.
        r.service.configure(key(std::uint8_t(6 + attempt)));
        ASSERT_TRUE(settle([&] { return !r.notices.empty(); })) << attempt;
        EXPECT_EQ(r.notices, std::vector<std::optional<std::string>>{failure}) << "the owner hears every time";
    }
    std::vector<Platform::Log::Level> levels;
    for (const auto& rec : capture.records())
        if (rec.category == "LocalWake" && rec.event == "local_wake_failed") levels.push_back(rec.level);
    EXPECT_EQ(levels, (std::vector<Platform::Log::Level>{Platform::Log::Level::error, Platform::Log::Level::notice,
                                                        Platform::Log::Level::notice}));
}

TEST_F(LocalWakeServiceTest, AStopBeforeTheListenerIsReadyLeavesNothing) {
    Testing::FakeAvahi avahi(bus->address());
    ASSERT_TRUE(avahi.ok());
    Recorded r;
    r.service.configure(key(6));
    // Stops before the loop has turned, so a ready state already under way arrives at a stopped
    // service.
    r.service.stop();
    loop().runUntil([] { return false; }, Platform::milliseconds(300));
    EXPECT_EQ(avahi.addServiceCalls(), 0) << "the stale ready state registers nothing";
    EXPECT_TRUE(r.notices.empty());
    // Released while registering: withdrawn without a reply.
    {
        Recorded gone;
        gone.service.configure(key(6));
        // Ends at the first sign of a registration, without waiting for onAdvertised. Leaving the
        // scope then destroys the service while the daemon may still be working on it.
        loop().runUntil([&] { return gone.service.hasRegistration(); }, Platform::seconds(10));
    }
    loop().runUntil([] { return false; }, Platform::milliseconds(300));
    EXPECT_TRUE(avahi.established().empty());
}

} // namespace
} // namespace Kaldrevian
