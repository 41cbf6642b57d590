/*
 * Runs the host double and the wire tool as child processes on loopback and compares their printed
 * text, exit codes and files. Each test starts a HostDouble, which waits for the program to
 * announce itself and collects its port and keys from the output and the link file. A client
 * process then connects with those values: the openssl command line for the cipher, the wire tool
 * for the hello, the ping and the error texts. An empty port means the double did not start, so
 * tests check it before going on.
 */
#include "WindowsRemoteClient/Signalling/WindowsPairing.h"
#include "Platform/Core/Bytes.h"

#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>

using namespace WindowsRemoteClient;

namespace {

// Reads the whole file as it stands; a file that cannot be opened gives an empty string, which the
// caller's comparison then reports.
std::string readToolFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host double on loopback with its link file; the link's document is
// read without the parser, which refuses loopback on purpose.
struct HostDouble {
    // Declared before the child, so it is destroyed after it and the directory outlives the
    // process that writes there.
    Testing::TempDir dir;
    std::optional<Testing::Child> child;
    std::string port, pcKey, keyText;
    Platform::Json::Value document;

    explicit HostDouble(const std::string& mode = "standard") {
        // Port 0 lets the system choose a free port, so parallel runs do not collide; the real
        // number is read back from the output below.
        child.emplace(std::vector<std::string>{ZORVIK_WINDOWS_HOST_DOUBLE, "--listen", "127.0.0.1:0", "--link-file",
                                               (dir / "link").string(), "--mode", mode},
                      dir / "host.txt");
        EXPECT_TRUE(child->waitFor("pc key ")) << child->output();
        std::smatch m;
        std::string out = child->output();
        static const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)\\npc key ([A-Za-z0-9+/=]+)\\n");
        // A constructor cannot use the ASSERT macros, as they return a value. The failure is
        // recorded and port stays empty, for the test body to assert on.
        if (!std::regex_search(out, m, listening)) {
            ADD_FAILURE() << out;
            return;
        }
        port = m[1];
        pcKey = m[2];
        std::string link = readToolFile(dir / "link");
        while (!link.empty() && link.back() == '\n') link.pop_back();
        // The link is a fixed prefix followed by base64 JSON. It must be at least as long as the
        // prefix, or substr throws.
        auto json = Platform::base64Decode(std::string_view(link).substr(kPairingLinkPrefix.size()));
        EXPECT_TRUE(json);
        document = Platform::Json::parse(*json);
        keyText = document.find("key")->asString();
    }
};

} // namespace

TEST(WindowsHostDoubleTool, LinkFileAndOutputKeepTheKey) {
    HostDouble host;
    ASSERT_FALSE(host.port.empty());
    struct stat st{};
    ASSERT_EQ(::stat((host.dir / "link").c_str(), &st), 0);
    // The link contains the connection key, so the file has to be readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readToolFile(host.dir / "link").rfind("zorvik-windows://pair/", 0), 0u);
    EXPECT_EQ(host.document.find("version")->asInt64(), 1);
    EXPECT_EQ(host.document.find("platform")->asString(), "windows");
    EXPECT_EQ(host.document.find("address")->asString(), "127.0.0.1");
    EXPECT_EQ(std::to_string(host.document.find("port")->asInt64()), host.port);
    EXPECT_EQ(host.document.find("publicKey")->asString(), host.pcKey);
    EXPECT_TRUE(normalizedPairingKey(host.keyText));
    // The key may appear in the link file but not in what the program prints, which tends to end
    // up in logs.
    EXPECT_EQ(host.child->output().find(host.keyText), std::string::npos);
}

TEST(WindowsHostDoubleTool, OpenSSLClientSeesTheOneSuite) {
    HostDouble host;
    ASSERT_FALSE(host.port.empty());
    Testing::TempDir dir;
    // The suite is a TLS 1.2 one and -cipher does not govern TLS 1.3, so the version is fixed as
    // well. The -psk option takes the key as hex text.
    Testing::Child client({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + host.port, "-tls1_2", "-psk",
                           host.keyText, "-psk_identity", "Quorrelix-LAN-v1", "-cipher", "ECDHE-PSK-CHACHA20-POLY1305"},
                          dir / "client.txt", Testing::Child::KeepStdinOpen{});
    EXPECT_TRUE(client.waitFor("Cipher is ECDHE-PSK-CHACHA20-POLY1305")) << client.output();
    EXPECT_NE(client.output().find("TLSv1.2"), std::string::npos) << client.output();
}

