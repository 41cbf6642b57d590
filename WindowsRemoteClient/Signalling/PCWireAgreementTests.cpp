// The scripted PC's own signalling wire (written apart from the client) and
// the client agree: frames, the envelope, the hello and the signed body, each
// way, and both refuse what the contract refuses. Literals are the contract's.
#include "testing/WindowsSignalWire.h"

#include "WindowsRemoteClient/Protocol/SignalHello.h"
#include "WindowsRemoteClient/Signalling/SignalConnection.h"
#include "WindowsRemoteClient/Signalling/WindowsPairing.h"

#include "Kaldrevian/Protocol/SignalRecords.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Json.h"

#include <gtest/gtest.h>

namespace WindowsRemoteClient {
namespace {

using namespace Testing;

const Platform::UUID kSession = *Platform::UUID::parse("5D3C1A7E-2B4F-4E8A-9C61-0F2D3B4A5C6D");
const Platform::UUID kNonce = *Platform::UUID::parse("11111111-2222-4333-8444-555555555555");

TEST(PCWireAgreement, FramesBothWaysAndTheLengthLimits) {
    const std::string json = R"({"hello":{"_0":{}}})";
    // Four big-endian length bytes, then the text.
    const Bytes framed = PCWire::frame(json);
    ASSERT_EQ(framed.size(), 4 + json.size());
    EXPECT_EQ((std::vector<std::uint8_t>(framed.begin(), framed.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 19}));
    EXPECT_EQ(PCWire::frame(json), signalFrame(Bytes(json.begin(), json.end())));
    struct Row {
        std::uint32_t length;
        bool accepted;
    };
    for (const auto& row : {Row{0, false}, Row{1, true}, Row{262'144, true}, Row{262'145, false}}) {
        SCOPED_TRACE(row.length);
        Bytes bytes{std::uint8_t(row.length >> 24), std::uint8_t(row.length >> 16), std::uint8_t(row.length >> 8),
                    std::uint8_t(row.length)};
        bytes.resize(4 + (row.accepted ? row.length : 0), 'x');
        PCWire::FrameReader ours;
        SignalFrameReader theirs;
        ours.append(bytes);
        theirs.push(bytes);
        std::string body;
        Bytes clientBody;
        const auto a = ours.next(body);
        const auto b = theirs.next(clientBody);
        EXPECT_EQ(a == PCWire::FrameReader::Status::frame, row.accepted);
        EXPECT_EQ(b == SignalFrameReader::Status::frame, row.accepted);
        EXPECT_EQ(a == PCWire::FrameReader::Status::invalidLength, !row.accepted);
        EXPECT_EQ(b == SignalFrameReader::Status::invalidLength, !row.accepted);
    }
}

TEST(PCWireAgreement, HellosEachWay) {
    // The PC's hello as the double writes it, read by the client.
    PCWire::Hello pc;
    pc.sessionID = kSession;
    pc.publicKey = Bytes(32, 7);
    pc.nonce = kNonce;
    pc.name = "Zorvik Windows";
    pc.windowsVideoMode = "sillWebRTC";
    pc.windowsS2Version = 1;
    pc.windowsSessionModesVersion = 1;
    pc.supportsFileSessions = true;
    pc.supportsSessionModes = true;
    pc.supportsLockedSession = true;
    const auto message = SignalMessage::decode(Platform::view(PCWire::Envelope::ofHello(pc.encode())));
    const SignalHello* read = message.asHello();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->sessionID, kSession);
    EXPECT_EQ(read->publicKey, Bytes(32, 7));
    EXPECT_EQ(read->nonce, kNonce);
    EXPECT_EQ(read->name, "Zorvik Windows");
    EXPECT_EQ(read->windowsVideoMode, "sillWebRTC");
    EXPECT_EQ(read->windowsS2Version, 1);
    EXPECT_EQ(read->windowsSessionModesVersion, 1);
    EXPECT_EQ(read->supportsSessionModes, true);
    EXPECT_FALSE(read->windowsRealtimeHEVCSettingsVersion);
    // UUIDs go in upper case, the key in standard base64.
    const auto object = Platform::Json::parse(pc.encode());
    EXPECT_EQ(object.find("sessionID")->asString(), "5D3C1A7E-2B4F-4E8A-9C61-0F2D3B4A5C6D");
    EXPECT_EQ(object.find("publicKey")->asString(), "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=");

