#pragma once
// zorvik-windows-host-double started by a test on loopback: its port and key
// from its output, and the pre-shared key of its link file in a file of the
// test's folder for the viewer tools' --key-file. Stopped by pid with the Child.
#include "WindowsRemoteClient/Signalling/WindowsPairing.h"

#include "Platform/Core/Bytes.h"
#include "Platform/Core/Json.h"
#include "testing/ChildProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace Testing {

struct WindowsHostDoubleProcess {
    std::optional<Child> child;
    std::string port, pcKey;
    std::filesystem::path keyFile;

    // `program`: the double's path; `extra`: its options after the listen and link ones.
    // On a failure `port` stays empty and the test has a failure added.
    WindowsHostDoubleProcess(const std::string& program, const std::filesystem::path& dir, const std::vector<std::string>& extra) {
        std::vector<std::string> args{program, "--listen", "127.0.0.1:0", "--link-file", (dir / "link").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        child.emplace(args, dir / "host.txt");
        if (!child->waitFor("pc key ")) {
            ADD_FAILURE() << child->output();
            return;
        }
        std::smatch m;
        const std::string out = child->output();
        static const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)\\npc key ([A-Za-z0-9+/=]+)\\n");
        if (!std::regex_search(out, m, listening)) {
            ADD_FAILURE() << out;
            return;
        }
        std::ifstream in(dir / "link");
        std::string link(std::istreambuf_iterator<char>(in), {});
        while (!link.empty() && link.back() == '\n') link.pop_back();
        // Read without the link parser, which refuses loopback on purpose.
        auto json = Platform::base64Decode(std::string_view(link).substr(WindowsRemoteClient::kPairingLinkPrefix.size()));
        if (!json) {
            ADD_FAILURE() << "the link file holds no link";
            return;
        }
        keyFile = dir / "key";
        std::ofstream(keyFile) << Platform::Json::parse(*json).find("key")->asString() << "\n";
        port = m[1];
        pcKey = m[2];
    }
};

} // namespace Testing
