// zorvik app | host | viewer | account | displays | quality-probe | helpers | recovery | local | rooms: the application's entry.
#include "Zorvik/AccountCommand.h"
#include "Zorvik/AppCommand.h"
#include "Zorvik/DisplaysCommand.h"
#include "Zorvik/HelpersCommand.h"
#include "Zorvik/QualityProbeCommand.h"
#include "Zorvik/RecoveryCommand.h"
#include "Platform/Core/Crypto.h"
#include "Zorvik/HostCommand.h"
#include "Zorvik/LocalJob.h"
#include "Zorvik/RoomsJob.h"
#include "Zorvik/ViewerCommand.h"
#include "Zorvik/UpdateCommand.h"
#include "WindowsRemoteClient/Viewer/WindowsClientInstall.h"
#include "Platform/Core/DetachedJobs.h"
#include "Platform/Core/SecureFile.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include "Platform/Web/HTTPSClient.h"
#include "Platform/Process/Relauncher.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

const char* overview =
    "usage: zorvik <command> [options]\n"
    "\n"
    "  app       the desktop application: main window, remote-desktop window and tray item (also zorvik alone)\n"
    "  host      share this computer's screen, sound and input with a viewer\n"
    "  viewer    see and control a computer that runs zorvik host\n"
    "  account   login | logout | devices | curtain | quick-unlock: this device's account (zorvik account for the options)\n"
    "  displays  this computer's displays, their modes and the mode a viewer's desktop would get\n"
    "  quality-probe  how the HEVC encoder would reproduce the screen at smaller sizes\n"
    "  helpers   install | uninstall | status: the privileged helpers (closed-lid power, reboot recovery)\n"
    "  recovery  status | enable | disable | prepare-router | set-endpoint: reboot recovery on this computer\n"
    "  update    check | install: a newer version from the signed update feed\n"
    "  local     the older two-role demonstration over local TCP\n"
    "  rooms     the older two-role demonstration through a rooms service it starts\n"
    "\n"
    "\"zorvik <command> --help\" describes a command and its options; \"zorvik --version\" names this build.\n";

// The version the property list beside the executable names (the one the details page shows), else the
// one this executable was built as.
int version() {
    const auto& plist = Platform::InfoPlist::main();
    const std::string shortVersion = plist.string("CFBundleShortVersionString").value_or(ZORVIK_BUILT_VERSION);
    const auto build = plist.string("CFBundleVersion");
    std::printf("zorvik %s%s\n", shortVersion.c_str(), build && !build->empty() ? (" (" + *build + ")").c_str() : "");
    return 0;
}

int rooms(int argc, char** argv) {
    auto state = Platform::Files::stateHome() / "zorvik" / "main-job";
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--state" && i + 1 < argc) state = argv[++i];
        else if (a == "--help") {
            std::printf("usage: zorvik rooms [--state DIR]\n\nHost and viewer in this process meet in a room of a rooms "
                        "service on loopback and open their WebRTC data channels.\n");
            return 0;
        } else {
            std::fprintf(stderr, "zorvik rooms: unexpected argument \"%s\"\n", a.c_str());
            return 2;
        }
    }
    return Zorvik::runRoomsJob(state);
}

} // namespace

static int dispatch(int argc, char** argv) {
    if (argc < 2) return Zorvik::runAppCommand(0, argv + 1);
    const std::string command = argv[1];
    try {
        if (command == "app") return Zorvik::runAppCommand(argc - 2, argv + 2);
        if (command == "host") return Zorvik::runHostCommand(argc - 2, argv + 2);
        if (command == "viewer") return Zorvik::runViewerCommand(argc - 2, argv + 2);
        if (command == "account") return Zorvik::runAccountCommand(argc - 2, argv + 2);
        if (command == "displays") return Zorvik::runDisplaysCommand(argc - 2, argv + 2);
        if (command == "quality-probe") return Zorvik::runQualityProbeCommand(argc - 2, argv + 2);
        if (command == "helpers") return Zorvik::runHelpersCommand(argc - 2, argv + 2);
        if (command == "recovery") return Zorvik::runRecoveryCommand(argc - 2, argv + 2);
        if (command == "update") return Zorvik::runUpdateCommand(argc - 2, argv + 2);
        if (command == "local") return Zorvik::runLocalJob(argc - 1, argv + 1);
        if (command == "rooms") return rooms(argc - 2, argv + 2);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorvik %s: %s\n", command.c_str(), e.what());
        return 1;
    }
    if (command == "--version" || command == "version") return version();
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(overview, stdout);
        return 0;
    }
    std::fprintf(stderr, "zorvik: unknown command \"%s\"\n\n%s", command.c_str(), overview);
    return 2;
}

int main(int argc, char** argv) {
    // glibc raises its mmap threshold to the largest block freed (up to 32 MB): after the first session's
    // frame buffers every later one came from the heaps of the threads that made it and stayed there, a host
    // grew by about 75 MB over 20 sessions of a 1920x1080 screen. A fixed threshold hands them back.
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, 1 << 20);
    Platform::Crypto::keepLibraryUntilExit(); // before any other use of the crypto library
    // A relaunched instance waits until the one that started it has ended;
    // one that outlives the wait keeps this instance from running beside it.
    bool previousStillRunning = false;
    std::vector<std::string> args = Platform::Process::Relauncher::awaitPreviousInstance(
        std::vector<std::string>(argv, argv + argc), 150, std::chrono::milliseconds(200), &previousStillRunning);
    if (previousStillRunning) {
        Platform::Log("com.telvorani.kaldrevian", "App").error("relaunch_wait_timeout", {});
        return Platform::Process::Relauncher::waitTimeoutStatus;
    }
    // The tree an update replaced is gone once its successor runs.
    Zorvik::removeReplacedUpdateTrees();
    std::vector<char*> kept;
    for (auto& a : args) kept.push_back(a.data());
    kept.push_back(nullptr);
    // The viewer reaches Windows PCs through the client's controller and account bridge.
    WindowsRemoteClient::installClientMakers();
    const int status = dispatch(int(args.size()), kept.data());
    // An encoder torn down at the session's end may still be inside its
    // library; exit handlers must not pull state from under it.
    Platform::DetachedJobs::waitForAll(std::chrono::seconds(5));
    // Nor may a request still in flight finish amid them.
    Platform::Web::HTTPSClient::stopAllBeforeExit(std::chrono::seconds(5));
    // A stop never waits on a stalled encode, and its thread must not meet
    // the exit handlers either.
    Platform::DetachedJobs::endNowIfAbandonedRunning(status);
    return status;
}
