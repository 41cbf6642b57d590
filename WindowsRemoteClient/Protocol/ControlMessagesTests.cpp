#include "WindowsRemoteClient/Protocol/ChannelRouting.h"
#include "WindowsRemoteClient/Protocol/ControlMessage.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include "testing/FakeWindowsControlChannel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>

using namespace WindowsRemoteClient;
using Routing = WindowsChannelRouting;

namespace {

std::vector<std::string> golden() {
    std::ifstream in(std::string(ZORVIK_WINDOWS_TESTDATA) + "/control-messages.jsonl");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    return lines;
}

std::string decodeFailure(const std::string& json) {
    try {
        ControlMessage::decode(json);
        return "";
    } catch (const DecodingError& e) {
        return e.what();
    }
}

constexpr const char* kOneKey = "Invalid number of keys found, expected one.";

} // namespace

TEST(WindowsControlMessages, EveryCaseRoundTripsByteForByte) {
    const auto lines = golden();
    ASSERT_EQ(lines.size(), 47u);
    std::vector<std::string> keys;
    for (const auto& line : lines) {
        auto m = ControlMessage::decode(line);
        EXPECT_EQ(encodeText(m), line);
        keys.emplace_back(m.caseKey());
    }
    const std::vector<std::string> table = {
        "s1ReportEntry", "s1ReportAck", "windowsComparison", "windowsComparisonResult", "windowsComparisonInterrupted",
        "inputClockProbe", "inputClockSample", "windowsAutomaticQuality", "windowsAutomaticFeedback", "windowsS2Control",
        "inputSourceStatus", "viewerActivity", "gamepadStatus", "screenSharing", "screenSharingChanged", "curtain",
        "curtainStatus", "windowsAudioOutputStatus", "fileStatus", "fileHeartbeat", "hostPointer", "sessionStatus",
        "retryCapture", "ready", "lockState", "unlock", "liveLockInput", "changingDisplay", "selectDisplay", "displayFit",
        "displayFitResult", "windowsDisplayConfiguration", "windowsConfigurationResult", "windowsConfigure",
        "windowsPermissions", "windowsClipboardResult", "sessionSignal", "input", "clipboardRequest", "clipboardText",
        "quality", "qualitySettings", "focusedTextInput", "focusedTextRegion", "videoTiming", "endSession", "sessionEnded"};
    EXPECT_EQ(keys, table);
    EXPECT_EQ(std::vector<std::string>(ControlMessage::caseKeys().begin(), ControlMessage::caseKeys().end()), table);
}

