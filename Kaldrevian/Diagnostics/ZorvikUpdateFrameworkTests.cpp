/*
 * Tests the update path end to end against a local HTTPS server, with real signatures, real ZIP
 * archives and a temporary install folder. The fixture publishes a feed and archive, make() builds
 * a started framework, and runCycle() drives the main-actor loop until the delegate hears the
 * cycle finish. A recording delegate and a scripted driver log their calls, so tests compare whole
 * sequences as well as the files left on disk. Later tests call the installer directly, put
 * MacUpdater in the delegate's place, and check feed parsing and version order without a server.
 */
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Platform/Core/Bytes.h"
#include "Kaldrevian/Diagnostics/UpdateFeed.h"
#include "Kaldrevian/Diagnostics/UpdateInstaller.h"
#include "Kaldrevian/Diagnostics/ZorvikUpdateFramework.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Settings.h"
#include "Platform/Web/HTTPSClient.h"
#include "testing/TempDir.h"
#include "testing/UpdateFeedServer.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace Kaldrevian {
namespace {

namespace fs = std::filesystem;
using Testing::ArchiveEntry;

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
void writeFile(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is complete before
    // the mode changes.
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}
// Every file below the folder with its bytes, for byte-identical comparisons.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> out;
    // Folders are entered too, under a marker text, so a lost or added empty folder also makes two
    // trees differ. Paths are relative to the root; modes are not recorded.
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? readFile(e.path()) : "<folder>";
    return out;
}

// Logs each callback by a short word in the order received; tests compare the whole list, so an
// extra, missing or misplaced call fails.
struct RecordingDelegate : UpdateFrameworkDelegate {
    std::vector<std::string> events;
    std::optional<UpdateError> finishedWith, abortedWith;
    bool finished = false;
    std::optional<UpdateItem> found;
    // Left empty, the delegate lets the update proceed; a value here is the refusal returned to
    // the framework.
    std::optional<UpdateError> refuse;
    std::function<void()> relaunch;
    std::optional<UpdateError> shouldProceedWithUpdate(const UpdateItem&) override {
        events.push_back("proceed?");
        return refuse;
    }
    void didFindValidUpdate(const UpdateItem& item) override {
        events.push_back("found");
        found = item;
    }
    void didNotFindUpdate() override { events.push_back("none"); }
    void didFinishUpdateCycle(const std::optional<UpdateError>& e) override {
        events.push_back("finished");
        finishedWith = e;
        finished = true;
    }
    // Takes over the block and always postpones, so a test can look at the install folder before
    // it runs the exchange itself.
    bool shouldPostponeRelaunch(std::function<void()> block) override {
        events.push_back("postpone?");
        relaunch = std::move(block);
        return true;
    }
    void didAbortWithError(const UpdateError& e) override {
        events.push_back("aborted");
        abortedWith = e;
    }
    bool shouldPromptForPermissionToCheckAutomatically() override { return false; }
};

// Stands in for the dialogs. It replies from inside showUpdateFound() with the answer set in
// install, so the cycle never waits for a person.
struct ScriptedDriver : UpdateUserDriver {
    bool install = true;
    std::vector<std::string> shown;
    std::optional<bool> installableHere;
    void showUpdateFound(const UpdateItem& item, bool here, std::function<void(bool)> reply) override {
        shown.push_back("found " + item.displayVersion + " (" + item.version + ")");
        installableHere = here;
        reply(install);
    }
    void showDownloading() override { shown.push_back("downloading"); }
    void showUpToDate() override { shown.push_back("up to date"); }
    void showError(const std::string& text) override { shown.push_back("error " + text); }
    void dismiss() override { shown.push_back("dismissed"); }
};

