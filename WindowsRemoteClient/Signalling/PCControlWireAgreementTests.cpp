// The scripted PC's own control-message codec (written apart from the
// client) and the client agree on the cases the PC answers with it, each
// way, and both refuse the same malformed messages. Literals are the
// contract's.
#include "testing/WindowsControlWire.h"

#include "WindowsRemoteClient/Protocol/ControlMessage.h"

#include "Platform/Core/Bytes.h"
#include "Platform/Core/Json.h"

#include <gtest/gtest.h>

namespace WindowsRemoteClient {
namespace pc_control_wire {

using namespace Testing;

const Platform::UUID kSession = *Platform::UUID::parse("5D3C1A7E-2B4F-4E8A-9C61-0F2D3B4A5C6D");
const Platform::UUID kEpoch = *Platform::UUID::parse("11111111-2222-4333-8444-555555555555");
const Platform::UUID kRequest = *Platform::UUID::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(PCControlWireAgreement, TheCaseKeysAreTheClientsAndTheContracts) {
    const auto& ours = PCWire::controlKeys();
    const auto& theirs = ControlMessage::caseKeys();
    ASSERT_EQ(ours.size(), 47u);
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << i;
    // A few from the contract's table, at both ends and the middle.
    EXPECT_EQ(ours.front(), "s1ReportEntry");
    EXPECT_EQ(ours[27], "changingDisplay");
    EXPECT_EQ(ours.back(), "sessionEnded");
}

TEST(PCControlWireAgreement, ClockProbeAndSampleEachWay) {
    // The viewer's probe as the client writes it, read by the PC.
    WindowsInputClockProbe probe{kSession, kEpoch, kRequest};
    const auto m = PCWire::Control::decode(text(ControlMessage{ControlMessage::ClockProbe{probe}}.encode()));
    EXPECT_EQ(m.key, "inputClockProbe");
    const auto read = PCWire::ClockProbe::read(m.value());
    EXPECT_EQ(read.sessionID, kSession);
    EXPECT_EQ(read.epoch, kEpoch);
    EXPECT_EQ(read.requestID, kRequest);

    // The PC's sample, read by the client; with and without the two optional stamps.
    for (const bool monotonic : {true, false}) {
        SCOPED_TRACE(monotonic);
        PCWire::ClockSample s{kSession, kEpoch, kRequest, 1'700'000'000'123, 1'700'000'000'125, std::nullopt, std::nullopt};
        if (monotonic) {
            s.hostReceivedMonotonicUS = 5'000'000;
            s.hostSentMonotonicUS = 5'002'000;
        }
        const auto json = PCWire::clockSample(s);
        const auto message = ControlMessage::decode(Platform::view(json));
        const auto* sample = message.as<ControlMessage::ClockSample>();
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->_0.sessionID, kSession);
        EXPECT_EQ(sample->_0.epoch, kEpoch);
        EXPECT_EQ(sample->_0.requestID, kRequest);
        EXPECT_EQ(sample->_0.hostReceivedMS, 1'700'000'000'123);
        EXPECT_EQ(sample->_0.hostSentMS, 1'700'000'000'125);
        EXPECT_EQ(sample->_0.hostSentMonotonicUS.has_value(), monotonic);
        // Absent optionals are left out; UUIDs in upper case.
        const auto object = Platform::Json::parse(json);
        const auto* inner = object.find("inputClockSample")->find("_0");
        EXPECT_EQ(inner->find("hostReceivedMonotonicUS") != nullptr, monotonic);
        EXPECT_EQ(inner->find("requestID")->asString(), "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    }
}

TEST(PCControlWireAgreement, ScalarCasesEachWay) {
    // endSession from the client, read by the PC; its answer read by the client.
    const auto ending = PCWire::Control::decode(text(ControlMessage{ControlMessage::EndSession{kSession}}.encode()));
    EXPECT_EQ(ending.key, "endSession");
    EXPECT_EQ(PCWire::readUUIDValue(ending.value()), kSession);
    EXPECT_EQ(PCWire::sessionEnded(kSession), R"({"sessionEnded":{"_0":"5D3C1A7E-2B4F-4E8A-9C61-0F2D3B4A5C6D"}})");
    const auto* ended = ControlMessage::decode(Platform::view(PCWire::sessionEnded(kSession))).as<ControlMessage::SessionEnded>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->_0, kSession);

    EXPECT_EQ(PCWire::lockState(true), R"({"lockState":{"_0":true}})");
    const auto* locked = ControlMessage::decode(Platform::view(PCWire::lockState(true))).as<ControlMessage::LockState>();
    ASSERT_TRUE(locked);
    EXPECT_TRUE(locked->_0);

    const auto fetch = PCWire::Control::decode(text(ControlMessage{ControlMessage::ClipboardRequest{kRequest}}.encode()));
    EXPECT_EQ(fetch.key, "clipboardRequest");
    EXPECT_EQ(PCWire::readUUIDValue(fetch.value()), kRequest);
    const auto* clip =
        ControlMessage::decode(Platform::view(PCWire::clipboardText(kRequest, "한글 \"quoted\""))).as<ControlMessage::ClipboardText>();
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->_0, kRequest);
    EXPECT_EQ(clip->_1, "한글 \"quoted\"");
}

TEST(PCControlWireAgreement, BothReadAndRefuseTheSameMessages) {
    const std::string sid = R"("5D3C1A7E-2B4F-4E8A-9C61-0F2D3B4A5C6D")";
    struct Row {
        const char* name;
        std::string text;
        bool envelopeRead; // the one-key object
        const char* error; // the PC's error text when the envelope is refused
    };
    const std::vector<Row> rows = {
        {"one case", R"({"endSession":{"_0":)" + sid + "}}", true, nullptr},
        {"one case and an unknown member", R"({"other":1,"endSession":{"_0":)" + sid + "}}", true, nullptr},
        {"changingDisplay with members", R"({"changingDisplay":{"x":1}})", true, nullptr},
        {"empty object", "{}", false, "Invalid number of keys found, expected one."},
        {"unknown name alone", R"({"endsession":{"_0":)" + sid + "}}", false, "Invalid number of keys found, expected one."},
        {"two cases", R"({"lockState":{"_0":true},"endSession":{"_0":)" + sid + "}}", false,
         "Invalid number of keys found, expected one."},
        {"null under the key", R"({"changingDisplay":null})", false, nullptr},
        {"array under the key", R"({"changingDisplay":[]})", false, nullptr},
        {"not an object", "[]", false, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bool ours = true;
        try {
            PCWire::Control::decode(row.text);
        } catch (const PCWire::WireError& e) {
            ours = false;
            if (row.error) {
                EXPECT_STREQ(e.what(), row.error);
            }
        }
        bool theirs = true;
        try {
            ControlMessage::decode(Platform::view(row.text));
        } catch (const std::exception&) {
            theirs = false;
        }
        EXPECT_EQ(ours, row.envelopeRead);
        EXPECT_EQ(theirs, row.envelopeRead);
    }
    // A missing or null "_0" and a malformed UUID fail the value, as they fail the client's message.
    for (const std::string& bad : {std::string(R"({"endSession":{}})"), std::string(R"({"endSession":{"_0":null}})"),
                                  std::string(R"({"endSession":{"_0":"not-a-uuid"}})")}) {
        SCOPED_TRACE(bad);
        const auto m = PCWire::Control::decode(bad);
        EXPECT_THROW(PCWire::readUUIDValue(m.value()), PCWire::WireError);
        EXPECT_ANY_THROW(ControlMessage::decode(Platform::view(bad)));
    }
    const auto probe = PCWire::Control::decode(
        R"({"inputClockProbe":{"_0":{"sessionID":"5D3C1A7E-2B4F-4E8A-9C61-0F2D3B4A5C6D","epoch":"11111111-2222-4333-8444-555555555555"}}})");
    EXPECT_THROW(PCWire::ClockProbe::read(probe.value()), PCWire::WireError) << "requestID is required";
}

} // namespace pc_control_wire
} // namespace WindowsRemoteClient
