// A small program that relaunches itself, for the relauncher's tests.
//   zorvik-relaunch-probe DIR relaunch   starts itself again; the new
//       instance writes DIR/marker once this one has exited.
//   zorvik-relaunch-probe DIR replaced   removes its own file first, so the
//       relaunch must be refused; writes DIR/refused with the reason.
#include "Platform/Process/Relauncher.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace R = Platform::Process::Relauncher;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const bool relaunched = args.size() > 3 && args.back().rfind(R::waitFlag, 0) == 0;
    args = R::awaitPreviousInstance(args, 150, std::chrono::milliseconds(200));
    if (args.size() < 3) return 2;
    const std::filesystem::path dir = args[1];
    if (relaunched) {
        // The old instance wrote "exiting" just before it ended.
        std::ofstream(dir / "marker") << "exiting-seen=" << std::filesystem::exists(dir / "exiting") << "\nargv0=" << argv[0]
                                      << "\nargs=" << args.size() << "\n";
        return 0;
    }
    if (args[2] == "replaced") {
        std::filesystem::remove(argv[0]);
        std::string why;
        const bool started = R::relaunch(&why);
        std::ofstream(dir / "refused") << (started ? "started" : why) << "\n";
        return 0;
    }
    std::string why;
    if (!R::relaunch(&why)) {
        std::ofstream(dir / "refused") << why << "\n";
        return 1;
    }
    // Long enough that a new instance that did not wait would be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ofstream(dir / "exiting") << ::getpid() << "\n";
    return 0;
}