// The appending writer gives the document model's bytes, escapes, numbers
// and refusals included.
TEST(WindowsControlMessages, AppendingWriterMatchesTheDocumentModel) {
    for (const auto& line : golden()) {
        const auto m = ControlMessage::decode(line);
        EXPECT_EQ(m.encode(), Kaldrevian::Wire::encode(m)) << line;
    }
    const ControlMessage texts[] = {
        {ControlMessage::Unlock{"quote \" back \\ slash / nl \n cr \r tab \t bs \b ff \f nul " + std::string(1, '\0') +
                                " \x1f del \x7f \xea\xb0\x80"}},
        {ControlMessage::ClipboardText{Fixture::kEpoch, std::string(70'000, 'c') + "\"" + std::string(3, '\n')}},
        {ControlMessage::SelectDisplay{4'294'967'295u}},
        {ControlMessage::FocusedTextRegion{std::nullopt}},
    };
    for (const auto& m : texts) EXPECT_EQ(m.encode(), Kaldrevian::Wire::encode(m));
    EXPECT_EQ(encodeText(ControlMessage{ControlMessage::Unlock{"a\"/\u0001"}}), R"({"unlock":{"_0":"a\"/\u0001"}})");
    SessionReady r = Fixture::ready();
    for (const double t : {-0.0, 0.1, 1e300, 123456789.125}) {
        r.hostTimestampMS = t;
        const ControlMessage m{ControlMessage::Ready{r}};
        EXPECT_EQ(m.encode(), Kaldrevian::Wire::encode(m)) << t;
    }
    r.hostTimestampMS = std::numeric_limits<double>::infinity();
    EXPECT_THROW(ControlMessage{ControlMessage::Ready{r}}.encode(), Kaldrevian::Wire::EncodingError);
}

TEST(WindowsControlMessages, Reading) {
    for (const char* bad : {R"({})", R"({"unknownCase":{"_0":1}})", R"({"lockState":{"_0":true},"focusedTextInput":{"_0":true}})",
                            R"({"LockState":{"_0":true}})", R"({"lockstate":{"_0":true}})"})
        EXPECT_NE(decodeFailure(bad).find(kOneKey), std::string::npos) << bad;
    EXPECT_EQ(ControlMessage::decode(R"({"extra":1,"lockState":{"_0":true,"more":2}})").caseKey(), "lockState");
    EXPECT_TRUE(ControlMessage::decode(R"({"changingDisplay":{}})").as<ControlMessage::ChangingDisplay>());
    EXPECT_TRUE(ControlMessage::decode(R"({"changingDisplay":{"a":1}})").as<ControlMessage::ChangingDisplay>());
    EXPECT_EQ(encodeText(ControlMessage{ControlMessage::ChangingDisplay{}}), R"({"changingDisplay":{}})");
    for (const char* bad : {R"({"changingDisplay":null})", R"({"changingDisplay":[]})", R"({"lockState":true})",
                            R"({"lockState":{}})", R"({"lockState":{"_0":null}})", R"({"lockState":{"_0":1}})",
                            R"({"selectDisplay":{"_0":4294967296}})", R"({"selectDisplay":{"_0":1.0}})",
                            R"({"clipboardText":{"_0":"5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"}})",
                            R"({"sessionStatus":{"_0":{"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","epoch":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","capture":"paused","unlockAllowed":false}}})",
                            R"({"windowsConfigurationResult":{"_0":[1]}})"})
        EXPECT_FALSE(decodeFailure(bad).empty()) << bad;
    auto region = ControlMessage::decode(R"({"focusedTextRegion":{}})");
    EXPECT_FALSE(region.as<ControlMessage::FocusedTextRegion>()->_0);
    EXPECT_FALSE(ControlMessage::decode(R"({"focusedTextRegion":{"_0":null}})").as<ControlMessage::FocusedTextRegion>()->_0);
    EXPECT_EQ(encodeText(region), R"({"focusedTextRegion":{}})");
    EXPECT_EQ(ControlMessage::decode(R"({"displayFitResult":{"_0":"failed","requestID":"5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"}})")
                  .as<ControlMessage::FitResult>()->_0,
              Kaldrevian::DisplayFitResult::failed);
    // The Mac protocol's own cases are unknown here.
    for (const char* mac : {"sillOffer", "rebootRecoveryRequest", "rebootRecoveryResult", "fixedVideoResult",
                            "macAdvancedVideo", "macAdvancedVideoResult", "s2Feedback", "inputClock", "remoteInputClock"})
        EXPECT_NE(decodeFailure(std::string("{\"") + mac + "\":{\"_0\":{}}}").find(kOneKey), std::string::npos) << mac;
}

