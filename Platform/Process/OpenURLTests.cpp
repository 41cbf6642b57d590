// The opener is a recording script here: a desktop browser cannot run in
// the test environment.
#include "Platform/Process/OpenURL.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

class OpenURLTest : public ::testing::Test {
protected:
    // Must stay declared before program and record, whose initialisers use it.
    Testing::TempDir dir;
    std::filesystem::path program = dir / "opener";
    std::filesystem::path record = dir / "record";
    void SetUp() override {
        // Arguments, where the standard streams lead, and every open descriptor's target.
        std::ofstream out(program);
        // The record is written under a temporary name and then moved, so once it exists it is
        // complete. argc is the argument count plus one, to include the program itself.
        out << "#!/bin/sh\n"
               "r=\"" << record.string() << "\"\n"
               "s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1); s2=$(readlink /proc/$$/fd/2)\n"
               "open=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done)\n"
               "{ printf 'argc=%s\\n' \"$(($# + 1))\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done;\n"
               "  printf 'fd0=%s\\nfd1=%s\\nfd2=%s\\n%s\\n' \"$s0\" \"$s1\" \"$s2\" \"$open\"; } > \"$r.tmp\"\n"
               "mv \"$r.tmp\" \"$r\"\n";
        // Closing flushes the script, and Linux refuses to execute a file that is still open for
        // writing.
        out.close();
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    std::vector<std::string> recorded() {
        // Up to 500 rounds of 10 ms, about five seconds. If no record turns up, the result is
        // empty and the caller's size check fails.
        for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(record);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
};

} // namespace

TEST_F(OpenURLTest, RunsTheProgramWithTheURLAloneAndNothingInherited) {
    // A descriptor the test leaves inheritable must not reach the opener.
    const auto marker = dir / "inherited-marker";
    // Opened without O_CLOEXEC, so a plain spawn would pass it on.
    const int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    const std::string ran = (dir / "ran").string();
    // Holds command substitution, quotes, backticks and separators. ${IFS} takes the place of a
    // space, which openURL would refuse; a shell expanding this text would create the file "ran".
    const std::string url = "https://127.0.0.1:8443/login/browser?x=$(touch${IFS}" + ran + ");y='z'&w=`id`";
    Platform::Process::openURL(url, program.string());
    auto lines = recorded();
    ::close(fd);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "argc=2");
    EXPECT_EQ(lines[1], "arg=" + url);
    EXPECT_EQ(lines[2], "fd0=/dev/null");
    EXPECT_EQ(lines[3], "fd1=/dev/null");
    EXPECT_EQ(lines[4], "fd2=/dev/null");
    // The lines after the first five list the target of each descriptor the script had open.
    for (const auto& l : lines) EXPECT_EQ(l.find("inherited-marker"), std::string::npos) << l;
    EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST_F(OpenURLTest, RefusesTextThatIsNoPlainURLAndReportsAMissingProgram) {
    for (const std::string bad : {"", "-x", "--help", "https://a/b c", "https://a/\n", "https://a/\x7f", ":x", "1http://a"})
        EXPECT_THROW(Platform::Process::openURL(bad, program.string()), Platform::Error) << bad;
    EXPECT_THROW(Platform::Process::openURL("https://a/", (dir / "missing").string()), Platform::Error);
    // Leaves an opener started by mistake some time to write its record before its absence is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(record));
}
