// The command line's transfer driver between two peers of one process on
// loopback: the viewer's side as the product runs it, and on the host's side
// the product's engine and pump over a scratch folder.
#include "Kaldrevian/Viewer/ViewerFileTransfers.h"
#include "Kaldrevian/Files/tests/FilesTestSupport.h"
#include "Kaldrevian/Peer/NativePeerInProcess.h"
#include "Platform/Core/Crypto.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>
#include <utility>

#include <sys/stat.h>

namespace Kaldrevian {
namespace {

namespace fs = std::filesystem;
using Platform::milliseconds;
using Platform::seconds;
using Platform::MainActor::loop;

// The viewer's file connection over its peer, with the host's grants.
struct PeerConnection : WindowsTransferConnection {
    // Held weakly: the fixture owns the peer, and once it is gone the connection reports no file
    // transfer and refuses to send, while the driver may still be holding the connection.
    std::weak_ptr<NativePeer> peer;
    // Tests clear one of these to withdraw that grant. canTransferFiles() stays true while the
    // other is set, so a refusal then comes from the particular grant the work needs.
    bool read = true, write = true;
    // From the host's "finish" on, the channel takes nothing (a full buffer).
    bool refuseAfterFinish = false, refusing = false;
    // The same 32 bytes for every driver made over this connection, so a second run in a test
    // meets the same host as the first.
    Bytes hostKey = Bytes(32, 7);
    bool canTransferFiles() const override { return !peer.expired() && (read || write); }
    bool canReadFiles() const override { return read; }
    bool canWriteFiles() const override { return write; }
    bool canUseClipboard() const override { return true; }
    bool supportsFileResume() const override { return true; }
    std::optional<std::string> fileStorageKey() const override { return std::nullopt; }
    std::string transferStateKey() const override { return {}; }
    std::optional<Bytes> remotePublicKey() const override { return hostKey; }
    // False means the message was not taken, either because the test has closed the channel with
    // `refusing` or because the peer is gone or would not accept it. The caller still has the
    // message and has to offer it again.
    bool sendFileMessage(const Bytes& message) override {
        auto p = peer.lock();
        return !refusing && p && p->sendFileData(message);
    }
    // Puts the receiver straight into the peer's single onFile slot, so a later bind replaces the
    // earlier one and unbinding clears whichever is there, without looking at the id. Drivers
    // therefore use this connection one after another. The handler holds a plain `this`, so the
    // connection has to outlive it.
    UUID bindFileReceiver(std::function<void(const Bytes&)> onMessage, std::function<void(bool)>) override {
        if (auto p = peer.lock())
            p->onFile = [this, onMessage = std::move(onMessage)](const Bytes& m) {
                // Set before onMessage runs, so even an answer the driver gives from inside that
                // call is refused. The quotes belong to the search text: a message that names a
                // file finish.bin does not match.
                if (refuseAfterFinish && std::string(m.begin(), m.end()).find("\"finish\"") != std::string::npos) refusing = true;
                onMessage(m);
            };
        return UUID::random();
    }
    void unbindFileReceiver(const UUID&) override {
        if (auto p = peer.lock()) p->onFile = nullptr;
    }
};

// Joins two in-process peers, with the host's engine and pump set up by hand on one side and a
// driver from make() on the other. Nothing moves unless a test runs the loop, and what the driver
// prints collects in `lines`, which tests with a second run clear in between.
struct ViewerFileTransfersTest : ::testing::Test {
    ::Testing::TempDir scratch{"viewer-files"};
    // These are the owning references; the connection and the host's pump are given weak ones.
    std::shared_ptr<NativePeer> hostPeer, viewerPeer;
    std::shared_ptr<PeerConnection> connection = std::make_shared<PeerConnection>();
    std::shared_ptr<FileTransferEngine> hostEngine;
    std::shared_ptr<FileChannelPump> hostPump;
    std::vector<std::string> lines;
    // The identity under which the host's engine knows the viewer. attach(), receive() and the
    // journal lookup have to use the same value, or the host would not connect a second run with
    // what the first one left.
    const std::string viewerID = std::string(64, 'b');