// Member order matters: the client is built from the server's CA certificate, and install from
// libexec, which in turn comes from scratch. Moving one above its source would read an
// unconstructed member.
struct FrameworkTest : ::testing::Test {
    Testing::UpdateFeedServer server;
    Platform::Web::HTTPSClient client{Platform::Web::TLSTrust::customCA(server.caPEM())};
    Platform::Crypto::Ed25519PrivateKey key = Platform::Crypto::Ed25519PrivateKey::generate();
    Testing::TempDir scratch{"zorvik-update-test"};
    fs::path libexec = scratch.path() / "libexec";
    fs::path install = libexec / "zorvik";
    const std::string arch = updateArchitecture();
    const std::string feedPath = "/updates/mac-beta.xml";
    std::string archivePath = "/downloads/Zorvik-2.0-" + arch + ".zip";
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
    std::vector<fs::path> relaunched;
    bool relaunchWorks = true;

    void SetUp() override {
        writeFile(install / "zorvik", "#!/bin/sh\necho old\n", fs::perms(0755));
        // CFBundleVersion 1 agrees with the runningVersion that make() passes, so a published "58"
        // counts as newer.
        writeFile(install / "Info.json", "{\"CFBundleShortVersionString\": \"0.1\", \"CFBundleVersion\": \"1\"}\n");
    }
    // The loop outlives each fixture, so work still queued is dropped here instead of running
    // against a destroyed one in the next test.
    void TearDown() override { Platform::MainActor::loop().discardAll(); }

    std::string feedURL() const { return server.origin() + feedPath; }
    // Publishes a feed (signed with `signer`, the test key when none) for the archive.
    Platform::Bytes publish(const std::string& version, Platform::Bytes archive, std::optional<std::string> url = std::nullopt,
                            const Platform::Crypto::Ed25519PrivateKey* signer = nullptr) {
        // The archive's signature is always made with the test key; signer changes only who signs
        // the feed. That lets a test break one signature and keep the other valid.
        Testing::FeedItem item{version, "2.0", url.value_or(server.origin() + archivePath), std::to_string(archive.size()),
                               Testing::signatureText(key, archive)};
        publishItem(item, signer);
        server.serve(archivePath, archive);
        return archive;
    }
    // Signs exactly the XML bytes that are served, as the framework verifies them before parsing.
    // Used alone, it publishes an item with no matching archive on the server.
    void publishItem(const Testing::FeedItem& item, const Platform::Crypto::Ed25519PrivateKey* signer = nullptr) {
        const std::string xml = Testing::feedXML(item);
        server.serve(feedPath, xml);
        server.serve(feedPath + ".sig", Testing::signatureText(signer ? *signer : key, Platform::Bytes(xml.begin(), xml.end())));
    }
    std::shared_ptr<ZorvikUpdateFramework> make(bool withDriver = false) {
        ZorvikUpdateFramework::Options o;
        o.feedURL = feedURL();
        o.publicKey = key.publicKey();
        o.runningVersion = "1";
        o.installFolder = install;
        o.client = &client;
        if (withDriver) o.userDriver = driver;
        // Records the path before it answers, and reads relaunchWorks when called, so a test may
        // change the outcome after make(). On success the test process simply goes on.
        o.relaunch = [this](const fs::path& executable, std::string* why) {
            relaunched.push_back(executable);
            if (!relaunchWorks && why) *why = "scripted failure";
            return relaunchWorks;
        };
        auto f = std::make_shared<ZorvikUpdateFramework>(o);
        // The framework holds the delegate weakly and the fixture owns it. A test that wants a
        // fresh delegate must replace the member before make(), or the framework is left with an
        // expired one.
        f->setDelegate(delegate);
        f->start();
        return f;
    }
    // Clears the flag first, because the loop waits for it and a second cycle would otherwise seem
    // done at once. The assertion leaves only this function, so the test itself continues after a
    // timeout.
    void runCycle(const std::function<void()>& start) {
        delegate->finished = false;
        start();
        ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return delegate->finished; }, Platform::seconds(60)));
    }
    // Counts everything beside the install folder, whatever its name, so any leftover of a failed
    // download shows up.
    std::vector<std::string> stagingFolders() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(libexec))
            if (e.path().filename() != "zorvik") out.push_back(e.path().filename().string());
        return out;
    }
    // Turns the outcome into a number: the UpdateError code, or 0 when the download succeeded,
    // which then fails the comparison. Other exceptions pass through and fail the test.
    int downloadFails(const UpdateItem& item, std::shared_ptr<ZorvikUpdateFramework> f) {
        try {
            Platform::runBlocking(f->download(item), Platform::seconds(60));
        } catch (const UpdateError& e) {
            return e.code();
        }
        return 0;
    }
};

