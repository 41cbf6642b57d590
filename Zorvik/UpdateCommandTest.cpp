// zorvik update check|install run from a scratch install (cmake --install)
// against a loopback HTTPS feed server with the test key.
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/Settings.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include "testing/UpdateFeedServer.h"

#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Maps each relative path to its content and permission bits, so comparing two maps shows a
// changed byte, a changed mode and an added or missing entry. Folders count only by being there.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[e.path().lexically_relative(root).string()] =
            e.is_regular_file() ? readFile(e.path()) + "|" + std::to_string(int(fs::status(e.path()).permissions())) : "<folder>";
    return out;
}

// A status of -1 stands for a run that gave no exit status within the wait.
struct Outcome {
    int status = -1;
    std::string output;
};

// The install, the server and the key are made once and shared, so the installed tree carries over
// from one test to the next. Each test therefore writes the Info.json it needs before it runs
// zorvik.
struct UpdateCommandTest : ::testing::Test {
    static inline Testing::TempDir* scratch = nullptr;
    static inline fs::path prefix;
    static inline Testing::UpdateFeedServer* server = nullptr;
    // Made afresh for each run of the suite: the private half signs feeds and archives, the public
    // half goes into the installed Info.json.
    static inline Platform::Crypto::Ed25519PrivateKey key = Platform::Crypto::Ed25519PrivateKey::generate();
    static inline std::string feedPath = "/updates/mac-beta.xml";
    static inline std::string archivePath;

    static void SetUpTestSuite() {
        scratch = new Testing::TempDir("zorvik-update-command");
        server = new Testing::UpdateFeedServer();
        prefix = scratch->path() / "prefix";
        const char* build = std::getenv("ZORVIK_BUILD_DIR");
        ASSERT_TRUE(build) << "ZORVIK_BUILD_DIR names the build tree";
        const std::string command = "cmake --install '" + std::string(build) + "' --prefix '" + prefix.string() + "' > '" +
                                    (scratch->path() / "install.log").string() + "' 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << readFile(scratch->path() / "install.log");
        // The child processes inherit the variable set next, which makes them accept the loopback
        // server's certificate. The property list variable is cleared so that the installed
        // Info.json is the one read.
        writeFile(scratch->path() / "ca.pem", server->caPEM());
        ::setenv("ZORVIK_SERVICE_CA_FILE", (scratch->path() / "ca.pem").c_str(), 1);
        ::unsetenv("ZORVIK_INFO_PLIST");
        archivePath = "/downloads/Zorvik-9.9-" + std::string(Kaldrevian::updateArchitecture()) + ".zip";
    }
    static void TearDownTestSuite() {
        delete server;
        delete scratch;
        ::unsetenv("ZORVIK_SERVICE_CA_FILE");
    }

