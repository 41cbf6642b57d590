// The test tool run as a user runs it: a child process reading a file on stdin.
#include "WindowsRemoteClient/Protocol/DisplayConfiguration.h"
#include "Platform/Core/Bytes.h"
#include "WindowsRemoteClient/Protocol/SignalHello.h"
#include "WindowsRemoteClient/Protocol/tests/WindowsRecordsFixture.h"

#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace WindowsRemoteClient;

namespace {

struct Run {
    int status;
    std::string output;
};

// Runs the tool once with the input as its stdin. The arguments go to the shell unquoted, so they
// are split at spaces and must hold no shell syntax. The tool's stderr is discarded, so expected
// messages have to come out on stdout.
Run run(Testing::TempDir& dir, const std::string& args, const std::string& input = "") {
    // Counts across all tests in the process, so two runs in one directory never share an input or
    // output file.
    static int n = 0;
    auto in = dir / ("in" + std::to_string(++n) + ".json");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child opens it.
    std::ofstream(in) << input;
    Testing::Child child({"/bin/sh", "-c", std::string(ZORVIK_WINDOWS_WIRE) + " " + args + " < '" + in.string() + "' 2>/dev/null"},
                         dir / ("out" + std::to_string(n)));
    auto status = child.wait(std::chrono::seconds(30));
    // A child with no exit status after the 30-second wait is reported as -1, which matches none
    // of the statuses expected below.
    return {status.value_or(-1), child.output()};
}

} // namespace

TEST(WindowsWireTool, AnswersForRecords) {
    Testing::TempDir dir;
    auto ready = Fixture::ready();
    // Replaces the fixture's host time with the current wall clock before the record is encoded.
    ready.hostTimestampMS = double(Platform::wallMilliseconds());
    EXPECT_EQ(run(dir, "ready", encodeText(ready)).output, "valid=true usable=true\n");
    // Only this flag changes, which shows that a record can stay valid while no longer being
    // usable.
    ready.screenLocked = true;
    EXPECT_EQ(run(dir, "ready", encodeText(ready)).output, "valid=true usable=false\n");
    // Well-formed JSON that lacks the record's other keys: it fails in decoding, with status 1,
    // and not as a valid=false answer.
    auto bad = run(dir, "ready", R"({"hostTimestampMS":1})");
    EXPECT_EQ(bad.status, 1);
    // rfind from position 0 is a starts-with test; the rest of the message is left open.
    EXPECT_EQ(bad.output.rfind("decode error: ", 0), 0u) << bad.output;
    EXPECT_EQ(run(dir, "offer", encodeText(Fixture::offer("realtimeV1"))).output, "valid=true mode=realtimeHEVC\n");
    EXPECT_EQ(run(dir, "offer", encodeText(Fixture::offer("other"))).output, "valid=true mode=none\n");
    WindowsDisplayConfiguration c;
    c.ready = Fixture::ready();
    c.ready.hostTimestampMS = double(Platform::wallMilliseconds());
    c.ready.windowsDisplayFitVersion = 1;
    c.offer = Fixture::offer();
    c.requestEpoch = Fixture::kOtherEpoch;
    EXPECT_EQ(run(dir, "display-configuration", encodeText(c)).output, "acceptable=true\n");
    // An unknown subcommand gives status 2, apart from the 1 used for input that cannot be
    // decoded.
    EXPECT_EQ(run(dir, "frobnicate").status, 2);
}