    // The viewer's hello as the client writes it, read by the double.
    SignalHello viewer = makeHello(kSession, Bytes(32, 9), kNonce, "Zorvik iPhone", std::nullopt, {});
    viewer.windowsVideoMode = "realtimeHEVC";
    viewer.windowsRealtimeHEVCSettingsVersion = 1;
    viewer.windowsRealtimeKeyframeDeadlineVersion = 1;
    viewer.windowsChromaPreference = "444";
    const Bytes text = SignalMessage::hello(viewer).encode();
    const auto envelope = PCWire::Envelope::decode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    ASSERT_TRUE(envelope.hello);
    EXPECT_FALSE(envelope.signedSignal);
    EXPECT_EQ(envelope.hello->sessionID, kSession);
    EXPECT_EQ(envelope.hello->publicKey, Bytes(32, 9));
    EXPECT_EQ(envelope.hello->nonce, kNonce);
    EXPECT_EQ(envelope.hello->name, "Zorvik iPhone");
    EXPECT_EQ(envelope.hello->windowsVideoMode, "realtimeHEVC");
    EXPECT_EQ(envelope.hello->windowsRealtimeHEVCSettingsVersion, 1);
    EXPECT_EQ(envelope.hello->windowsRealtimeKeyframeDeadlineVersion, 1);
    EXPECT_EQ(envelope.hello->windowsChromaPreference, "444");
    EXPECT_FALSE(envelope.hello->windowsS2Version);
}

TEST(PCWireAgreement, BothRefuseWhatTheContractRefuses) {
    const std::string hello =
        R"({"sessionID":"5D3C1A7E-2B4F-4E8A-9C61-0F2D3B4A5C6D","publicKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=",)"
        R"("nonce":"11111111-2222-4333-8444-555555555555","name":"Zorvik Windows")";
    struct Row {
        const char* name;
        std::string text;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"minimal", R"({"hello":{"_0":)" + hello + "}}}", true},
        {"unknown keys beside the case", R"({"other":1,"hello":{"_0":)" + hello + "}}}", true},
        {"null optional", R"({"hello":{"_0":)" + hello + R"(,"windowsS2Version":null}}})", true},
        {"both cases", R"({"hello":{"_0":)" + hello + R"(}},"signed":{"_0":{"body":"","signature":""}}})", false},
        {"no case", R"({"other":{}})", false},
        {"a fractional version", R"({"hello":{"_0":)" + hello + R"(,"windowsS2Version":1.5}}})", false},
        {"a Boolean as a number", R"({"hello":{"_0":)" + hello + R"(,"supportsCurtain":0}}})", false},
        {"no name", R"({"hello":{"_0":)" + hello.substr(0, hello.find(R"(,"name")")) + "}}}", false},
        {"a UUID that is not one", R"({"hello":{"_0":{"sessionID":"x","publicKey":"","nonce":"y","name":"n"}}})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bool ours = true, theirs = true;
        try {
            PCWire::Envelope::decode(row.text);
        } catch (const PCWire::WireError&) {
            ours = false;
        }
        try {
            SignalMessage::decode(Platform::view(row.text));
        } catch (const std::exception&) {
            theirs = false;
        }
        EXPECT_EQ(ours, row.accepted);
        EXPECT_EQ(theirs, row.accepted);
    }
    try {
        PCWire::Envelope::decode(R"({"other":{}})");
        FAIL() << "no case accepted";
    } catch (const PCWire::WireError& e) {
        EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
    }
}

TEST(PCWireAgreement, SignedBodiesEachWay) {
    // The double's body, read by the client.
    PCWire::Body body;
    body.sessionID = kSession;
    body.recipient = std::string(64, 'a');
    body.nonce = kNonce;
    body.sequence = 7;
    body.kind = "answer";
    body.payload = Bytes{'{', '}'};
    const std::string text = body.encode();
    // The contract's order of keys.
    EXPECT_EQ(text, R"({"sessionID":"5D3C1A7E-2B4F-4E8A-9C61-0F2D3B4A5C6D","recipient":")" + std::string(64, 'a') +
                        R"(","nonce":"11111111-2222-4333-8444-555555555555","sequence":7,"kind":"answer","payload":"e30="})");
    const auto read = Kaldrevian::SignalBody::decode(Platform::view(text));
    EXPECT_EQ(read.sessionID, kSession);
    EXPECT_EQ(read.recipient, std::string(64, 'a'));
    EXPECT_EQ(read.nonce, kNonce);
    EXPECT_EQ(read.sequence, 7u);
    EXPECT_EQ(read.kind, "answer");
    EXPECT_EQ(read.payload, (Bytes{'{', '}'}));

    // The client's signed envelope, read by the double.
    const Bytes signature(64, 5);
    const Bytes envelope = SignalMessage::signedSignal(Kaldrevian::SignedSignal{Bytes(text.begin(), text.end()), signature}).encode();
    const auto ours = PCWire::Envelope::decode(std::string_view(reinterpret_cast<const char*>(envelope.data()), envelope.size()));
    ASSERT_TRUE(ours.signedSignal);
    EXPECT_EQ(ours.signedSignal->body, Bytes(text.begin(), text.end()));
    EXPECT_EQ(ours.signedSignal->signature, signature);
    const auto back = PCWire::Body::decode(ours.signedSignal->body);
    EXPECT_EQ(back.sequence, 7u);
    EXPECT_EQ(back.kind, "answer");
    // And the double's signed envelope, read by the client.
    const auto theirs = SignalMessage::decode(Platform::view(PCWire::Envelope::ofSigned({Bytes(text.begin(), text.end()), signature})));
    ASSERT_TRUE(theirs.asSigned());
    EXPECT_EQ(theirs.asSigned()->signature, signature);
}