    // Keeps both peers on loopback with no public STUN server, so the suite needs no outside
    // network.
    static void SetUpTestSuite() {
        NativePeer::setLocalAddresses({"127.0.0.1"});
        NativePeer::setPublicSTUNEnabled(false);
    }
    void SetUp() override {
        // "host" and "in" are where the two sides store files, "out" holds what the viewer sends,
        // and the two journal folders keep one side's resume records from being read as the
        // other's.
        for (const char* folder : {"host", "in", "out", "journals", "host-journals"}) fs::create_directory(scratch.path() / folder);
        SessionPeerConfiguration h, v;
        h.host = true;
        hostPeer = NativePeer::create(h);
        viewerPeer = NativePeer::create(v);
        pairInProcess(hostPeer, viewerPeer);
        hostPeer->createOffer(false);
        ASSERT_TRUE(loop().runUntil([&] { return hostPeer->isControlReady() && viewerPeer->isControlReady(); }, seconds(15)));
        // The file channel is open both ways once a probe of the host arrives.
        auto probes = std::make_shared<int>(0);
        // The counter is shared rather than a local captured by reference, because a failing
        // ASSERT below leaves SetUp with this handler still installed.
        viewerPeer->onFile = [probes](const Bytes&) { ++*probes; };
        // Tries again until the channel accepts the message and stops at the first success, so one
        // probe goes out and the count below comes to exactly 1.
        ASSERT_TRUE(loop().runUntil([&] { return hostPeer->sendFileData(Bytes{'{', '}'}); }, seconds(10)));
        ASSERT_TRUE(loop().runUntil([&] { return *probes == 1; }, seconds(10)));
        // Cleared before any driver exists, so the slot is free for the receiver that
        // bindFileReceiver() installs.
        viewerPeer->onFile = nullptr;
        connection->peer = viewerPeer;
        // The host: its received-files folder's engine, fed by its pump.
        hostEngine = std::make_shared<FileTransferEngine>(SafeFileStore::open(scratch.path() / "host"), false,
                                                          scratch.path() / "host-journals");
        // The host's engine allows both directions throughout. A test withdraws a grant through
        // the connection's `read` and `write`, which the viewer's side looks at.
        hostEngine->setPermissions(true, true);
        hostPump = std::make_shared<FileChannelPump>(std::weak_ptr<NativePeer>(hostPeer));
        // The engine keeps the callback below, so a shared pointer in it would keep the pump alive
        // after TearDown has reset hostPump, for as long as the engine lives.
        std::weak_ptr<FileChannelPump> pump = hostPump;
        hostEngine->attach(viewerID, [pump](ByteView m) {
            if (auto p = pump.lock()) p->enqueue(m);
        });
        // Weak for the same reason: a message that arrives after TearDown has let the engine go is
        // dropped instead of keeping the engine alive.
        std::weak_ptr<FileTransferEngine> engine = hostEngine;
        hostPeer->onFile = [this, engine, id = viewerID](const Bytes& m) {
            // Held from the viewer's completion on: read by the host late.
            if (holdFromCompletion && (!heldFromViewer.empty() || std::string(m.begin(), m.end()).find("\"complete\"") != std::string::npos)) {
                // Once one message is held, the non-empty list holds everything after it too,
                // whatever it is. The host thus gets nothing out of order, and a request sent
                // after the completion stays unanswered until releaseHeld().
                heldFromViewer.push_back(m);
                return;
            }
            if (auto e = engine.lock()) e->receive(m, id);
        };
    }
    bool holdFromCompletion = false;
    std::vector<Bytes> heldFromViewer;
    // Clears the flag and empties the list before replaying, so messages that come later go
    // directly to the engine. The replay keeps the order of arrival.
    void releaseHeld() {
        holdFromCompletion = false;
        for (const auto& m : std::exchange(heldFromViewer, {})) hostEngine->receive(m, viewerID);
    }
    // The pump and engine go before the peers close, and the final drain runs what is still queued
    // on the loop while the fixture's members and scratch folder exist. The null check covers a
    // SetUp that failed before both peers were made.
    void TearDown() override {
        hostPump.reset();
        hostEngine.reset();
        for (auto& p : {hostPeer, viewerPeer})
            if (p) p->close();
        loop().drain();
    }
    ViewerFileTransfers::Options options() {
        ViewerFileTransfers::Options o;
        o.filesFolder = scratch.path() / "in";
        o.journalRoot = scratch.path() / "journals";
        // Shorter than the default of 5 s, as a run without its grant waits this long before it
        // gives up: three such runs cost about 0.9 s instead of 15 s.
        o.grantWait = milliseconds(300);
        return o;
    }
    // The cut run and the run that resumes it both use these options, so they name the same path
    // and the same journal folder.
    ViewerFileTransfers::Options sendingBig() {
        auto o = options();
        o.send = {scratch.path() / "out" / "big.bin"};
        return o;
    }
    // A run that sends out/big.bin (these bytes), ended by the session's end once past 20 %.
    void cutSend(const std::string& bytes, std::shared_ptr<ViewerFileTransfers>& first) {
        Testing::put(scratch.path() / "out" / "big.bin", bytes);
        // The driver is handed back through the reference parameter, since gtest's ASSERT macros
        // need a function that returns void.
        first = make(sendingBig());
        // The text matches a progress line from 20 % to 29 %, which for 300000 bytes begins at
        // 60000. The wait also ends if the driver finishes first; the callers' later checks then
        // fail.
        ASSERT_TRUE(loop().runUntil([&] { return first->tick(true) || all().find("sending big.bin 2") != std::string::npos; },
                                    seconds(30)));
        // Only the driver is told that the session ended. The peers stay connected, so the next
        // run can use the same connection.
        first->sessionEnded();
    }
    // An earlier run's upload of out/big.bin, cut past 20 %: the host keeps its partial.
    void leaveAPartialUpload(const std::string& bytes) {
        std::shared_ptr<ViewerFileTransfers> first;
        ASSERT_NO_FATAL_FAILURE(cutSend(bytes, first));
        first.reset();
        // The condition is never true, so this just runs the loop for 200 ms and lets the host
        // take in what was still on its way before its partial files are counted.
        loop().runUntil([] { return false; }, milliseconds(200));
        // Also proves the name prefix that hostPartials() looks for. With a wrong prefix the later
        // checks for 0 would pass without showing anything; here they would fail first.
        ASSERT_EQ(hostPartials(), 1);
        lines.clear();
    }
    int hostPartials() const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(scratch.path() / "host"))
            if (e.path().filename().string().starts_with(".quorrelix-")) ++n;
        return n;
    }
    // Runs the driver to its end; true when it ended in time.
    bool run(const std::shared_ptr<ViewerFileTransfers>& driver) {
        return loop().runUntil([&] { return driver->tick(true); }, seconds(30));
    }
    // Drops the rewrite flag and records every line as its own entry. With Options::terminal left
    // false, progress arrives as about one line per tenth.
    std::shared_ptr<ViewerFileTransfers> make(ViewerFileTransfers::Options o) {
        return ViewerFileTransfers::make(connection, std::move(o), [this](const std::string& line, bool) { lines.push_back(line); });
    }
    // Compares whole lines, so wording and numbers have to match exactly. For part of a line,
    // tests search all(), which ends each line with a newline.
    bool said(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    std::string all() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
    // Bytes that differ by position, so a piece written at the wrong offset shows up in the
    // comparison. With seed 'a' (97) they begin 97, 128, 159. The pattern repeats every 251 bytes,
    // a prime, so a shift by a power of two does not line up with it.
    static std::string content(std::size_t size, char seed) {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i) s[i] = char(seed + char(i * 31 % 251));
        return s;
    }
};

