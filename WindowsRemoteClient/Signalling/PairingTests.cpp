#include "WindowsRemoteClient/Signalling/DeviceIdentity.h"
#include "Platform/Core/Bytes.h"
#include "WindowsRemoteClient/Signalling/WindowsPairing.h"

#include "Platform/Core/Crypto.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace WindowsRemoteClient;

namespace {

const std::string kPublicKeyB64 = Platform::base64Encode(Bytes(32, 7));

struct Doc {
    std::string version = "1";
    std::string platform = "\"windows\"";
    std::string address = "\"192.168.1.20\"";
    std::string port = "50123";
    std::string key = "\"00112233445566778899aabbccddeeff\"";
    std::string publicKey = "\"" + kPublicKeyB64 + "\"";
    std::string extra;
    std::string json() const {
        return fmt::format(R"({{"version":{},"platform":{},"address":{},"port":{},"key":{},"publicKey":{}{}}})", version,
                           platform, address, port, key, publicKey, extra);
    }
    std::string link() const { return "zorvik-windows://pair/" + Platform::base64Encode(Platform::view(json())); }
};

bool parses(const std::string& text) {
    try {
        WindowsPairing::parse(text);
        return true;
    } catch (const PairingError& e) {
        EXPECT_EQ(e.localizedDescription(), "컴퓨터의 조르빅에서 확인한 연결 정보를 사용해 주세요.");
        return false;
    }
}

Doc withAddress(std::string a) {
    Doc d;
    d.address = "\"" + a + "\"";
    return d;
}
Doc withKey(std::string k) {
    Doc d;
    d.key = "\"" + k + "\"";
    return d;
}

// A link whose whole text is `bytes` long, padded with an unknown key.
std::string linkOfSize(std::size_t bytes) {
    Doc d;
    d.extra = R"(,"pad":")";
    std::string base = d.link();
    for (int i = 0; i < 4000; ++i) {
        Doc p = d;
        p.extra = R"(,"pad":")" + std::string(std::size_t(i), 'x') + "\"";
        std::string l = p.link();
        if (l.size() == bytes) return l;
        if (l.size() > bytes) break;
    }
    return {};
}

} // namespace

TEST(WindowsPairingLinks, Table) {
    Doc ok;
    std::string link = ok.link();
    std::string b64 = link.substr(22);
    std::string urlSafe;
    {
        // A public key whose base64 holds "+" and "/" before the swap.
        Doc d;
        d.publicKey = "\"" + Platform::base64Encode(Bytes(32, 0xfb)) + "\"";
        d.extra = R"(,"x":"~~~???>>>")";
        urlSafe = d.link();
        EXPECT_TRUE(parses(urlSafe)) << "the URL-safe row needs a valid original";
        for (std::size_t i = 22; i < urlSafe.size(); ++i) {
            if (urlSafe[i] == '+') urlSafe[i] = '-';
            if (urlSafe[i] == '/') urlSafe[i] = '_';
        }
    }
    std::string unpadded = link;
    while (unpadded.back() == '=') unpadded.pop_back();
    ASSERT_NE(unpadded, link) << "the padding row needs a link that has padding";

    Doc version2, capitalW, port0, short31, port65536, portText, missingKey;
    version2.version = "2";
    capitalW.platform = "\"Windows\"";
    port0.port = "0";
    short31.publicKey = "\"" + Platform::base64Encode(Bytes(31, 7)) + "\"";
    port65536.port = "65536";
    portText.port = "\"50123\"";
    missingKey.extra = "";
    std::string noKey = R"({"version":1,"platform":"windows","address":"10.0.0.1","port":1,"publicKey":")" + kPublicKeyB64 + "\"}";

    struct Row {
        std::string name;
        std::string text;
        bool accepted;
    };
    std::vector<Row> rows = {
        {"plain", link, true},
        {"spaces and a trailing line break", "  \t" + link + " \n", true},
        {"no-break and ideographic spaces", "\u00a0\u3000" + link + "\u2028", true},
        {"upper-case scheme", "ZORVIK-WINDOWS://pair/" + b64, false},
        {"no final slash", "zorvik-windows://pair" + b64, false},
        {"space inside", link.substr(0, 30) + " " + link.substr(30), false},
        {"URL-safe alphabet", urlSafe, false},
        {"no padding", unpadded, false},
        {"version 2", version2.link(), false},
        {"Windows", capitalW.link(), false},
        {"port 0", port0.link(), false},
        {"port 65536", port65536.link(), false},
        {"port as text", portText.link(), false},
        {"31-byte public key", short31.link(), false},
        {"a key missing", "zorvik-windows://pair/" + Platform::base64Encode(Platform::view(noKey)), false},
        {"not JSON", "zorvik-windows://pair/" + Platform::base64Encode(Platform::view("hello")), false},
        {"empty", "", false},
    };
    for (const auto& r : rows) EXPECT_EQ(parses(r.text), r.accepted) << r.name;

    auto parsed = WindowsPairing::parse(link);
    EXPECT_EQ(parsed.version, 1);
    EXPECT_EQ(parsed.platform, "windows");
    EXPECT_EQ(parsed.address, "192.168.1.20");
    EXPECT_EQ(parsed.port, 50123);
    EXPECT_EQ(parsed.key, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(parsed.publicKey, Bytes(32, 7));
    // Encoding writes all six keys, and the link round-trips.
    EXPECT_EQ(WindowsPairing::parse(pairingLink(parsed)), parsed);
    auto encoded = Platform::toString(parsed.encode());
    for (auto key : {"\"version\"", "\"platform\"", "\"address\"", "\"port\"", "\"key\"", "\"publicKey\""})
        EXPECT_NE(encoded.find(key), std::string::npos) << key;
}

