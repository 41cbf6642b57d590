/*
 * Pins down the JSON form of control messages and the channel each is sent on. One list of samples
 * covers all the cases and feeds the round-trip test, while literal strings fix the exact output
 * for selected cases. Tables of accepted and rejected JSON then set out what the reader tolerates.
 * The helpers return plain strings, so a mismatch prints readable text. The tests share nothing
 * but constants and can run in any order.
 */
#include "Kaldrevian/Protocol/ControlMessage.h"
#include <gtest/gtest.h>
#include <limits>
#include <set>

using namespace Kaldrevian;
using CM = ControlMessage;

namespace {

// The literal is known to parse, so the result is dereferenced directly. FixedWireForms repeats
// this text in its expected JSON, so the two must change together.
const UUID kSession = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
// Differs from kSession so that a reader mixing up session and epoch fields would fail the round
// trip.
const UUID kEpoch = *UUID::parse("11111111-2222-3333-4444-555555555555");

// Encodes to a string so that whole messages can be compared with literals.
std::string text(const ControlMessage& m) { return Platform::toString(m.encode()); }

// Returns the error text, or an empty string when decoding succeeds. An exception other than
// Wire::DecodingError is not caught here and fails the calling test.
std::string decodeError(std::string_view json) {
    try {
        (void)CM::decode(Platform::view(json));
    } catch (const Wire::DecodingError& e) {
        return e.what();
    }
    return "";
}

// Fills the fields common to the input samples. Only mouseMove also gets a point; for other kinds
// the caller adds what it needs, as everyCase() does for the gamepad event.
InputEvent event(InputKind kind) {
    InputEvent e;
    e.sessionID = kSession;
    e.epoch = kEpoch;
    e.sequence = 7;
    e.kind = kind;
    // Too large for 32 bits, so a narrowed timestamp would show up as a mismatch.
    e.createdAtMS = 1'700'000'000'000;
    if (kind == InputKind::mouseMove) e.point = NormalizedPoint{0.25, 0.75};
    return e;
}

// Uses kEpoch, the same epoch as the other samples; the sizes 1440 by 900 and 2880 by 1800 differ
// by a factor of two.
DisplayGeometry geometry() { return {kEpoch, 1, 0, 0, 1440, 900, 2880, 1800}; }

// One message of every case, with payloads that exercise nested records.
std::vector<ControlMessage> everyCase() {
    // Records with many members are built up front and named, so the list below stays one line per
    // message.
    ZorvikStreamOffer offer;
    offer.id = kSession;
    offer.addresses = {"192.168.1.2"};
    offer.port = 9000;
    offer.serverFingerprint = Bytes(32, 3);
    offer.trackID = "video0";

    SessionReady ready;
    ready.hostTimestampMS = 1.7e12;
    ready.videoTrackID = "video0";
    // The display name is Korean, so the round trip also covers multi-byte UTF-8 text.
    ready.displays = {{1, "내장 디스플레이", 1440, 900}};
    ready.geometry = geometry();
    ready.capabilities = {true, true, false, true, false, false};
    ready.currentDisplayID = 1;
    // A present but empty list, which has to come back as an empty list and not as a missing one.
    ready.windowDisplayIDs = std::vector<std::uint32_t>{};
    ready.preparedDisplayFit = InitialDisplayFitResult{{1920, 1080, true, DesktopUIScale::large}, DisplayFitResult::matched};

    HostPointerPosition pointer{kSession, kEpoch, 3, NormalizedPoint{0.5, 0.5}, HostCursorAppearance::builtInArrow(), 2};
    RemoteGamepadStatus pad{kSession, kEpoch, 4, PadOutput::keyboard, true, "ok"};
    InputEvent gamepadEvent = event(InputKind::gamepad);
    gamepadEvent.gamepad = RemoteGamepadPacket{};
    QualitySettings quality;
    quality.longEdge = 1920;
    quality.fps = 60;
    quality.bitrate = 20'000'000;
    FixedVideoResult fixed;
    fixed.sessionID = kSession;
    // Mixes empty and filled optionals in one record, so both forms are written and read back.
    MacAdvancedVideoRequest advReq{kSession, kEpoch, kSession, std::nullopt, MacVideoQueueTuning{6, 50, 16348, 0, 200, 3, 2}, std::nullopt};
    MacAdvancedVideoResult advRes;
    advRes.status = "applied";
    advRes.queueDefaults = MacVideoQueueDefaults{};
    advRes.diagnostics = MacEncoderDiagnostics{true, false, 1000, 0.5, std::nullopt, true};
    SenderVideoTiming timing;
    timing.trackID = "video0";
    timing.encodeMS = 4.25;
    // Leaves the middle member empty and fills the last, so an omitted member must not shift the
    // one after it.
    RebootRecoveryReply reply{kSession, std::nullopt, std::string("Mac에서 재부팅 후 원격 복구 설정을 완료해 주세요.")};

    // Holds 42 messages for 40 cases: Input appears twice, for a mouse move and a gamepad packet,
    // and FocusedTextRegion twice, with and without a region. The order matters to FixedWireForms,
    // which takes the offer by its position. A new case needs an entry here, or the count in the
    // round-trip test fails.
    return {
        {CM::InputSourceStatus{{kSession, kEpoch, 9, true, std::nullopt, "com.apple.keylayout.ABC", "ABC", "en"}}},
        {CM::GamepadStatus{pad}},
        {CM::ZorvikStreamOffer{offer}},
        {CM::ScreenSharing{{kSession, kEpoch, true, DisplayFitSelection{1920, 1080, true, std::nullopt}}}},
        {CM::ScreenSharingChanged{{kSession, kEpoch, false, std::nullopt}}},
        {CM::Curtain{{kSession, true}}},
        {CM::CurtainStatus{{kSession, false, std::string("커튼")}}},
        {CM::FileStatus{{kSession, true, false, true, false, true}}},
        {CM::FileHeartbeat{kSession}},
        {CM::HostPointer{pointer}},
        {CM::SessionStatus{{kSession, kEpoch, PreVideoCapture::locked, true, true, std::nullopt, false, true, std::nullopt}}},
        {CM::RetryCapture{kSession}},
        {CM::Ready{ready}},
        {CM::LockState{true}},
        {CM::Unlock{"pässword"}},
        {CM::RebootRecoveryRequest{kEpoch}},
        {CM::RebootRecoveryReply{reply}},
        {CM::LiveLockInput{{kSession, 2, LiveLockInputKey::text, std::string("ab")}}},
        {CM::ChangingDisplay{}},
        {CM::SelectDisplay{4294967295u}},
        {CM::DisplayFit{{kEpoch, true, std::nullopt, std::nullopt, std::nullopt, kEpoch, 2560, 1440, true, DesktopUIScale::compact}}},
        {CM::DisplayFitResult{DisplayFitResult::mirrored, kSession}},
        {CM::SessionSignal{{Platform::toBytes("{}"), Bytes(64, 9)}}},
        {CM::Input{event(InputKind::mouseMove)}},
        {CM::Input{gamepadEvent}},
        {CM::ClipboardRequest{kSession}},
        {CM::ClipboardText{kSession, ""}},
        {CM::Quality{QualityProfile::automatic}},
        {CM::QualitySettings{quality}},
        {CM::FixedVideoResult{fixed}},
        {CM::MacAdvancedVideoRequest{advReq}},
        {CM::MacAdvancedVideoResult{advRes}},
        {CM::FocusedTextInput{false}},
        {CM::FocusedTextRegion{RemoteTextRegion{kEpoch, 1, {0.5, 0.1}, true}}},
        {CM::FocusedTextRegion{}},
        {CM::VideoTiming{timing}},
        {CM::EndSession{kSession}},
        {CM::SessionEnded{kSession}},
        {CM::S1ReportEntry{{kSession, kEpoch, kSession, 0, "{\"a\":1}"}}},
        {CM::S1ReportAck{{kSession, kEpoch, kSession, 0, true}}},
        {CM::S2Feedback{{kSession, Bytes(30, 1)}}},
        {CM::InputClock{{kSession, kEpoch, 1.7e12 + 0.5, std::nullopt, std::nullopt}}},
    };
}

} // namespace