TEST_F(ViewerFileTransfersTest, ASendAndAGetCompleteWithTheirLines) {
    const auto up = content(20000, 'a'), down = content(17000, 'z');
    Testing::put(scratch.path() / "out" / "a.bin", up);
    Testing::put(scratch.path() / "host" / "b.bin", down);
    auto o = options();
    o.send = {scratch.path() / "out" / "a.bin"};
    o.get = {"b.bin"};
    auto driver = make(o);
    ASSERT_TRUE(run(driver)) << all();
    EXPECT_TRUE(driver->succeeded()) << all();
    EXPECT_TRUE(said("sent a.bin (20000 bytes, SHA-256 verified by the host)")) << all();
    EXPECT_TRUE(said("received b.bin into " + (scratch.path() / "in").string() + " (17000 bytes, SHA-256 verified)")) << all();
    EXPECT_EQ(Testing::get(scratch.path() / "host" / "a.bin"), up);
    EXPECT_EQ(Testing::get(scratch.path() / "in" / "b.bin"), down);
    // Progress once per tenth when not on a terminal, from 0 % to 100 %.
    EXPECT_TRUE(said("sending a.bin 0% 0.0 of 0.0 MiB 0.00 MiB/s")) << all();
    EXPECT_NE(all().find("sending a.bin 100% "), std::string::npos) << all();
    EXPECT_NE(all().find("receiving b.bin 100% "), std::string::npos) << all();
    EXPECT_FALSE(said("resuming a.bin at 0 of 20000 bytes")) << "a new transfer resumes nothing";
    ASSERT_EQ(driver->outcomes().size(), 2u);
    // Gets run ahead of sends, so the download's outcome comes first although both were asked for
    // together.
    EXPECT_EQ(driver->outcomes()[0].kind, ViewerFileTransfers::Outcome::Kind::received);
    EXPECT_EQ(driver->outcomes()[1].kind, ViewerFileTransfers::Outcome::Kind::sent);
}

