// The application's relaunch refuses, before any process exists, what is not
// the running application in its folder.
#include "Kaldrevian/Interface/MacAppRelauncher.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Kaldrevian::Interface {
namespace {

namespace fs = std::filesystem;

std::optional<MacAppRelauncher::Failure> refusal(const fs::path& folder, const fs::path& selfLink) {
    try {
        MacAppRelauncher::relaunch(folder, selfLink, std::vector<std::string>{"zorvik", "app"});
    } catch (const MacAppRelauncher::Error& e) {
        return e.failure;
    }
    return std::nullopt;
}

TEST(MacAppRelauncher, RefusesWhatIsNotTheRunningApplication) {
    ::Testing::TempDir dir{"relaunch-app"};
    const fs::path running = fs::canonical("/proc/self/exe");
    const auto invalid = std::optional(MacAppRelauncher::Failure::invalidApplication);

    // A place the application must be moved out of first, even with the real executable in it.
    EXPECT_EQ(refusal("/media/stick/zorvik", "/proc/self/exe"), invalid);
    EXPECT_EQ(refusal("/Volumes/Zorvik", "/proc/self/exe"), invalid);
    EXPECT_EQ(refusal(dir.path() / "x" / "AppTranslocation" / "y", "/proc/self/exe"), invalid);
    // A folder without the running executable's file.
    EXPECT_EQ(refusal(dir.path(), "/proc/self/exe"), invalid);
    // A file of that name that may not be run.
    const auto copy = dir.path() / running.filename();
    fs::copy_file(running, copy);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(refusal(dir.path(), "/proc/self/exe"), invalid);
    // Runnable, but another file than the running image: a replacement.
    fs::permissions(copy, fs::perms::owner_all);
    EXPECT_EQ(refusal(dir.path(), "/proc/self/exe"), invalid);
    // A folder of that name where the file should be.
    fs::remove(copy);
    fs::create_directory(copy);
    EXPECT_EQ(refusal(dir.path(), "/proc/self/exe"), invalid);
    // An unknown running executable.
    EXPECT_EQ(refusal(running.parent_path(), dir.path() / "no-such-link"), invalid);
}

} // namespace
} // namespace Kaldrevian::Interface
