// The safe file store on a real scratch folder: links, pipes, folders,
// partial files and publication.
#include "Kaldrevian/Files/FileMessage.h"
#include "Kaldrevian/Files/tests/FilesTestSupport.h"
#include "Platform/Core/SecureFile.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Kaldrevian {
namespace {

namespace fs = std::filesystem;
using Kind = FileSafetyError::Kind;
using Testing::get;
using Testing::hex;
using Testing::kindOf;
using Testing::put;

// Size and digest both come from `content`, so the manifest fits exactly that text. The random id
// gives each manifest its own partial name.
FileManifest manifestOf(const std::string& name, const std::string& content) {
    return FileManifest{Platform::UUID::random(), name, std::int64_t(content.size()), hex(content)};
}
// pwrite writes at `at` and leaves the descriptor's own position alone, so a second call with the
// default starts again at byte 0 and overwrites.
void write(FileHandle& h, const std::string& s, off_t at = 0) {
    ASSERT_EQ(::pwrite(h.fd(), s.data(), s.size(), at), ssize_t(s.size()));
}

// The store's folder sits one level inside the scratch directory, which lets a test put links,
// targets and second names beside it. Member order counts: `folder` is built from `dir`, and
// `store` is destroyed first, closing its descriptor before the directory goes.
class SafeFileStoreTest : public ::testing::Test {
protected:
    ::Testing::TempDir dir{"safe-store"};
    fs::path folder = dir / "recv";
    std::shared_ptr<SafeFileStore> store;
    void SetUp() override {
        fs::create_directory(folder);
        store = SafeFileStore::init(folder);
    }
};

TEST_F(SafeFileStoreTest, OpensOnlyARealDirectory) {
    fs::create_directory_symlink(folder, dir / "link");
    put(dir / "plain", "x");
    EXPECT_GE(store->root, 0);
    EXPECT_EQ(store->url, folder);
    EXPECT_EQ(store->sizeLimit, 10737418240);
    EXPECT_EQ(::fcntl(store->root, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // A link, a missing path and a plain file fail open for different reasons, yet init reports
    // one kind for all three.
    for (const auto& bad : {dir / "link", dir / "missing", dir / "plain"})
        EXPECT_EQ(kindOf([&] { SafeFileStore::init(bad); }), Kind::unsafeFile) << bad;
}

TEST_F(SafeFileStoreTest, WhatOpensAndWhatIsListed) {
    put(folder / "a.txt", "hello");
    put(dir / "outside", "secret");
    fs::create_symlink(dir / "outside", folder / "b-link");
    put(folder / "c-linked", "twice");
    // The second name lies outside the store's folder, but the link count belongs to the file, so
    // "c-linked" is refused all the same.
    ASSERT_EQ(::link((folder / "c-linked").c_str(), (dir / "second-name").c_str()), 0);
    fs::create_directory(folder / "d-folder");
    ASSERT_EQ(::mkfifo((folder / "e-pipe").c_str(), 0600), 0);
    put(folder / ".hidden", "h");
    put(folder / SafeFileStore::partialName(Platform::UUID::random()), "p");

    // The kinds show which check stopped the open. A symbolic link or missing name fails in openat
    // (io), a folder or pipe opens and then fails the file check (unsafeFile), and a leading dot
    // is refused before the file system is asked (invalidName).
    struct Row {
        std::string name;
        std::optional<Kind> open;
    } rows[] = {{"a.txt", std::nullopt},
                {"b-link", Kind::io},
                {"c-linked", Kind::unsafeFile},
                {"d-folder", Kind::unsafeFile},
                {"e-pipe", Kind::unsafeFile}, // returns at once: O_NONBLOCK
                {"missing", Kind::io},
                {".hidden", Kind::invalidName},
                {"../outside", Kind::invalidName}};
    for (const auto& r : rows) EXPECT_EQ(kindOf([&] { store->openFile(r.name, O_RDONLY, false); }), r.open) << r.name;

    // Of seven entries one remains: the two dot names fail isValidName, and the link, the doubly
    // linked file, the folder and the pipe are skipped without an error.
    const auto listing = store->list();
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0], (RemoteFile{"a.txt", 5}));
}

TEST_F(SafeFileStoreTest, ListingTakesTheFirst500NamesInOrder) {
    for (int i = 0; i < 600; ++i) {
        char name[16];
        // Zero padding makes byte order agree with number order; without it "f10" would sort
        // before "f2".
        std::snprintf(name, sizeof name, "f%03d", i);
        if (i < 100) fs::create_directory(folder / name);
        else put(folder / name, std::string(size_t(i % 7), 'x'));
    }
    // The limit keeps f000 to f499, and the first hundred of those are folders that are then
    // skipped. That leaves 400 entries, and f500 onwards do not fill the gap.
    const auto listing = store->list();
    ASSERT_EQ(listing.size(), 400u);
    // 100 % 7 is 2, so the first file listed holds two bytes.
    EXPECT_EQ(listing.front(), (RemoteFile{"f100", 100 % 7}));
    EXPECT_EQ(listing.back().id, "f499");
    // UTF-8 byte order is scalar order: "Z" < "a" < "é" < "한".
    ::Testing::TempDir other{"safe-store-order"};
    // Created out of order on purpose. The leading bytes are 5A, 61, C3 and ED; a comparison by
    // signed char would put the last two first.
    for (const char* n : {"\xED\x95\x9C", "a", "\xC3\xA9", "Z"}) put(other / n, "1");
    const auto ordered = SafeFileStore::init(other.path())->list();
    ASSERT_EQ(ordered.size(), 4u);
    EXPECT_EQ(ordered[0].id, "Z");
    EXPECT_EQ(ordered[1].id, "a");
    EXPECT_EQ(ordered[2].id, "\xC3\xA9");
    EXPECT_EQ(ordered[3].id, "\xED\x95\x9C");
}

TEST_F(SafeFileStoreTest, TheListingReadsTheHeldFolderAfterAMove) {
    put(folder / "kept.txt", "k");
    // The descriptor follows the directory through the rename, so the new folder at the old path
    // must not show up in the listing.
    fs::rename(folder, dir / "moved");
    fs::create_directory(folder);
    put(folder / "impostor.txt", "i");
    const auto listing = store->list();
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0].id, "kept.txt");
    EXPECT_EQ(store->list().size(), 1u); // read again from the start
}

