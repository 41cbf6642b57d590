// The media file store on scratch folders: what each mode lists and opens,
// paging and the name limit, the range reads and their revision checks, the
// denied folders of whole-disk mode, and a refusal seen by an unprivileged
// child process.
#include "Kaldrevian/Files/MediaFileStore.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace Kaldrevian {
namespace {

namespace fs = std::filesystem;
using K = MediaLibraryError::Kind;

// Byte i holds i % 251, so any range can be checked from its offset alone: byte 300 is 49. The
// period of 251 shares no factor with power-of-two block sizes, so a read shifted by a whole block
// still shows wrong bytes. An existing file is truncated first.
void writeFile(const fs::path& p, std::size_t size) {
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(char(i % 251));
}

// bind() is what creates the entry in the folder, and the entry stays after the descriptor is
// closed.
void makeSocket(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the array, so the path stays
    // terminated; a longer path would be cut.
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// Empty files named n0000 ... made relative to the folder's descriptor.
void makeNames(const fs::path& folder, std::size_t count) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    char name[32];
    for (std::size_t i = 0; i < count; ++i) {
        // Zero padding to five digits makes name order equal number order, so entry 100 is n00100,
        // the name the paging test expects first on page 1.
        std::snprintf(name, sizeof name, "n%05zu", i);
        int fd = ::openat(dir, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ::close(dir);
}

// Runs the call and returns the kind of the MediaLibraryError it throws. Without a throw it
// records a failure and returns a kind that no test here expects. An exception of another type
// passes through and fails the test by itself.
K kindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const MediaLibraryError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no MediaLibraryError";
    return K::disconnected;
}

std::vector<std::string> names(const MediaFileStore::Page& page) {
    std::vector<std::string> out;
    for (const auto& e : page.entries) out.push_back(e.name);
    return out;
}

// The pointer leads into the page's entries, so the page must outlive it; null means the name was
// not listed.
const MediaEntry* find(const MediaFileStore::Page& page, const std::string& name) {
    for (const auto& e : page.entries)
        if (e.name == name) return &e;
    return nullptr;
}

// A folder with one of every kind of item the store must tell apart.
struct Mixed {
    ::Testing::TempDir dir{"zorvik-media"};
    // Canonical, so the root itself holds no link and the paths built from it compare equal to
    // what the store returns. It must stay declared after dir, whose path its initializer reads.
    fs::path root = fs::canonical(dir.path());
    Mixed() {
        writeFile(root / "file.bin", 100);
        fs::create_directory(root / "sub");
        writeFile(root / "sub" / "inner.txt", 3);
        fs::create_symlink(root / "file.bin", root / "link-file");
        fs::create_symlink(root / "sub", root / "link-dir");
        makeSocket(root / "sock");
        writeFile(root / "twice", 5);
        // Both names now have a link count of 2. Restricted mode refuses such files, whole-disk
        // mode serves them.
        fs::create_hard_link(root / "twice", root / "twice-2");
        writeFile(root / "ctl\x01name", 1);
        writeFile(root / "back\\slash", 1);
        // The bytes ff and fe never occur in UTF-8, so this name cannot be sent as text.
        writeFile(root / std::string("bad\xff\xfe"), 1);
        writeFile(root / ".hidden", 1);
    }
    // The folder's path as the whole-disk store names it.
    std::string wholePath(const std::string& rest = "") const {
        // Store paths are relative to the root "/", so the leading slash goes: "/tmp/x" becomes
        // "tmp/x".
        auto p = root.string().substr(1);
        return rest.empty() ? p : p + "/" + rest;
    }
};

TEST(MediaFileStoreTest, CreationRules) {
    ::Testing::TempDir dir;
    // The folder exists and could be opened; only the whole-disk flag together with a root other
    // than "/" is refused.
    EXPECT_EQ(kindOf([&] { MediaFileStore s(dir.path(), true); }), K::unsafePath);
    EXPECT_EQ(kindOf([&] { MediaFileStore s(dir.path() / "missing", false); }), K::unavailable);
    fs::create_symlink(dir.path(), dir.path() / "link");
    // In restricted mode the root itself may not be a link, even one to a good folder.
    EXPECT_EQ(kindOf([&] { MediaFileStore s(dir.path() / "link", false); }), K::unavailable);
    EXPECT_NO_THROW(MediaFileStore("/", true));
}

TEST(MediaFileStoreTest, RestrictedListingKeepsFilesAndFoldersOnly) {
    Mixed m;
    MediaFileStore store(m.root, false);
    auto page = store.list("", 0);
    // Of the items in Mixed only two remain: links, the socket, both names of the twice-linked
    // file, the hidden file and the three unsuitable names are left out without an error.
    EXPECT_EQ(names(page), (std::vector<std::string>{"file.bin", "sub"}));
    EXPECT_FALSE(page.nextPage);
    const MediaEntry* file = find(page, "file.bin");
    ASSERT_TRUE(file);
    struct stat s{};
    ASSERT_EQ(::stat((m.root / "file.bin").c_str(), &s), 0);
    EXPECT_EQ(file->path, "file.bin");
    EXPECT_EQ(file->size, 100);
    EXPECT_FALSE(file->directory);
    EXPECT_EQ(file->revision, mediaRevision(s));
    ASSERT_TRUE(file->modifiedAt);
    // A double near 1.7e9 seconds resolves only about 2.4e-7, so the nanoseconds cannot match
    // exactly and the check allows a microsecond.
    EXPECT_NEAR(file->modifiedAt->unixSeconds, double(s.st_mtim.tv_sec) + s.st_mtim.tv_nsec / 1e9, 1e-6);
    const MediaEntry* sub = find(page, "sub");
    ASSERT_TRUE(sub);
    EXPECT_TRUE(sub->directory);
    // A folder reports size 0 rather than the size its own status gives.
    EXPECT_EQ(sub->size, 0);
    EXPECT_FALSE(sub->itemCount);

    EXPECT_EQ(names(store.list("sub", 0)), std::vector<std::string>{"inner.txt"});
    EXPECT_EQ(store.list("sub", 0).entries[0].path, "sub/inner.txt");

    // Links, sockets, extra links and hidden names are refused when opened.
    for (std::string p : {"twice", "link-file", "sock", ".hidden", "link-dir/inner.txt", "missing"}) {
        SCOPED_TRACE(p);
        // "x" is no file's revision, yet the expected kind is unsafePath and not changed: the path
        // is judged before the revision. A missing name gives the same answer as a refused one.
        EXPECT_EQ(kindOf([&] { store.read(p, "x", 0, 1); }), K::unsafePath);
    }
    EXPECT_EQ(kindOf([&] { store.list("link-dir", 0); }), K::unsafePath);
    EXPECT_EQ(kindOf([&] { store.list("file.bin", 0); }), K::unsafePath);
}

TEST(MediaFileStoreTest, PagesAndTheNameLimit) {
    struct Case {
        std::size_t names;
        std::int64_t page;
        std::size_t entries;
        std::optional<std::int64_t> next;
    };
    // A page holds 100 entries. Exactly 100 names fill page 0 with no next page; 101 names
    // announce page 1, which holds one. Page 100 of five names is still a valid number and comes
    // back empty.
    for (const auto& c : std::vector<Case>{{100, 0, 100, {}}, {101, 0, 100, 1}, {101, 1, 1, {}}, {5, 100, 0, {}}}) {
        SCOPED_TRACE(std::to_string(c.names) + " names, page " + std::to_string(c.page));
        ::Testing::TempDir dir;
        makeNames(dir.path(), c.names);
        MediaFileStore store(dir.path(), false);
        auto page = store.list("", c.page);
        EXPECT_EQ(page.entries.size(), c.entries);
        EXPECT_EQ(page.nextPage, c.next);
        if (c.page == 1) {
            EXPECT_EQ(page.entries[0].name, "n00100");
        }
    }
    ::Testing::TempDir dir;
    makeNames(dir.path(), 5);
    MediaFileStore small(dir.path(), false);
    // 100 is the highest page number accepted, whatever the folder holds, so 101 is an invalid
    // range and not an empty page.
    EXPECT_EQ(kindOf([&] { small.list("", 101); }), K::invalidRange);
    EXPECT_EQ(kindOf([&] { small.list("", -1); }), K::invalidRange);

    // 10000 names list, unsafe names do not count; the 10001st is refused.
    ::Testing::TempDir big;
    makeNames(big.path(), 10000);
    writeFile(big.path() / "ctl\x01", 0);
    writeFile(big.path() / "b\\s", 0);
    // c3 opens a two-byte sequence but 28 is no continuation byte, so this name is invalid UTF-8.
    writeFile(big.path() / std::string("\xc3\x28"), 0);
    MediaFileStore full(big.path(), false);
    // Page 99 covers entries 9900 to 9999, the last ones at the limit. That it is full and has no
    // next page shows the three unsafe names were not counted.
    auto last = full.list("", 99);
    EXPECT_EQ(last.entries.size(), 100u);
    EXPECT_FALSE(last.nextPage);
    writeFile(big.path() / "z", 0);
    // The limit applies to the whole folder, so even page 0 is refused once one name too many
    // exists.
    EXPECT_EQ(kindOf([&] { full.list("", 0); }), K::tooManyFiles);
}

TEST(MediaFileStoreTest, NamesSortByScalarOrder) {
    ::Testing::TempDir dir;
    for (std::string n : {"b", "B", "a", "é", "z", "가"}) writeFile(dir.path() / n, 0);
    MediaFileStore store(dir.path(), false);
    // The order follows code points and no locale: B is 42, a is 61, z is 7A, é is E9 and 가 is
    // AC00, all hexadecimal.
    EXPECT_EQ(names(store.list("", 0)), (std::vector<std::string>{"B", "a", "b", "z", "é", "가"}));
}

TEST(MediaFileStoreTest, WholeDiskFollowsLinksAndRefusesDeniedFolders) {
    Mixed m;
    fs::create_directory(m.root / "secret");
    writeFile(m.root / "secret" / "key", 4);
    fs::create_directory(m.root / "home");
    fs::create_directory(m.root / "home" / ".ssh");
    writeFile(m.root / "home" / ".ssh" / "id", 4);
    writeFile(m.root / "home" / "visible", 4);
    fs::create_symlink(m.root / "secret" / "key", m.root / "link-secret");
    fs::create_symlink(m.root / "home" / ".ssh", m.root / "home" / "link-ssh");
    fs::create_symlink(m.root / "secret", m.root / "link-secret-dir");
    MediaDeniedSet denied;
    // The scratch folders must exist before the store is made, because it compares folders by
    // device and inode and not by name.
    denied.folders = {m.root / "secret", "/proc"};
    denied.home = m.root / "home";
    MediaFileStore store("/", true, denied);

    auto page = store.list(m.wholePath(), 0);
    auto listed = names(page);
    // ".hidden" is listed because hidden entries are refused only in the home folder. The secret
    // folder, both links into it, the socket and the unsuitable names are missing.
    EXPECT_EQ(listed, (std::vector<std::string>{".hidden", "file.bin", "home", "link-dir", "link-file", "sub", "twice",
                                                "twice-2"}));
    const MediaEntry* linkFile = find(page, "link-file");
    ASSERT_TRUE(linkFile);
    EXPECT_FALSE(linkFile->directory);
    // Size and kind come from the link's target, while the path keeps the link's own name, so
    // later requests go through the link again.
    EXPECT_EQ(linkFile->size, 100);
    EXPECT_EQ(linkFile->path, m.wholePath("link-file"));
    const MediaEntry* linkDir = find(page, "link-dir");
    ASSERT_TRUE(linkDir);
    EXPECT_TRUE(linkDir->directory);
    EXPECT_FALSE(linkDir->itemCount);

    const MediaEntry* twice = find(page, "twice");
    ASSERT_TRUE(twice);
    // A count beyond the end gives a short result: 10 asked, 5 returned.
    EXPECT_EQ(store.read(twice->path, twice->revision, 0, 10).size(), 5u);
    EXPECT_EQ(store.read(linkFile->path, linkFile->revision, 0, 262144).size(), 100u);
    EXPECT_EQ(names(store.list(linkDir->path, 0)), std::vector<std::string>{"inner.txt"});

    // ".ssh" is refused as a hidden entry of the home folder, and "link-ssh" because it leads
    // there under a harmless name.
    EXPECT_EQ(names(store.list(m.wholePath("home"), 0)), std::vector<std::string>{"visible"});
    // The denied places are reached directly, through a link to the file, through a linked folder
    // in mid-path and through the home folder. The socket is refused for its kind, not its place.
    for (std::string p : {"secret", "secret/key", "link-secret", "link-secret-dir/key", "home/.ssh/id", "home/link-ssh/id",
                          "sock"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(kindOf([&] { store.read(m.wholePath(p), "x", 0, 1); }), K::unsafePath);
    }
    EXPECT_EQ(kindOf([&] { store.list(m.wholePath("secret"), 0); }), K::unsafePath);
    EXPECT_EQ(kindOf([&] { store.list(m.wholePath("home/.ssh"), 0); }), K::unsafePath);
    EXPECT_EQ(kindOf([&] { store.list("proc/self", 0); }), K::unsafePath);
    EXPECT_EQ(kindOf([&] { store.read("proc/self/status", "x", 0, 1); }), K::unsafePath);
}

TEST(MediaFileStoreTest, StandardDeniedSetRefusesSystemAndApplicationFolders) {
    ::Testing::TempDir home;
    // Made before the store, which can only record the identity of folders that exist.
    fs::create_directories(home.path() / ".local/share/zorvik/keychain");
    fs::create_directories(home.path() / "state");
    fs::create_directories(home.path() / "Videos");
    MediaDeniedSet set;
    {
        // The value is copied into a string because setenv and unsetenv may invalidate the pointer
        // getenv returned.
        auto saved = [](const char* k) { const char* v = std::getenv(k); return v ? std::optional<std::string>(v) : std::nullopt; };
        auto oldHome = saved("HOME"), oldData = saved("XDG_DATA_HOME");
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        // Must run while HOME points to the scratch folder, since the set is built from the
        // environment.
        set = MediaDeniedSet::standard(home.path() / "state");
        // Restored at once because the environment belongs to the whole process and other tests
        // read it. A variable that was not set is removed again, not set to nothing.
        oldHome ? ::setenv("HOME", oldHome->c_str(), 1) : ::unsetenv("HOME");
        if (oldData) ::setenv("XDG_DATA_HOME", oldData->c_str(), 1);
    }
    MediaFileStore store("/", true, set);
    const auto base = fs::canonical(home.path()).string().substr(1);
    EXPECT_EQ(kindOf([&] { store.list(base + "/.local/share/zorvik", 0); }), K::unsafePath);
    EXPECT_EQ(kindOf([&] { store.list(base + "/state", 0); }), K::unsafePath);
    // ".local" goes as a hidden entry of the home folder and "state" as a denied folder.
    EXPECT_EQ(names(store.list(base, 0)), (std::vector<std::string>{"Videos"}));
    EXPECT_EQ(kindOf([&] { store.list("proc/self", 0); }), K::unsafePath);
    EXPECT_EQ(kindOf([&] { store.list("dev", 0); }), K::unsafePath);
    EXPECT_EQ(kindOf([&] { store.list("sys", 0); }), K::unsafePath);
    auto top = names(store.list("", 0));
    for (std::string gone : {"proc", "sys", "dev", "run"}) EXPECT_EQ(std::count(top.begin(), top.end(), gone), 0) << gone;
    // Shows that the root listing has real content, so the absences checked above are not those of
    // an empty page.
    EXPECT_EQ(std::count(top.begin(), top.end(), "tmp"), 1);
}

TEST(MediaFileStoreTest, Reads) {
    ::Testing::TempDir dir;
    // Larger than the largest read of 262144 bytes, so one case can return that full count: offset
    // 7 ends at 262151, still inside the file.
    writeFile(dir.path() / "f", 300000);
    MediaFileStore store(dir.path(), false);
    auto entry = store.list("", 0).entries.at(0);
    const std::string rev = entry.revision;
    struct Case {
        const char* name;
        std::int64_t offset, count;
        std::optional<std::size_t> size; // none: invalidRange
    };
    // An offset equal to the size is valid and gives no bytes; one past it is an error. At 299990
    // only 10 bytes are left, so the count is cut to 10.
    const std::vector<Case> table = {
        {"count 0", 0, 0, {}},
        {"count 262145", 0, 262145, {}},
        {"negative offset", -1, 10, {}},
        {"beyond the size", 300001, 10, {}},
        {"at the size", 300000, 10, 0},
        {"largest count near the end", 299990, 262144, 10},
        {"largest count", 7, 262144, 262144},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        if (!c.size) {
            EXPECT_EQ(kindOf([&] { store.read("f", rev, c.offset, c.count); }), K::invalidRange);
            continue;
        }
        auto data = store.read("f", rev, c.offset, c.count);
        ASSERT_EQ(data.size(), *c.size);
        for (std::size_t i = 0; i < data.size(); ++i)
            if (data[i] != std::uint8_t((c.offset + i) % 251)) FAIL() << "byte " << i;
    }
    // The "cloud:" form of the file as it is reads its data.
    struct stat s{};
    ASSERT_EQ(::stat((dir.path() / "f").c_str(), &s), 0);
    EXPECT_EQ(store.read("f", mediaCloudRevision(s), 0, 4).size(), 4u);
    // The numbers do not match the file's status, so the prefix alone does not get the data.
    EXPECT_EQ(kindOf([&] { store.read("f", "cloud:1:2:3:4:5", 0, 4); }), K::changed);

    // Changed since listing: size, then only the modification time.
    { std::ofstream(dir.path() / "f", std::ios::app) << "x"; }
    EXPECT_EQ(kindOf([&] { store.read("f", rev, 0, 4); }), K::changed);
    auto fresh = store.list("", 0).entries.at(0);
    // UTIME_OMIT leaves the access time alone. The size stays 300001, so the refusal that follows
    // cannot come from a size check.
    timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "f").c_str(), times, 0), 0);
    EXPECT_EQ(kindOf([&] { store.read("f", fresh.revision, 0, 4); }), K::changed);
}