TEST_F(ViewerFileTransfersTest, AFileTheHostDoesNotHaveFailsWithTheHostsText) {
    auto o = options();
    o.get = {"missing.bin"};
    auto driver = make(o);
    ASSERT_TRUE(run(driver)) << all();
    EXPECT_FALSE(driver->succeeded());
    // The driver puts the requested name in front and passes the host's sentence on unchanged; it
    // says that the file cannot be prepared.
    EXPECT_TRUE(said("file transfer failed: missing.bin: 파일을 준비할 수 없습니다.")) << all();
    EXPECT_FALSE(fs::exists(scratch.path() / "in" / "missing.bin"));
}

TEST_F(ViewerFileTransfersTest, ASessionWithoutTheGrantsSaysSo) {
    // Each row lacks just the grant its work needs and keeps the other: sending needs write, while
    // getting and listing need read.
    struct Row {
        bool read, write;
        std::vector<fs::path> send;
        std::vector<std::string> get;
        bool list;
    } rows[] = {
        {true, false, {scratch.path() / "out"}, {}, false},
        {false, true, {}, {"b.bin"}, false},
        {false, true, {}, {}, true},
    };
    Testing::put(scratch.path() / "out" / "a.txt", "a");
    for (const auto& row : rows) {
        lines.clear();
        connection->read = row.read;
        connection->write = row.write;
        auto o = options();
        o.send = row.send;
        o.get = row.get;
        o.listFiles = row.list;
        auto driver = make(o);
        ASSERT_TRUE(run(driver));
        EXPECT_FALSE(driver->succeeded());
        // Comparing the full list shows that the refusal is said once for the run, with no further
        // line per file. The text is spelled out rather than taken from noGrantText, so a change
        // in its wording is noticed here.
        EXPECT_EQ(lines, std::vector<std::string>{
                             "files: the host grants no file transfer in this session (the host grants them with zorvik host --file-access)"});
    }
}

