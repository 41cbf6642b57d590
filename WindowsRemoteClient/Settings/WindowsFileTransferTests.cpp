// File transfer in a viewer window against the PC's side in the same
// process: the PC is the real file-transfer engine with journals over a
// scratch folder; between the two engines messages take one main-actor hop.
// The session facade that would carry them over the peer's "files" channel is
// not part of this folder, so the link below plays its file part (grants,
// identity, storage key, binding) as the facade's contract describes it.
#include "WindowsRemoteClient/Settings/WindowsFileTransfer.h"
#include "Platform/Core/Bytes.h"
#include "WindowsRemoteClient/Settings/WindowsTransferJobs.h"

#include "Kaldrevian/Files/FileChannelPump.h"
#include "Kaldrevian/Files/FileTransferEngine.h"
#include "Kaldrevian/Files/tests/FilesTestSupport.h"
#include "Platform/Core/Json.h"
#include "Platform/Core/RunLoop.h"
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WindowsRemoteClient {
namespace {

namespace fs = std::filesystem;
using Kaldrevian::FileEngineExecutor;
using Kaldrevian::FileManifest;
using Kaldrevian::FileMessage;
using Kaldrevian::FileTransferEngine;
using Kaldrevian::SafeFileStore;
using Kaldrevian::Testing::get;
using Kaldrevian::Testing::hex;
using Kaldrevian::Testing::put;
using Platform::Bytes;
using Platform::ByteView;
using Platform::UUID;
using Platform::seconds;
using Platform::MainActor::loop;
using Direction = WindowsTransferCheckpoint::Direction;

// The PC's end and the session's file part.
struct PCLink : Kaldrevian::WindowsTransferConnection {
    // canReadFiles and canWriteFiles need transfer as well, so clearing transfer alone withdraws
    // all three abilities. Tests flip these flags directly; the viewer notices a change when it
    // asks again or connects again.
    bool transfer = true, read = true, write = true, resumable = true;
    bool callsInvalidation = true; // a Mac viewer session never does
    std::optional<std::string> storageKey = std::string(64, 'a');
    Bytes pcKey = Bytes(32, 9);
    UUID sessionID = UUID::random();
    bool deliverToViewer = true, deliverToPC = true;
    // Held: the PC's messages wait here until a test hands them over at once.
    bool hold = false;
    // Filled by deliver while hold is set, in the order of sending. The test that uses it must
    // hand the messages to receiver itself.
    std::vector<Bytes> held;
    std::function<void(const Bytes&)> receiver;
    // The argument tells the viewer why its binding ends. The link passes true for a replaced or
    // released binding, after which a durable transfer is kept; a test passes false to play
    // withdrawn rights, after which it is removed.
    std::function<void(bool)> invalidated;
    std::optional<UUID> bound;
    int binds = 0;
    std::vector<std::string> toPC; // case keys, in order
    std::shared_ptr<FileTransferEngine> pc;
    const std::string viewerPeer = std::string(64, 'c');

    bool canTransferFiles() const override { return transfer; }
    bool canReadFiles() const override { return transfer && read; }
    bool canWriteFiles() const override { return transfer && write; }
    bool canUseClipboard() const override { return false; }
    bool supportsFileResume() const override { return resumable; }
    std::optional<std::string> fileStorageKey() const override { return storageKey; }
    // Joins the session id with the four abilities, so changing any of them makes a new identity
    // text and the next connect binds again. With the defaults the text is the id followed by
    // ":true:true:true:true".
    std::string transferStateKey() const override {
        auto b = [](bool v) { return std::string(v ? "true" : "false"); };
        return sessionID.uuidString() + ":" + b(canTransferFiles()) + ":" + b(canReadFiles()) + ":" + b(canWriteFiles()) + ":" +
               b(supportsFileResume());
    }
    std::optional<Bytes> remotePublicKey() const override { return pcKey; }
    bool sendFileMessage(const Bytes& message) override {
        if (!transfer) return false;
        // Recorded before the delivery check, so a test can see what the viewer sent even when the
        // PC hears nothing. The viewer is told true in that case, as if the message had gone out.
        toPC.push_back(kind(message));
        if (!deliverToPC) return true;
        // Held weakly, so a message still waiting in the loop does not keep the PC's engine alive
        // after a test has let go of it.
        std::weak_ptr<FileTransferEngine> engine = pc;
        loop().post([engine, message, peer = viewerPeer] {
            if (auto e = engine.lock()) e->receive(message, peer);
        });
        return true;
    }
    UUID bindFileReceiver(std::function<void(const Bytes&)> onMessage, std::function<void(bool)> invalidate) override {
        // The earlier holder is told before its binding is overwritten. The exchange empties the
        // callback first, so an unbind made from inside the call cannot run it a second time.
        if (callsInvalidation && invalidated) std::exchange(invalidated, nullptr)(true);
        ++binds;
        bound = UUID::random();
        receiver = std::move(onMessage);
        invalidated = std::move(invalidate);
        return *bound;
    }
    void unbindFileReceiver(const UUID& binding) override {
        // Only the current binding can be released. A viewer whose binding was replaced comes with
        // an old id and returns here, which leaves the newer viewer's receiver in place.
        if (!bound || *bound != binding) return;
        auto callback = std::exchange(invalidated, nullptr);
        if (callsInvalidation && callback) callback(true);
        bound.reset();
        receiver = nullptr;
    }
    // From the PC to the viewer, one hop later.
    void deliver(ByteView message) {
        if (!deliverToViewer) return;
        // The view is only good during the call, while the message is read a hop later or stays in
        // held, so the bytes are copied.
        Bytes copy(message.begin(), message.end());
        if (hold) {
            held.push_back(std::move(copy));
            return;
        }
        // deliverToViewer is read at sending time. A message already posted still arrives after a
        // test has cleared the flag, provided that a receiver is bound when the hop runs.
        loop().post([this, copy] {
            if (receiver) receiver(copy);
        });
    }
    // Goes to the viewer at once, without a hop, past hold and deliverToViewer. Tests can
    // therefore check the effect on the next line without running the loop.
    void inject(const FileMessage& m) {
        if (receiver) receiver(m.encode());
    }
    // A file message is a JSON object whose key names its case, such as "offer" or "cancel". What
    // cannot be parsed, or has no key, becomes "?" and does not fail the test here.
    static std::string kind(ByteView m) {
        try {
            auto v = Platform::Json::parse(m);
            return v.isObject() && !v.asObject().empty() ? v.asObject().begin()->first : "?";
        } catch (const std::exception&) {
            return "?";
        }
    }
};

// Each test gets a scratch folder with the PC's files, its journals and the files to send, a
// running PC engine and one viewer that is not connected yet. A test can thus change the link's
// answers before the first connect.
struct WindowsFileTransferTest : ::testing::Test {
    ::Testing::TempDir scratch{"windows-files"};
    std::shared_ptr<PCLink> link = std::make_shared<PCLink>();
    std::shared_ptr<WindowsFileTransfer> transfer;

    void SetUp() override {
        for (const char* folder : {"pc", "pc-journals", "out"}) fs::create_directory(scratch.path() / folder);
        startPC();
        transfer = make();
    }
    // Both ends are dropped first; then the loop runs for 50 ms. Deliveries in the queue hold the
    // link's bare pointer, so they have to run while the fixture still owns the link.
    void TearDown() override {
        transfer.reset();
        link->pc.reset();
        loop().runUntil([] { return false; }, Platform::milliseconds(50));
        loop().drain();
    }
    void startPC() {
        link->pc = std::make_shared<FileTransferEngine>(SafeFileStore::open(scratch.path() / "pc"), false, scratch.path() / "pc-journals",
                                                        FileEngineExecutor::mainActor());
        link->pc->setPermissions(true, true);
        // The callback holds a bare pointer on purpose: the link owns the engine, and a shared
        // pointer back to the link would keep both alive for good.
        link->pc->attach(link->viewerPeer, [l = link.get()](ByteView m) { l->deliver(m); });
    }
    std::shared_ptr<WindowsFileTransfer> make() {
        return WindowsFileTransfer::make(link, scratch.path() / "storage", scratch.path() / "files", FileEngineExecutor::mainActor());
    }
    // Connects (nothing changes while the identity stays) and waits for the preparation.
    bool ready(const std::shared_ptr<WindowsFileTransfer>& t) {
        t->connect();
        // The wait ends on a failed preparation too, so that a test does not sit out the ten
        // seconds. The engine is then asked for once more, which makes a failure return false.
        return loop().runUntil([&] { return t->hasEngine() || t->preparationFailed(); }, seconds(10)) && t->hasEngine();
    }
    bool progressIs(const std::shared_ptr<WindowsFileTransfer>& t, const std::string& text) {
        return loop().runUntil([&] { return t->fileProgress.get() == text; }, seconds(20));
    }
    // The 64 letters are the link's default storage key, which names the folder below both "files"
    // and "storage". Tests that change the key cannot use this path or the one below.
    fs::path filesFolder() const { return scratch.path() / "files" / std::string(64, 'a'); }
    fs::path intent() const { return scratch.path() / "storage" / std::string(64, 'a') / "intent.json"; }
    // The bytes repeat after 251 positions, a prime, so a block written at a wrong offset differs
    // from what belongs there unless the shift is a multiple of 251. Seeds differ between
    // downloads and uploads, which tells the two apart.
    static std::string content(std::size_t size, char seed) {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i) s[i] = char(seed + char(i * 31 % 251));
        return s;
    }
    // The id is new on each call, so two manifests with equal names, sizes and digests still count
    // as different offers.
    static FileManifest manifest(const std::string& name, std::int64_t size = 10, char digest = 'a') {
        return FileManifest{UUID::random(), name, size, std::string(64, digest)};
    }
    // A durable download whose offer was accepted; the PC's chunks are held back.
    void startHeldDownload(const std::string& name, std::size_t size) {
        put(scratch.path() / "pc" / name, content(size, 'd'));
        ASSERT_TRUE(ready(transfer));
        link->deliverToViewer = true;
        transfer->download(name);
        // The viewer stores the manifest at the moment it accepts the offer, so this is the first
        // point at which a durable download can be resumed. Both directions are cut right after
        // it, which leaves the transfer unfinished.
        ASSERT_TRUE(loop().runUntil([&] { return transfer->checkpoint.get() && transfer->checkpoint->manifest; }, seconds(10)));
        link->deliverToViewer = false;
        link->deliverToPC = false;
    }
    // A durable upload whose offer went out; the PC hears nothing of it.
    void startHeldUpload(const std::string& name, std::size_t size) {
        put(scratch.path() / "out" / name, content(size, 'u'));
        ASSERT_TRUE(ready(transfer));
        // Cut before the upload begins, so the offer is recorded in toPC but does not reach the
        // PC. The manifest appears in the checkpoint because transmit stores it before the message
        // is queued.
        link->deliverToPC = false;
        transfer->upload(scratch.path() / "out" / name);
        ASSERT_TRUE(loop().runUntil([&] { return transfer->checkpoint.get() && transfer->checkpoint->manifest; }, seconds(10)));
    }
};

// ---- Connection ----

TEST_F(WindowsFileTransferTest, AnUnchangedIdentityChangesNothingAndAChangedAbilityRebindsKeepingTheDurableTransfer) {
    // A transfer has to be under way here: it shows that a connect with the same identity leaves
    // the binding and the running transfer as they are.
    startHeldDownload("big.bin", 200000);
    const auto binding = transfer->binding();
    transfer->connect();
    EXPECT_EQ(transfer->binding(), binding);
    EXPECT_EQ(link->binds, 1);
    EXPECT_TRUE(transfer->transferring.get());

    link->write = false; // the identity text changes
    transfer->connect();
    // ready calls connect once more. The identity has not changed since the line above, so this
    // adds no binding and the count below stays at 2.
    ASSERT_TRUE(ready(transfer));
    EXPECT_EQ(link->binds, 2);
    EXPECT_TRUE(fs::exists(intent()));
    ASSERT_TRUE(transfer->checkpoint.get());
    EXPECT_EQ(transfer->checkpoint->name, "big.bin");
    EXPECT_TRUE(transfer->checkpoint->manifest);
    EXPECT_EQ(transfer->fileProgress.get(), "이전 전송이 있어요. 전송 재개를 눌러 주세요.");
    // The new connection restores the checkpoint but does not go on by itself; the transfer waits
    // for resume.
    EXPECT_FALSE(transfer->transferring.get());
    EXPECT_TRUE(transfer->canResume());
}

TEST_F(WindowsFileTransferTest, WithdrawnRightsCancelTheEngineRemoveTheCheckpointAndDeleteTheStagedCopy) {
    startHeldUpload("up.bin", 30000);
    ASSERT_TRUE(fs::exists(filesFolder() / "up.bin"));
    ASSERT_TRUE(fs::exists(intent()));
    // The offer was recorded already, so it is cleared to leave only what the withdrawal causes.
    link->toPC.clear();
    link->invalidated(false);
    // The PC is told that the offered file will not come.
    EXPECT_EQ(link->toPC, std::vector<std::string>{"cancel"});
    EXPECT_FALSE(transfer->hasEngine());
    EXPECT_FALSE(transfer->checkpoint.get());
    EXPECT_FALSE(fs::exists(intent()));
    // The checkpoint is gone at once, but the staged copy is looked for only after the closing
    // work has finished.
    ASSERT_TRUE(loop().runUntil([&] { return transfer->closing()->finished(); }, seconds(10)));
    EXPECT_FALSE(fs::exists(filesFolder() / "up.bin"));
}

TEST_F(WindowsFileTransferTest, AMacSessionGetsThePerRemoteFilesFolderAndItsStorageFolderGoesAtTheClose) {
    // These three lines make the link behave like a session without resumption: no durable
    // storage, no key to name a folder by, and no call when the binding ends.
    link->resumable = false;
    link->storageKey.reset();
    link->callsInvalidation = false;
    transfer->connect();
    ASSERT_TRUE(ready(transfer));
    EXPECT_FALSE(transfer->isDurable());
    // Without a storage key the folder is named by the hash of the PC's public key. The name
    // depends on the PC alone, which is why the second connection below finds the same folder.
    const fs::path expected = scratch.path() / "files" / Platform::hexString(Platform::Crypto::sha256(link->pcKey));
    ASSERT_TRUE(transfer->filesFolder());
    EXPECT_EQ(*transfer->filesFolder(), expected);
    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<fs::path> storage;
    for (const auto& e : fs::directory_iterator(scratch.path() / "storage")) storage.push_back(e.path());
    // Exactly one storage folder was made, and it holds no checkpoint because this session keeps
    // nothing for a later one.
    ASSERT_EQ(storage.size(), 1u);
    EXPECT_FALSE(fs::exists(storage[0] / "intent.json"));

    // A second connection with the same remote uses the same files folder.
    transfer->disconnect();
    ASSERT_TRUE(loop().runUntil([&] { return transfer->closing()->finished(); }, seconds(10)));
    EXPECT_FALSE(fs::exists(storage[0]));
    EXPECT_FALSE(transfer->hasEngine()); // the session never invalidated, the engine still closed
    transfer->connect();
    ASSERT_TRUE(ready(transfer));
    EXPECT_EQ(*transfer->filesFolder(), expected);
}

TEST_F(WindowsFileTransferTest, AReplacedStagedCopyFailsThePreparationAndACancelStartsClean) {
    startHeldUpload("up.bin", 30000);
    // A disconnect ends the binding with true, so the durable checkpoint and the staged copy
    // outlive it. The wait lets the closing work finish before the files are changed.
    transfer->disconnect();
    ASSERT_TRUE(loop().runUntil([&] { return transfer->closing()->finished(); }, seconds(10)));
    ASSERT_TRUE(fs::exists(intent())); // durable with a manifest: kept
    // Made while the copy still exists, so that it cannot reuse the copy's inode.
    put(filesFolder() / "other", "someone else's file");
    fs::rename(filesFolder() / "other", filesFolder() / "up.bin");
    // The checkpoint names the copy's old inode, but the name now leads to another file. The
    // preparation refuses to go on with a file that it did not make.
    transfer->connect();
    ASSERT_TRUE(progressIs(transfer, "파일 저장소를 준비하지 못했어요."));
    EXPECT_FALSE(transfer->hasEngine());
    // The failed preparation is tried again by the user's next step.
    transfer->cancel();
    ASSERT_TRUE(ready(transfer));
    EXPECT_FALSE(fs::exists(intent()));
    // The cancel removed the checkpoint but not this file, because its number differs from the
    // recorded one.
    EXPECT_EQ(get(filesFolder() / "up.bin"), "someone else's file");
}

TEST_F(WindowsFileTransferTest, ASecondInstanceForThePCWaitsForTheFirstsCloseAndDeletesNothingOfIt) {
    startHeldUpload("up.bin", 30000);
    auto second = make();
    // Binding the second instance makes the link tell the first that it was replaced. The first
    // closes its engine and, the transfer being durable, leaves the checkpoint and the copy for
    // its successor.
    second->connect();
    ASSERT_TRUE(ready(second));
    EXPECT_FALSE(transfer->hasEngine());
    EXPECT_TRUE(transfer->closing()->finished());
    EXPECT_TRUE(fs::exists(intent()));
    EXPECT_TRUE(fs::exists(filesFolder() / "up.bin"));
    ASSERT_TRUE(second->checkpoint.get());
    EXPECT_EQ(second->checkpoint->direction, Direction::upload);
    EXPECT_EQ(second->fileProgress.get(), "이전 전송이 있어요. 전송 재개를 눌러 주세요.");
    // The first one's binding was replaced: it tears nothing down any more.
    transfer->disconnect();
    // Nothing is expected to happen, so there is no condition to wait for. The loop runs for 50 ms
    // to let a wrongful deletion show itself.
    loop().runUntil([] { return false; }, Platform::milliseconds(50));
    EXPECT_TRUE(fs::exists(intent()));
    EXPECT_TRUE(fs::exists(filesFolder() / "up.bin"));
    link->deliverToPC = true;
    // The PC did not receive the first offer. The resumed upload still completes, from the copy
    // that the first instance staged.
    second->resume();
    ASSERT_TRUE(progressIs(second, "파일 전송 완료"));
    EXPECT_EQ(get(scratch.path() / "pc" / "up.bin"), content(30000, 'u'));
}

TEST_F(WindowsFileTransferTest, StorageKeysOtherThanASCIIHexAndDashesFailThePreparation) {
    // A path that climbs out of the folder, a key with bytes outside ASCII, and one of 65
    // characters are among the refused keys. Each gets an instance of its own, so that no state of
    // an earlier failure can answer for the next.
    for (const std::string& key : {std::string("../../x"), std::string("\xef\xbc\x91") + "abc", std::string(65, 'a'), std::string()}) {
        auto t = make();
        link->storageKey = key;
        t->connect();
        ASSERT_TRUE(progressIs(t, "파일 저장소를 준비하지 못했어요.")) << key;
        EXPECT_FALSE(t->hasEngine()) << key;
        t->disconnect();
    }
    EXPECT_FALSE(fs::exists(scratch.path() / "x"));
    // 23 characters and 41 zeros make 64, the longest key shown to work; one more is refused
    // above. Digits, both cases of a to f and the dash all occur in it.
    link->storageKey = "0123456789abcdefABCDEF-" + std::string(41, '0');
    auto t = make();
    EXPECT_TRUE(ready(t));
}

// The staged copy is known by its device as well as its inode: a file of
// another file system mounted over the copy's name, with the recorded inode,
// is not the copy. Mounting needs a mount namespace of its own, so the test
// runs itself again under unshare -rm, where a tmpfs is the other device.
TEST_F(WindowsFileTransferTest, AFileOfAnotherDeviceWithTheRecordedInodeIsNotTheStagedCopy) {
    // The variable tells the two runs apart. Without it the test only starts the inner run and
    // judges its result; the mounts further down are made in the inner run's own namespace and
    // vanish with it.
    if (!std::getenv("ZORVIK_TEST_IN_MOUNT_NAMESPACE")) {
        {
            ::Testing::Child probe({"/bin/sh", "-c", "unshare -rm true"}, scratch.path() / "probe.txt");
            // Tries the namespaces with a command that does nothing, so a machine that forbids
            // them skips the test and does not report it as failed.
            auto status = probe.wait(std::chrono::seconds(30));
            if (!status || *status != 0) GTEST_SKIP() << "user and mount namespaces are off here: " << probe.output();
        }
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        ::Testing::Child inner({"/bin/sh", "-c",
                                "ZORVIK_TEST_IN_MOUNT_NAMESPACE=1 exec unshare -rm \"$0\" "
                                "--gtest_filter=WindowsFileTransferTest.AFileOfAnotherDeviceWithTheRecordedInodeIsNotTheStagedCopy 2>&1",
                                self},
                               scratch.path() / "inner.txt");
        auto status = inner.wait(std::chrono::seconds(120));
        ASSERT_TRUE(status) << inner.output();
        EXPECT_EQ(*status, 0) << inner.output();
        // An exit code of 0 is not enough: a filter that matches nothing, or a skipped test, ends
        // with 0 as well. The line with one passed test shows that the inner run really checked
        // something.
        EXPECT_NE(inner.output().find("[  PASSED  ] 1 test"), std::string::npos) << inner.output();
        return;
    }
    const fs::path other = scratch.path() / "tmpfs";
    fs::create_directory(other);
    ASSERT_EQ(::mount("none", other.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    put(other / "up.bin", "another device's file");
    struct stat foreign {};
    ASSERT_EQ(::stat((other / "up.bin").c_str(), &foreign), 0);
    fs::create_directories(filesFolder());
    fs::create_directories(intent().parent_path());
    // A bind mount of a file needs an existing file to cover. This one lies on the folder's own
    // device and comes to light again after the unmount, where it serves as the real copy.
    put(filesFolder() / "up.bin", "x");
    ASSERT_EQ(::mount((other / "up.bin").c_str(), (filesFolder() / "up.bin").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    const auto checkpointFor = [](std::uint64_t inode) {
        return R"({"direction":"upload","name":"up.bin","ownedFileNumber":)" + std::to_string(inode) + "}";
    };
    // The checkpoint is written by hand with the inode that the covered name shows now. Name and
    // number both match, so only the device can tell that the file is not the copy.
    put(intent(), checkpointFor(foreign.st_ino));
    transfer->connect();
    EXPECT_TRUE(progressIs(transfer, "파일 저장소를 준비하지 못했어요."));
    EXPECT_FALSE(transfer->hasEngine());

    // The file of the folder's own device with its inode is the copy.
    transfer->disconnect();
    // Uncovers the file holding "x". Its own inode goes into a new checkpoint, and the same steps
    // now lead to a restored upload.
    ASSERT_EQ(::umount((filesFolder() / "up.bin").c_str()), 0) << std::strerror(errno);
    struct stat own {};
    ASSERT_EQ(::stat((filesFolder() / "up.bin").c_str(), &own), 0);
    put(intent(), checkpointFor(own.st_ino));
    auto second = make();
    EXPECT_TRUE(ready(second));
    ASSERT_TRUE(second->checkpoint.get());
    EXPECT_EQ(second->checkpoint->direction, Direction::upload);
    EXPECT_EQ(get(filesFolder() / "up.bin"), "x");
    second.reset();
    EXPECT_EQ(::umount(other.c_str()), 0) << std::strerror(errno);
}

// ---- Checkpoint ----

struct WindowsTransferCheckpointTest : ::testing::Test {
    ::Testing::TempDir scratch{"windows-intent"};
    int folder = -1;
    void SetUp() override { folder = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
    void TearDown() override { ::close(folder); }
    fs::path file() const { return scratch.path() / "intent.json"; }
    // Tells that something was thrown, not what. An exception outside std::exception is not caught
    // and fails the test by itself.
    static bool fails(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception&) {
            return true;
        }
        return false;
    }
};

TEST_F(WindowsTransferCheckpointTest, LoadingReadsOnlyARegularFileOfAtMost4096Bytes) {
    // A missing file is no error: it gives an empty result, the normal state when no transfer is
    // open. The cases further down throw, which keeps a damaged record apart from none.
    EXPECT_FALSE(WindowsTransferCheckpoint::load(folder));
    std::string text = R"({"direction":"download","name":"a.txt"})";
    // Spaces after the object are valid JSON, so they pad the record to exactly 4096 bytes without
    // changing its meaning. One more space below makes 4097, and the file is refused for its size
    // alone.
    put(file(), text + std::string(4096 - text.size(), ' '));
    auto loaded = WindowsTransferCheckpoint::load(folder);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name, "a.txt");
    put(file(), text + std::string(4097 - text.size(), ' '));
    EXPECT_TRUE(fails([&] { (void)WindowsTransferCheckpoint::load(folder); }));

    fs::remove(file());
    put(scratch.path() / "target.json", text);
    // The link leads to a record that would load if read directly, so the failure is due to the
    // link and not to the content.
    fs::create_symlink(scratch.path() / "target.json", file());
    EXPECT_TRUE(fails([&] { (void)WindowsTransferCheckpoint::load(folder); }));
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_TRUE(fails([&] { (void)WindowsTransferCheckpoint::load(folder); }));
}

TEST_F(WindowsTransferCheckpointTest, RecordsThatFailToDecode) {
    const std::string digest(64, 'b');
    const std::string id = UUID::random().uuidString();
    // In order: an unknown direction, a hidden name, a name with a separator, a missing name, a
    // missing direction, an array in place of the object, a manifest for another file, and file
    // numbers that are negative or fractional.
    const std::vector<std::string> refused = {
        R"({"direction":"sideways","name":"a.txt"})",
        R"({"direction":"download","name":".x"})",
        R"({"direction":"download","name":"a/b"})",
        R"({"direction":"download"})",
        R"({"name":"a.txt"})",
        R"(["download","a.txt"])",
        R"({"direction":"download","name":"a.txt","manifest":{"id":")" + id + R"(","name":"b.txt","size":1,"sha256":")" + digest + R"("}})",
        R"({"direction":"upload","name":"a.txt","ownedFileNumber":-1})",
        R"({"direction":"upload","name":"a.txt","ownedFileNumber":1.5})",
    };
    for (const auto& text : refused) EXPECT_TRUE(fails([&] { (void)WindowsTransferCheckpoint::decode(Platform::view(text)); })) << text;
    // An unknown key is passed over, so a record with additional fields still loads. The manifest
    // is accepted here because its name equals the checkpoint's.
    auto ok = WindowsTransferCheckpoint::decode(Platform::view(
        R"({"direction":"download","name":"a.txt","extra":true,"manifest":{"id":")" + id + R"(","name":"a.txt","size":1,"sha256":")" + digest + R"("}})"));
    ASSERT_TRUE(ok.manifest);
    EXPECT_EQ(ok.manifest->size, 1);
}

TEST_F(WindowsTransferCheckpointTest, TheJSONFormLeavesOutAbsentValuesAndKeepsTheFileNumberExact) {
    WindowsTransferCheckpoint bare{Direction::download, "a.txt", std::nullopt, std::nullopt};
    const auto v = Platform::Json::parse(bare.encode());
    // Two keys and no more: the absent manifest and file number are left out, not written as null.
    EXPECT_EQ(v.asObject().size(), 2u);
    EXPECT_EQ(v.find("direction")->asString(), "download");
    EXPECT_EQ(v.find("name")->asString(), "a.txt");

    // Chosen to break the usual number types: it exceeds the largest signed 64-bit value,
    // 9223372036854775807, and a double would round it to 9223372036854775808. A changed number
    // would make the staged copy look like a foreign file.
    const std::uint64_t number = (std::uint64_t(1) << 63) + 1; // 9223372036854775809
    WindowsTransferCheckpoint up{Direction::upload, "a.txt", std::nullopt, number};
    WindowsTransferCheckpoint::save(folder, up);
    EXPECT_NE(get(file()).find("\"ownedFileNumber\":9223372036854775809"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The record is readable and writable for its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = WindowsTransferCheckpoint::load(folder);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ownedFileNumber, number);
    EXPECT_EQ(*back, up);
    WindowsTransferCheckpoint::remove(folder);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(WindowsTransferCheckpointTest, WhatACheckpointAccepts) {
    const FileManifest m = WindowsFileTransferTest::manifest("a.txt");
    // Takes the manifest by value, so each row changes a copy of its own and m stays the stored
    // one.
    auto with = [](FileManifest x, auto change) {
        change(x);
        return x;
    };
    // Three kinds of checkpoint: one that has seen an offer and takes only that one again, one
    // that knows just the name and takes any valid offer for it, and an upload, which takes none,
    // not even its own manifest.
    WindowsTransferCheckpoint stored{Direction::download, "a.txt", m, std::nullopt};
    WindowsTransferCheckpoint fresh{Direction::download, "a.txt", std::nullopt, std::nullopt};
    WindowsTransferCheckpoint upload{Direction::upload, "a.txt", m, 5};
    struct Row {
        const char* what;
        // A reference, not a copy; the three checkpoints above live until the end of the test and
        // so outlast the rows.
        const WindowsTransferCheckpoint& checkpoint;
        FileManifest offered;
        bool accepted;
    } rows[] = {
        {"the stored manifest", stored, m, true},
        {"another id", stored, with(m, [](FileManifest& x) { x.id = UUID::random(); }), false},
        {"another size", stored, with(m, [](FileManifest& x) { x.size = 11; }), false},
        {"another digest", stored, with(m, [](FileManifest& x) { x.sha256 = std::string(64, 'c'); }), false},
        {"no stored manifest, a valid offer", fresh, WindowsFileTransferTest::manifest("a.txt", 99), true},
        {"no stored manifest, another name", fresh, WindowsFileTransferTest::manifest("b.txt"), false},
        {"an invalid offer", fresh, with(m, [](FileManifest& x) { x.sha256 = "short"; }), false},
        {"an upload", upload, m, false},
    };
    for (const auto& r : rows) EXPECT_EQ(r.checkpoint.accepts(r.offered), r.accepted) << r.what;
}

TEST_F(WindowsFileTransferTest, AnUploadCheckpointWithoutAFileNumberFailsThePreparation) {
    fs::create_directories(intent().parent_path());
    fs::create_directories(filesFolder());
    put(filesFolder() / "up.bin", "x");
    // Without a file number nothing shows that up.bin is the staged copy, so the preparation stops
    // and does not go on with a file of unknown origin.
    put(intent(), R"({"direction":"upload","name":"up.bin"})");
    transfer->connect();
    ASSERT_TRUE(progressIs(transfer, "파일 저장소를 준비하지 못했어요."));
    EXPECT_FALSE(transfer->hasEngine());
    EXPECT_TRUE(transfer->checkpoint.get()); // stays published, so that a cancel removes it
    // The cancel removes the record and tries the preparation again, which is why ready succeeds
    // without a new instance.
    transfer->cancel();
    EXPECT_FALSE(fs::exists(intent()));
    EXPECT_TRUE(ready(transfer));
}

// ---- Operations ----

TEST_F(WindowsFileTransferTest, AListingAskedBeforeTheEngineExistsGoesOnceReadyAndIsMergedById) {
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) put(scratch.path() / "pc" / n, n);
    transfer->connect();
    transfer->requestListing();
    // The preparation ends on a later turn of the loop, so at this point the request can only be
    // remembered.
    ASSERT_FALSE(transfer->hasEngine());
    ASSERT_TRUE(progressIs(transfer, "파일 목록 3개"));
    // Asking early must not lead to two requests, one remembered and one sent.
    EXPECT_EQ(std::count(link->toPC.begin(), link->toPC.end(), "list"), 1);
    // b.txt is known from the first listing and d.txt comes twice, so only one entry is added: 3 +
    // 1 = 4. The first d.txt wins, and its size stays 4, not 5.
    link->inject(FileMessage{FileMessage::Listing{{{"b.txt", 2}, {"d.txt", 4}, {"d.txt", 5}}}});
    ASSERT_TRUE(progressIs(transfer, "파일 목록 4개"));
    ASSERT_EQ(transfer->remoteFiles->size(), 4u);
    EXPECT_EQ(transfer->remoteFiles->at(3).id, "d.txt");
    EXPECT_EQ(transfer->remoteFiles->at(3).size, 4);
    // The right is checked before the list is emptied, so the four entries stay on show.
    link->read = false;
    transfer->requestListing(); // without the right to read, nothing happens
    EXPECT_EQ(transfer->remoteFiles->size(), 4u);
}

TEST_F(WindowsFileTransferTest, OffersThisSideDidNotAskForNeverReachTheEngine) {
    ASSERT_TRUE(ready(transfer));
    link->inject(FileMessage{FileMessage::Offer{manifest("a.txt")}}); // no download runs
    put(scratch.path() / "pc" / "a.txt", content(100000, 'a'));
    // Keeps the PC's real offer away, so that the offers injected below are the only ones the
    // viewer sees.
    link->deliverToViewer = false;
    transfer->download("a.txt");
    // Waits until the request has gone out and notes the count, so that the messages after it can
    // be told from the request itself.
    ASSERT_TRUE(loop().runUntil([&] { return !link->toPC.empty(); }, seconds(10)));
    const auto sent = link->toPC.size();
    link->inject(FileMessage{FileMessage::Offer{manifest("other.txt")}});
    link->inject(FileMessage{FileMessage::Offer{manifest("a.txt", 5, 'e')}}); // accepted: the checkpoint had none
    const auto id = transfer->checkpoint->manifest->id;
    // Name and size are the same, but the id is new and the digest differs. Once an offer is
    // accepted, another one for the same file can no longer take its place.
    link->inject(FileMessage{FileMessage::Offer{manifest("a.txt", 5, 'f')}}); // another manifest
    loop().runUntil([] { return false; }, Platform::milliseconds(100));
    EXPECT_EQ(transfer->checkpoint->manifest->id, id);
    // Only the accepted offer reached the engine, which answered it.
    ASSERT_EQ(link->toPC.size(), sent + 1);
    EXPECT_EQ(link->toPC.back(), "ready");
    EXPECT_TRUE(transfer->transferring.get());
}

TEST_F(WindowsFileTransferTest, AForeignCompleteIsDroppedAndAMatchingCancelEndsTheTransfer) {
    startHeldUpload("up.bin", 30000);
    const auto before = transfer->fileProgress.get();
    link->inject(FileMessage{FileMessage::Complete{UUID::random()}});
    link->inject(FileMessage{FileMessage::Cancel{UUID::random()}}); // matches nothing here: only passed on
    EXPECT_TRUE(transfer->transferring.get());
    EXPECT_EQ(transfer->fileProgress.get(), before);
    EXPECT_TRUE(fs::exists(filesFolder() / "up.bin"));
    // The id in the checkpoint is the one that transmit noted for this upload, so this cancel
    // matches. The injection runs at once, and the results are checked without a wait.
    link->inject(FileMessage{FileMessage::Cancel{transfer->checkpoint->manifest->id}});
    EXPECT_EQ(transfer->fileProgress.get(), "PC에서 전송을 취소했어요.");
    EXPECT_FALSE(transfer->transferring.get());
    EXPECT_FALSE(transfer->checkpoint.get());
    EXPECT_FALSE(fs::exists(intent()));
    EXPECT_FALSE(fs::exists(filesFolder() / "up.bin"));
}

TEST_F(WindowsFileTransferTest, UploadsThatCannotBeStaged) {
    ASSERT_TRUE(ready(transfer));
    const fs::path out = scratch.path() / "out";
    fs::create_directory(out / "folder");
    put(out / "real.bin", "x");
    fs::create_symlink(out / "real.bin", out / "link.bin");
    {
        const int fd = ::open((out / "huge.bin").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // One byte above the limit of 10 GiB (10737418240). ftruncate only sets the length, so the
        // file takes next to no disk space.
        ASSERT_EQ(::ftruncate(fd, off_t(10737418240LL + 1)), 0); // sparse
        ::close(fd);
    }
    put(out / "taken.bin", "mine");
    put(filesFolder() / "taken.bin", "already there");
    // Each name fails at another step of copyForUpload: the folder is not a regular file, the link
    // is not opened, the third exceeds the limit, taken.bin exists in the store, and the last has
    // no source.
    for (const char* name : {"folder", "link.bin", "huge.bin", "taken.bin", "missing.bin"}) {
        transfer->upload(out / name);
        // This text is set before the copy is queued, so it shows directly after the call. The
        // failure text can come only after the loop has run.
        EXPECT_EQ(transfer->fileProgress.get(), "보낼 파일을 준비하고 있어요.") << name;
        ASSERT_TRUE(progressIs(transfer, "파일을 준비하지 못했어요. 같은 이름이나 접근 권한을 확인해 주세요.")) << name;
        EXPECT_FALSE(transfer->transferring.get()) << name;
        EXPECT_FALSE(transfer->checkpoint.get()) << name;
        // The failures share one text, so it is replaced here; otherwise the next round could find
        // the text of the round before.
        transfer->fileProgress = std::string("-");
    }
    // The file under the same name is neither overwritten nor deleted by the failed upload's
    // cleanup.
    EXPECT_EQ(get(filesFolder() / "taken.bin"), "already there");
    EXPECT_FALSE(fs::exists(filesFolder() / "huge.bin"));
    put(out / ".hidden", "x");
    // A hidden name is refused before any state changes, so the text set in the last round
    // remains. No copy is queued.
    transfer->upload(out / ".hidden");
    EXPECT_EQ(transfer->fileProgress.get(), "-");
    EXPECT_FALSE(transfer->transferring.get());
}

TEST_F(WindowsFileTransferTest, TheCopyNeverFollowsALinkAndMakesItsFilePrivate) {
    const fs::path out = scratch.path() / "out";
    put(out / "secret", "secret");
    fs::create_symlink(out / "secret", out / "swapped");
    fs::create_directories(filesFolder());
    // copyForUpload creates its file relative to an open folder, not to a path, so the test passes
    // a descriptor as the store would.
    const int folder = ::open(filesFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_THROW((void)WindowsFileTransfer::copyForUpload(out / "swapped", folder, "swapped"), Kaldrevian::FileSafetyError);
    EXPECT_FALSE(fs::exists(filesFolder() / "swapped"));
    // A link planted under the destination's name is not written through.
    fs::create_symlink(out / "secret", filesFolder() / "plain");
    put(out / "plain", "plain");
    // The name is already taken by the link, and an exclusive create fails on it. The link's
    // target keeps its content, as the next line shows.
    EXPECT_THROW((void)WindowsFileTransfer::copyForUpload(out / "plain", folder, "plain"), Kaldrevian::FileSafetyError);
    EXPECT_EQ(get(out / "secret"), "secret");
    fs::remove(filesFolder() / "plain");
    const auto inode = WindowsFileTransfer::copyForUpload(out / "plain", folder, "plain");
    struct stat st {};
    ASSERT_EQ(::lstat((filesFolder() / "plain").c_str(), &st), 0);
    // The returned number is the inode of the created file, the value that later allows its
    // deletion.
    EXPECT_EQ(std::uint64_t(st.st_ino), inode);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(get(filesFolder() / "plain"), "plain");
    ::close(folder);
}

TEST_F(WindowsFileTransferTest, ASaveFailureAfterStagingLeavesNoCopyAndTheNextUploadWorks) {
    ASSERT_TRUE(ready(transfer));
    put(scratch.path() / "out" / "up.bin", content(20000, 'u'));
    // A folder in the checkpoint's place: the rename over it fails.
    fs::create_directories(intent() / "blocker");
    transfer->upload(scratch.path() / "out" / "up.bin");
    // The user sees the same text as for a failed copy; the failed save is not told apart.
    ASSERT_TRUE(progressIs(transfer, "파일을 준비하지 못했어요. 같은 이름이나 접근 권한을 확인해 주세요."));
    EXPECT_FALSE(fs::exists(filesFolder() / "up.bin"));
    EXPECT_FALSE(transfer->checkpoint.get());
    EXPECT_FALSE(transfer->transferring.get());
    fs::remove_all(intent());
    // The same name again: staging demands an unused name, so this works only if the failed
    // attempt left no copy behind.
    transfer->upload(scratch.path() / "out" / "up.bin");
    ASSERT_TRUE(progressIs(transfer, "파일 전송 완료"));
    EXPECT_EQ(get(scratch.path() / "pc" / "up.bin"), content(20000, 'u'));
    EXPECT_FALSE(fs::exists(filesFolder() / "up.bin"));
    EXPECT_FALSE(fs::exists(intent()));
}

TEST_F(WindowsFileTransferTest, ACopyThatEndsAfterTheWriteRightWentAwayEndsTheTransfer) {
    ASSERT_TRUE(ready(transfer));
    put(scratch.path() / "out" / "up.bin", content(20000, 'u'));
    // The right to write is still there when the upload begins, so the copy is queued. It ends on
    // another thread, and its result waits until the loop runs below.
    transfer->upload(scratch.path() / "out" / "up.bin");
    // The copy's result reaches the main actor only after this.
    link->write = false;
    ASSERT_TRUE(progressIs(transfer, "파일을 준비하지 못했어요. 같은 이름이나 접근 권한을 확인해 주세요."));
    EXPECT_FALSE(transfer->transferring.get());
    EXPECT_FALSE(transfer->checkpoint.get());
    EXPECT_FALSE(fs::exists(filesFolder() / "up.bin"));
    // Not even an offer went out: the right is asked for again before the engine hears of the
    // file.
    EXPECT_TRUE(link->toPC.empty());
}

TEST_F(WindowsFileTransferTest, ADownloadWhoseCheckpointCannotBeSavedAsksForNothing) {
    ASSERT_TRUE(ready(transfer));
    // Made after ready, so that the preparation does not meet it. The folder is not empty, and the
    // record cannot be renamed over it.
    fs::create_directories(intent() / "blocker");
    transfer->download("a.txt");
    EXPECT_EQ(transfer->fileProgress.get(), "전송 정보를 저장하지 못했어요.");
    EXPECT_FALSE(transfer->transferring.get());
    EXPECT_FALSE(transfer->checkpoint.get());
    // The request would be sent a little later if at all, so the loop gets 50 ms before the list
    // of messages is checked.
    loop().runUntil([] { return false; }, Platform::milliseconds(50));
    EXPECT_TRUE(link->toPC.empty());
}

TEST(WindowsFileTransferProgress, TheShownPercentage) {
    // The rows cover both ends, a value cut down from 99.9 to 99, values outside the range on each
    // side, and NaN, which shows as 0%.
    struct Row {
        double fraction;
        const char* text;
    } rows[] = {{0.0, "a.bin · 0%"}, {0.2, "a.bin · 20%"}, {0.999, "a.bin · 99%"}, {1.0, "a.bin · 100%"},
                {1.5, "a.bin · 100%"}, {-0.5, "a.bin · 0%"}, {std::nan(""), "a.bin · 0%"}};
    for (const auto& r : rows) EXPECT_EQ(WindowsFileTransfer::progressText("a.bin", r.fraction), r.text) << r.fraction;
}

// ---- Whole transfers, resumed over a reconnection ----

TEST_F(WindowsFileTransferTest, DownloadAndUploadCompleteWithTheirTexts) {
    put(scratch.path() / "pc" / "down.bin", content(50000, 'd'));
    put(scratch.path() / "out" / "up.bin", content(40000, 'u'));
    ASSERT_TRUE(ready(transfer));
    transfer->download("down.bin");
    ASSERT_TRUE(progressIs(transfer, "파일 수신·SHA-256 검증 완료"));
    ASSERT_TRUE(transfer->receivedFile.get());
    // The received file lies in the folder named by the storage key, not in the PC's own folder.
    EXPECT_EQ(*transfer->receivedFile.get(), filesFolder() / "down.bin");
    EXPECT_EQ(get(filesFolder() / "down.bin"), content(50000, 'd'));
    EXPECT_FALSE(fs::exists(intent()));
    transfer->upload(scratch.path() / "out" / "up.bin");
    ASSERT_TRUE(progressIs(transfer, "파일 전송 완료"));
    EXPECT_EQ(get(scratch.path() / "pc" / "up.bin"), content(40000, 'u'));
    EXPECT_FALSE(fs::exists(filesFolder() / "up.bin"));
    transfer->fileProgress = std::string("-");
    // The name holds a separator and is refused before anything is saved or sent, so the text set
    // above stays.
    transfer->download("../x");
    EXPECT_EQ(transfer->fileProgress.get(), "-");
}

// The PC's last acknowledgement and its completion arriving in one turn: the
// engine reports the acknowledged progress only after the completion ended the
// transfer, and the sent text stays.
TEST_F(WindowsFileTransferTest, AProgressReportedAfterTheCompletionLeavesTheSentText) {
    put(scratch.path() / "out" / "up.bin", content(30000, 'u'));
    ASSERT_TRUE(ready(transfer));
    link->hold = true;
    transfer->upload(scratch.path() / "out" / "up.bin");
    // Tells whether the batch now waiting holds the PC's completion.
    auto completed = [&] {
        for (const auto& m : link->held)
            if (PCLink::kind(m) == "complete") return true;
        return false;
    };
    // Each round hands over all that has gathered since the last one. At most 200 rounds of 50 ms
    // bound the wait to about 10 seconds if the completion does not come.
    for (int round = 0; round < 200 && transfer->fileProgress.get() != "파일 전송 완료"; ++round) {
        loop().runUntil([&] { return !link->held.empty(); }, Platform::milliseconds(50));
        // Asked before the exchange below empties the list. The exchange also means that messages
        // which arrive during the handover wait for the next round.
        const bool last = completed();
        for (const auto& m : std::exchange(link->held, {}))
            if (link->receiver) link->receiver(m);
        if (last) break;
    }
    // Leaves time for a late progress report, which would replace the sent text if it were not
    // dropped.
    loop().runUntil([] { return false; }, Platform::milliseconds(100));
    EXPECT_EQ(transfer->fileProgress.get(), "파일 전송 완료");
    EXPECT_FALSE(transfer->transferring.get());
    EXPECT_EQ(get(scratch.path() / "pc" / "up.bin"), content(30000, 'u'));
}

TEST_F(WindowsFileTransferTest, ADurableDownloadResumesAfterAReconnection) {
    startHeldDownload("big.bin", 300000);
    transfer->disconnect();
    ASSERT_TRUE(loop().runUntil([&] { return transfer->closing()->finished(); }, seconds(10)));
    // A new session id changes the identity text, as a real reconnection does. The storage key
    // stays, and so the new connection finds the old checkpoint.
    link->sessionID = UUID::random();
    link->deliverToViewer = link->deliverToPC = true;
    transfer->connect();
    ASSERT_TRUE(ready(transfer));
    ASSERT_EQ(transfer->fileProgress.get(), "이전 전송이 있어요. 전송 재개를 눌러 주세요.");
    // The PC's offer waits for the user's resume.
    link->inject(FileMessage{FileMessage::Offer{*transfer->checkpoint->manifest}});
    // The manifest is the stored one, yet the offer is not taken: a restored transfer counts as
    // running only after resume.
    EXPECT_FALSE(transfer->transferring.get());
    transfer->resume();
    // resume sets this text itself, before the PC has answered.
    EXPECT_EQ(transfer->fileProgress.get(), "이전 전송을 확인하고 있어요.");
    ASSERT_TRUE(progressIs(transfer, "파일 수신·SHA-256 검증 완료"));
    EXPECT_EQ(get(filesFolder() / "big.bin"), content(300000, 'd'));
    EXPECT_FALSE(fs::exists(intent()));
}

TEST_F(WindowsFileTransferTest, ADurableUploadResumesAfterAReconnection) {
    startHeldUpload("big.bin", 300000);
    transfer->disconnect();
    ASSERT_TRUE(loop().runUntil([&] { return transfer->closing()->finished(); }, seconds(10)));
    link->sessionID = UUID::random();
    // Only this direction was cut for the held upload; the PC's messages were delivered all along.
    link->deliverToPC = true;
    transfer->connect();
    ASSERT_TRUE(ready(transfer));
    // Nothing is transferring at this point, so the answer rests on the durable checkpoint and its
    // manifest.
    ASSERT_TRUE(transfer->canResume());
    transfer->resume();
    ASSERT_TRUE(progressIs(transfer, "파일 전송 완료"));
    EXPECT_EQ(get(scratch.path() / "pc" / "big.bin"), content(300000, 'u'));
    EXPECT_FALSE(fs::exists(filesFolder() / "big.bin"));
    EXPECT_FALSE(fs::exists(intent()));
}

TEST_F(WindowsFileTransferTest, AUserCancelRemovesTheStagedCopyAndTheCheckpoint) {
    startHeldUpload("up.bin", 30000);
    transfer->upload(scratch.path() / "out" / "up.bin"); // one at a time
    // The second upload of the same name was ignored, and the copy of the first is untouched.
    EXPECT_TRUE(fs::exists(filesFolder() / "up.bin"));
    transfer->cancel();
    EXPECT_EQ(transfer->fileProgress.get(), "전송 취소");
    EXPECT_FALSE(fs::exists(filesFolder() / "up.bin"));
    EXPECT_FALSE(fs::exists(intent()));
    // With the checkpoint gone and nothing running, there is nothing left to resume.
    EXPECT_FALSE(transfer->canResume());
}

// ---- The command line's jobs ----

struct WindowsTransferJobsTest : WindowsFileTransferTest {
    std::vector<std::string> lines;
    std::shared_ptr<WindowsTransferJobs> run(WindowsTransferJobs::Options o) {
        // A later run: a new instance for the same PC.
        link->sessionID = UUID::random();
        link->deliverToPC = link->deliverToViewer = true;
        // tick is called on each turn until it reports the end, and gets the current grant each
        // time. The printed lines collect in order, which the tests use to compare positions.
        auto jobs = WindowsTransferJobs::make(make(), std::move(o), [this](const std::string& l) { lines.push_back(l); });
        EXPECT_TRUE(loop().runUntil([&] { return jobs->tick(link->canTransferFiles()); }, seconds(30)));
        return jobs;
    }
    // The position of the first equal line, or -1 if there is none. A result of 0 or more means
    // that the line was printed, and comparing two results gives their order.
    std::ptrdiff_t at(const std::string& line) const {
        auto it = std::find(lines.begin(), lines.end(), line);
        return it == lines.end() ? -1 : it - lines.begin();
    }
    std::string all() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};
using Job = WindowsTransferJobs::Job;

TEST_F(WindowsTransferJobsTest, TheRestoredTransferGoesFirstAndIsNotStartedAgain) {
    startHeldUpload("big.bin", 300000);
    transfer->disconnect();
    put(scratch.path() / "pc" / "pc.txt", "from the PC");
    WindowsTransferJobs::Options o;
    // The new job comes first in the list and the interrupted file second. The order of the output
    // must be the reverse, as the restored transfer is finished before a new one starts.
    o.jobs = {{Job::Kind::get, "pc.txt", {}}, {Job::Kind::send, {}, scratch.path() / "out" / "big.bin"}};
    auto jobs = run(o);
    EXPECT_TRUE(jobs->succeeded()) << all();
    const auto resumed = at("resuming big.bin"), sent = at("sent big.bin (300000 bytes, SHA-256 verified by the PC)"),
               received = at("received pc.txt into " + filesFolder().string() + " (11 bytes, SHA-256 verified)");
    EXPECT_GE(resumed, 0) << all();
    EXPECT_GT(sent, resumed) << all();
    EXPECT_GT(received, sent) << all();
    // The restored upload also serves the send job for the same file; a second copy of big.bin
    // would print a second line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("sent ", 0) == 0; }), 1);
    EXPECT_GE(at("files: 이전 전송을 확인하고 있어요."), 0) << all();
    EXPECT_EQ(get(scratch.path() / "pc" / "big.bin"), content(300000, 'u'));
}

TEST_F(WindowsTransferJobsTest, ACancelRequestCancelsTheRestoredTransfer) {
    startHeldDownload("big.bin", 300000);
    transfer->disconnect();
    WindowsTransferJobs::Options o;
    // No jobs are listed. Cancelling the restored transfer is all this run has to do, and it
    // counts as a success.
    o.cancelRestored = true;
    auto jobs = run(o);
    EXPECT_TRUE(jobs->succeeded()) << all();
    EXPECT_GE(at("cancelled big.bin"), 0) << all();
    EXPECT_FALSE(fs::exists(intent()));
}

TEST_F(WindowsTransferJobsTest, GrantsThatFollowTheFileChannelAreWaitedForAWhile) {
    put(scratch.path() / "out" / "late.txt", "late");
    link->write = false;
    WindowsTransferJobs::Options o;
    o.grantWait = seconds(10);
    o.jobs = {{Job::Kind::send, {}, scratch.path() / "out" / "late.txt"}};
    // The right comes 300 ms into a wait of up to 10 seconds. The timer is kept in a variable so
    // that it lives through the run.
    Platform::ScopedTimer grant = loop().after(Platform::milliseconds(300), [l = link.get()] { l->write = true; });
    auto jobs = run(o);
    EXPECT_TRUE(jobs->succeeded()) << all();
    EXPECT_GE(at("sent late.txt (4 bytes, SHA-256 verified by the PC)"), 0) << all();

    // A grant that never comes fails the job once the wait is over.
    lines.clear();
    link->write = false;
    // run takes the options by value, so o still holds its job here. With 200 ms and no timer the
    // wait now runs out.
    o.grantWait = Platform::milliseconds(200);
    jobs = run(o);
    EXPECT_FALSE(jobs->succeeded());
    EXPECT_GE(at("file transfer failed: late.txt: the PC grants no writing, or the name is not a file name"), 0) << all();
}

TEST_F(WindowsTransferJobsTest, TheListingAndTheFailureLines) {
    put(scratch.path() / "pc" / "a.txt", "a");
    put(scratch.path() / "pc" / "b.txt", "bb");
    WindowsTransferJobs::Options o;
    o.listFiles = true;
    // The end of a listing is taken from a pause: after 200 ms without news it counts as complete.
    o.listingQuiet = Platform::milliseconds(200);
    // The two names fail at different places: missing.txt is a valid name and is asked for at the
    // PC, while .hidden is turned down on this side by its name.
    o.jobs = {{Job::Kind::get, "missing.txt", {}}, {Job::Kind::get, ".hidden", {}}};
    auto jobs = run(o);
    EXPECT_FALSE(jobs->succeeded());
    EXPECT_GE(at("a.txt 1"), 0) << all();
    EXPECT_GE(at("b.txt 2"), 0) << all();
    EXPECT_GE(at("files: 파일 목록 2개"), 0) << all();
    // Found by its beginning only, because the reason behind the name is not fixed by this test.
    auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("file transfer failed: missing.txt: ", 0) == 0; });
    EXPECT_NE(failed, lines.end()) << all();
    EXPECT_GE(at("file transfer failed: .hidden: the PC grants no reading, or the name is not a file name"), 0) << all();
}

} // namespace
} // namespace WindowsRemoteClient