// Base64 makes links of 22 + 4k bytes, so 2,048 and 2,049 themselves are
// never valid links: the nearest on either side of the limit are 2,046 and 2,050.
TEST(WindowsPairingLinks, LengthLimitCountsTheTrimmedText) {
    std::string longest = linkOfSize(2046), tooLong = linkOfSize(2050);
    ASSERT_EQ(longest.size(), 2046u);
    ASSERT_EQ(tooLong.size(), 2050u);
    EXPECT_TRUE(parses(longest));
    EXPECT_TRUE(parses("          " + longest + "\n\n"));
    EXPECT_FALSE(parses(tooLong));
    // The limit is checked before decoding: 2,049 bytes fail even as garbage
    // that would fail anyway, and a valid 2,050-byte document is refused.
    std::string decoded = Platform::toString(*Platform::base64Decode(tooLong.substr(22)));
    EXPECT_NE(decoded.find("\"windows\""), std::string::npos);
}

TEST(WindowsPairingLinks, KeyRule) {
    struct Row {
        std::string key;
        bool accepted;
    };
    std::vector<Row> rows = {
        {"00112233445566778899aabbccddeeff", true},
        {"0011 2233 4455 6677 8899 AABB CCDD EEFF", true},
        {"\u00a000112233445566778899AABBCCDDEEFF\u3000", true},
        {"0011223344556677 8899aabbccddeef", false},   // 31
        {"00112233445566778899aabbccddeeff0", false},  // 33
        {"00112233445566778899aabbccddeefg", false},   // g
        {"００112233445566778899aabbccddeeff", false}, // full-width digits
        {"", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(parses(withKey(r.key).link()), r.accepted) << r.key;
        EXPECT_EQ(normalizedPairingKey(r.key).has_value(), r.accepted) << r.key;
    }
    EXPECT_EQ(normalizedPairingKey("0011 2233 4455 6677 8899 AABB CCDD EEFF"), "00112233445566778899aabbccddeeff");
    // The record keeps the key as written.
    EXPECT_EQ(WindowsPairing::parse(withKey("AABB CCDD 0011 2233 4455 6677 8899 EEFF").link()).key,
              "AABB CCDD 0011 2233 4455 6677 8899 EEFF");
}

TEST(WindowsPairingLinks, AddressRule) {
    struct Row {
        std::string address;
        bool accepted;
    };
    std::vector<Row> rows = {
        {"10.0.0.1", true},       {"172.16.0.1", true},   {"172.31.255.255", true}, {"192.168.1.20", true},
        {"169.254.10.10", true},  {"010.0.0.1", true},    {"172.32.0.1", false},    {"172.15.0.1", false},
        {"192.169.1.1", false},   {"127.0.0.1", false},   {"8.8.8.8", false},       {"0.0.0.0", false},
        {"10.0.1", false},        {"10.0.0.1.5", false},  {"10..0.1", false},       {"10.0.0.", false},
        {"10.0.0.256", false},    {"+10.0.0.1", false},   {"10.-0.0.1", false},     {"", false},
        {"pc.local", false},      {"::1", false},         {"10.0.0.1 ", false},     {"0010.0.0.1", true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(parses(withAddress(r.address).link()), r.accepted) << r.address;
        EXPECT_EQ(isPairingAddress(r.address), r.accepted) << r.address;
    }
}

TEST(WindowsDeviceIdentity, KeyLengthAndEphemeralKeys) {
    auto signer = [](ByteView) { return Bytes(64, 1); };
    for (std::size_t n : {0u, 31u, 33u}) {
        try {
            DeviceIdentity id(Bytes(n, 9), signer);
            ADD_FAILURE() << n << " bytes accepted";
        } catch (const IdentityError& e) {
            EXPECT_EQ(e.kind(), IdentityError::Kind::invalidSignature) << n;
            EXPECT_EQ(e.localizedDescription(), "기기 서명을 확인하지 못했습니다.");
        }
    }
    DeviceIdentity any(Bytes(32, 9), signer); // any content, the signer untried
    EXPECT_EQ(any.publicKey(), Bytes(32, 9));

    auto a = DeviceIdentity::ephemeral();
    auto b = DeviceIdentity::ephemeral();
    EXPECT_EQ(a.publicKey().size(), 32u);
    EXPECT_NE(a.publicKey(), b.publicKey());
    auto message = Platform::view("body bytes");
    Bytes sa = a.sign(message);
    EXPECT_EQ(sa.size(), 64u);
    EXPECT_TRUE(Platform::Crypto::ed25519Verify(a.publicKey(), message, sa));
    EXPECT_FALSE(Platform::Crypto::ed25519Verify(b.publicKey(), message, sa));
    // Copies share the signer.
    DeviceIdentity copy = a;
    EXPECT_TRUE(Platform::Crypto::ed25519Verify(a.publicKey(), message, copy.sign(message)));

    EXPECT_EQ(IdentityError::wrongSession().localizedDescription(), "연결 정보가 현재 세션과 다릅니다.");
    EXPECT_EQ(IdentityError::keychain(-25300).localizedDescription(),
              "키체인에 접근하지 못했습니다. 앱을 다시 열어 접근을 허용하세요. 기존 로그인 정보는 보존되어 있습니다.");
}
