#include "Kaldrevian/Protocol/NetworkAddress.h"
#include <gtest/gtest.h>

using namespace Kaldrevian;

namespace {
struct AddressCase {
    const char* text;
    bool expected;
};
} // namespace

TEST(NetworkAddress, LocalNetworkTest) {
    const AddressCase cases[] = {
        {"10.0.0.1", true}, {"172.31.255.255", true}, {"169.254.3.4", true}, {"192.168.1.20", true}, {"172.16.0.0", true},
        {"172.32.0.1", false}, {"172.15.0.1", false}, {"8.8.8.8", false}, {"127.0.0.1", false}, {"010.0.0.1", false},
        {"+10.0.0.1", false}, {"10.0.0.1.", false}, {" 10.0.0.1", false}, {"10.0.0", false}, {"10.0.0.256", false},
        {"", false}, {"fd00::1", true}, {"FD12:3456::1", true}, {"fc00::", true}, {"fe80::1", false}, {"fd00::1%en0", false},
        {"fd00::zz", false}, {"::1", false}, {"2001:db8::1", false},
        {"fd00:0000:0000:0000:0000:0000:0000:00001", false}, // 40 characters
    };
    for (const auto& c : cases) EXPECT_EQ(isLocalNetworkAddress(c.text), c.expected) << c.text;
}

TEST(NetworkAddress, PublicAddressTest) {
    const AddressCase cases[] = {
        {"8.8.8.8", true}, {"100.63.1.1", true}, {"100.128.0.1", true}, {"169.253.1.1", true}, {"172.15.0.1", true},
        {"172.32.0.1", true}, {"192.88.98.1", true}, {"198.51.99.1", true}, {"203.0.114.1", true}, {"223.255.255.255", true},
        {"1.0.0.1", true},
        {"0.1.2.3", false}, {"10.0.0.1", false}, {"127.0.0.1", false}, {"100.64.0.1", false}, {"169.254.10.1", false},
        {"172.16.5.5", false}, {"192.0.2.1", false}, {"192.0.0.9", false}, {"192.168.1.1", false}, {"192.88.99.1", false},
        {"198.18.0.1", false}, {"198.19.255.1", false}, {"198.51.100.7", false}, {"203.0.113.5", false}, {"224.0.0.1", false},
        {"255.255.255.255", false},
        // Only 192.0.0.0/24 and 192.0.2.0/24 are special within 192.0/16.
        {"192.0.1.1", true}, {"192.0.3.1", true}, {"192.0.100.1", true},
        // Written forms that are neither canonical IPv4 nor IPv6.
        {"010.1.1.1", false}, {"1.2.3", false}, {"1.2.3.4.5", false}, {"1.2.3.256", false}, {" 8.8.8.8", false},
        {"8.8.8.8.", false}, {"", false},
        {"2606:4700::1", true}, {"2001:4860::8888", true}, {"2606:4700::1%eth0", false}, {"2001:db8::1", false},
        {"2001::1", false}, {"2002:c000:204::1", false}, {"fe80::1", false}, {"::1", false}, {"fd00::1", false},
        {"::ffff:8.8.8.8", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPublicAddress(c.text), c.expected) << c.text;
    EXPECT_EQ(isPublicNetworkAddress("192.0.1.1"), isPublicAddress("192.0.1.1"));
}

TEST(NetworkAddress, DirectCandidateLines) {
    struct Case {
        const char* line;
        bool direct;
    };
    const Case cases[] = {
        {"candidate:1 1 udp 2122260223 192.168.1.2 54321 typ host generation 0", true},
        {"candidate:2 1 udp 1686052607 203.0.113.9 54321 typ srflx raddr 192.168.1.2 rport 54321", true},
        {"candidate:3 1 udp 1686052607 203.0.113.9 54321 typ prflx", true},
        {"candidate:4 1 udp 41885439 198.51.100.3 3478 typ relay raddr 203.0.113.9 rport 54321", false},
        {"candidate:5 1 udp 2122260223 192.168.1.2 54321 x typ", false}, // eight fields ending with typ
        {"candidate:6 1 udp 2122260223 192.168.1.2 typ host", false},    // seven fields
        {"cand:7 1 udp 2122260223 192.168.1.2 54321 typ host", false},
        {"candidate:8\t1  udp 2122260223 192.168.1.2 54321   typ host", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isDirectICECandidateLine(c.line), c.direct) << c.line;
}

TEST(NetworkAddress, DescriptionsWithOnlyDirectCandidates) {
    const std::string host = "a=candidate:1 1 udp 2122260223 192.168.1.2 54321 typ host generation 0";
    const std::string srflx = "a=candidate:2 1 udp 1686052607 203.0.113.9 54321 typ srflx raddr 0.0.0.0 rport 0";
    const std::string relay = "a=candidate:3 1 udp 41885439 198.51.100.3 3478 typ relay raddr 0.0.0.0 rport 0";
    EXPECT_TRUE(sdpHasOnlyDirectCandidates("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n" + host + "\r\n" + srflx + "\r\n"));
    EXPECT_FALSE(sdpHasOnlyDirectCandidates("v=0\r\n" + host + "\r\n" + relay + "\r\n"));
    EXPECT_FALSE(sdpHasOnlyDirectCandidates("v=0\n" + relay)); // last line without a break
    EXPECT_FALSE(sdpHasOnlyDirectCandidates("v=0\xE2\x80\xA8" + relay)); // Unicode line separator
    EXPECT_TRUE(sdpHasOnlyDirectCandidates("v=0\r\ns=-\r\n"));
    EXPECT_TRUE(sdpHasOnlyDirectCandidates(""));
    EXPECT_TRUE(sdpHasOnlyDirectCandidates("a=end-of-candidates\r\n"));
}
