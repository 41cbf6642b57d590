// The folder access check against real folders of a scratch home.
#include "Kaldrevian/Interface/MacFolderAccessCheck.h"
#include "Platform/Core/RunLoop.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace Kaldrevian::Interface {
namespace {

namespace fs = std::filesystem;
using A = MacFolderAccessResult::Access;
using Platform::MainActor::loop;

// Builds expected results without a path; operator== leaves the path out, so they still match
// probe results that carry one.
std::vector<MacFolderAccessResult> results(std::initializer_list<std::pair<const char*, A>> list) {
    std::vector<MacFolderAccessResult> out;
    for (auto& [n, a] : list) out.push_back({n, a});
    return out;
}

TEST(MacFolderAccessResult, LabelsAndVerdicts) {
    EXPECT_STREQ(MacFolderAccessResult::label(A::readable), "접근 가능");
    EXPECT_STREQ(MacFolderAccessResult::label(A::denied), "권한 필요");
    EXPECT_STREQ(MacFolderAccessResult::label(A::missing), "폴더 없음");
    EXPECT_STREQ(MacFolderAccessResult::label(A::unavailable), "확인하지 못함");
    using F = MacFirstSetupState::FolderCheck;
    EXPECT_EQ(folderCheck(A::readable), F::readable);
    EXPECT_EQ(folderCheck(A::denied), F::denied);
    EXPECT_EQ(folderCheck(A::missing), F::missing);
    EXPECT_EQ(folderCheck(A::unavailable), F::unavailable);
}

TEST(MacFolderAccessCheck, ProbesTheThreeFolders) {
    ::Testing::TempDir home{"folder-check"};
    // Downloads is left out on purpose and must come back as missing. There is no .config either,
    // so the default names are used.
    fs::create_directory(home / "Desktop");
    fs::create_directory(home / "Documents");
    EXPECT_EQ(MacFolderAccessCheck::probeStandardFolders(home.path(), home / ".config"),
              results({{"바탕화면", A::readable}, {"문서", A::readable}, {"다운로드", A::missing}}));

    // A plain file named like a folder, and a folder that may not be opened.
    fs::remove(home / "Desktop");
    // The temporary stream closes at the end of the statement, so the file exists before the
    // probe. Opening it as a folder fails for a reason other than permission or absence, which
    // gives unavailable.
    std::ofstream(home / "Desktop") << "not a folder";
    fs::create_directory(home / "Downloads");
    fs::permissions(home / "Downloads", fs::perms::none);
    const auto found = MacFolderAccessCheck::probeStandardFolders(home.path(), home / ".config");
    // Restored before the first assertion, so that a failing ASSERT cannot leave a folder behind
    // that its owner may not open.
    fs::permissions(home / "Downloads", fs::perms::owner_all);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], (MacFolderAccessResult{"바탕화면", A::unavailable}));
    EXPECT_EQ(found[0].path, (home / "Desktop").string()) << "the screens name the folder by its path";
    EXPECT_EQ(found[1], (MacFolderAccessResult{"문서", A::readable}));
    // Root passes the mode bits, so the denied verdict cannot be produced there. The skip comes
    // last, after the other verdicts have been checked.
    if (::geteuid() == 0) {
        EXPECT_EQ(found[2].access, A::readable) << "root opens a mode-000 folder anyway";
        GTEST_SKIP() << "a mode-000 folder is denied only to a user who is not root";
    }
    EXPECT_EQ(found[2], (MacFolderAccessResult{"다운로드", A::denied}));
}

TEST(MacFolderAccessCheck, XdgDirectoriesAreProbedUnderTheirOwnPaths) {
    ::Testing::TempDir home{"folder-check-xdg"};
    fs::create_directories(home / ".config");
    // The download line stands before the documents line and a music key follows, so the test also
    // shows that the result order comes from the keys and not from the file, and that other keys
    // are ignored.
    std::ofstream(home / ".config/user-dirs.dirs")
        << "# written by xdg-user-dirs-update\n"
           "XDG_DESKTOP_DIR=\"$HOME/바탕 화면\"\n"
           "XDG_DOWNLOAD_DIR=\"$HOME/다운로드\"\n"
           "XDG_DOCUMENTS_DIR=\""
        << (home / "elsewhere" / "문서").string() << "\"\nXDG_MUSIC_DIR=\"$HOME/음악\"\n";
    fs::create_directory(home / "바탕 화면");
    fs::create_directories(home / "elsewhere" / "문서");
    fs::create_directory(home / "Downloads"); // the English name is not the user's folder here
    EXPECT_EQ(MacFolderAccessCheck::standardFolders(home.path(), home / ".config"),
              (std::vector<fs::path>{home / "바탕 화면", home / "elsewhere" / "문서", home / "다운로드"}));
    // "다운로드" was never created, so it is missing even though Downloads exists beside it.
    EXPECT_EQ(MacFolderAccessCheck::probeStandardFolders(home.path(), home / ".config"),
              results({{"바탕화면", A::readable}, {"문서", A::readable}, {"다운로드", A::missing}}));
}

// A probe the test lets finish, so that the check is seen while it runs.
struct HeldProbe {
    // Guards release, which the test sets while the job waits for it; runs is atomic because the
    // job counts outside the lock.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> runs{0};
    MacFolderAccessCheck::Probe make(std::vector<MacFolderAccessResult> outcome) {
        // Captures this, so the HeldProbe must outlive each run of the probe it made.
        return [this, outcome] {
            ++runs;
            std::unique_lock lock(m);
            // The predicate covers a let() that comes before the wait, and the time limit keeps a
            // failing test from blocking the job for good.
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
            return outcome;
        };
    }
    void let() {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
};

TEST(MacFolderAccessCheck, OneOperationAtATime) {
    auto check = MacFolderAccessCheck::create();
    HeldProbe held;
    const auto first = results({{"바탕화면", A::readable}, {"문서", A::readable}, {"다운로드", A::readable}});
    // Old results are put in place first, so that the emptying below can be seen.
    check->results = first;
    check->probe = held.make(results({{"바탕화면", A::missing}, {"문서", A::missing}, {"다운로드", A::missing}}));
    check->check();
    EXPECT_TRUE(check->checking.get());
    EXPECT_TRUE(check->results.get().empty()) << "emptied while the check runs";
    // A second check changes nothing while it runs.
    check->check();
    EXPECT_TRUE(check->results.get().empty());
    held.let();
    // The outcome is posted to the main actor, so checking can turn false only while this loop
    // runs.
    ASSERT_TRUE(loop().runUntil([&] { return !check->checking.get(); }, Platform::seconds(30)));
    // One run shows that the second check() was refused and not queued for later.
    EXPECT_EQ(held.runs.load(), 1);
    EXPECT_EQ(check->results.get(), results({{"바탕화면", A::missing}, {"문서", A::missing}, {"다운로드", A::missing}}));
}

TEST(MacFolderAccessCheck, ARealCheckPublishesTheProbe) {
    ::Testing::TempDir home{"folder-check-real"};
    for (const char* f : {"Desktop", "Documents", "Downloads"}) fs::create_directory(home / f);
    // Both places are given, so the environment of the machine running the test has no say. No
    // probe is set, so the default one runs in the job.
    auto check = MacFolderAccessCheck::create({home.path(), home / ".config"});
    check->check();
    ASSERT_TRUE(loop().runUntil([&] { return !check->checking.get(); }, Platform::seconds(30)));
    EXPECT_EQ(check->results.get(),
              results({{"바탕화면", A::readable}, {"문서", A::readable}, {"다운로드", A::readable}}));
}

} // namespace
} // namespace Kaldrevian::Interface