    fs::path install() const { return prefix / "libexec" / "zorvik"; }
    // The installed property list: this build's version, the feed and the key.
    void configure(const std::string& version) {
        writeFile(install() / "Info.json", "{\"CFBundleShortVersionString\": \"0.1.0\", \"CFBundleVersion\": \"" + version +
                                               "\", \"ZorvikUpdateFeedURL\": \"" + server->origin() + feedPath +
                                               "\", \"ZorvikUpdatePublicKey\": \"" + Platform::base64Encode(key.publicKey()) + "\"}\n");
    }
    // The installed tree as a newer version: the same files, Info.json of 58.
    Platform::Bytes newerArchive() {
        std::vector<Testing::ArchiveEntry> entries;
        for (const auto& e : fs::recursive_directory_iterator(install())) {
            // The library's soname link goes in as a copy: an archive holds no links.
            const auto name = e.path().lexically_relative(install()).string();
            // The trailing slash is how a zip archive marks a folder entry.
            if (e.is_directory()) {
                entries.push_back({name + "/", "", Testing::ArchiveEntry::Kind::folder, 0755});
            } else if (name == "Info.json") {
                // The new tree carries the same feed and key, so the updated zorvik can ask the
                // same server again.
                entries.push_back({name,
                                   "{\"CFBundleShortVersionString\": \"9.9\", \"CFBundleVersion\": \"58\", \"ZorvikUpdateFeedURL\": \"" +
                                       server->origin() + feedPath + "\", \"ZorvikUpdatePublicKey\": \"" +
                                       Platform::base64Encode(key.publicKey()) + "\"}\n"});
            } else {
                // Only the permission bits are kept; without the execute bit the exchanged zorvik
                // could not be started.
                entries.push_back({name, readFile(e.path()), Testing::ArchiveEntry::Kind::file,
                                   unsigned(fs::status(e.path()).permissions()) & 0777u});
            }
        }
        return Testing::zipArchive(entries);
    }
    // The feed states the size and signature of signedArchive while the server hands out served.
    // Equal arguments make a good update, different ones a tampered download; host changes only
    // the archive's address.
    void publish(const Platform::Bytes& signedArchive, const Platform::Bytes& served, const std::string& host = "localhost") {
        const std::string xml = Testing::feedXML({"58", "9.9", server->origin(host) + archivePath, std::to_string(signedArchive.size()),
                                                  Testing::signatureText(key, signedArchive)});
        server->serve(feedPath, xml);
        // The signature covers the exact bytes of the feed, so it has to be made again whenever
        // the XML changes.
        server->serve(feedPath + ".sig", Testing::signatureText(key, Platform::Bytes(xml.begin(), xml.end())));
        server->serve(archivePath, served);
    }
    // Runs the installed program through its bin entry and waits up to 120 seconds for it to end.
    Outcome zorvik(const std::vector<std::string>& args) {
        std::vector<std::string> all{(prefix / "bin" / "zorvik").string()};
        all.insert(all.end(), args.begin(), args.end());
        Testing::Child child(all, scratch->path() / "run.log");
        Outcome r;
        const auto status = child.wait(std::chrono::seconds(120));
        r.status = status.value_or(-1);
        r.output = child.output();
        return r;
    }
    // Lists both kinds of leftovers, staging folders and replaced trees, since both carry this
    // name prefix beside the install folder.
    std::vector<std::string> besideInstall() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(prefix / "libexec"))
            if (e.path().filename().string().rfind("zorvik.update-", 0) == 0) out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(UpdateCommandTest, ChecksRefusesAndInstallsASignedUpdate) {
    // The running version is 1 and the feed offers 58, so an update is there to be found.
    configure("1");
    const auto archive = newerArchive();
    publish(archive, archive);

    auto check = zorvik({"update", "check"});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("update 9.9 (58)\n"), std::string::npos) << check.output;

    // Tampered: one byte changed, the tree stays byte-identical.
    const auto before = treeOf(install());
    auto tampered = archive;
    // Flipping one bit keeps the length, so the size stated in the feed still fits and only the
    // signature can give the change away.
    tampered[tampered.size() / 3] ^= 0x20;
    publish(archive, tampered);
    auto refused = zorvik({"update", "install"});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("refused: signature\n"), std::string::npos) << refused.output;
    EXPECT_EQ(treeOf(install()), before);
    EXPECT_TRUE(besideInstall().empty());

    // On another host name of the same server: refused before it is asked for.
    publish(archive, archive, "127.0.0.1");
    // The count is taken before the run; an equal count afterwards shows that the archive was not
    // even requested.
    const int asked = server->requestsFor(archivePath);
    auto address = zorvik({"update", "install"});
    EXPECT_EQ(address.status, 1);
    EXPECT_NE(address.output.find("refused: address\n"), std::string::npos) << address.output;
    EXPECT_EQ(server->requestsFor(archivePath), asked);
    EXPECT_EQ(treeOf(install()), before);

    publish(archive, archive);
    auto installed = zorvik({"update", "install"});
    EXPECT_EQ(installed.status, 0) << installed.output;
    EXPECT_NE(installed.output.find("installed 58\n"), std::string::npos) << installed.output;
    // Read back from disk, so this proves the exchange and not just the printed line.
    EXPECT_EQ(Platform::InfoPlist::load(install() / "Info.json").string("CFBundleVersion"), std::string("58"));
    EXPECT_EQ(besideInstall().size(), 1u) << "the old tree under the staging name";

    // Any start tidies up, so the cheapest command is enough to show it.
    auto help = zorvik({"--help"});
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_TRUE(besideInstall().empty()) << "the new zorvik removed the old tree";

    // Now 58 runs: the same feed is nothing newer.
    auto again = zorvik({"update", "check"});
    // The same answer gives two statuses: 0 for check, to which it is a result, and 1 for install,
    // which was asked to change something.
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.output.find("up_to_date\n"), std::string::npos) << again.output;
    auto notNewer = zorvik({"update", "install"});
    EXPECT_EQ(notNewer.status, 1);
    EXPECT_NE(notNewer.output.find("refused: not newer\n"), std::string::npos) << notNewer.output;
}

// A feed that is refused names the feed, not the archive: one with a DTD, one
// larger than 1 MiB, both validly signed.
TEST_F(UpdateCommandTest, ARefusedFeedSaysSo) {
    // An earlier test may have left version 58 installed; version 1 makes the feed newer again.
    configure("1");
    const auto archive = newerArchive();
    const std::string xml = Testing::feedXML({"58", "9.9", server->origin() + archivePath, std::to_string(archive.size()),
                                              Testing::signatureText(key, archive)});
    // A document type has to stand before the root element, so the place of "<rss" is where it is
    // inserted.
    const auto at = xml.find("<rss");
    ASSERT_NE(at, std::string::npos);
    const std::string withDTD = xml.substr(0, at) + "<!DOCTYPE rss [<!ENTITY a \"aaaa\">]>" + xml.substr(at);
    // The comment alone fills 1 MiB, so the feed is over that size however short the rest is.
    const std::string oversized = xml + "<!--" + std::string(1024 * 1024, 'x') + "-->";
    for (const auto& [what, feed] : {std::pair{"a DTD", withDTD}, std::pair{"over 1 MiB", oversized}}) {
        SCOPED_TRACE(what);
        server->serve(feedPath, feed);
        // Each variant gets a valid signature of its own, which leaves its form or size as the
        // only ground for a refusal.
        server->serve(feedPath + ".sig", Testing::signatureText(key, Platform::Bytes(feed.begin(), feed.end())));
        server->serve(archivePath, archive);
        auto refused = zorvik({"update", "install"});
        EXPECT_EQ(refused.status, 1) << refused.output;
        EXPECT_NE(refused.output.find("refused: feed\n"), std::string::npos) << refused.output;
        EXPECT_TRUE(besideInstall().empty());
    }
}

