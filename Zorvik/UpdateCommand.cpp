/*
 * Runs the signed-update command and builds the application's updater on the same configuration.
 * runUpdateCommand takes the action, frameworkOptions turns the installed Info.json and the
 * running executable's folder into framework options, and check or install then runs as a
 * coroutine under a time limit. install goes through feed, address, download, exchange and helpers
 * in that order, and a failure up to the exchange is worded by refusalOf. makeApplicationUpdater
 * hands the same options to a MacUpdater together with the hooks for dialogs, relaunch and wake.
 */
#include "Zorvik/UpdateCommand.h"
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Kaldrevian/Diagnostics/UpdateInstaller.h"
#include "Kaldrevian/Diagnostics/ZorvikUpdateFramework.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Helpers/InstallRecord.h"
#include "Platform/Process/Relauncher.h"
#include "Platform/Session/SleepWatcher.h"
#include "Platform/Web/HTTPSClient.h"
#include "Zorvik/CommandLine.h"
#include "Zorvik/ServiceTrust.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; the helpers' install step is spawned with this
// environment.
extern char** environ;

namespace Zorvik {

namespace {

namespace fs = std::filesystem;
using Kaldrevian::UpdateError;

const CommandRole updateRole{
    "update",
    "check|install",
    "check fetches the update feed named by ZorvikUpdateFeedURL in the installed Info.json, verifies its Ed25519 "
    "signature with ZorvikUpdatePublicKey and prints \"update <shortVersion> (<version>)\" or \"up_to_date\" (exit "
    "status 0), or the failure (exit status 1). install also checks the archive's address, downloads it beside the "
    "install folder, verifies its signature, extracts it and exchanges the new tree with the installed one, then "
    "prints \"installed <version>\"; a refusal prints \"refused: signature\", \"refused: address\", \"refused: "
    "feed\", \"refused: archive\" or \"refused: not newer\" (exit status 1). An installation owned by root is installed with sudo, which "
    "also runs the helpers' install step again.",
    {}};

const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian", "Updater");
    return l;
}

// Gives an empty path when the link cannot be read; removeReplacedUpdateTrees tests for that
// before it touches a folder.
fs::path runningExecutable() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : path;
}

// One client for the whole process. frameworkOptions hands out its address, so it has to outlive
// every framework, which a function-local static does.
Platform::Web::HTTPSClient& serviceClient() {
    static Platform::Web::HTTPSClient client(serviceTrust());
    return client;
}

// Writes *why only when it returns nothing; why must not be null.
std::optional<Kaldrevian::ZorvikUpdateFramework::Options> frameworkOptions(std::string* why) {
    const auto& info = Platform::InfoPlist::main();
    const auto config = Kaldrevian::MacUpdater::configuration(info);
    if (!config) {
        *why = "not configured: Info.json needs ZorvikUpdateFeedURL (https) and ZorvikUpdatePublicKey (Base64 of 32 bytes)";
        return std::nullopt;
    }
    Kaldrevian::ZorvikUpdateFramework::Options o;
    o.feedURL = config->feedURL;
    o.publicKey = config->publicKey;
    o.runningVersion = info.string("CFBundleVersion").value_or("");
    o.installFolder = runningExecutable().parent_path();
    o.client = &serviceClient();
    return o;
}