TEST(WindowsHostDoubleTool, WireToolCompletesAHelloAndAPing) {
    struct Row {
        std::string mode;
        std::string accepted;
    };
    for (const auto& row : std::vector<Row>{
             {"standard", "hello accepted s2=false realtime=false deadline=false negotiated=false"},
             {"s2", "hello accepted s2=true realtime=false deadline=false negotiated=true"},
             {"testS", "hello accepted s2=false realtime=true deadline=true negotiated=true"}}) {
        HostDouble host(row.mode);
        ASSERT_FALSE(host.port.empty()) << row.mode;
        {
            // The inner braces close the stream, and so write the key out, before the wire tool
            // starts and reads the file.
            std::ofstream key(host.dir / "key");
            key << host.keyText << "\n";
        }
        Testing::TempDir dir;
        Testing::Child wire({ZORVIK_WINDOWS_WIRE, "lan", "--address", "127.0.0.1", "--port", host.port, "--key-file",
                             (host.dir / "key").string(), "--pc-key", host.pcKey, "--mode", row.mode},
                            dir / "wire.txt");
        auto status = wire.wait(std::chrono::seconds(60));
        // An empty status means the tool was still running after 60 s; that is told apart from a
        // wrong exit code.
        ASSERT_TRUE(status) << row.mode << "\n" << wire.output();
        EXPECT_EQ(*status, 0) << row.mode << "\n" << wire.output();
        // The PC's pong comes after its peer's own signed bodies (offer, candidates): its number varies.
        EXPECT_TRUE(std::regex_match(wire.output(), std::regex("ready\n" + row.accepted + "\npong sequence=[0-9]+\n")))
            << row.mode << "\n" << wire.output();
        // The double's own log confirms the same exchange from the other side: the client's ping
        // is its first signed body, hence sequence 1.
        EXPECT_TRUE(host.child->waitFor("signed kind=ping sequence=1")) << host.child->output();
        EXPECT_TRUE(host.child->waitFor(" mode=")) << host.child->output();
    }
}

TEST(WindowsHostDoubleTool, WireToolEndTexts) {
    HostDouble host;
    ASSERT_FALSE(host.port.empty());
    Testing::TempDir dir;
    struct Row {
        const char* name;
        std::string key, pcKey, expected;
    };
    // The first row's key has four characters instead of 32, so its text is refused. The second
    // has the right connection key but a well-formed PC key of 32 bytes that belongs to another
    // PC.
    std::vector<Row> rows = {
        {"bad key text", "0011", host.pcKey, "Enter the 32-character connection key shown on the PC.\n"},
        {"another PC's key", host.keyText, Platform::base64Encode(Platform::Bytes(32, 1)),
         "연결 정보가 현재 세션과 다릅니다.\n"},
    };
    for (const auto& row : rows) {
        {
            std::ofstream key(dir / "key");
            key << row.key;
        }
        Testing::Child wire({ZORVIK_WINDOWS_WIRE, "lan", "--address", "127.0.0.1", "--port", host.port, "--key-file",
                             (dir / "key").string(), "--pc-key", row.pcKey},
                            dir / "wire.txt");
        auto status = wire.wait(std::chrono::seconds(60));
        ASSERT_TRUE(status) << row.name;
        EXPECT_EQ(*status, 1) << row.name;
        std::string out = wire.output();
        // Compares the end of the output, as other lines may come first. Taking the smaller length
        // keeps the start from wrapping below zero: 10 characters of output against 30 expected
        // give substr(0), a plain mismatch.
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), row.expected.size())), row.expected) << row.name << "\n" << out;
    }
}
