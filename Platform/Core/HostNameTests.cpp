#include "Platform/Core/HostName.h"
#include "testing/TempDir.h"
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using Platform::prettyHostNameFromMachineInfo;

TEST(HostNameTest, ReadsPrettyHostNameAsSystemdWritesIt) {
    struct Case {
        const char* text;
        std::optional<std::string> name;
    } cases[] = {
        {"PRETTY_HOSTNAME=\"Jin's Laptop\"\n", "Jin's Laptop"},
        {"PRETTY_HOSTNAME='Studio \"B\"'\n", "Studio \"B\""},
        {"PRETTY_HOSTNAME=\"a \\\"quoted\\\" name\"\n", "a \"quoted\" name"},
        {"PRETTY_HOSTNAME=plain\n", "plain"},
        {"PRETTY_HOSTNAME=\"서재 컴퓨터\"\n", "서재 컴퓨터"},
        {"ICON_NAME=computer-laptop\nCHASSIS=laptop\n", std::nullopt},
        {"# PRETTY_HOSTNAME=\"commented\"\n", std::nullopt},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"PRETTY_HOSTNAME=\"  \"\n", std::nullopt},
        {"PRETTY_HOSTNAMES=\"other key\"\n", std::nullopt},
        {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(prettyHostNameFromMachineInfo(c.text), c.name) << c.text;
}

TEST(HostNameTest, FallsBackToTheKernelHostName) {
    Testing::TempDir dir;
    char kernel[256] = {};
    ASSERT_EQ(gethostname(kernel, sizeof kernel - 1), 0);
    // No file, and a file without the key: the kernel's name.
    EXPECT_EQ(Platform::prettyHostName("Mac", dir / "missing"), kernel);
    std::ofstream(dir / "machine-info") << "CHASSIS=vm\n";
    EXPECT_EQ(Platform::prettyHostName("Mac", dir / "machine-info"), kernel);
    std::ofstream(dir / "machine-info") << "PRETTY_HOSTNAME=\"Front Desk\"\n";
    EXPECT_EQ(Platform::prettyHostName("Mac", dir / "machine-info"), "Front Desk");
}