TEST(WindowsWireTool, HelloAndHelloCheck) {
    Testing::TempDir dir;
    auto hello = run(dir, "hello --mode s2 --refresh 59.94 --chroma 444 --decode444");
    ASSERT_EQ(hello.status, 0) << hello.output;
    // Drops the newline that ends the tool's output, leaving only the JSON document.
    auto m = SignalMessage::decode(hello.output.substr(0, hello.output.size() - 1));
    ASSERT_TRUE(m.asHello());
    const auto& h = *m.asHello();
    EXPECT_EQ(h.windowsVideoMode, "sillWebRTC");
    // The refresh rate of 59.94 given above comes out as the whole number 60.
    EXPECT_EQ(h.windowsVideoFPS, 60);
    EXPECT_EQ(h.windowsChromaPreference, "444");
    ASSERT_TRUE(h.windowsInitialVideoEdge);
    // The signature is checked over the body exactly as received, with the public key from the
    // same hello, so the message has to be consistent in itself.
    EXPECT_TRUE(Platform::Crypto::ed25519Verify(h.publicKey, h.windowsInitialVideoEdge->body, h.windowsInitialVideoEdge->signature));
    // 1600 is in neither long-edge preset list, and the hello then carries no initial edge at all.
    EXPECT_FALSE(SignalMessage::decode(run(dir, "hello --mode s2 --stored-edge 1600").output).asHello()->windowsInitialVideoEdge);

    // A fixed 32-byte key, used both in the hello and on the command line so that the two agree.
    const std::string key = Platform::base64Encode(Bytes(32, 9));
    const std::string pc = std::string(R"({"hello":{"_0":{"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","publicKey":")") + key +
                           R"(","nonce":"F1F2F3F4-0102-4304-8506-070809101112","name":"Zorvik Windows","windowsVideoMode":"sillWebRTC",)"
                           R"("windowsS2Version":1,"windowsSessionModesVersion":1,"supportsFileSessions":true,"supportsSessionModes":true}}})";
    const std::string args = " --mode s2 --key " + key + " --session A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6";
    EXPECT_EQ(run(dir, "hello-check --route lan" + args, pc).output, "accepted s2=true realtime=false deadline=false negotiated=true\n");
    // Key and session still match; only the route and the mode differ from the accepted run. The
    // refusal text is printed on stdout with status 1.
    auto refused = run(dir, "hello-check --route account --mode standard --key " + key + " --session A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6", pc);
    EXPECT_EQ(refused.output, "컴퓨터의 조르빅에서 확인한 연결 정보를 사용해 주세요.\n");
    EXPECT_EQ(refused.status, 1);
    // Here the key alone differs from the accepted run, which leads to the message about a
    // mismatch with the current session.
    const std::string otherKey = Platform::base64Encode(Bytes(32, 1));
    EXPECT_EQ(run(dir, "hello-check --route lan --mode s2 --key " + otherKey + " --session A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6", pc).output,
              "연결 정보가 현재 세션과 다릅니다.\n");
}

TEST(WindowsWireTool, InputAndS2Answers) {
    Testing::TempDir dir;
    const std::string event = R"({"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
                              R"("sequence":1,"kind":"scroll","createdAtMS":5,"deltaX":0,"deltaY":1000,"modifiers":0})";
    EXPECT_EQ(run(dir, "input", event).output, "valid=true\n");
    std::string far = event;
    // The first "1000" in the text is the deltaY value, so this moves the scroll just one step
    // past the accepted 1000.
    far.replace(far.find("1000"), 4, "1001");
    EXPECT_EQ(run(dir, "input", far).output, "valid=false\n");
    // Shared by the record and the expected answers, and equal to the values in the context, so
    // the identity checks have nothing to object to.
    const std::string ids = R"("sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","epoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","offerID":"5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9")";
    const std::string context = R"("context":{"s2Accepted":true,"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","readyEpoch":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","offerID":"5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"})";
    // The pong repeats the identifiers and the sequence number 7. The comparison is on exact text,
    // so key order and the lack of spaces count too.
    EXPECT_EQ(run(dir, "s2-answer", R"({"record":{)" + ids + R"(,"kind":"ping","sequence":7},)" + context + "}").output,
              "{" + ids + R"(,"kind":"pong","sequence":7})" + "\n");
    // The outer object is left open on purpose: each run below closes it, with or without the
    // receiver's agreement.
    const std::string fallback = R"({"record":{)" + ids + R"(,"kind":"fallback","sequence":3,"retired":1000,"received":900},)" + context;
    EXPECT_EQ(run(dir, "s2-answer", fallback + R"(,"receiverAgrees":true})").output,
              "{" + ids + R"(,"kind":"fallbackReady","sequence":3})" + "\n");
    // The same record without receiverAgrees gets no reply, and the tool prints "none" instead of
    // an empty line.
    EXPECT_EQ(run(dir, "s2-answer", fallback + "}").output, "none\n");
}

