// Transfer journals on disk: their name and modes, the size limit, and
// restoring each direction against the real folder.
#include "Kaldrevian/Files/TransferJournal.h"
#include "Kaldrevian/Files/tests/FilesTestSupport.h"
#include "Platform/Core/SecureFile.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Kaldrevian {
namespace {

namespace fs = std::filesystem;
using Kind = FileSafetyError::Kind;
using Testing::get;
using Testing::hex;
using Testing::kindOf;
using Testing::put;

// The mask keeps the permission, set-id and sticky bits and drops the file type, so a 0700 folder
// compares equal to 0700. If stat fails, the zeroed struct makes the result 0.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

const std::string peer = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
const std::string otherPeer = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// Members are built in order: folder and root are paths under dir, so dir must stay declared
// first, and it is destroyed last, after the store and journal that work inside it.
class TransferJournalTest : public ::testing::Test {
protected:
    ::Testing::TempDir dir{"journal"};
    fs::path folder = dir / "recv";
    // Neither level exists at the start, so a write has to create both. SetUp must leave them
    // absent, because NameAndPlace checks that nothing appears before the first write.
    fs::path root = dir / "state" / "TransferJournals";
    std::shared_ptr<SafeFileStore> store;
    // Optional because the journal takes the store, which SetUp makes only after creating the
    // folder.
    std::optional<TransferJournal> journal;
    const std::string content = "journaled content";
    FileManifest manifest;
    void SetUp() override {
        fs::create_directory(folder);
        store = SafeFileStore::init(folder);
        journal.emplace(store, root);
        // Describes content without putting any file on disk; each test lays out the published or
        // partial file its case needs.
        manifest = FileManifest{Platform::UUID::random(), "f.bin", std::int64_t(content.size()), hex(content)};
    }
    // Goes around write() so that a test can store text write() would not produce. The root is
    // made here because no earlier write has done so.
    void writeRaw(const std::string& json) {
        fs::create_directories(root);
        put(journal->journalURL(peer), json);
    }
    // Spells the record out by hand, which also pins the field names on disk. An empty sha means
    // the manifest's own digest.
    std::string record(const std::string& direction, const std::string& sha = "") {
        return R"({"peer":")" + peer + R"(","manifest":{"id":")" + manifest.id.uuidString() + R"(","name":"f.bin","size":)" +
               std::to_string(manifest.size) + R"(,"sha256":")" + (sha.empty() ? manifest.sha256 : sha) +
               R"("},"direction":")" + direction + R"("})";
    }
};

TEST_F(TransferJournalTest, NameAndPlace) {
    const auto url = journal->journalURL(peer);
    const std::string name = url.filename().string();
    // 64 hex digits of the folder's digest, 1 dash, 64 characters of peer and 5 of ".json" make
    // 134.
    EXPECT_EQ(name.size(), 134u);
    const std::string absolute = fs::absolute(folder).lexically_normal().string();
    EXPECT_EQ(name, hex(absolute) + "-" + peer + ".json");
    EXPECT_EQ(url.parent_path(), root);
    // "." and ".." components and a trailing slash name the same folder.
    auto dotted = SafeFileStore::init(dir / "recv" / ".." / "recv" / "");
    EXPECT_EQ(TransferJournal(dotted, root).journalURL(peer), url);
    EXPECT_EQ(TransferJournal(store).root(), Platform::Files::dataHome() / "zorvik" / "TransferJournals");
    EXPECT_FALSE(fs::exists(root)); // nothing touched before a write

    journal->write(peer, manifest, TransferDirection::sending);
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(dir / "state"), 0700u);
    EXPECT_EQ(modeOf(url), 0600u);
    const auto read = journal->read(peer);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (TransferJournal::Checkpoint{peer, manifest, TransferDirection::sending}));
    EXPECT_NE(get(url).find(R"("direction":"sending")"), std::string::npos);
    journal->remove(peer);
    EXPECT_FALSE(fs::exists(url));
    journal->remove(peer); // nothing there: ignored
    EXPECT_FALSE(journal->read(peer));
}

TEST_F(TransferJournalTest, SizeLimit) {
    put(folder / "f.bin", content);
    std::string json = record("completed");
    // Trailing spaces are valid JSON padding, so the two files differ only in length: 4096 bytes
    // is still accepted, 4097 is not.
    writeRaw(json + std::string(4096 - json.size(), ' '));
    EXPECT_TRUE(journal->read(peer));
    writeRaw(json + std::string(4097 - json.size(), ' '));
    EXPECT_EQ(kindOf([&] { journal->read(peer); }), Kind::unsafeFile);
    EXPECT_EQ(kindOf([&] { journal->restore(peer); }), Kind::unsafeFile);
}