TEST_F(ViewerFileTransfersTest, AFolderSendsItsFilesAndListsTheRestAsNotSent) {
    const auto folder = scratch.path() / "out";
    // Written before x.txt, so sending in order of creation would fail the order check below.
    Testing::put(folder / "y.txt", "why");
    Testing::put(folder / "x.txt", "ex");
    fs::create_directory(folder / "sub");
    // The link points to a regular file and is still refused, so the scan judges the entry itself
    // and not its target.
    fs::create_symlink(folder / "x.txt", folder / "z-link");
    auto o = options();
    o.send = {folder};
    auto driver = make(o);
    ASSERT_TRUE(run(driver)) << all();
    EXPECT_FALSE(driver->succeeded()) << "a folder with something not sent exits 1";
    EXPECT_TRUE(said("not sent: sub (not a regular file)")) << all();
    EXPECT_TRUE(said("not sent: z-link (not a regular file)")) << all();
    EXPECT_TRUE(said("sent x.txt (2 bytes, SHA-256 verified by the host)")) << all();
    EXPECT_TRUE(said("sent y.txt (3 bytes, SHA-256 verified by the host)")) << all();
    // In name order.
    const auto text = all();
    EXPECT_LT(text.find("sent x.txt"), text.find("sent y.txt"));
    EXPECT_EQ(Testing::get(scratch.path() / "host" / "x.txt"), "ex");
    EXPECT_EQ(Testing::get(scratch.path() / "host" / "y.txt"), "why");
    EXPECT_FALSE(fs::exists(scratch.path() / "host" / "z-link"));
}

TEST_F(ViewerFileTransfersTest, TheHostsListing) {
    Testing::put(scratch.path() / "host" / "one.txt", "1");
    Testing::put(scratch.path() / "host" / "two.txt", "22");
    auto o = options();
    o.listFiles = true;
    auto driver = make(o);
    ASSERT_TRUE(run(driver)) << all();
    EXPECT_TRUE(driver->succeeded()) << all();
    // A listing line is the name, a space and the size in bytes; two.txt holds "22" and so shows
    // 2.
    EXPECT_TRUE(said("one.txt 1")) << all();
    EXPECT_TRUE(said("two.txt 2")) << all();
}

// A send cut off on the viewer's side is resumed from the host's offset by
// the next run, and the same file is not offered a second time.
TEST_F(ViewerFileTransfersTest, AnInterruptedSendResumesOnTheNextRun) {
    const auto up = content(300000, 'q');
    std::shared_ptr<ViewerFileTransfers> first;
    ASSERT_NO_FATAL_FAILURE(cutSend(up, first));
    EXPECT_FALSE(first->succeeded());
    ASSERT_EQ(first->outcomes().size(), 1u);
    const auto cut = first->outcomes()[0];
    EXPECT_EQ(cut.kind, ViewerFileTransfers::Outcome::Kind::interrupted);
    EXPECT_EQ(lines.back(), "interrupted: big.bin at " + std::to_string(cut.bytes) + " of 300000 bytes; run the same command again to resume");
    first.reset();
    loop().runUntil([] { return false; }, milliseconds(200));
    lines.clear();
    auto second = make(sendingBig());
    ASSERT_TRUE(run(second)) << all();
    EXPECT_TRUE(second->succeeded()) << all();
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 looks only at the start of the line, which makes this a prefix test.
    // Being the first line, it also shows that nothing was offered before the resume.
    EXPECT_EQ(lines[0].rfind("resuming big.bin at ", 0), 0u) << all();
    // stoll stops at the space after the number. The offset depends on timing, so it is read from
    // the line and put back into the full text below to check the rest.
    const auto at = std::stoll(lines[0].substr(std::string("resuming big.bin at ").size()));
    EXPECT_GT(at, 0);
    EXPECT_EQ(lines[0], "resuming big.bin at " + std::to_string(at) + " of 300000 bytes");
    EXPECT_EQ(Testing::get(scratch.path() / "host" / "big.bin"), up);
    // One outcome means the resumed transfer counted as the requested send; a second offer of the
    // same file would have added another.
    ASSERT_EQ(second->outcomes().size(), 1u) << all();
    EXPECT_EQ(second->outcomes()[0].kind, ViewerFileTransfers::Outcome::Kind::sent);
}

