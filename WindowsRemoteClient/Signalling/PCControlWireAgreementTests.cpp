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

// The case of a message the client decodes, kept: a pointer into the decoded
// temporary would dangle.
template <class Case>
std::optional<Case> decodedAs(const std::string& json) {
    const auto message = ControlMessage::decode(Platform::view(json));
    const auto* c = message.as<Case>();
    return c ? std::optional<Case>(*c) : std::nullopt;
}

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
    const auto ended = decodedAs<ControlMessage::SessionEnded>(PCWire::sessionEnded(kSession));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->_0, kSession);

    EXPECT_EQ(PCWire::lockState(true), R"({"lockState":{"_0":true}})");
    const auto locked = decodedAs<ControlMessage::LockState>(PCWire::lockState(true));
    ASSERT_TRUE(locked);
    EXPECT_TRUE(locked->_0);

    const auto fetch = PCWire::Control::decode(text(ControlMessage{ControlMessage::ClipboardRequest{kRequest}}.encode()));
    EXPECT_EQ(fetch.key, "clipboardRequest");
    EXPECT_EQ(PCWire::readUUIDValue(fetch.value()), kRequest);
    const auto clip = decodedAs<ControlMessage::ClipboardText>(PCWire::clipboardText(kRequest, "한글 \"quoted\""));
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

TEST(PCControlWireAgreement, StatusRecordsEachWay) {
    // The viewer's curtain request, read by the PC; the PC's status, read by the client.
    const auto curtain =
        PCWire::Control::decode(text(ControlMessage{ControlMessage::Curtain{Kaldrevian::CurtainRequest{kSession, true}}}.encode()));
    EXPECT_EQ(curtain.key, "curtain");
    const auto request = PCWire::CurtainRequest::read(curtain.value());
    EXPECT_EQ(request.sessionID, kSession);
    EXPECT_TRUE(request.enabled);
    EXPECT_EQ(PCWire::curtainStatus(kSession, true, std::nullopt),
              R"({"curtainStatus":{"_0":{"sessionID":"5D3C1A7E-2B4F-4E8A-9C61-0F2D3B4A5C6D","active":true}}})");
    for (const std::optional<std::string>& notice : {std::optional<std::string>(), std::optional<std::string>("커튼을 올렸어요.")}) {
        const auto status = decodedAs<ControlMessage::CurtainState>(PCWire::curtainStatus(kSession, false, notice));
        ASSERT_TRUE(status);
        EXPECT_EQ(status->_0.sessionID, kSession);
        EXPECT_FALSE(status->_0.active);
        EXPECT_EQ(status->_0.notice, notice);
    }

    // The screen-sharing request, read by the PC; its answer repeats the identifiers and adds windowsResult.
    ScreenSharingRequest asked{kSession, kRequest, false, std::nullopt, std::nullopt};
    const auto sharing = PCWire::Control::decode(text(ControlMessage{ControlMessage::ScreenSharing{asked}}.encode()));
    EXPECT_EQ(sharing.key, "screenSharing");
    auto answer = PCWire::ScreenSharing::read(sharing.value());
    EXPECT_EQ(answer.sessionID, kSession);
    EXPECT_EQ(answer.requestID, kRequest);
    EXPECT_FALSE(answer.enabled);
    EXPECT_FALSE(answer.windowsResult);
    answer.windowsResult = "applied";
    EXPECT_EQ(PCWire::screenSharingChanged(answer),
              R"({"screenSharingChanged":{"_0":{"sessionID":"5D3C1A7E-2B4F-4E8A-9C61-0F2D3B4A5C6D",)"
              R"("requestID":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","enabled":false,"windowsResult":"applied"}}})");
    const auto changed = decodedAs<ControlMessage::ScreenSharingChanged>(PCWire::screenSharingChanged(answer));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->_0.requestID, kRequest);
    EXPECT_EQ(changed->_0.windowsResult, "applied");
    EXPECT_FALSE(changed->_0.displayFit);

    // The PC's pointer: with a point, and hidden (no point).
    PCWire::HostPointer pointer{kSession, kEpoch, 7, std::pair{0.25, 1.0}, false};
    const auto json = PCWire::hostPointer(pointer);
    const auto object = Platform::Json::parse(json);
    const auto* inner = object.find("hostPointer")->find("_0");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->find("epoch")->asString(), "11111111-2222-4333-8444-555555555555");
    EXPECT_DOUBLE_EQ(inner->find("point")->find("x")->asDouble(), 0.25);
    const auto read = decodedAs<ControlMessage::HostPointer>(json);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->_0.sessionID, kSession);
    EXPECT_EQ(read->_0.epoch, kEpoch);
    EXPECT_EQ(read->_0.sequence, 7u);
    ASSERT_TRUE(read->_0.point);
    EXPECT_DOUBLE_EQ(read->_0.point->x, 0.25);
    EXPECT_DOUBLE_EQ(read->_0.point->y, 1.0);
    EXPECT_EQ(read->_0.embeddedCursor, false);
    EXPECT_FALSE(read->_0.cursor);
    pointer.point.reset();
    pointer.embeddedCursor.reset();
    EXPECT_EQ(PCWire::hostPointer(pointer).find("point"), std::string::npos);
    const auto hidden = decodedAs<ControlMessage::HostPointer>(PCWire::hostPointer(pointer));
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->_0.point);
    EXPECT_FALSE(hidden->_0.embeddedCursor);

    // Both refuse a request without its required Boolean, or with a malformed UUID.
    for (const std::string& bad : {std::string(R"({"curtain":{"_0":{"sessionID":"5D3C1A7E-2B4F-4E8A-9C61-0F2D3B4A5C6D"}}})"),
                                  std::string(R"({"curtain":{"_0":{"sessionID":"x","enabled":true}}})"),
                                  std::string(R"({"curtain":{"_0":{"sessionID":"5D3C1A7E-2B4F-4E8A-9C61-0F2D3B4A5C6D","enabled":1}}})")}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(PCWire::CurtainRequest::read(PCWire::Control::decode(bad).value()), PCWire::WireError);
        EXPECT_ANY_THROW(ControlMessage::decode(Platform::view(bad)));
    }
}

} // namespace pc_control_wire
} // namespace WindowsRemoteClient
