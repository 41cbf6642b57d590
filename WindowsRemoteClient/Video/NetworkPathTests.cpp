// The viewer's "no network" flag from outside: zorvik-windows-wire network-path
// in the host's namespace and inside a user and network namespace of its own
// (unshare -rn), where the test brings up loopback and then a veth pair with an
// address (the namespace cannot load the dummy driver).
#include "testing/ChildProcess.h"
#include "testing/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}
} // namespace

TEST(WindowsLocalNetworkPath, TheHostHasAPathAndAnEmptyNamespaceHasNone) {
    Testing::TempDir dir;
    {
        Testing::Child tool({std::string(ZORVIK_WINDOWS_WIRE), "network-path", "--seconds", "1"}, dir / "host.txt");
        auto status = tool.wait(std::chrono::seconds(30));
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << tool.output();
        auto got = lines(tool.output());
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], "unavailable=false") << tool.output();
    }
    // Can this machine make a user and network namespace at all?
    {
        Testing::Child probe({"/bin/sh", "-c", "unshare -rn true"}, dir / "probe.txt");
        auto status = probe.wait(std::chrono::seconds(30));
        if (!status || *status != 0) GTEST_SKIP() << "unprivileged user namespaces are off here: " << probe.output();
    }
    // Each step waits, bounded, for the tool's report of the one before: no polling by the tool, no fixed sleeps.
    const std::string out = (dir / "ns.out").string();
    const std::string waitFor = "n=0; while [ \"$(grep -c unavailable= " + out + " 2>/dev/null)\" -lt $1 ] && [ $n -lt 300 ]; "
                                "do sleep 0.1; n=$((n+1)); done";
    const std::string script =
        // The file is there before the tool's own redirection is: a count of a missing file would be empty.
        "w() { " + waitFor + "; }; : > " + out + "; " + std::string(ZORVIK_WINDOWS_WIRE) + " network-path --seconds 60 >> " + out +
        " & pid=$!; w 1; ip link set lo up; w 2; echo lo-up=$(grep -c unavailable= " + out + "); ip link add v0 type veth peer name v1 && ip addr add 10.9.9.9/24 dev v0 && ip link set v1 up && ip link set v0 up; "
        "n=0; while ! grep -q unavailable=false " + out + " && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done; kill $pid 2>/dev/null; wait $pid 2>/dev/null; cat " + out;
    Testing::Child ns({"/bin/sh", "-c", "exec unshare -rn /bin/sh -c '" + script + "' 2>&1"}, dir / "ns.txt");
    auto status = ns.wait(std::chrono::seconds(90));
    ASSERT_TRUE(status);
    auto got = lines(ns.output());
    ASSERT_GE(got.size(), 4u) << ns.output();
    // The script's own line first, then the tool's reports.
    ASSERT_EQ(got[0].rfind("lo-up=", 0), 0u) << ns.output();
    const std::size_t marker = std::stoul(got[0].substr(6));
    got.erase(got.begin());
    EXPECT_EQ(got[0], "unavailable=true") << "no interface but loopback, which is down";
    EXPECT_GE(marker, 2u) << "loopback's change was reported\n" << ns.output();
    for (std::size_t i = 0; i < marker && i < got.size(); ++i)
        EXPECT_EQ(got[i], "unavailable=true") << "loopback is not a path\n" << ns.output();
    EXPECT_EQ(got.back(), "unavailable=false") << "the veth pair with an address is a path\n" << ns.output();
}