TEST_F(FrameworkTest, AQuietCheckFindsTheNewerSignedItem) {
    publish("58", Testing::zipArchive(Testing::applicationTree("58", "2.0")));
    auto f = make();
    runCycle([&] { f->checkForUpdateInformation(); });
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"found", "finished"}));
    EXPECT_FALSE(delegate->finishedWith);
    ASSERT_TRUE(delegate->found);
    EXPECT_EQ(delegate->found->version, "58");
    EXPECT_EQ(delegate->found->displayVersion, "2.0");
    EXPECT_EQ(f->foundItem(), delegate->found);
    EXPECT_FALSE(f->sessionInProgress());
    // The exact list shows both the order, feed then signature, and that a check alone never asks
    // for the archive.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{feedPath, feedPath + ".sig"}));
}

TEST_F(FrameworkTest, AFeedWhoseSignatureFailsIsAnErrorOfTheCycle) {
    const auto other = Platform::Crypto::Ed25519PrivateKey::generate();
    // Each case publishes a newer version and spoils only the signature. The three archive bytes
    // are no ZIP, which does not matter since a check stops at the feed.
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"signed with another key", [&] { publish("58", {1, 2, 3}, std::nullopt, &other); }},
        {"no signature file", [&] {
             publish("58", {1, 2, 3});
             server.serve(feedPath + ".sig", Testing::UpdateFeedServer::Answer{404, {}, {}});
         }},
        {"signature not Base64", [&] {
             publish("58", {1, 2, 3});
             server.serve(feedPath + ".sig", "not base64!");
         }},
        {"feed changed after signing", [&] {
             // Replaces the feed but leaves the .sig made for version 58, so the new bytes,
             // well-formed as they are, do not match it.
             publish("58", {1, 2, 3});
             server.serve(feedPath, Testing::feedXML({"59", "2.0", server.origin() + archivePath, "3", Testing::signatureText(key, Platform::Bytes{1, 2, 3})}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before make(), which registers it, so no event or item from the previous case is
        // left over.
        delegate = std::make_shared<RecordingDelegate>();
        c.arrange();
        auto f = make();
        runCycle([&] { f->checkForUpdateInformation(); });
        ASSERT_TRUE(delegate->finishedWith);
        EXPECT_EQ(delegate->finishedWith->code(), UpdateError::feedSignature);
        EXPECT_FALSE(delegate->found) << "no version recorded";
    }
}

TEST_F(FrameworkTest, AnItemWithoutASignatureIsRefused) {
    // The feed itself is properly signed; only the item lacks its archive signature. So
    // verification passes and the parser refuses it, hence feedInvalid and not feedSignature.
    publishItem({"58", "2.0", server.origin() + archivePath, "10", std::nullopt});
    auto f = make();
    runCycle([&] { f->checkForUpdateInformation(); });
    ASSERT_TRUE(delegate->finishedWith);
    EXPECT_EQ(delegate->finishedWith->code(), UpdateError::feedInvalid);
    EXPECT_FALSE(delegate->found);
}

TEST_F(FrameworkTest, AVersionNotNewerIsNoUpdate) {
    // Equal, lower, and equal by value: a missing part counts as zero, so "1.0" against the
    // running "1" gives 0.
    for (const char* version : {"1", "0.9", "1.0"}) {
        SCOPED_TRACE(version);
        delegate = std::make_shared<RecordingDelegate>();
        publish(version, {1, 2, 3});
        auto f = make();
        runCycle([&] { f->checkForUpdateInformation(); });
        // No "aborted" here: the quiet cycle sends didNotFindUpdate and then finishes with the
        // noUpdateFound error.
        EXPECT_EQ(delegate->events, (std::vector<std::string>{"none", "finished"}));
        ASSERT_TRUE(delegate->finishedWith);
        EXPECT_EQ(delegate->finishedWith->code(), 1001);
    }
}

TEST_F(FrameworkTest, ARedirectFromTheFeedIsNotFollowed) {
    publish("58", {1, 2, 3});
    // The target is a valid feed with a newer item, so a client that followed the redirect would
    // request it and the count below would not be 0.
    server.serve("/updates/moved.xml", Testing::feedXML({"58", "2.0", server.origin() + archivePath, "3", Testing::signatureText(key, Platform::Bytes{1, 2, 3})}));
    server.serve(feedPath, Testing::UpdateFeedServer::Answer{302, {}, {{"Location", server.origin() + "/updates/moved.xml"}}});
    auto f = make();
    runCycle([&] { f->checkForUpdateInformation(); });
    ASSERT_TRUE(delegate->finishedWith);
    EXPECT_EQ(delegate->finishedWith->code(), UpdateError::feedFailed);
    EXPECT_EQ(server.requestsFor("/updates/moved.xml"), 0);
}

TEST_F(FrameworkTest, AFeedOverOneMebibyteIsRefused) {
    std::string big = Testing::feedXML({"58", "2.0", server.origin() + archivePath, "3", Testing::signatureText(key, Platform::Bytes{1, 2, 3})});
    // The padding alone is 1,048,576 bytes, so with the markup around it the feed is over the
    // limit. It is a comment and the whole is signed, which leaves size as the only reason to
    // refuse.
    big += "<!--" + std::string(1024 * 1024, 'x') + "-->";
    server.serve(feedPath, big);
    server.serve(feedPath + ".sig", Testing::signatureText(key, Platform::Bytes(big.begin(), big.end())));
    auto f = make();
    runCycle([&] { f->checkForUpdateInformation(); });
    ASSERT_TRUE(delegate->finishedWith);
    EXPECT_EQ(delegate->finishedWith->code(), UpdateError::feedInvalid);
}

TEST_F(FrameworkTest, TheDownloadStagesAVerifiedTreeBesideTheInstallFolder) {
    const auto archive = publish("58", Testing::zipArchive(Testing::applicationTree("58", "2.0")));
    auto f = make();
    const auto item = Platform::runBlocking(f->fetchItem(), Platform::seconds(60));
    ASSERT_TRUE(item);
    const auto staging = Platform::runBlocking(f->download(*item), Platform::seconds(60));
    EXPECT_EQ(staging.folder.parent_path(), libexec);
    // rfind with position 0 matches only at the start, so this tests the prefix.
    EXPECT_EQ(staging.folder.filename().string().rfind("zorvik.update-", 0), 0u) << staging.folder;
    struct stat st {};
    ASSERT_EQ(::stat(staging.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(readFile(staging.tree() / "zorvik"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(readFile(staging.tree() / "Contents/Helpers/readme.txt"), "helpers\n");
    ASSERT_EQ(::stat((staging.tree() / "zorvik").c_str(), &st), 0);
    // The execute bit must survive extraction, or the relaunch could not start the file.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_FALSE(fs::exists(staging.archive())) << "the archive goes once extracted";
    EXPECT_EQ(readFile(install / "zorvik"), "#!/bin/sh\necho old\n") << "nothing installed yet";
}

TEST_F(FrameworkTest, AnArchiveChangedOrLongerThanItsLengthIsRefusedBeforeExtraction) {
    const auto archive = Testing::zipArchive(Testing::applicationTree("58", "2.0"));
    auto f = make();
    // Length and signature describe the good archive; the cases below change only the bytes
    // served. The fields stand in another order than in Testing::FeedItem: address, display
    // version, version, length, signature.
    auto item = UpdateItem{server.origin() + archivePath, "2.0", "58", archive.size(), Testing::signatureText(key, archive)};
    struct Case {
        const char* name;
        Platform::Bytes served;
        int code;
    } cases[] = {
        {"one byte changed", [&] { auto b = archive; b[b.size() / 2] ^= 0x01; return b; }(), UpdateError::archiveSignature},
        {"one byte longer", [&] { auto b = archive; b.push_back(0); return b; }(), UpdateError::archiveInvalid},
        {"one byte shorter", Platform::Bytes(archive.begin(), archive.end() - 1), UpdateError::archiveInvalid},
    };
    // A flipped bit keeps the length, so only the signature catches it. An extra byte goes over
    // the client's body limit, and a missing one fails the size comparison; both are
    // archiveInvalid and end before the signature is tested.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.serve(archivePath, c.served);
        EXPECT_EQ(downloadFails(item, f), c.code);
        EXPECT_TRUE(stagingFolders().empty()) << "no file left in a staging folder";
    }
    // An item whose signature is of other bytes.
    server.serve(archivePath, archive);
    // Now the archive is intact and the signature is genuine, by the right key, but made over two
    // other bytes.
    item.signature = Testing::signatureText(key, Platform::Bytes{9, 9});
    EXPECT_EQ(downloadFails(item, f), UpdateError::archiveSignature);
    EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(FrameworkTest, HostileArchivesAreRefusedWhole) {
    auto tree = Testing::applicationTree("58", "2.0");
    // Puts the extra entry second, after the first valid one. A reader that wrote entries as it
    // met them would have files on disk by the time it reached the bad one.
    auto with = [&](ArchiveEntry extra) {
        auto entries = tree;
        entries.insert(entries.begin() + 1, extra);
        return Testing::zipArchive(entries);
    };
    auto without = [&](const std::string& name) {
        std::vector<ArchiveEntry> entries;
        for (const auto& e : tree)
            if (e.name != name) entries.push_back(e);
        return Testing::zipArchive(entries);
    };
    struct Case {
        const char* name;
        Platform::Bytes archive;
    } cases[] = {
        {"../x", with({"../x", "escape\n"})},
        {"Contents/../../x", with({"Contents/../../x", "escape\n"})},
        {"/etc/x", with({"/etc/x", "escape\n"})},
        {"a symbolic link", with({"link", "/etc/passwd", ArchiveEntry::Kind::symlink, 0777})},
        {"a device", with({"null", "", ArchiveEntry::Kind::device})},
        {"no zorvik", without("zorvik")},
        {"zorvik not executable", [&] {
             auto entries = tree;
             // Entry 0 of the application tree is "zorvik" itself; mode 0644 takes away its
             // execute bit and leaves everything else valid.
             entries[0].mode = 0644;
             return Testing::zipArchive(entries);
         }()},
        {"no Info.json", without("Info.json")},
        {"another version inside", Testing::zipArchive(Testing::applicationTree("57", "2.0"))},
        {"not a ZIP", Platform::Bytes(100, 'x')},
    };
    // A ZIP cannot hold a hard link, so there is none to try; the reader refuses one all the same.
    auto f = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.serve(archivePath, c.archive);
        // Length and signature are made for each hostile archive, so the earlier checks pass and
        // the refusal can only come from extraction.
        const UpdateItem item{server.origin() + archivePath, "2.0", "58", c.archive.size(), Testing::signatureText(key, c.archive)};
        EXPECT_EQ(downloadFails(item, f), UpdateError::archiveInvalid);
        EXPECT_TRUE(stagingFolders().empty());
        EXPECT_FALSE(fs::exists(scratch.path() / "x"));
    }
}

TEST_F(FrameworkTest, TheRelaunchBlockExchangesTheTreesAtomicallyAndTheOldOneIsRemovedLater) {
    publish("58", Testing::zipArchive(Testing::applicationTree("58", "2.0")));
    auto f = make(true);
    runCycle([&] { f->checkForUpdates(); });
    // The driver is dismissed once staging is complete; the exchange is still to come and belongs
    // to the delegate.
    EXPECT_EQ(driver->shown, (std::vector<std::string>{"found 2.0 (58)", "downloading", "dismissed"}));
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"found", "proceed?", "postpone?", "finished"}));
    ASSERT_TRUE(delegate->relaunch);
    EXPECT_EQ(readFile(install / "zorvik"), "#!/bin/sh\necho old\n") << "held until the block runs";
    // Runs after the cycle has finished, as a postponed relaunch does.
    delegate->relaunch();
    EXPECT_EQ(relaunched, std::vector<fs::path>{install / "zorvik"});
    EXPECT_EQ(readFile(install / "zorvik"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(Platform::InfoPlist::load(install / "Info.json").string("CFBundleVersion"), std::string("58"));
    // The exchange swaps the two trees, so the staging folder remains and now holds the old one.
    // exchange() marked it, which is why removeReplacedTrees() takes it although its owner, this
    // process, still runs.
    const auto left = stagingFolders();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(readFile(libexec / left[0] / "tree" / "zorvik"), "#!/bin/sh\necho old\n") << "the old tree under the staging name";
    EXPECT_EQ(UpdateInstaller::removeReplacedTrees(install), 1);
    EXPECT_TRUE(stagingFolders().empty());
}

// A staging folder names the process that made it: one whose process is gone
// (killed before the exchange) is removed with the replaced trees; one of a
// running installation, and one that names nobody, stay.
TEST_F(FrameworkTest, StagingFoldersOfInstallationsThatDiedAreRemoved) {
    auto live = UpdateInstaller::makeStaging(install);
    EXPECT_EQ(readFile(live.folder / "owner"), std::to_string(::getpid()));
    auto dead = UpdateInstaller::makeStaging(install);
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    // The child leaves by _exit, so it runs none of the destructors or exit handlers it shares
    // with the test process.
    if (gone == 0) ::_exit(0);
    // Reaping the child matters: until then it is a zombie and its pid still exists, so the folder
    // would look owned by a running process.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    // makeStaging() wrote this process's pid; overwriting it with the dead child's makes the
    // folder look abandoned. The tree made next imitates an extraction that was cut short.
    std::ofstream(dead.folder / "owner", std::ios::trunc) << gone;
    fs::create_directories(dead.tree() / "Contents");
    // Has the name pattern of a staging folder but no "owner" file, so the name alone must not be
    // enough for removal.
    const fs::path unowned = libexec / "zorvik.update-unowned";
    fs::create_directories(unowned);
    EXPECT_EQ(UpdateInstaller::removeReplacedTrees(install), 1);
    EXPECT_FALSE(fs::exists(dead.folder));
    EXPECT_TRUE(fs::exists(live.folder)) << "its installation still runs";
    EXPECT_TRUE(fs::exists(unowned)) << "not known to be an installation's";
    EXPECT_TRUE(fs::exists(install / "zorvik"));
}

// The unpacked tree is bounded: an archive whose files hold more than the
// limit is refused before anything is written.
TEST_F(FrameworkTest, AnArchiveBeyondTheSizeLimitIsRefused) {
    auto tree = Testing::applicationTree("58", "2.0");
    tree.push_back({"Contents/large.bin", std::string(64 * 1024, 'z')});
    const auto archive = Testing::zipArchive(tree);
    // Sums the file data of all entries, the quantity the limit applies to; the large entry alone
    // adds 65,536 bytes.
    std::uint64_t total = 0;
    for (const auto& e : tree) total += e.data.size();
    {
        auto staging = UpdateInstaller::makeStaging(install);
        try {
            // One byte under the sum is refused, and the exact sum is accepted further down, so
            // the limit is inclusive.
            UpdateInstaller::extract(staging, archive, "58", total - 1);
            ADD_FAILURE() << "extracted beyond the limit";
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.code(), UpdateError::archiveInvalid);
            EXPECT_NE(std::string(e.what()).find("the tree would exceed " + std::to_string(total - 1) + " bytes"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(staging.tree() / "Contents" / "large.bin"));
        // extract() leaves the folder to its caller; download() does this cleanup itself, a direct
        // call must do it here.
        UpdateInstaller::discard(staging);
    }
    auto staging = UpdateInstaller::makeStaging(install);
    UpdateInstaller::extract(staging, archive, "58", total);
    EXPECT_EQ(fs::file_size(staging.tree() / "Contents" / "large.bin"), 64u * 1024u);
    UpdateInstaller::discard(staging);
}

TEST_F(FrameworkTest, ARelaunchThatCannotStartPutsTheOldTreeBackAndAborts) {
    publish("58", Testing::zipArchive(Testing::applicationTree("58", "2.0")));
    // Taken before the cycle, so the comparison at the end covers every file and folder of the old
    // installation.
    const auto before = treeOf(install);
    relaunchWorks = false;
    auto f = make(true);
    runCycle([&] { f->checkForUpdates(); });
    ASSERT_TRUE(delegate->relaunch);
    delegate->relaunch();
    EXPECT_EQ(treeOf(install), before);
    ASSERT_TRUE(delegate->abortedWith);
    EXPECT_EQ(delegate->abortedWith->code(), UpdateError::installFailed);
    // After the exchange back, the staging folder holds the new tree again and its owner is this
    // running process, so neither reason for removal applies.
    EXPECT_EQ(UpdateInstaller::removeReplacedTrees(install), 0) << "the staged tree is not marked as replaced";
}

TEST_F(FrameworkTest, TheInteractiveCheckSaysWhenNothingIsNewerAndWhenTheUserWaits) {
    publish("1", {1, 2, 3});
    auto f = make(true);
    runCycle([&] { f->checkForUpdates(); });
    EXPECT_EQ(driver->shown, std::vector<std::string>{"up to date"});
    ASSERT_TRUE(delegate->finishedWith);
    EXPECT_EQ(delegate->finishedWith->code(), 1001);

    driver->shown.clear();
    // The second half uses the same framework, which also shows that a finished cycle allows
    // another. This time the user chooses to wait.
    driver->install = false;
    publish("58", Testing::zipArchive(Testing::applicationTree("58", "2.0")));
    delegate->events.clear();
    runCycle([&] { f->checkForUpdates(); });
    EXPECT_EQ(driver->shown, std::vector<std::string>{"found 2.0 (58)"});
    // No "proceed?": the delegate is asked only after the user has agreed to install.
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"found", "finished"}));
    EXPECT_EQ(server.requestsFor(archivePath), 0);
}

// The updater as the framework's delegate: an archive on another host is
// refused with the updater's error before any byte of it is asked for.
TEST_F(FrameworkTest, AnArchiveOnAnotherHostIsRefusedWithCode2AndNeverRequested) {
    const auto archive = Testing::zipArchive(Testing::applicationTree("58", "2.0"));
    // 127.0.0.1 is the same server under another host name.
    const std::string elsewhere = server.origin("127.0.0.1") + archivePath;
    // Everything is validly signed and the version is newer, so the host of the archive address is
    // the only ground for refusal.
    publish("58", archive, elsewhere);
    auto plist = Platform::InfoPlist([&] {
        auto o = Platform::Json::Value::object();
        o.set("ZorvikUpdateFeedURL", feedURL());
        o.set("ZorvikUpdatePublicKey", Platform::base64Encode(key.publicKey()));
        return o;
    }());
    std::shared_ptr<ZorvikUpdateFramework> framework;
    MacUpdater::Options o;
    o.info = &plist;
    // Lets the updater build its framework through the fixture, and keeps a reference so the test
    // can watch sessionInProgress().
    o.makeFramework = [&](const MacUpdater::Configuration& config) {
        EXPECT_EQ(config.feedURL, feedURL());
        framework = make(true);
        return framework;
    };
    auto updater = MacUpdater::make(o);
    ASSERT_TRUE(updater->configured.get());
    // The schedule's first probe finds the item but records no version: the address is not trusted.
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return server.requestsFor(feedPath + ".sig") == 1 && !framework->sessionInProgress(); },
                                                     Platform::seconds(60)));
    Platform::MainActor::loop().drain();
    EXPECT_FALSE(updater->availability.get().version);
    updater->installation.blocked = [] { return false; };
    updater->checkForUpdates();
    // Waiting for the flag to fall works because the framework sets it before its
    // checkForUpdates() returns.
    ASSERT_TRUE(Platform::MainActor::loop().runUntil([&] { return !framework->sessionInProgress(); }, Platform::seconds(60)));
    // There is no "downloading" line: the refusal comes from shouldProceedWithUpdate(), ahead of
    // showDownloading(), and its own text is what the driver shows.
    EXPECT_EQ(driver->shown, (std::vector<std::string>{"found 2.0 (58)", "error 보안 업데이트 주소가 필요합니다."}));
    EXPECT_EQ(updater->displayedNotice(), std::string("업데이트를 완료하지 못했습니다. 다시 확인하세요."));
    EXPECT_EQ(server.requestsFor(archivePath), 0);
    EXPECT_TRUE(stagingFolders().empty());
    updater.reset();
    // Its cancelled probe schedule wakes through a posted resumption.
    Platform::MainActor::loop().drain();
}