TEST(ControlMessage, EveryCaseRoundTripsUnderItsWireKey) {
    auto messages = everyCase();
    // Collects variant indices, so the two repeated cases count once.
    std::set<std::size_t> seen;
    for (const auto& m : messages) {
        seen.insert(m.value.index());
        auto bytes = m.encode();
        auto json = Platform::Json::parse(bytes);
        ASSERT_TRUE(json.isObject());
        // Has to be an ASSERT, as the next check reads element 0, which an empty object does not
        // have.
        ASSERT_EQ(json.asObject().size(), 1u);
        EXPECT_EQ(json.asObject()[0].first, CM::wireKey(m.codingKey()));
        // Shows that these samples fit the limit; a longer text or list would need its own check.
        EXPECT_LE(bytes.size(), CM::maxEncodedBytes);
        // Relies on ControlMessage equality, which covers the case as well as the payload, and
        // prints the JSON on failure.
        EXPECT_EQ(CM::decode(bytes), m) << Platform::toString(bytes);
    }
    // The 42 samples must reduce to 40 distinct indices, one for each alternative. A smaller
    // number means a case has no sample.
    EXPECT_EQ(seen.size(), 40u);
}

TEST(ControlMessage, FixedWireForms) {
    EXPECT_EQ(text({CM::LockState{true}}), R"({"lockState":{"_0":true}})");
    EXPECT_EQ(text({CM::ChangingDisplay{}}), R"({"changingDisplay":{}})");
    // An empty optional is left out altogether and not written as null.
    EXPECT_EQ(text({CM::FocusedTextRegion{}}), R"({"focusedTextRegion":{}})");
    // The same omission applies beside a filled member: only _0 appears when requestID is empty.
    EXPECT_EQ(text({CM::DisplayFitResult{DisplayFitResult::matched, std::nullopt}}), R"({"displayFitResult":{"_0":"matched"}})");
    EXPECT_EQ(text({CM::DisplayFitResult{DisplayFitResult::failed, kSession}}),
              R"({"displayFitResult":{"_0":"failed","requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}})");
    EXPECT_EQ(text({CM::ClipboardText{kSession, "x"}}), R"({"clipboardText":{"_0":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","_1":"x"}})");
    EXPECT_EQ(text({CM::SelectDisplay{7}}), R"({"selectDisplay":{"_0":7}})");
    EXPECT_EQ(text({CM::Quality{QualityProfile::automatic}}), R"({"quality":{"_0":"auto"}})");
    // Index 2 is the ZorvikStreamOffer entry of everyCase(), so inserting a sample before it
    // breaks this check.
    auto offer = everyCase()[2];
    // rfind with start position 0 can match only at the beginning, so this compares the prefix and
    // leaves the long payload alone.
    EXPECT_EQ(text(offer).rfind(R"({"sillOffer":{"_0":{)", 0), 0u);
}