TEST(WindowsWireTool, ControlRouting) {
    Testing::TempDir dir;
    const std::string lock = R"({"lockState":{"_0":true}})";
    EXPECT_EQ(run(dir, "control --label control-reliable", lock).output, "case=lockState dispatch=act\n");
    // The same message as above; the channel label alone turns the action into a drop.
    EXPECT_EQ(run(dir, "control --label pointer-fast", lock).output, "case=lockState dispatch=drop\n");
    // The reliable label is not enough by itself: unlock is recognised by name and still dropped.
    EXPECT_EQ(run(dir, "control --label control-reliable", R"({"unlock":{"_0":"x"}})").output, "case=unlock dispatch=drop\n");
    // The case name is known but its "_0" value is missing, so this is an error with status 1 and
    // not a drop.
    auto bad = run(dir, "control --label control-reliable", R"({"lockState":{}})");
    EXPECT_EQ(bad.output, "Invalid control payload\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(run(dir, "control --label clipboard", R"({"clipboardText":{"_0":"5A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","_1":"x"}})").output,
              "routed=clipboard\n");
    EXPECT_EQ(run(dir, "control --label clipboard", lock).output, "routed=drop\n");
    // The input is not JSON at all, yet it is routed, so this label must not depend on parsing.
    EXPECT_EQ(run(dir, "control --label files", "raw bytes").output, "routed=raw\n");
}

TEST(WindowsWireTool, PermissionsAndKeys) {
    Testing::TempDir dir;
    auto ready = Fixture::ready();
    ready.windowsInteractionVersion = 1;
    ready.windowsMediaVersion = 1;
    // WRITE is a placeholder and not JSON; the lambda below has to replace it before the text is
    // used.
    const std::string update =
        R"({"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6","sequence":4,"capabilities":{"view":true,"control":false,)"
        R"("audio":true,"clipboard":true,"fileRead":true,"fileWrite":WRITE},"windowsNativeGamepadAvailable":false,)"
        R"("windowsKeyboardMouseGamepadAvailable":false})";
    // The search is case-sensitive, so it passes over "fileWrite" and finds the placeholder. The
    // rest is either empty or starts with its own comma, as it is joined straight after the
    // session ID.
    auto input = [&](bool write, const std::string& rest) {
        auto u = update;
        u.replace(u.find("WRITE"), 5, write ? "true" : "false");
        return R"({"update":)" + u + R"(,"sessionID":"A1A2A3A4-B1B2-4C1C-8D1D-E1E2E3E4E5E6")" + rest + "}";
    };
    // The update carries sequence 4, one above the last sequence given here.
    const std::string withReady = R"(,"lastSequence":3,"ready":)" + encodeText(ready);
    EXPECT_EQ(run(dir, "permissions", input(false, withReady)).output,
              "verdict=take files=true ready=true withdrawsClipboard=false withdrawsControl=true\n");
    // Writing files without the PC's file transfer: dropped whole, the file rights too.
    EXPECT_EQ(run(dir, "permissions", input(true, withReady)).output,
              "verdict=drop files=false ready=false withdrawsClipboard=false withdrawsControl=false\n");
    // No ready record this time, only negotiated session modes: the file rights are taken and the
    // rest is left alone, so control is not withdrawn although the update has it false.
    EXPECT_EQ(run(dir, "permissions", input(true, R"(,"sessionModesNegotiated":true)")).output,
              "verdict=takeFilesOnly files=true ready=false withdrawsClipboard=false withdrawsControl=false\n");
    // With neither a ready record nor negotiated modes there is nothing to apply the update to,
    // and it is dropped.
    EXPECT_EQ(run(dir, "permissions", input(true, "")).output,
              "verdict=drop files=false ready=false withdrawsClipboard=false withdrawsControl=false\n");

    EXPECT_EQ(run(dir, "key --version 2 --extension 1 --code 0x7C").output, "supported=true\n");
    // The same code and version as above, without the extension: the answer changes to
    // unsupported.
    EXPECT_EQ(run(dir, "key --version 2 --code 0x7C").output, "supported=false\n");
    EXPECT_EQ(run(dir, "key --version 1 --code 65").output, "supported=true\n");
    // One past the 16-bit range, 65536, is rejected as a bad argument with status 2 instead of
    // being answered with supported=false.
    EXPECT_EQ(run(dir, "key --version 2 --code 0x10000").status, 2);
}
