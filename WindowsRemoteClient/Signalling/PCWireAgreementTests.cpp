// The scripted PC's own signalling wire (written apart from the client) and
// the client agree: frames, the envelope, the hello and the signed body, each
// way, and both refuse what the contract refuses. Literals are the contract's.
#include "testing/WindowsSignalWire.h"

#include "WindowsRemoteClient/Protocol/SignalHello.h"
#include "WindowsRemoteClient/Signalling/SignalConnection.h"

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

} // namespace
} // namespace WindowsRemoteClient