// zorvik update install killed while its archive downloads: the next start
// removes the staging folder it left, and the installed tree is untouched.
TEST_F(UpdateCommandTest, AKilledInstallLeavesNoStagingFolderAfterTheNextStart) {
    configure("1");
    const auto archive = newerArchive();
    publish(archive, archive);
    // The 20 seconds given to this answer leave time to kill the command while its staging folder
    // exists.
    server->serve(archivePath, Testing::UpdateFeedServer::Answer{200, archive, {}, std::chrono::seconds(20)});
    const auto before = treeOf(install());
    Testing::Child child({(prefix / "bin" / "zorvik").string(), "update", "install"}, scratch->path() / "killed.log");
    // Polls every 20 ms for the staging folder, for 60 seconds at most; the assertion after the
    // loop reports a folder that never came.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (besideInstall().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(besideInstall().size(), 1u) << child.output();
    ::kill(child.pid(), SIGKILL);
    // An empty optional passes too: the point is only that the command did not end with success.
    EXPECT_NE(child.wait(std::chrono::seconds(10)), std::optional<int>(0));
    // SIGKILL cannot be caught, so the killed process had no chance to tidy up itself.
    EXPECT_EQ(besideInstall().size(), 1u) << "nothing removed it yet";

    auto help = zorvik({"--help"});
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_TRUE(besideInstall().empty()) << "the next start removed the killed installation's folder";
    EXPECT_EQ(treeOf(install()), before);
    // Puts the prompt answer back, since the server is shared with the other tests.
    server->serve(archivePath, archive);
}

TEST_F(UpdateCommandTest, WithoutSettingsNothingIsAsked) {
    writeFile(install() / "Info.json", "{\"CFBundleVersion\": \"1\"}\n");
    // Compared after the run to show that a missing configuration ends the command before any
    // request.
    const auto before = server->requests().size();
    auto check = zorvik({"update", "check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.output.find("not configured"), std::string::npos) << check.output;
    EXPECT_EQ(server->requests().size(), before);
}

// The README's recipe: a key pair from openssl, the public key cut from its
// DER form, the feed signed with pkeyutl -rawin; the updater accepts that.
TEST_F(UpdateCommandTest, TheOpensslRecipeMakesAKeyAndSignaturesItAccepts) {
    const auto dir = scratch->path() / "openssl";
    fs::create_directories(dir);
    // Hides the fixture's key inside this test: here it is the path of the key file that openssl
    // writes.
    const std::string key = (dir / "update-key.pem").string();
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out '" + key + "' 2>/dev/null").c_str()), 0);
    // The DER form of an Ed25519 public key is 44 bytes, a 12-byte header and then the raw key, so
    // the last 32 bytes are what the updater wants.
    ASSERT_EQ(std::system(("openssl pkey -in '" + key + "' -pubout -outform DER | tail -c 32 | base64 > '" + (dir / "public").string() + "'").c_str()), 0);
    std::string publicKey = readFile(dir / "public");
    while (!publicKey.empty() && (publicKey.back() == '\n' || publicKey.back() == '\r')) publicKey.pop_back();
    // std::system sees only the status of the last command in the pipeline, so the decoded length
    // is what shows that the earlier ones worked.
    ASSERT_EQ(Platform::base64Decode(publicKey).value_or(Platform::Bytes()).size(), 32u) << publicKey;
    const auto archive = newerArchive();
    writeFile(dir / "archive.zip", std::string(archive.begin(), archive.end()));
    // Uses EXPECT because ASSERT returns without a value and cannot stand in a lambda that returns
    // a string. The Base64 comes out as one line (-w0).
    auto sign = [&](const fs::path& file) {
        const auto out = dir / (file.filename().string() + ".sig");
        EXPECT_EQ(std::system(("openssl pkeyutl -sign -rawin -inkey '" + key + "' -in '" + file.string() + "' | base64 -w0 > '" +
                               out.string() + "'").c_str()),
                  0);
        return readFile(out);
    };
    const std::string xml = Testing::feedXML({"58", "9.9", server->origin() + archivePath, std::to_string(archive.size()),
                                              sign(dir / "archive.zip")});
    writeFile(dir / "mac-beta.xml", xml);
    server->serve(feedPath, xml);
    server->serve(feedPath + ".sig", sign(dir / "mac-beta.xml"));
    server->serve(archivePath, archive);
    writeFile(install() / "Info.json", "{\"CFBundleVersion\": \"1\", \"ZorvikUpdateFeedURL\": \"" + server->origin() + feedPath +
                                           "\", \"ZorvikUpdatePublicKey\": \"" + publicKey + "\"}\n");
    auto check = zorvik({"update", "check"});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("update 9.9 (58)\n"), std::string::npos) << check.output;
}

} // namespace