TEST(ControlMessage, CodingKeysLookupIsExact) {
    EXPECT_EQ(CM::wireKey(CM::CodingKeys::zorvikStreamOffer), "sillOffer");
    EXPECT_EQ(CM::wireKey(CM::CodingKeys::inputClock), "inputClock");
    EXPECT_EQ(CM::lookup("sillOffer"), CM::CodingKeys::zorvikStreamOffer);
    EXPECT_EQ(CM::lookup("input"), CM::CodingKeys::input);
    // The C++ enumerator name is not a wire key; the lines above show the text that is.
    EXPECT_FALSE(CM::lookup("zorvikStreamOffer"));
    EXPECT_FALSE(CM::lookup("Input"));
    EXPECT_FALSE(CM::lookup(""));
}

// The reader counts the known wire keys in the object and requires exactly one. Unknown keys do
// not count, so "other" and "Input" may stand beside lockState, but "Input" alone leaves a count
// of zero.
TEST(ControlMessage, ReaderNeedsExactlyOneWireKey) {
    const std::string oneKey = "Invalid number of keys found, expected one.";
    struct Case { const char* json; bool ok; };
    // The fourth row has two known keys whose payloads are both malformed, yet the key-count error
    // is expected. This fixes the order of work: keys are counted before a payload is read.
    const Case cases[] = {
        {R"({})", false},
        {R"({"zorvikStreamOffer":{"_0":{}}})", false},
        {R"({"lockState":{"_0":true},"focusedTextInput":{"_0":false}})", false},
        {R"({"lockState":{"_0":"not even a bool"},"focusedTextInput":7})", false},
        {R"({"Input":{"_0":{}}})", false},
        {R"({"lockState":{"_0":true},"other":[1,{"x":null}],"Input":"?"})", true},
        {R"({"changingDisplay":{"_0":5,"junk":true}})", true},
    };
    for (const auto& c : cases) {
        auto err = decodeError(c.json);
        EXPECT_EQ(err.empty(), c.ok) << c.json << " -> " << err;
        // Searches for the message inside the error text, so extra context around it is allowed.
        if (!c.ok) { EXPECT_NE(err.find(oneKey), std::string::npos) << c.json; }
    }
}

