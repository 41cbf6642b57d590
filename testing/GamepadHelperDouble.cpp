// Tests: a development game-pad helper. Reads 12-byte reports from standard
// input and announces "ready"; Contents/Resources/behaviour in its bundle
// says how to misbehave (first line) and where to record what it got
// (second line: reports to that path, the environment to path + ".env").
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

extern char** environ;

namespace {
void say(const std::string& text) { (void)!::write(1, text.data(), text.size()); }
} // namespace

int main(int argc, char** argv) {
    // It runs from a sealed copy of itself: its bundle is where argv[0] says, as for a helper started by path.
    const std::string path = argc > 0 && argv[0] ? argv[0] : "";
    const std::string contents = path.substr(0, path.rfind("/MacOS/"));
    std::string mode, record;
    {
        std::ifstream behaviourFile(contents + "/Resources/behaviour");
        std::getline(behaviourFile, mode);
        std::getline(behaviourFile, record);
    }
    int open = 0; // descriptors beyond the standard three, as started
    for (int fd = 3; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) ++open;
    if (!record.empty()) {
        std::ofstream env(record + ".env");
        for (char** e = environ; *e; ++e) env << *e << "\n";
        env << "open-descriptors=" << open << "\n";
    }
    if (mode == "crlf") say("ready\r\n");
    else if (mode == "flood") say(std::string(250, 'x') + "ready\n" + "x");
    else if (mode == "exit") return 0;
    else if (mode == "split") {
        say("rea");
        ::usleep(100'000);
        say("dy\n");
    } else if (mode != "silent" && mode != "stall") say("ready\n");
    if (mode == "twice") say("ready\n");
    if (mode == "stall") {
        say("ready\n");
        for (;;) ::pause(); // never reads
    }
    unsigned char report[12];
    std::size_t have = 0;
    for (;;) {
        const ssize_t got = ::read(0, report + have, sizeof report - have);
        if (got <= 0) return 0;
        have += std::size_t(got);
        if (have < sizeof report) continue;
        have = 0;
        if (!record.empty()) {
            std::ofstream out(record, std::ios::app | std::ios::binary);
            out.write(reinterpret_cast<const char*>(report), sizeof report);
        }
    }
}