// A get cut off is resumed by the next run from the partial file's length,
// and the same --get is that resumed transfer, not a second one.
TEST_F(ViewerFileTransfersTest, AnInterruptedGetResumesOnTheNextRunOnce) {
    const auto down = content(300000, 'g');
    Testing::put(scratch.path() / "host" / "big.bin", down);
    auto o = options();
    o.get = {"big.bin"};
    auto first = make(o);
    ASSERT_TRUE(loop().runUntil([&] { return first->tick(true) || all().find("receiving big.bin 2") != std::string::npos; },
                                seconds(30)));
    first->sessionEnded();
    ASSERT_EQ(first->outcomes().size(), 1u);
    EXPECT_EQ(first->outcomes()[0].kind, ViewerFileTransfers::Outcome::Kind::interrupted);
    // The final name appears only once the download is complete, so a cut one leaves nothing there
    // that could be taken for the whole file.
    EXPECT_FALSE(fs::exists(scratch.path() / "in" / "big.bin"));
    first.reset();
    loop().runUntil([] { return false; }, milliseconds(200));
    lines.clear();
    auto second = make(o);
    ASSERT_TRUE(run(second)) << all();
    EXPECT_TRUE(second->succeeded()) << all();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("resuming big.bin at ", 0), 0u) << all();
    // Rules out a restart from the beginning that merely calls itself a resume.
    EXPECT_NE(lines[0], "resuming big.bin at 0 of 300000 bytes") << all();
    EXPECT_EQ(Testing::get(scratch.path() / "in" / "big.bin"), down);
    ASSERT_EQ(second->outcomes().size(), 1u) << all();
    EXPECT_EQ(second->outcomes()[0].kind, ViewerFileTransfers::Outcome::Kind::received);
}

// The viewer's last word of a download is its completion: while the channel
// cannot take it the work is not over, and once it can, the host hears it
// and lets go of its sending side.
TEST_F(ViewerFileTransfersTest, AFinishedGetEndsOnlyWhenTheHostHasHeardItsCompletion) {
    const auto down = content(40000, 'f');
    Testing::put(scratch.path() / "host" / "f.bin", down);
    auto o = options();
    o.get = {"f.bin"};
    connection->refuseAfterFinish = true;
    auto driver = make(o);
    // The result of tick() is ignored on purpose: the file is received and announced while the
    // completion is still stuck in the pump, and that is the moment to reach.
    ASSERT_TRUE(loop().runUntil(
        [&] {
            driver->tick(true);
            return connection->refusing && said("received f.bin into " + (scratch.path() / "in").string() + " (40000 bytes, SHA-256 verified)");
        },
        seconds(30)))
        << all();
    // This second has to stay within the pump's give-up time, after which the driver would end
    // even with its completion unsent.
    EXPECT_FALSE(loop().runUntil([&] { return driver->tick(true); }, milliseconds(1000))) << all();
    connection->refusing = false;
    ASSERT_TRUE(run(driver)) << all();
    EXPECT_TRUE(driver->succeeded()) << all();
    // Asks the engine for a snapshot and runs the loop until the callback has filled it in. No
    // answer within 5 s counts as still sending, so silence cannot pass for success.
    auto hostSending = [&] {
        std::optional<bool> sending;
        hostEngine->state([&](const FileTransferEngine::Snapshot& s) { sending = s.sender.has_value(); });
        loop().runUntil([&] { return sending.has_value(); }, seconds(5));
        return sending.value_or(true);
    };
    EXPECT_TRUE(loop().runUntil([&] { return !hostSending(); }, seconds(10)));
}

// The viewer's completion of a download can still be on its way when the
// viewer is done: the work ends only once the host has answered something
// sent after it, so the host never keeps its sending side.
TEST_F(ViewerFileTransfersTest, AGetEndsOnlyOnceTheHostHasReadTheCompletion) {
    const auto down = content(40000, 'g');
    Testing::put(scratch.path() / "host" / "g.bin", down);
    auto o = options();
    o.get = {"g.bin"};
    holdFromCompletion = true;
    auto driver = make(o);
    ASSERT_TRUE(loop().runUntil([&] { return driver->tick(true) || !heldFromViewer.empty(); }, seconds(30))) << all();
    ASSERT_FALSE(heldFromViewer.empty()) << "the completion was held" << all();
    // Unlike in the test above, the completion has left the viewer here. The listing sent after it
    // is held as well, so the driver gets no answer and has to keep waiting.
    EXPECT_FALSE(loop().runUntil([&] { return driver->tick(true); }, milliseconds(1500))) << all();
    releaseHeld();
    ASSERT_TRUE(run(driver)) << all();
    EXPECT_TRUE(driver->succeeded()) << all();
    // This is the form a printed listing line would have, so its absence shows that the check ran
    // quietly.
    EXPECT_EQ(all().find("g.bin 40000\n"), std::string::npos) << "the check's listing is not printed: " << all();
    // One query is enough, without retrying: the driver ended on an answer the host gave after
    // reading the completion.
    std::optional<bool> sending;
    hostEngine->state([&](const FileTransferEngine::Snapshot& s) { sending = s.sender.has_value(); });
    ASSERT_TRUE(loop().runUntil([&] { return sending.has_value(); }, seconds(5)));
    EXPECT_FALSE(*sending) << "the host's sending side ended";
}