// Fixes how payloads are read: which members may be missing or null, which ranges hold, and what
// happens with input that is not an object or not JSON.
TEST(ControlMessage, PayloadRules) {
    struct Case { const char* json; bool ok; };
    // Rows mostly come in near pairs that mark a boundary. For selectDisplay, 4294967295 passes
    // and 4294967296, one more than 32 bits can hold, fails. A lower-case UUID is accepted, but
    // the enum text "Matched" is not, as the wire form is "matched".
    const Case cases[] = {
        {R"({"changingDisplay":true})", false},
        {R"({"changingDisplay":null})", false},
        {R"({"focusedTextRegion":{"_0":null}})", true},
        {R"({"displayFitResult":{"_0":"matched","requestID":null}})", true},
        {R"({"displayFitResult":{"_0":"Matched"}})", false},
        {R"({"clipboardText":{"_0":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}})", false},
        {R"({"clipboardText":{"_0":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","_1":""}})", true},
        {R"({"input":{}})", false},
        {R"({"input":{"_0":null}})", false},
        {R"({"lockState":{}})", false},
        {R"({"selectDisplay":{"_0":-1}})", false},
        {R"({"selectDisplay":{"_0":4294967296}})", false},
        {R"({"selectDisplay":{"_0":4294967295}})", true},
        {R"({"selectDisplay":{"_0":0}})", true},
        {R"({"fileHeartbeat":{"_0":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}})", true},
        {R"({"fileHeartbeat":{"_0":"not-a-uuid"}})", false},
        {R"([{"lockState":{"_0":true}}])", false},
        {R"("lockState")", false},
        {"\x01\x02 not json", false},
        {R"({"lockState":{"_0":true})", false},
    };
    // Checks only whether decoding succeeds; the wording of these errors is left open.
    for (const auto& c : cases) EXPECT_EQ(decodeError(c.json).empty(), c.ok) << c.json;

    auto region = CM::decode(Platform::view(R"({"focusedTextRegion":{"_0":null}})"));
    // Stops the test if another case came back, since the next line dereferences the pointer.
    ASSERT_TRUE(region.get<CM::FocusedTextRegion>());
    EXPECT_FALSE(region.get<CM::FocusedTextRegion>()->_0);
    auto fit = CM::decode(Platform::view(R"({"displayFitResult":{"_0":"restored","requestID":null}})"));
    // Confirms that null becomes an empty optional, which the pass-or-fail table above cannot
    // show.
    EXPECT_FALSE(fit.get<CM::DisplayFitResult>()->requestID);
    EXPECT_EQ(fit.get<CM::DisplayFitResult>()->_0, DisplayFitResult::restored);
}

TEST(ControlMessage, WriterFailsOnNonFiniteNumbers) {
    SenderVideoTiming timing;
    timing.trackID = "v";
    // JSON has no notation for NaN, so the writer must throw and not emit bytes that no reader
    // could parse.
    timing.encodeMS = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW((void)ControlMessage{CM::VideoTiming{timing}}.encode(), Wire::EncodingError);
}

TEST(ControlMessage, SendChannels) {
    // Taking a ControlMessage by value lets each call pass a braced case, which converts to a
    // message on the spot.
    auto channel = [](ControlMessage m) { return m.sendChannel(); };
    // These three lines differ only in the event kind, which shows that the kind alone moves Input
    // between channels.
    EXPECT_EQ(channel({CM::Input{event(InputKind::mouseMove)}}), ControlChannel::pointerFast);
    EXPECT_EQ(channel({CM::Input{event(InputKind::mouseDelta)}}), ControlChannel::pointerFast);
    EXPECT_EQ(channel({CM::Input{event(InputKind::keyDown)}}), ControlChannel::controlReliable);
    EXPECT_EQ(channel({CM::HostPointer{}}), ControlChannel::pointerFast);
    EXPECT_EQ(channel({CM::ClipboardText{kSession, "x"}}), ControlChannel::clipboard);
    EXPECT_EQ(channel({CM::Ready{}}), ControlChannel::controlReliable);
    EXPECT_EQ(channel({CM::InputClock{}}), ControlChannel::controlReliable);
    // Samples three of the nine received-only cases, for which sendChannel() returns an empty
    // optional.
    EXPECT_FALSE(channel({CM::ZorvikStreamOffer{}}));
    EXPECT_FALSE(channel({CM::Quality{}}));
    EXPECT_FALSE(channel({CM::S1ReportEntry{}}));
    EXPECT_EQ(channelLabel(ControlChannel::pointerFast), "pointer-fast");
    EXPECT_EQ(channelLabel(ControlChannel::controlReliable), "control-reliable");
}