TEST(WindowsControlMessages, ReceiveRouting) {
    auto bytes = [](const std::string& s) { return Platform::toBytes(s); };
    const std::string clip = R"({"clipboardText":{"_0":"5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","_1":")";
    auto clipboardOf = [&](std::size_t total) { return clip + std::string(total - clip.size() - 3, 'c') + "\"}}"; };
    ASSERT_EQ(clipboardOf(100'000).size(), 100'000u);
    struct Row {
        const char* name;
        std::string label;
        std::string message;
        std::string expect; // drop, raw, video, clipboard, control, fast, failure
    };
    const std::string ready = golden()[23];
    const std::vector<Row> rows = {
        {"unreadable on control", "control-reliable", "{not json", "failure"},
        {"unknown case on control", "control-reliable", R"({"newCase":{}})", "failure"},
        {"unreadable on clipboard", "clipboard", "{not json", "drop"},
        {"ready on control", "control-reliable", ready, "control"},
        {"ready on pointer-fast", "pointer-fast", ready, "fast"},
        {"32,769 B on control", "control-reliable", ready + std::string(32'769 - ready.size(), ' '), "drop"},
        {"32,768 B on control", "control-reliable", ready + std::string(32'768 - ready.size(), ' '), "control"},
        {"100,000 B on clipboard", "clipboard", clipboardOf(100'000), "clipboard"},
        {"100,001 B on clipboard", "clipboard", clipboardOf(100'001), "drop"},
        {"other cases on clipboard", "clipboard", ready, "drop"},
        {"20,000 B on files", "files", std::string(20'000, 'f'), "drop"},
        {"16,384 B on files", "files", std::string(16'384, 'f'), "raw"},
        {"20,000 B on file-transfer", "file-transfer", std::string(20'000, 'f'), "raw"},
        {"media", "media-library", "anything", "raw"},
        {"video", "sill-hevc-s2-v2", "anything", "video"},
        {"an unknown label", "debug", ready, "drop"},
        {"a label by case", "Control-Reliable", ready, "drop"},
    };
    for (const auto& row : rows) {
        auto d = Routing::route(row.label, bytes(row.message));
        std::string got = std::visit(
            [](const auto& x) -> std::string {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, Routing::Drop>) return "drop";
                else if constexpr (std::is_same_v<T, Routing::Raw>) return "raw";
                else if constexpr (std::is_same_v<T, Routing::Video>) return "video";
                else if constexpr (std::is_same_v<T, Routing::Clipboard>) return "clipboard";
                else if constexpr (std::is_same_v<T, Routing::Control>) return x.viaPointerFast ? "fast" : "control";
                else return x.text == "Invalid control payload" ? "failure" : "wrong text";
            },
            d);
        EXPECT_EQ(got, row.expect) << row.name;
    }
}

TEST(WindowsControlMessages, DispatchAdmission) {
    const auto lines = golden();
    std::set<std::string> admitted;
    for (const auto& line : lines) {
        auto m = ControlMessage::decode(line);
        if (WindowsControlDispatch::admits(m, false)) admitted.insert(std::string(m.caseKey()));
        if (m.caseKey() != "hostPointer") EXPECT_FALSE(WindowsControlDispatch::admits(m, true)) << m.caseKey();
        else EXPECT_TRUE(WindowsControlDispatch::admits(m, true));
    }
    const std::set<std::string> fromPC = {
        "s1ReportAck", "windowsComparisonResult", "windowsComparisonInterrupted", "inputClockSample", "windowsAutomaticQuality",
        "windowsS2Control", "inputSourceStatus", "gamepadStatus", "screenSharingChanged", "curtainStatus",
        "windowsAudioOutputStatus", "fileStatus", "hostPointer", "ready", "lockState", "windowsDisplayConfiguration",
        "windowsConfigurationResult", "windowsPermissions", "focusedTextInput", "videoTiming", "sessionEnded"};
    EXPECT_EQ(admitted, fromPC);
    EXPECT_FALSE(admitted.count("clipboardText"));
}

TEST(WindowsControlMessages, SendingLimits) {
    Testing::FakeWindowsControlChannel channel;
    // A qualitySettings-free way to size a message exactly: unlock text.
    auto unlockOf = [](std::size_t total) {
        const std::string head = R"({"unlock":{"_0":")";
        return ControlMessage{ControlMessage::Unlock{std::string(total - head.size() - 3, 'u')}};
    };
    ASSERT_EQ(unlockOf(32'768).encode().size(), 32'768u);
    EXPECT_TRUE(channel.sendControl(unlockOf(32'768), "control-reliable"));
    EXPECT_FALSE(channel.sendControl(unlockOf(32'769), "control-reliable"));
    auto clipOf = [](std::size_t total) {
        const std::string head = R"({"clipboardText":{"_0":"5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","_1":")";
        return ControlMessage{ControlMessage::ClipboardText{Fixture::uuid("5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"),
                                                            std::string(total - head.size() - 3, 'c')}};
    };
    ASSERT_EQ(clipOf(100'000).encode().size(), 100'000u);
    EXPECT_TRUE(channel.sendClipboard(clipOf(100'000)));
    EXPECT_FALSE(channel.sendClipboard(clipOf(100'001)));
    channel.buffered["clipboard"] = 262'143;
    EXPECT_TRUE(channel.sendClipboard(clipOf(1'000)));
    channel.buffered["clipboard"] = 262'144;
    EXPECT_FALSE(channel.sendClipboard(clipOf(1'000)));
    ControlMessage feedback{ControlMessage::AutomaticFeedback{}};
    channel.buffered["control-reliable"] = 1;
    EXPECT_FALSE(channel.sendControl(feedback, "control-reliable"));
    channel.buffered["control-reliable"] = 0;
    EXPECT_TRUE(channel.sendControl(feedback, "control-reliable"));
    EXPECT_EQ(channel.sentBytes["control-reliable"].back().rfind(R"({"windowsAutomaticFeedback":{"_0":{)", 0), 0u);
}

TEST(WindowsControlMessages, ConfigurationRequestsAndResults) {
    const UUID id = Fixture::uuid("11111111-2222-4333-8444-555555555555");
    // Only the required members of a video configuration request are written.
    WindowsConfigure configure;
    configure.requestID = id;
    configure.epoch = Fixture::kEpoch;
    configure.longEdge = 1920;
    configure.fps = 60;
    configure.bitrate = 10'000'000;
    EXPECT_EQ(encodeText(configure),
              R"({"requestID":"11111111-2222-4333-8444-555555555555","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","longEdge":1920,"fps":60,"bitrate":10000000})");
    configure.advancedVideo = WindowsAdvancedVideoRequest{"quality", 70};
    EXPECT_EQ(encodeText(configure),
              R"({"requestID":"11111111-2222-4333-8444-555555555555","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","longEdge":1920,"fps":60,"bitrate":10000000,"advancedVideo":{"field":"quality","value":70}})");
    EXPECT_THROW(WindowsConfigure::decode(
                     R"({"requestID":"11111111-2222-4333-8444-555555555555","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","longEdge":1920,"fps":60,"bitrate":10000000,"advancedVideo":{"field":"quality"}})"),
                 DecodingError);

    // A display-fit request without its optional members has four keys.
    DisplayFitRequest fit;
    fit.epoch = Fixture::kEpoch;
    fit.width = 1920;
    fit.height = 1080;
    fit.enabled = true;
    EXPECT_EQ(encodeText(fit), R"({"epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","width":1920,"height":1080,"enabled":true})");

    // One bad member inside the advanced result fails the whole configuration result.
    const auto lines = golden();
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.rfind(R"({"windowsConfigurationResult")", 0) == 0; });
    ASSERT_NE(at, lines.end());
    const auto message = ControlMessage::decode(*at);
    const auto* result = message.as<ControlMessage::ConfigurationResult>();
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->_0.advancedVideo);
    EXPECT_EQ(result->_0.advancedVideo->rollback, "notNeeded");
    EXPECT_EQ(result->_0.advancedVideo->fields.chunkBytes->maximum, std::optional<std::int64_t>(16'348));
    auto without = [&](const std::string& text) {
        auto line = *at;
        const auto p = line.find(text);
        EXPECT_NE(p, std::string::npos) << text;
        return line.erase(p, text.size());
    };
    EXPECT_FALSE(decodeFailure(without(R"("rollback":"notNeeded",)")).empty()) << "rollback is required";
    EXPECT_FALSE(decodeFailure(without(R"(,"values":[0,1,4])")).empty()) << "a descriptor needs its values";
    EXPECT_TRUE(decodeFailure(without(R"("readbackValue":240,)")).empty()) << "the read-back value may be absent";
}
