// The account-route subcommands of the test tool, run as a user runs them.
#include "WindowsRemoteClient/Signalling/AccountAccess.h"

#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Web/HTTPSServer.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include "testing/TestCA.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

using namespace WindowsRemoteClient;

namespace {

struct Ran {
    int status;
    std::string output;
};

// Runs the tool once through the shell, with the input fed from a file. Standard error is thrown
// away, so the expected texts in these tests are what the tool prints on standard output.
Ran wire(Testing::TempDir& dir, const std::vector<std::string>& args, const std::string& input = "",
         std::chrono::seconds bound = std::chrono::seconds(60)) {
    static int n = 0;
    // The counter is static, so calls sharing one directory never reuse a file; the output file
    // below takes the same number as its input.
    auto in = dir / ("in" + std::to_string(++n));
    // The temporary stream closes at the end of this statement, so the input is fully on disk
    // before the child opens it.
    std::ofstream(in) << input;
    std::string command = std::string(ZORVIK_WINDOWS_WIRE);
    for (const auto& a : args) command += " '" + a + "'";
    Testing::Child child({"/bin/sh", "-c", command + " < '" + in.string() + "' 2>/dev/null"}, dir / ("out" + std::to_string(n)));
    auto status = child.wait(bound);
    // A status of -1 stands for a wait that gave no exit status.
    return {status.value_or(-1), child.output()};
}

// Builds a device whose id is the hex SHA-256 of its own key, so id and key agree. The fill byte
// alone decides both: equal fills give equal ids.
std::string deviceText(std::uint8_t fill, const std::string& name) {
    WindowsAccountDevice d;
    d.publicKey = Bytes(32, fill);
    d.id = Platform::hexString(Platform::Crypto::sha256Bytes(d.publicKey));
    d.name = name;
    d.status = "offline";
    return encodeText(d);
}

} // namespace

TEST(WindowsAccountWireTool, TransientStageTextAndDevices) {
    Testing::TempDir dir;
    struct Row {
        std::string chain, answer;
    };
    // Each row pairs an error chain with the expected verdict. The same -1005 counts as transient
    // one level down but not as the fifth error of a chain, which pins a limit on how deep the
    // search goes. An "underlying" that is a string must yield false rather than a failure.
    const std::vector<Row> rows = {
        {R"({"domain":"NSURLErrorDomain","code":-1001})", "true\n"},
        {R"({"domain":"NSURLErrorDomain","code":-1200,"underlying":{"domain":"NSPOSIXErrorDomain","code":104}})", "false\n"},
        {R"({"domain":"Kaldrevian.Windows","code":0,"underlying":{"domain":"NSURLErrorDomain","code":-1005}})", "true\n"},
        {R"({"domain":"A","code":0,"underlying":{"domain":"B","code":0,"underlying":{"domain":"C","code":0,"underlying":{"domain":"D","code":0,"underlying":{"domain":"NSURLErrorDomain","code":-1005}}}}})",
         "false\n"},
        {R"({"domain":"NSPOSIXErrorDomain","code":111})", "false\n"},
        {R"({"domain":"NSPOSIXErrorDomain","code":110})", "true\n"},
        {R"({"domain":"Kaldrevian.Windows","code":0,"underlying":"not an error"})", "false\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(wire(dir, {"transient"}, r.chain).output, r.answer) << r.chain;

    EXPECT_EQ(wire(dir, {"stage-text", "--stage", "send", "--domain", "NSURLErrorDomain", "--code", "-1005"}).output,
              "실패 단계: 연결 정보 전송 실패 (오류 -1005). 영상 직접 경로의 속도 측정 결과와는 별개예요.\n");
    // This call and the next differ just in the domain: -1001 reads as a timeout under
    // NSURLErrorDomain and as a plain failure under another one.
    EXPECT_EQ(wire(dir, {"stage-text", "--stage", "renew", "--domain", "NSURLErrorDomain", "--code", "-1001"}).output,
              "실패 단계: 접속 권한 갱신 시간 초과 (오류 -1001). 영상 직접 경로의 속도 측정 결과와는 별개예요.\n");
    EXPECT_EQ(wire(dir, {"stage-text", "--stage", "renew", "--domain", "Other", "--code", "-1001"}).output,
              "실패 단계: 접속 권한 갱신 실패 (오류 -1001). 영상 직접 경로의 속도 측정 결과와는 별개예요.\n");

    const std::string one = deviceText(1, "Office PC");
    auto ok = wire(dir, {"devices"}, R"({"devices":[)" + one + "]}");
    EXPECT_EQ(ok.status, 0);
    // The list must come back byte for byte, so decoding and encoding again may not reorder or
    // drop a field.
    EXPECT_EQ(ok.output, R"({"devices":[)" + one + "]}\n");
    // One device listed twice refuses the whole list instead of being merged; the text printed is
    // that of the invalidResponse error.
    auto repeated = wire(dir, {"devices"}, R"({"devices":[)" + one + "," + one + "]}");
    EXPECT_EQ(repeated.status, 1);
    EXPECT_EQ(repeated.output, "계정 연결 정보를 확인하지 못했습니다.\n");
    EXPECT_EQ(wire(dir, {"devices"}, R"({"devices":[{"id":"x"}]})").output, "계정 연결 정보를 확인하지 못했습니다.\n");
}

TEST(WindowsAccountWireTool, PingAgainstARealSocket) {
    Testing::TempDir dir;
    Testing::TestCA ca;
    // The certificate names the same address the URL below connects to, so the host check can pass
    // once the CA is given.
    auto leaf = ca.issue({"127.0.0.1"});
    std::ofstream(dir / "ca.pem") << ca.certificatePEM();
    Platform::Web::HTTPSServer::WebSocketHandlers ws;
    // 101 is the HTTP status for Switching Protocols, which lets the socket open.
    ws.accept = [](const Platform::Web::HTTPSServer::ServerRequest&) { return 101; };
    Platform::Web::HTTPSServer server(
        leaf.certificatePEM, leaf.keyPEM,
        [](const Platform::Web::HTTPSServer::ServerRequest&) { return Platform::Web::HTTPSServer::ServerResponse{}; },
        std::move(ws));
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/v1/signal";
    auto pong = wire(dir, {"ping", "--url", url, "--ca", (dir / "ca.pem").string()});
    EXPECT_EQ(pong.status, 0);
    // regex_match must cover the entire output, so extra text or a missing newline fails; just the
    // elapsed time may vary.
    EXPECT_TRUE(std::regex_match(pong.output, std::regex("pong after [0-9]+ ms\n"))) << pong.output;

    // Without the test CA the system roots refuse the certificate.
    auto refused = wire(dir, {"ping", "--url", url});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(std::regex_match(refused.output, std::regex("ping failed code=-1200 after [0-9]+ s\n"))) << refused.output;
    server.stop();
}
