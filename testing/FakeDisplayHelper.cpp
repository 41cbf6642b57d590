// A stand-in display helper for the helper client's and the standby
// display's tests: it speaks the helper's line protocol as a script file
// (named in ZORVIK_FAKE_DISPLAY_HELPER_SCRIPT) tells it, logs what it got,
// and writes the display it "made" to the state file FakeDisplayBackend reads.
//
// Script lines (all optional):
//   reply TEXT          first output, "\n" written as a newline (default "4097\n"); "reply" alone: nothing
//   exit N              exit status at end of input (or at once with exit-after-reply)
//   exit-after-reply    end right after the first output
//   delay-ms N          before the first output
//   ignore-eof          keep running after end of input (up to 60 s)
//   ignore-term         ignore SIGTERM
//   offer offered|failed|silent
//   log PATH            arguments, every input line and "eof"
//   state PATH          the display it made: "display ID vendor 19268 current M" and "mode …" lines
//   mirror-state        as a mirror helper (PHYSICAL W H [FOLLOWERS…]) also a "mirror PHYSICAL FOLLOWERS…"
//                       line: those displays now mirror the one it made
//   keep-state          at its end leave the state file, as a helper that does not give the displays back
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Script {
    std::string reply = "4097\n";
    int exitStatus = 0;
    bool exitAfterReply = false, ignoreEOF = false, ignoreTerm = false, mirrorState = false, keepState = false;
    int delayMs = 0;
    std::string offer = "offered";
    std::string log, state;
};

Script readScript() {
    Script s;
    const char* path = std::getenv("ZORVIK_FAKE_DISPLAY_HELPER_SCRIPT");
    if (!path) return s;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "reply") {
            s.reply.clear();
            for (std::size_t i = 0; i < value.size(); ++i)
                if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
                    s.reply.push_back('\n');
                    ++i;
                } else {
                    s.reply.push_back(value[i]);
                }
        } else if (key == "exit") s.exitStatus = std::atoi(value.c_str());
        else if (key == "exit-after-reply") s.exitAfterReply = true;
        else if (key == "delay-ms") s.delayMs = std::atoi(value.c_str());
        else if (key == "ignore-eof") s.ignoreEOF = true;
        else if (key == "ignore-term") s.ignoreTerm = true;
        else if (key == "offer") s.offer = value;
        else if (key == "log") s.log = value;
        else if (key == "state") s.state = value;
        else if (key == "mirror-state") s.mirrorState = true;
        else if (key == "keep-state") s.keepState = true;
    }
    return s;
}

void logLine(const Script& s, const std::string& text) {
    if (s.log.empty()) return;
    std::ofstream(s.log, std::ios::app) << text << "\n";
}

struct Mode {
    long w, h, pw, ph;
};

void writeState(const Script& s, unsigned long id, const std::vector<Mode>& modes, int current,
                const std::vector<std::string>& mirroredBy = {}) {
    if (s.state.empty()) return;
    const std::string temporary = s.state + ".new";
    {
        std::ofstream out(temporary);
        out << "display " << id << " vendor 19268 current " << current << "\n";
        for (std::size_t i = 0; i < modes.size(); ++i)
            out << "mode " << i + 1 << " " << modes[i].w << " " << modes[i].h << " " << modes[i].pw << " " << modes[i].ph << "\n";
        if (!mirroredBy.empty()) {
            out << "mirror";
            for (const auto& d : mirroredBy) out << " " << d;
            out << "\n";
        }
    }
    std::rename(temporary.c_str(), s.state.c_str());
}

} // namespace

int main(int argc, char** argv) {
    const Script s = readScript();
    std::string args = "args";
    for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
    logLine(s, args);
    if (s.ignoreTerm) std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    if (s.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    if (s.exitAfterReply) {
        if (!s.reply.empty()) (void)!::write(1, s.reply.data(), s.reply.size());
        return s.exitStatus;
    }
    // The display it "made": HiDPI and 1x modes of its pixel size.
    const bool standby = argc >= 4 && std::string(argv[1]) == "--standby";
    const long width = argc >= 4 ? std::atol(argv[standby ? 2 : (std::string(argv[1]) == "--preserve" ? 3 : 2)]) : 3200;
    const long height = argc >= 4 ? std::atol(argv[standby ? 3 : (std::string(argv[1]) == "--preserve" ? 4 : 3)]) : 1800;
    std::vector<Mode> modes{{width / 2, height / 2, width, height}, {width, height, width, height}};
    char* end = nullptr;
    const unsigned long id = std::strtoul(s.reply.c_str(), &end, 10);
    const bool made = id != 0 && end && *end == '\n';
    // A mirror helper's arguments: [--preserve] PHYSICAL W H [FOLLOWERS…].
    std::vector<std::string> mirroredBy;
    if (s.mirrorState && !standby && argc >= 4) {
        const int physical = std::string(argv[1]) == "--preserve" ? 2 : 1;
        mirroredBy.push_back(argv[physical]);
        for (int i = physical + 3; i < argc; ++i) mirroredBy.push_back(argv[i]);
    }
    // As the real helper: the display exists before its id is told.
    if (made) writeState(s, id, modes, 1, mirroredBy);
    if (!s.reply.empty()) (void)!::write(1, s.reply.data(), s.reply.size());
    std::string line;
    while (std::getline(std::cin, line)) {
        logLine(s, "line " + line);
        std::istringstream words(line);
        std::string word;
        long n[8] = {};
        words >> word;
        for (auto& v : n) words >> v;
        if (word != "offer" || !words || !standby || s.offer == "failed") {
            if (s.offer != "silent") std::cout << "failed" << std::endl;
            continue;
        }
        if (s.offer == "silent") continue;
        // The requested and the keep size, HiDPI and 1x, beside what exists.
        auto add = [&](long pw, long ph) {
            for (const auto& m : std::vector<Mode>{{pw / 2, ph / 2, pw, ph}, {pw, ph, pw, ph}}) {
                bool known = false;
                for (const auto& k : modes) known = known || (k.w == m.w && k.h == m.h && k.pw == m.pw && k.ph == m.ph);
                if (!known) modes.push_back(m);
            }
        };
        add(n[0], n[1]);
        add(n[2], n[3]);
        if (made) writeState(s, id, modes, 1);
        std::cout << "offered" << std::endl;
    }
    logLine(s, "eof");
    if (s.ignoreEOF)
        for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!s.state.empty() && !s.keepState) std::remove(s.state.c_str());
    return s.exitStatus;
}
