// A stand-in for zorvik-sleep-setting in a test's scratch prefix: the setting
// lives in "<own path>.state" ("0" or "1"), "<own path>.script" makes it
// misbehave (hang, fail, badutf8, twolines, mixed, value2), and every run
// appends its arguments to "<own path>.log" and writes its environment to
// "<own path>.env".
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

int main(int argc, char** argv) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 3;
    const std::string base(self, std::size_t(n));
    std::vector<std::string> args(argv + 1, argv + argc);
    {
        std::ofstream log(base + ".log", std::ios::app);
        for (std::size_t i = 0; i < args.size(); ++i) log << (i ? " " : "") << args[i];
        log << "\n";
        std::ofstream env(base + ".env");
        for (char** e = environ; *e; ++e) env << *e << "\n";
    }
    std::string script = readAll(base + ".script");
    while (!script.empty() && (script.back() == '\n' || script.back() == ' ')) script.pop_back();
    if (script == "hang") {
        for (;;) ::pause();
    }
    if (script == "fail") return 1;
    if (args.size() == 3 && args[0] == "-a" && args[1] == "disablesleep") {
        if (script != "ignore") std::ofstream(base + ".state") << args[2];
        return 0;
    }
    if (args != std::vector<std::string>{"-g"}) return 2;
    std::string state = readAll(base + ".state");
    if (state.empty()) state = "0";
    if (script == "badutf8") std::printf("SleepDisabled %s \xff\xfe\n", state.c_str());
    else if (script == "twolines") std::printf("SleepDisabled %s\nSleepDisabled %s\n", state.c_str(), state.c_str());
    else if (script == "mixed") std::printf("SleepDisabled mixed\n");
    else if (script == "value2") std::printf("SleepDisabled 2\n");
    else std::printf(" \tSleepDisabled\t %s\n", state.c_str());
    return 0;
}