// --cancel-transfer drops what an earlier run left, on both sides, before
// the run's own work: with the same --send the file starts afresh.
TEST_F(ViewerFileTransfersTest, CancellingWhatAnEarlierRunLeft) {
    const auto up = content(300000, 'c');
    auto o = options();
    o.send = {scratch.path() / "out" / "big.bin"};
    ASSERT_NO_FATAL_FAILURE(leaveAPartialUpload(up));
    auto cancel = o;
    cancel.cancelRestored = true;
    auto second = make(cancel);
    ASSERT_TRUE(run(second)) << all();
    EXPECT_TRUE(second->succeeded()) << all();
    ASSERT_FALSE(lines.empty());
    // The cancel is the first line, so it came before the new send. Had the send gone first, the
    // old journal would have made it a resume.
    EXPECT_EQ(lines[0], "cancelled big.bin");
    EXPECT_EQ(all().find("resuming"), std::string::npos) << all();
    EXPECT_TRUE(said("sending big.bin 0% 0.0 of 0.3 MiB 0.00 MiB/s")) << all();
    EXPECT_TRUE(said("sent big.bin (300000 bytes, SHA-256 verified by the host)")) << all();
    EXPECT_EQ(Testing::get(scratch.path() / "host" / "big.bin"), up);
    // The host heard the cancel: the old partial file went.
    EXPECT_EQ(hostPartials(), 0);
}

// A run that only cancels ends once the host has read the cancel: the session's end goes on another channel
// and could reach the host first, which would then keep its partial for a resume.
TEST_F(ViewerFileTransfersTest, ACancelAloneIsReadByTheHostBeforeTheRunEnds) {
    ASSERT_NO_FATAL_FAILURE(leaveAPartialUpload(content(300000, 'c')));
    auto cancel = options();
    cancel.cancelRestored = true;
    auto second = make(cancel);
    ASSERT_TRUE(run(second)) << all();
    EXPECT_TRUE(second->succeeded()) << all();
    EXPECT_TRUE(said("cancelled big.bin")) << all();
    // Counted directly after run() returns, with no further turn of the loop. A cancel still on
    // its way would leave the count at 1.
    EXPECT_EQ(hostPartials(), 0) << "the run ended before the host read the cancel";
}

TEST(ViewerFileProgress, TheLine) {
    // 3250586 of 7759462 is 41.89 %, shown as 41: the percentage is cut down, not rounded. The
    // sizes are divided by 1048576 and rounded to one decimal, the rate to two.
    EXPECT_EQ(ViewerFileTransfers::progressLine(true, "a.bin", 3250586, 7759462, 503316.48),
              "sending a.bin 41% 3.1 of 7.4 MiB 0.48 MiB/s");
    // A total of 0 counts as complete, so an empty file shows 100 % and there is no division by
    // zero.
    EXPECT_EQ(ViewerFileTransfers::progressLine(false, "b", 0, 0, 0), "receiving b 100% 0.0 of 0.0 MiB 0.00 MiB/s");
}