// The pairing link: the PC's, read by the client, the client's, read by the
// PC's reader, and the rules both apply to a link.
TEST(PCWireAgreement, PairingLinksEachWayAndTheirRules) {
    PCWire::Pairing pc;
    pc.address = "192.168.1.20";
    pc.port = 50'123;
    pc.key = "00112233445566778899aabbccddeeff";
    pc.publicKey = Bytes(32, 7);
    const std::string link = pc.link();
    ASSERT_TRUE(link.starts_with("zorvik-windows://pair/"));
    // Standard padded base64 of the six keys.
    const auto json = Platform::base64Decode(std::string_view(link).substr(22));
    ASSERT_TRUE(json);
    EXPECT_EQ(Platform::toString(*json),
              R"({"version":1,"platform":"windows","address":"192.168.1.20","port":50123,)"
              R"("key":"00112233445566778899aabbccddeeff","publicKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="})");
    const auto read = WindowsPairing::parse("  " + link + "\n");
    EXPECT_EQ(read.version, 1);
    EXPECT_EQ(read.platform, "windows");
    EXPECT_EQ(read.address, "192.168.1.20");
    EXPECT_EQ(read.port, 50'123);
    EXPECT_EQ(read.key, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(read.publicKey, Bytes(32, 7));

    WindowsPairing client{1, "windows", "10.0.0.1", 9, "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", Bytes(32, 9)};
    const auto back = PCWire::Pairing::read(pairingLink(client));
    EXPECT_EQ(back.address, "10.0.0.1");
    EXPECT_EQ(back.port, 9);
    EXPECT_EQ(back.key, client.key) << "kept as written";
    EXPECT_EQ(back.publicKey, Bytes(32, 9));

    // One document changed at a time, each way the link rules look at it.
    auto linkOf = [](const std::string& object) { return "zorvik-windows://pair/" + Platform::base64Encode(Platform::view(object)); };
    auto document = [](const std::string& version, const std::string& platform, const std::string& address, const std::string& port,
                       const std::string& key, const std::string& publicKey) {
        return R"({"version":)" + version + R"(,"platform":")" + platform + R"(","address":")" + address + R"(","port":)" + port +
               R"(,"key":")" + key + R"(","publicKey":")" + publicKey + R"("})";
    };
    const std::string key = "00112233445566778899aabbccddeeff", publicKey = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
    auto withAddress = [&](const std::string& a) { return linkOf(document("1", "windows", a, "5000", key, publicKey)); };
    struct Row {
        const char* name;
        std::string link;
        bool accepted;
    };
    std::vector<Row> rows = {
        {"valid", withAddress("10.0.0.1"), true},
        {"172.16.0.1", withAddress("172.16.0.1"), true},
        {"172.31.255.255", withAddress("172.31.255.255"), true},
        {"169.254.10.10", withAddress("169.254.10.10"), true},
        {"leading zeros", withAddress("010.0.0.1"), true},
        {"172.32.0.1", withAddress("172.32.0.1"), false},
        {"192.169.1.1", withAddress("192.169.1.1"), false},
        {"loopback", withAddress("127.0.0.1"), false},
        {"public", withAddress("8.8.8.8"), false},
        {"three parts", withAddress("10.0.1"), false},
        {"an empty part", withAddress("10..0.1"), false},
        {"a part above 255", withAddress("10.0.256.1"), false},
        {"five parts", withAddress("10.0.0.1.1"), false},
        {"a sign", withAddress("10.+0.0.1"), false},
        {"version 2", linkOf(document("2", "windows", "10.0.0.1", "5000", key, publicKey)), false},
        {"Windows", linkOf(document("1", "Windows", "10.0.0.1", "5000", key, publicKey)), false},
        {"port 0", linkOf(document("1", "windows", "10.0.0.1", "0", key, publicKey)), false},
        {"port 65536", linkOf(document("1", "windows", "10.0.0.1", "65536", key, publicKey)), false},
        {"a 31-byte public key", linkOf(document("1", "windows", "10.0.0.1", "5000", key, Platform::base64Encode(Bytes(31, 7)))), false},
        {"an upper-case key in groups", linkOf(document("1", "windows", "10.0.0.1", "5000", "0011 2233 4455 6677 8899 AABB CCDD EEFF", publicKey)), true},
        {"31 digits", linkOf(document("1", "windows", "10.0.0.1", "5000", key.substr(1), publicKey)), false},
        {"33 digits", linkOf(document("1", "windows", "10.0.0.1", "5000", key + "0", publicKey)), false},
        {"a letter after f", linkOf(document("1", "windows", "10.0.0.1", "5000", "g" + key.substr(1), publicKey)), false},
        {"no port", linkOf(R"({"version":1,"platform":"windows","address":"10.0.0.1","key":")" + key + R"(","publicKey":")" + publicKey + R"("})"), false},
        {"the scheme in upper case", "ZORVIK-WINDOWS://pair/" + withAddress("10.0.0.1").substr(22), false},
        {"no final slash", "zorvik-windows://pair" + withAddress("10.0.0.1").substr(22), false},
    };
    // URL-safe base64 and missing padding: this filler makes the standard form hold "+", "/" and "=".
    const std::string padded = linkOf(R"({"fill":"?>?>?>?>",)" + document("1", "windows", "10.0.0.1", "5000", key, publicKey).substr(1));
    std::string body = padded.substr(22);
    ASSERT_NE(body.find('+'), std::string::npos);
    ASSERT_NE(body.find('/'), std::string::npos);
    ASSERT_EQ(body.back(), '=');
    std::string urlSafe = body, unpadded = padded;
    for (auto& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (unpadded.back() == '=') unpadded.pop_back();
    rows.push_back({"the filler in standard base64", padded, true});
    rows.push_back({"URL-safe base64", "zorvik-windows://pair/" + urlSafe, false});
    rows.push_back({"no padding", unpadded, false});
    // 2,048 UTF-8 bytes at most, the prefix included: unknown keys fill the document. Padded
    // base64 after the 22-byte prefix gives lengths of 22 + 4n, so 2,046 and 2,050 lie around the limit.
    auto ofLength = [&](std::size_t total) {
        for (std::size_t fill = 0; fill < total; ++fill) {
            const auto l = linkOf(R"({"fill":")" + std::string(fill, 'x') + R"(",)" + document("1", "windows", "10.0.0.1", "5000", key, publicKey).substr(1));
            if (l.size() == total) return l;
        }
        return std::string();
    };
    for (auto [total, accepted] : {std::pair{std::size_t(2046), true}, std::pair{std::size_t(2050), false}}) {
        const auto l = ofLength(total);
        ASSERT_EQ(l.size(), total);
        rows.push_back({accepted ? "2,046 bytes" : "2,050 bytes", l, accepted});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bool ours = true, theirs = true;
        try {
            PCWire::Pairing::read(row.link);
        } catch (const PCWire::WireError&) {
            ours = false;
        }
        try {
            WindowsPairing::parse(row.link);
        } catch (const std::exception&) {
            theirs = false;
        }
        EXPECT_EQ(ours, row.accepted);
        EXPECT_EQ(theirs, row.accepted);
    }
}

} // namespace
} // namespace WindowsRemoteClient