TEST_F(TransferJournalTest, RefusedRecords) {
    put(folder / "f.bin", content);
    // Catches std::exception because a refusal may come from decoding or from the store, and only
    // the fact of it matters here.
    auto refused = [&](const std::string& json) {
        writeRaw(json);
        try {
            journal->restore(peer);
        } catch (const std::exception&) {
            return true;
        }
        return false;
    };
    // The baseline: the unaltered record restores, so each refusal below comes from the one thing
    // changed in it.
    EXPECT_FALSE(refused(record("completed")));
    std::string other = record("completed");
    // Changes the peer inside the record only; the file keeps the name of the peer being asked
    // for.
    other.replace(other.find(peer), peer.size(), otherPeer);
    EXPECT_TRUE(refused(other));
    EXPECT_TRUE(refused(record("completed", std::string(63, 'a'))));
    EXPECT_TRUE(refused(record("uploading")));
    EXPECT_TRUE(refused(R"({"peer":")" + peer + R"(","direction":"completed"})"));
    EXPECT_TRUE(refused("{"));
}

TEST_F(TransferJournalTest, RestoringEachDirection) {
    // Sending and serving: the source unchanged gives a sender at offset 0.
    put(folder / "f.bin", content);
    for (auto [direction, requiresRead] : {std::pair{TransferDirection::sending, false}, {TransferDirection::serving, true}}) {
        journal->write(peer, manifest, direction);
        auto r = journal->restore(peer);
        ASSERT_TRUE(r.sender);
        EXPECT_EQ(r.sender->manifest, manifest);
        EXPECT_TRUE(r.sender->handle);
        EXPECT_EQ(r.sender->requiresRead, requiresRead);
        EXPECT_FALSE(r.receiver || r.completed);
    }
    // Edited with the same size while the application was away.
    put(folder / "f.bin", std::string(content.size(), 'x'));
    // The size still matches the manifest, so only the digest can reveal the edit.
    journal->write(peer, manifest, TransferDirection::sending);
    EXPECT_EQ(kindOf([&] { journal->restore(peer); }), Kind::integrity);
    fs::remove(folder / "f.bin");

    // Receiving with an empty partial file: offset 0.
    { FileHandle h = store->createPartial(manifest); }
    journal->write(peer, manifest, TransferDirection::receiving);
    auto r = journal->restore(peer);
    ASSERT_TRUE(r.receiver);
    EXPECT_EQ(r.receiver->offset, 0);
    EXPECT_TRUE(r.receiver->handle);
    EXPECT_FALSE(r.rewriteFailed);
    // Lets go of the receiver's handle before its partial file is renamed.
    r = {};

    // Receiving whose partial file is gone but whose published file matches.
    fs::rename(folder / SafeFileStore::partialName(manifest.id), folder / "f.bin");
    put(folder / "f.bin", content);
    r = journal->restore(peer);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(*r.completed, manifest);
    EXPECT_FALSE(r.receiver);
    // Restore also rewrote the record from receiving to completed.
    EXPECT_EQ(journal->read(peer)->direction, TransferDirection::completed);

    // Receiving whose partial file is gone and whose published file differs.
    journal->write(peer, manifest, TransferDirection::receiving);
    put(folder / "f.bin", "other");
    EXPECT_EQ(kindOf([&] { journal->restore(peer); }), Kind::integrity);
    fs::remove(folder / "f.bin");
    // With neither file present the failure is io, which tells a missing file from one that
    // changed.
    EXPECT_EQ(kindOf([&] { journal->restore(peer); }), Kind::io);

    // Completed.
    journal->write(peer, manifest, TransferDirection::completed);
    // f.bin was removed above, so a completed record is restored without the published file being
    // there.
    r = journal->restore(peer);
    ASSERT_TRUE(r.completed);
    EXPECT_FALSE(r.sender || r.receiver);
}

TEST_F(TransferJournalTest, ACutPublicationRestoresAsCompleted) {
    {
        FileHandle h = store->createPartial(manifest);
        ASSERT_EQ(::pwrite(h.fd(), content.data(), content.size(), 0), ssize_t(content.size()));
    }
    journal->write(peer, manifest, TransferDirection::receiving);
    const auto partial = folder / SafeFileStore::partialName(manifest.id);
    // The hard link gives one file both names, the state left when publishing stops after adding
    // the final name but before dropping the partial one.
    ASSERT_EQ(::link(partial.c_str(), (folder / "f.bin").c_str()), 0);
    const auto r = journal->restore(peer);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(*r.completed, manifest);
    // Restore finishes the job by removing the partial name; the content stays reachable through
    // f.bin, the other link.
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(get(folder / "f.bin"), content);
    EXPECT_EQ(journal->read(peer)->direction, TransferDirection::completed);
}

} // namespace
} // namespace Kaldrevian
