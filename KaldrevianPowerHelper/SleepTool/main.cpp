// zorvik-sleep-setting: the power helper's switch for the machine's sleep.
//   -g                      prints "SleepDisabled 1" (all sleep targets masked
//                           at runtime), "SleepDisabled 0" (none) or
//                           "SleepDisabled mixed"
//   -a disablesleep 1|0     masks or unmasks them
// Exit 0 on success, 1 when systemd's manager refused or could not be asked,
// 2 for other arguments.
#include "Platform/Session/SleepTargets.h"

#include <cstdio>
#include <vector>
#include <string>

int main(int argc, char** argv) {
    using namespace Platform::Session;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args == std::vector<std::string>{"-g"}) {
        const auto mask = readSleepTargetsMask();
        if (!mask) return 1;
        std::printf("SleepDisabled %s\n", *mask == SleepTargetsMask::all    ? "1"
                                          : *mask == SleepTargetsMask::none ? "0"
                                                                            : "mixed");
        return 0;
    }
    if (args.size() == 3 && args[0] == "-a" && args[1] == "disablesleep" && (args[2] == "1" || args[2] == "0"))
        return setSleepTargetsMasked(args[2] == "1") ? 0 : 1;
    std::fprintf(stderr, "usage: zorvik-sleep-setting -g | -a disablesleep 1|0\n");
    return 2;
}