TEST_F(SafeFileStoreTest, DigestAndItsLimit) {
    put(folder / "a.txt", "hello");
    const auto d = store->digest("a.txt");
    EXPECT_EQ(d.sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(d.size, 5);
    // An empty file ends the read loop on its first pass, which leaves the digest of no input at
    // all.
    put(folder / "empty", "");
    EXPECT_EQ(store->digest("empty").sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // The limit as a small constructor argument; files grown sparse.
    auto small = SafeFileStore::init(folder, 600000);
    // ftruncate extends a file with zero bytes. 600000 bytes are two full blocks of 262144 and a
    // rest of 75712, so the hash runs over several blocks and the limit is met in the last.
    for (const auto& [name, size] : {std::pair{"at-limit", 600000}, {"past-limit", 600001}}) {
        const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    EXPECT_EQ(small->digest("at-limit").size, 600000);
    // Hashing the same zeros from memory shows that splitting the file into blocks does not alter
    // the digest.
    EXPECT_EQ(small->digest("at-limit").sha256, hex(std::string(600000, '\0')));
    EXPECT_EQ(kindOf([&] { small->digest("past-limit"); }), Kind::tooLarge);
    EXPECT_EQ(kindOf([&] { store->digest(".hidden"); }), Kind::invalidName);
}

TEST_F(SafeFileStoreTest, PartialFiles) {
    const auto m = manifestOf("photo.jpg", "0123456789");
    const std::string partial = SafeFileStore::partialName(m.id);
    // 11 characters of prefix, 36 of UUID and 8 of suffix.
    EXPECT_EQ(partial.size(), 55u);
    EXPECT_EQ(partial, ".quorrelix-" + m.id.uuidString() + ".partial");
    {
        FileHandle h = store->createPartial(m);
        struct stat st {};
        ASSERT_EQ(::stat((folder / partial).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        write(h, "0123");
    }
    EXPECT_EQ(kindOf([&] { store->createPartial(m); }), Kind::io);
    EXPECT_EQ(get(folder / partial), "0123"); // never truncated

    auto [handle, size] = store->reopenPartial(m);
    // The four bytes written before the first handle closed are the point to resume from.
    EXPECT_EQ(size, 4);
    EXPECT_TRUE(handle);
    // Eleven bytes from position 0 against a manifest of ten: more than the transfer can hold, so
    // reopening fails with integrity.
    write(handle, "0123456789X");
    EXPECT_EQ(kindOf([&] { store->reopenPartial(m); }), Kind::integrity);

    auto invalid = m;
    invalid.name = ".x";
    EXPECT_EQ(kindOf([&] { store->createPartial(invalid); }), Kind::invalidName);
    EXPECT_EQ(kindOf([&] { store->reopenPartial(invalid); }), Kind::invalidName);
    // Partial names open only where allowed.
    EXPECT_EQ(kindOf([&] { store->openFile(partial, O_RDONLY, false); }), Kind::invalidName);
    // kindOf gives an empty optional when nothing is thrown, so EXPECT_FALSE here means the open
    // succeeded.
    EXPECT_FALSE(kindOf([&] { store->openFile(partial, O_RDONLY, true); }));
    store->removePartial(m.id);
    EXPECT_FALSE(fs::exists(folder / partial));
    store->removePartial(m.id); // a second time reports nothing
}

TEST_F(SafeFileStoreTest, Publication) {
    const std::string content = "the whole file";
    // Writes a partial file, closes it and publishes it, returning the error kind, or nothing on
    // success.
    auto publishWith = [&](const FileManifest& m, const std::string& written) {
        FileHandle h = store->createPartial(m);
        write(h, written);
        h.reset();
        return kindOf([&] { store->publish(m); });
    };
    // The content has 14 bytes. Fifteen pass the limit while hashing, thirteen fail the comparison
    // afterwards, and the changed letter keeps the size so that only the digest differs. Digests
    // are compared as text, so upper-case digits do not match.
    struct Row {
        std::string what, written;
        std::function<void(FileManifest&)> change;
        std::optional<Kind> result;
    } rows[] = {
        {"good", content, nullptr, std::nullopt},
        {"a byte missing", content.substr(1), nullptr, Kind::integrity},
        {"a byte changed", "The whole file", nullptr, Kind::integrity},
        {"a byte too many", content + "!", nullptr, Kind::integrity},
        {"upper-case digest not lower-cased by a decoder", content,
         [](FileManifest& m) { for (auto& c : m.sha256) c = char(std::toupper(c)); }, Kind::integrity},
    };
    int n = 0;
    for (const auto& r : rows) {
        auto m = manifestOf("out" + std::to_string(n++) + ".txt", content);
        // A null `change` becomes an empty std::function, which tests false and must not be
        // called.
        if (r.change) {
            r.change(m);
        }
        EXPECT_EQ(publishWith(m, r.written), r.result) << r.what;
        // Exactly one of the two names may exist afterwards: the final one on success, the partial
        // one on a mismatch.
        const bool published = !r.result;
        EXPECT_EQ(fs::exists(folder / m.name), published) << r.what;
        EXPECT_EQ(fs::exists(folder / SafeFileStore::partialName(m.id)), !published) << r.what;
        if (published) {
            EXPECT_EQ(get(folder / m.name), content);
        }
    }

    // Here the digest is right and only the name is in the way. Both files must survive, the old
    // one unchanged and the partial one complete.
    put(folder / "taken.txt", "already here");
    const auto m = manifestOf("taken.txt", content);
    EXPECT_EQ(publishWith(m, content), Kind::conflict);
    EXPECT_EQ(get(folder / "taken.txt"), "already here");
    EXPECT_EQ(get(folder / SafeFileStore::partialName(m.id)), content);
}

TEST_F(SafeFileStoreTest, APublicationCutAfterItsLinkIsFinished) {
    const std::string content = "cut";
    const auto m = manifestOf("cut.txt", content);
    {
        FileHandle h = store->createPartial(m);
        write(h, content);
    }
    const auto partial = folder / SafeFileStore::partialName(m.id);
    // Recreates by hand the state between publish's link and unlink: one file under two names.
    ASSERT_EQ(::link(partial.c_str(), (folder / "cut.txt").c_str()), 0);
    EXPECT_EQ(kindOf([&] { store->digest("cut.txt"); }), Kind::unsafeFile); // two links
    EXPECT_TRUE(store->finishPublish(m));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(store->digest("cut.txt").sha256, m.sha256);

    // Two different files, or only one name, are left alone.
    const auto other = manifestOf("other.txt", content);
    put(folder / "other.txt", content);
    // Same bytes but separate files, so the inode numbers differ and finishPublish must not remove
    // the partial name.
    put(folder / SafeFileStore::partialName(other.id), content);
    EXPECT_FALSE(store->finishPublish(other));
    EXPECT_TRUE(fs::exists(folder / SafeFileStore::partialName(other.id)));
    EXPECT_FALSE(store->finishPublish(manifestOf("nothing.txt", content)));
}

} // namespace
} // namespace Kaldrevian

TEST(SafeFileStoreSpace, WritableSpaceKeepsA64MiBReserve) {
    ::Testing::TempDir dir("space");
    auto store = Kaldrevian::SafeFileStore::init(dir.path());
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
    // f_bavail counts in units of f_frsize, not f_bsize, and the two can differ.
    const long double unit = vfs.f_frsize;
    const long double reserve = 67108864.0L;
    // Repeats the store's sum, including the floor of zero for a disk with less free than the
    // reserve.
    const long double expected = std::max<long double>(0, vfs.f_bavail * unit - reserve);
    const auto room = store->writableSpace();
    ASSERT_TRUE(room);
    // Other writers on the same file system may move it a little meanwhile.
    EXPECT_NEAR(double(*room), double(expected), 64.0 * 1048576);
    EXPECT_FALSE(store->nameTaken("absent"));
    std::ofstream(dir.path() / "present") << "x";
    EXPECT_TRUE(store->nameTaken("present"));
}