// The hook and the writer thread force one order: the bytes are read, the file grows, and only
// then does the store check the status again.
TEST(MediaFileStoreTest, AppendDuringReadIsChanged) {
    ::Testing::TempDir dir;
    writeFile(dir.path() / "f", 1000);
    MediaFileStore store(dir.path(), false);
    auto rev = store.list("", 0).entries.at(0).revision;
    std::mutex mutex;
    std::condition_variable cv;
    bool reading = false, appended = false;
    std::thread writer([&] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return reading; });
        // The temporary stream is destroyed at the end of this statement, so the bytes are in the
        // file before appended is set.
        std::ofstream(dir.path() / "f", std::ios::app) << "more";
        appended = true;
        cv.notify_all();
    });
    store.afterReadForTesting = [&] {
        std::unique_lock lock(mutex);
        reading = true;
        cv.notify_all();
        // Waiting releases the mutex, which the writer needs to wake up; the read cannot go on
        // until the append is done.
        cv.wait(lock, [&] { return appended; });
    };
    EXPECT_EQ(kindOf([&] { store.read("f", rev, 0, 100); }), K::changed);
    writer.join();
}

TEST(MediaFileStoreTest, LockedFolderIsPermissionDeniedForAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
    ::Testing::TempDir dir;
    // Other users must be able to pass through the scratch folder, so that only the 0700 folder
    // below can refuse them.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    fs::create_directory(dir.path() / "locked");
    ASSERT_EQ(::chmod((dir.path() / "locked").c_str(), 0700), 0);
    writeFile(dir.path() / "locked" / "f", 10);
    // Both stores are made as root before the fork, so the child inherits open root descriptors
    // and only the walk below them runs without privileges.
    MediaFileStore restricted(dir.path(), false);
    MediaFileStore whole("/", true);
    const auto wholePath = fs::canonical(dir.path()).string().substr(1) + "/locked/f";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: after setuid the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        // Turns the outcome into a number the child can pass on: the error's kind, 20 for another
        // exception, 30 for none.
        auto code = [](const std::function<void()>& f) {
            try {
                f();
            } catch (const MediaLibraryError& e) {
                return int(e.kind());
            } catch (...) {
                return 20;
            }
            return 30;
        };
        // The child reports through its exit status alone and leaves by _exit, so it runs no
        // destructors and cannot delete the scratch folder the parent still uses.
        int a = code([&] { restricted.list("locked", 0); });
        int b = code([&] { whole.read(wholePath, "x", 0, 1); });
        ::_exit(a == int(K::permissionDenied) && b == int(K::permissionDenied) ? 0 : 40 + a * 10 + b);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
// Whole-disk reads of one file keep its descriptor; the next read uses it only
// while the path still leads to that file at that revision.
TEST(MediaFileStoreTest, AKeptDescriptorServesOnlyTheFileThePathLeadsTo) {
    Mixed m;
    fs::create_directory(m.root / "secret");
    writeFile(m.root / "secret" / "key", 100);
    writeFile(m.root / "movie", 300);
    MediaDeniedSet denied;
    denied.folders = {m.root / "secret"};
    MediaFileStore store("/", true, denied);
    // Lists afresh on each call, so the revision is that of the file now under the name. It is
    // copied out because the entry dies with the page.
    auto revisionOf = [&](const std::string& name) {
        auto page = store.list(m.wholePath(), 0);
        const MediaEntry* e = find(page, name);
        return e ? e->revision : std::string();
    };
    const std::string rev = revisionOf("movie");
    // The reads after the first may use the kept descriptor. At 290 only 10 of the 300 bytes are
    // left, and the first is 290 % 251 = 39.
    for (const std::int64_t at : {0, 100, 290}) {
        const auto data = store.read(m.wholePath("movie"), rev, at, 100);
        ASSERT_EQ(data.size(), std::size_t(std::min<std::int64_t>(100, 300 - at)));
        EXPECT_EQ(data[0], std::uint8_t(at % 251)) << at;
    }
    // Replaced under the same name: the old revision is changed, the new one reads the new file.
    writeFile(m.root / "movie.new", 50);
    // The name now leads to another inode, while a kept descriptor would still read the old file;
    // using it unchecked would return old bytes.
    fs::rename(m.root / "movie.new", m.root / "movie");
    EXPECT_EQ(kindOf([&] { store.read(m.wholePath("movie"), rev, 0, 10); }), K::changed);
    EXPECT_EQ(store.read(m.wholePath("movie"), revisionOf("movie"), 0, 100).size(), 50u);
    // Now a link into a denied folder: refused as a first read would be.
    fs::remove(m.root / "movie");
    fs::create_symlink(m.root / "secret" / "key", m.root / "movie");
    struct stat s{};
    ASSERT_EQ(::stat((m.root / "movie").c_str(), &s), 0);
    // stat follows the link, so this revision is the target's true one and cannot cause the
    // refusal; only the denied folder can.
    EXPECT_EQ(kindOf([&] { store.read(m.wholePath("movie"), mediaRevision(s), 0, 10); }), K::unsafePath);
    // Changed while kept: appended to between two reads.
    writeFile(m.root / "other", 100);
    const std::string other = revisionOf("other");
    // This read must succeed first, so that the append meets a file the store has already opened.
    ASSERT_EQ(store.read(m.wholePath("other"), other, 0, 10).size(), 10u);
    { std::ofstream(m.root / "other", std::ios::app) << "x"; }
    EXPECT_EQ(kindOf([&] { store.read(m.wholePath("other"), other, 0, 10); }), K::changed);
}

} // namespace Kaldrevian