// The helpers' daemons keep the digest of the installed zorvik: a root
// install runs the new executable's install step for the recorded prefix.
bool reinstallHelpers(const fs::path& installFolder) {
    // True means done or nothing to do: not root, no readable record, or a record for another
    // folder. False is kept for a step that was needed and failed.
    if (::geteuid() != 0) return true;
    std::string why;
    const auto record = Platform::Helpers::readInstallRecord(&why);
    if (!record) return true;
    // Recorded paths are as installed; a test's helper root goes before them.
    const fs::path root = Platform::Helpers::helperRoot();
    const fs::path recorded = Platform::Helpers::InstallRecord::application(record->prefix).parent_path();
    // The strings are joined because operator/ drops its left side when the right one is absolute:
    // root /tmp/r and recorded /opt/z have to give /tmp/r/opt/z, not /opt/z.
    if (fs::path(root.string() + recorded.string()) != installFolder) return true;
    const std::string executable = (installFolder / "zorvik").string();
    std::vector<std::string> args{executable, "helpers", "install", "--prefix", record->prefix.string()};
    if (!root.empty()) args.insert(args.end(), {"--root", root.string()});
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn. posix_spawn needs the closing null.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::printf("running %s helpers install --prefix %s\n", executable.c_str(), record->prefix.c_str());
    // Flushed so that this line comes before the child's own output when stdout is a pipe or a
    // file.
    std::fflush(stdout);
    pid_t child = -1;
    if (::posix_spawn(&child, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // A signal that interrupts the wait is no result, so the wait is repeated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // A child ended by a signal counts as failed, as does any nonzero exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Chooses by the code alone, not by the domain. Code 2 is the one install gives to an archive
// address it does not trust.
std::string refusalOf(const UpdateError& e) {
    switch (e.code()) {
    case UpdateError::feedSignature:
    case UpdateError::archiveSignature: return "refused: signature";
    case 2: return "refused: address";
    case UpdateError::archiveInvalid: return "refused: archive";
    case UpdateError::feedInvalid: return "refused: feed";
    case UpdateError::noUpdateFound: return "refused: not newer";
    default: return std::string("failed: ") + e.what();
    }
}

Platform::Task<int> check(Kaldrevian::ZorvikUpdateFramework& framework) {
    std::optional<UpdateError> failure;
    std::optional<Kaldrevian::UpdateItem> item;
    try {
        item = co_await framework.fetchItem();
    } catch (const UpdateError& e) {
        failure = e;
    }
    if (failure) {
        std::printf("%s\n", refusalOf(*failure).c_str());
        co_return 1;
    }
    // No item is a good answer here and exits with 0; install turns the same answer into a
    // refusal.
    if (item) std::printf("update %s (%s)\n", item->displayVersion.c_str(), item->version.c_str());
    else std::printf("up_to_date\n");
    co_return 0;
}

Platform::Task<int> install(Kaldrevian::ZorvikUpdateFramework& framework, const fs::path& installFolder) {
    // A failure is carried past the handlers in this optional, because co_await may not stand
    // inside a catch block. Each later step runs only while it is empty, so the first failure is
    // the one printed.
    std::optional<UpdateError> failure;
    std::optional<Kaldrevian::UpdateItem> item;
    try {
        item = co_await framework.fetchItem();
    } catch (const UpdateError& e) {
        failure = e;
    }
    if (!failure && !item) failure = UpdateError(UpdateError::frameworkDomain, UpdateError::noUpdateFound, "not newer");
    // Tested before the download, so an address that is refused is never requested.
    if (!failure && !Kaldrevian::isTrustedUpdateURL(item->archiveURL, framework.feedURL()))
        failure = UpdateError(UpdateError::updaterDomain, 2, "보안 업데이트 주소가 필요합니다.", "the archive address is not trusted");
    std::optional<Kaldrevian::UpdateInstaller::Staging> staging;
    if (!failure) {
        try {
            staging = co_await framework.download(*item);
        } catch (const UpdateError& e) {
            failure = e;
        }
    }
    if (!failure) {
        try {
            // The installed tree changes only here; a failure in an earlier step leaves it as it
            // was.
            Kaldrevian::UpdateInstaller::exchange(*staging, installFolder);
        } catch (const UpdateError& e) {
            failure = e;
        }
    }
    if (failure) {
        std::printf("%s\n", refusalOf(*failure).c_str());
        co_return 1;
    }
    std::printf("installed %s\n", item->version.c_str());
    // The new tree is already in place at this point, so a failure here gives exit status 1
    // although "installed" has been printed.
    if (!reinstallHelpers(installFolder)) {
        std::fprintf(stderr, "zorvik update: the helpers' install step failed; run zorvik helpers install again\n");
        co_return 1;
    }
    co_return 0;
}

} // namespace

int runUpdateCommand(int argc, char** argv) {
    if (argc == 0) return printHelp(updateRole);
    const std::string action = argv[0];
    try {
        // The action is taken off first and parse sees only what follows it. That is why --help in
        // the action's place is tested separately.
        auto args = CommandArguments::parse(updateRole, argc - 1, argv + 1);
        if (args.help || action == "--help" || action == "-h") return printHelp(updateRole);
    } catch (const UsageError& e) {
        return usageFailure(updateRole, e.what());
    }
    if (action != "check" && action != "install") return usageFailure(updateRole, "unknown action \"" + action + "\"");
    std::string why;
    auto options = frameworkOptions(&why);
    if (!options) {
        std::fprintf(stderr, "zorvik update: %s\n", why.c_str());
        return 1;
    }
    const auto installFolder = options->installFolder;
    Kaldrevian::ZorvikUpdateFramework framework(*options);
    try {
        framework.start();
    } catch (const UpdateError& e) {
        std::fprintf(stderr, "zorvik update: %s\n", e.what());
        return 1;
    }
    // check changes nothing on disk, so it runs before the ownership test that only install needs.
    if (action == "check") return Platform::runBlocking(check(framework), Platform::seconds(180));
    if (!Kaldrevian::UpdateInstaller::canReplace(installFolder)) {
        std::fprintf(stderr, "zorvik update: %s belongs to another user; run sudo zorvik update install\n", installFolder.c_str());
        return 1;
    }
    return Platform::runBlocking(install(framework, installFolder), Platform::seconds(1200));
}

std::shared_ptr<Kaldrevian::MacUpdater> makeApplicationUpdater(ApplicationUpdaterHooks hooks) {
    Kaldrevian::MacUpdater::Options o;
    o.info = &Platform::InfoPlist::main();
    o.showAlert = hooks.showAlert;
    // Holds its own copy of the hooks, since it can run after makeApplicationUpdater has returned.
    // A missing configuration gives a null framework.
    o.makeFramework = [hooks](const Kaldrevian::MacUpdater::Configuration&) -> std::shared_ptr<Kaldrevian::UpdateFramework> {
        std::string why;
        auto options = frameworkOptions(&why);
        if (!options) return nullptr;
        options->userDriver = hooks.userDriver;
        auto terminate = hooks.terminate;
        // terminate runs only once the new process has been started; after a failed start this
        // process stays and reason goes back to the caller.
        options->relaunch = [terminate](const fs::path& executable, std::string* reason) {
            if (!Platform::Process::Relauncher::relaunchInto(executable, Platform::Process::Relauncher::ownArguments(), reason))
                return false;
            if (terminate) terminate();
            return true;
        };
        return std::make_shared<Kaldrevian::ZorvikUpdateFramework>(std::move(*options));
    };
    o.observeWake = [](std::function<void()> onWake) -> std::shared_ptr<void> {
        // The system bus (DBUS_SYSTEM_BUS_ADDRESS names another one).
        std::shared_ptr<Platform::Session::SleepWatcher> watcher = Platform::Session::SleepWatcher::start(
            [onWake](bool goingToSleep) {
                // The watcher reports both going to sleep and waking; only the waking is passed
                // on.
                if (!goingToSleep) onWake();
            },
            std::nullopt);
        // Without a system bus the null watcher is returned after a notice, and the updater is
        // built all the same.
        if (!watcher) log().notice("update_wake", {Platform::Log::pub("state", "no system bus")});
        return watcher;
    };
    return Kaldrevian::MacUpdater::make(std::move(o));
}

void removeReplacedUpdateTrees() {
    const auto executable = runningExecutable();
    // Only an install folder named "zorvik" is tidied, so an executable started from a folder of
    // another name removes nothing beside it.
    if (executable.empty() || executable.parent_path().filename() != "zorvik") return;
    Kaldrevian::UpdateInstaller::removeReplacedTrees(executable.parent_path());
}

} // namespace Zorvik