// A refused download ends on the host too: its sending side and journal go,
// and the next download works.
TEST_F(ViewerFileTransfersTest, AGetOntoATakenNameEndsOnBothSidesAndTheNextGetWorks) {
    Testing::put(scratch.path() / "host" / "mine.bin", "the host's");
    // Different contents under the same name, so the check below can tell whether the download
    // replaced the viewer's own file.
    Testing::put(scratch.path() / "in" / "mine.bin", "the viewer's");
    Testing::put(scratch.path() / "host" / "next.bin", "next");
    auto o = options();
    o.get = {"mine.bin"};
    auto driver = make(o);
    ASSERT_TRUE(run(driver)) << all();
    EXPECT_TRUE(said("file transfer failed: mine.bin: 파일 전송 검증 실패. 파일 이름·권한·남은 공간을 확인하세요.")) << all();
    EXPECT_EQ(Testing::get(scratch.path() / "in" / "mine.bin"), "the viewer's");
    std::optional<FileTransferEngine::Snapshot> host;
    ASSERT_TRUE(loop().runUntil(
        [&] {
            // The answer comes through a callback, so the short loop run below gives it time to
            // arrive. `host` lives outside the condition and keeps the latest snapshot between
            // tries.
            hostEngine->state([&](const FileTransferEngine::Snapshot& s) { host = s; });
            loop().runUntil([] { return false; }, milliseconds(20));
            return host && !host->sender;
        },
        seconds(10)));
    // Either the folder is empty or whatever is left in it holds no journal for this viewer.
    EXPECT_TRUE(fs::is_empty(scratch.path() / "host-journals") ||
                TransferJournal::forPeer(scratch.path() / "host-journals", viewerID).empty());
    lines.clear();
    o.get = {"next.bin"};
    auto again = make(o);
    ASSERT_TRUE(run(again)) << all();
    EXPECT_TRUE(again->succeeded()) << all();
    EXPECT_EQ(Testing::get(scratch.path() / "in" / "next.bin"), "next");
}

// What the host holds for this pair and no journal here names can never
// finish: the next run lets it go on the host and goes on.
TEST_F(ViewerFileTransfersTest, AHostTransferNoJournalHereNamesIsCancelledOnTheHost) {
    Testing::put(scratch.path() / "host" / "left.bin", content(30000, 'l'));
    Testing::put(scratch.path() / "host" / "want.bin", "wanted");
    // The viewer's onFile slot is empty at this point, so the offer is lost. The host keeps its
    // sending side, while the viewer's journal folder knows nothing of it.
    hostEngine->sendFile("left.bin"); // its offer reaches no driver
    std::optional<FileTransferEngine::Snapshot> host;
    ASSERT_TRUE(loop().runUntil(
        [&] {
            hostEngine->state([&](const FileTransferEngine::Snapshot& s) { host = s; });
            loop().runUntil([] { return false; }, milliseconds(20));
            return host && host->sender;
        },
        seconds(10)));
    auto o = options();
    o.get = {"want.bin"};
    auto driver = make(o);
    ASSERT_TRUE(run(driver)) << all();
    // Letting go of a transfer left on the host is not a failure of this run, so the run still
    // succeeds.
    EXPECT_TRUE(driver->succeeded()) << all();
    EXPECT_TRUE(said("cancelled left.bin on the host: no journal here can resume it")) << all();
    EXPECT_EQ(Testing::get(scratch.path() / "in" / "want.bin"), "wanted");
    EXPECT_FALSE(fs::exists(scratch.path() / "in" / "left.bin"));
}

TEST(ViewerFileTransfersLines, ControlCharactersAreEscaped) {
    // The last row shows that text is judged by character and not by byte: Hangul's ED 95 9C
    // contains bytes from 80 to 9F and passes, while C2 9B, which is U+009B, is escaped. The
    // literal "\xc2\x9b" "2J" is split because the hex escape would otherwise take in the 2.
    const std::pair<std::string, std::string> rows[] = {
        {"sending a\x1b[31mred.bin", "sending a\\x1B[31mred.bin"},
        {"tab\there", "tab\\x09here"},
        {"del\x7f", "del\\x7F"},
        {"c1 \xc2\x9b" "2J", "c1 \\u009B2J"},
        {"kept \xc2\xa0 \xed\x95\x9c", "kept \xc2\xa0 \xed\x95\x9c"}, // U+00A0 and Hangul pass
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(ViewerFileTransfers::terminalSafe(in), out) << in;
}

} // namespace
} // namespace Kaldrevian