TEST(UpdateFeedParse, OneItemWithEveryField) {
    // 64 bytes is the size of an Ed25519 signature. The parser checks only form and size, so the
    // content may be arbitrary.
    const std::string sig = Platform::base64Encode(Platform::Bytes(64, 1));
    const auto ok = Testing::feedXML({"58", "2.0", "https://h/downloads/a-x86_64.zip", "123", sig});
    const auto item = UpdateFeed::parse(ok);
    EXPECT_EQ(item, (UpdateItem{"https://h/downloads/a-x86_64.zip", "2.0", "58", 123, sig}));
    // Changes the first match only. The text must occur in the document: otherwise find() gives
    // npos and replace() throws, so a stale pattern cannot pass unnoticed.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = ok;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Each document departs from the valid one in one respect, and all must give the same
    // feedInvalid code. 1073741825 is 2^30 + 1, one byte over 1 GiB, and "12a" must not be read as
    // 12.
    struct Case {
        const char* name;
        std::string document;
    } cases[] = {
        {"no item", "<rss><channel/></rss>"},
        {"two items", replace("</channel>", "<item/></channel>")},
        {"no signature", Testing::feedXML({"58", "2.0", "https://h/x", "123", std::nullopt})},
        {"empty signature", Testing::feedXML({"58", "2.0", "https://h/x", "123", ""})},
        {"signature of 63 bytes", Testing::feedXML({"58", "2.0", "https://h/x", "123", Platform::base64Encode(Platform::Bytes(63, 1))})},
        {"no length", Testing::feedXML({"58", "2.0", "https://h/x", std::nullopt, sig})},
        {"length not a number", Testing::feedXML({"58", "2.0", "https://h/x", "12a", sig})},
        {"length zero", Testing::feedXML({"58", "2.0", "https://h/x", "0", sig})},
        {"length over 1 GiB", Testing::feedXML({"58", "2.0", "https://h/x", "1073741825", sig})},
        {"version not numbers", Testing::feedXML({"5b", "2.0", "https://h/x", "1", sig})},
        {"repeated version", replace("<version>58</version>", "<version>58</version><version>59</version>")},
        {"no url", replace("<url>https://h/downloads/a-x86_64.zip</url>", "")},
        {"a document type", "<!DOCTYPE rss [<!ENTITY x \"y\">]>" + ok.substr(ok.find("<rss"))},
        {"not XML", "<rss><item>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            UpdateFeed::parse(c.document);
            ADD_FAILURE() << "accepted";
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.code(), UpdateError::feedInvalid);
        }
    }
}

// Parts compare by value, not as text: in "1.10" against "1.9" it is 10 over 9, although "1" sorts
// before "9". An empty part, a letter or a minus sign gives no order at all, which is distinct
// from 0 for equal versions.
TEST(UpdateFeedParse, VersionsCompareAsDottedNumbers) {
    struct Case {
        const char *a, *b;
        std::optional<int> order;
    } cases[] = {
        {"58", "57", 1}, {"57", "58", -1}, {"1.10", "1.9", 1}, {"1.0", "1", 0}, {"1.0.1", "1", 1},
        {"2", "10", -1}, {"1.a", "1", std::nullopt}, {"", "1", std::nullopt}, {"1..2", "1", std::nullopt}, {"-1", "1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateFeed::compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

} // namespace
} // namespace Kaldrevian
