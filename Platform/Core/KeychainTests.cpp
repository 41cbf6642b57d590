#include "Platform/Core/Keychain.h"
#include "Platform/Core/SecureFile.h"
#include "testing/TempDir.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace Platform;
using namespace Platform::Keychain;
namespace fs = std::filesystem;

namespace {
unsigned modeOf(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}
} // namespace

TEST(KeychainFileStore, ItemsArePrivateAndNamedByDigest) {
    Testing::TempDir tmp;
    Store store(tmp / "keychain");
    const std::string account = "cloud-credential-https://accounts.example/../../etc/passwd";
    ASSERT_EQ(store.add(Item{"Quorrelix", account, "label", kAccessibleAfterFirstUnlockThisDeviceOnly, toBytes("secret")}), errSecSuccess);
    EXPECT_EQ(modeOf(tmp / "keychain"), 0700u);
    int files = 0;
    for (auto& e : fs::directory_iterator(tmp / "keychain")) {
        auto name = e.path().filename().string();
        if (name == ".lock") continue;
        ++files;
        EXPECT_EQ(name.find("cloud"), std::string::npos);
        EXPECT_EQ(name.size(), 64u + 5u); // hex digest + ".item"
        EXPECT_EQ(modeOf(e.path()), 0600u);
    }
    EXPECT_EQ(files, 1);
    EXPECT_FALSE(fs::exists(tmp.path() / "etc"));
    Item out;
    ASSERT_EQ(store.copyMatching("Quorrelix", account, out), errSecSuccess);
    EXPECT_EQ(out.data, toBytes("secret"));
    EXPECT_EQ(out.accessibility, kAccessibleAfterFirstUnlockThisDeviceOnly);
}

TEST(KeychainFileStore, StatusesOfTheKeychain) {
    Testing::TempDir tmp;
    Store store(tmp / "kc");
    Item out;
    EXPECT_EQ(store.copyMatching("Quorrelix", "a", out), errSecItemNotFound);
    EXPECT_EQ(store.update("Quorrelix", "a", toBytes("x"), "l"), errSecItemNotFound);
    EXPECT_EQ(store.remove("Quorrelix", "a"), errSecItemNotFound);
    ASSERT_EQ(store.add(Item{"Quorrelix", "a", "l1", "ak", toBytes("1")}), errSecSuccess);
    EXPECT_EQ(store.add(Item{"Quorrelix", "a", "l1", "ak", toBytes("2")}), errSecDuplicateItem);
    // An update replaces data and label and keeps the accessibility class.
    ASSERT_EQ(store.update("Quorrelix", "a", toBytes("3"), "l2"), errSecSuccess);
    ASSERT_EQ(store.copyMatching("Quorrelix", "a", out), errSecSuccess);
    EXPECT_EQ(out.data, toBytes("3"));
    EXPECT_EQ(out.label, "l2");
    EXPECT_EQ(out.accessibility, "ak");
    // Another service is another item.
    EXPECT_EQ(store.copyMatching("Other", "a", out), errSecItemNotFound);
    EXPECT_EQ(store.remove("Quorrelix", "a"), errSecSuccess);
    EXPECT_EQ(store.copyMatching("Quorrelix", "a", out), errSecItemNotFound);
}

TEST(KeychainFileStore, RefusesADirectoryOthersCanReach) {
    Testing::TempDir tmp;
    fs::create_directory(tmp / "open");
    ::chmod((tmp / "open").c_str(), 0755);
    Store store(tmp / "open");
    Item out;
    EXPECT_EQ(store.copyMatching("Quorrelix", "a", out), errSecNotAvailable);
    EXPECT_EQ(store.add(Item{"Quorrelix", "a", "l", "ak", toBytes("1")}), errSecNotAvailable);
    // A symlink in place of the directory is refused too.
    fs::create_directory(tmp / "real");
    ::chmod((tmp / "real").c_str(), 0700);
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    Store linked(tmp / "link");
    EXPECT_EQ(linked.copyMatching("Quorrelix", "a", out), errSecNotAvailable);
}

TEST(KeychainFileStore, RefusesAnItemFileOthersCanRead) {
    Testing::TempDir tmp;
    Store store(tmp / "kc");
    ASSERT_EQ(store.add(Item{"Quorrelix", "a", "l", "ak", toBytes("1")}), errSecSuccess);
    for (auto& e : fs::directory_iterator(tmp / "kc"))
        if (e.path().extension() == ".item") ::chmod(e.path().c_str(), 0644);
    Item out;
    EXPECT_EQ(store.copyMatching("Quorrelix", "a", out), errSecIO);
}

TEST(SecureFile, AtomicReplaceLeavesNoTemporaryFiles) {
    Testing::TempDir tmp;
    auto file = tmp / "data.json";
    Files::writeFileAtomically(file, view("first"));
    Files::writeFileAtomically(file, view("second"));
    EXPECT_EQ(toString(*Files::readPrivateFile(file, 100)), "second");
    EXPECT_EQ(modeOf(file), 0600u);
    int entries = 0;
    for (auto& e : fs::directory_iterator(tmp.path())) { (void)e; ++entries; }
    EXPECT_EQ(entries, 1);
    EXPECT_THROW(Files::readPrivateFile(file, 3), Files::FileError); // over the size limit
    fs::create_symlink(file, tmp / "link.json");
    EXPECT_THROW(Files::readPrivateFile(tmp / "link.json", 100), Files::FileError);
    EXPECT_FALSE(Files::readPrivateFile(tmp / "missing", 100).has_value());
}

TEST(SecureFile, LockIsExclusiveAcrossOpenFiles) {
    Testing::TempDir tmp;
    Files::FileLock first(tmp / "owner.lock");
    ASSERT_TRUE(first.isLocked());
    Files::FileLock second(tmp / "owner.lock", /*wait=*/false);
    EXPECT_FALSE(second.isLocked());
}
