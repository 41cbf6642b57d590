// zorvik app: the desktop application with its main window, remote-desktop
// window and tray item, over the host model set up as zorvik host sets it up.
#include "Zorvik/AppCommand.h"

#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Interface/BundleLocation.h"
#include "Kaldrevian/Interface/ControlGallery.h"
#include "Kaldrevian/Interface/MacAppRelauncher.h"
#include "Kaldrevian/Interface/QuorrelixApp.h"
#include "Platform/Core/HostName.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Core/Task.h"
#include "Platform/Core/ThreadPriority.h"
#include "Platform/Process/Relauncher.h"
#include "Platform/UI/Application.h"
#include "Platform/WebRTC/PeerConnection.h"
#include "Zorvik/CommandLine.h"
#include "Zorvik/HostEnvironment.h"
#include "Zorvik/UpdateCommand.h"
#include "Kaldrevian/Interface/UpdateDialogs.h"
#include "Kaldrevian/Peer/NativePeerStreamSessions.h"
#include "Zorvik/ServiceEndpoints.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

#ifndef ZORVIK_INSTALL_PREFIX
// Used when the build defines no prefix of its own; the value reaches the application only as
// options.installFolder.
#define ZORVIK_INSTALL_PREFIX "/usr/local"
#endif

namespace Zorvik {

namespace fs = std::filesystem;

namespace {

// The option names are repeated as literal strings in runAppCommand, and --restart-after also in
// relaunchArguments, so a rename has to be made in each of those places.
const CommandRole appRole{
    "app",
    "[--display NAME] [--state DIR] [--services URL] [--name NAME] [--ui-preview] [--screenshot FILE] "
    "[--quit-after SECONDS] [--restart-after SECONDS] [--control-gallery]",
    "Runs the desktop application: the main window, the remote-desktop window and the item in the desktop's "
    "system tray (where the desktop has no tray, the tray's menu is the main window's \"Zorvik\" menu). The host "
    "model is set up as zorvik host sets it up. Started from a place it must be copied out of first (a removable "
    "disk, a mounted image), the application starts no host and shows how to install it. zorvik without a "
    "command does the same.",
    {
        {"--display", "NAME", "the X display to show the windows on and to share", "$DISPLAY"},
        {"--state", "DIR", "folder for this device's keys and settings", "the user's keychain and settings folders"},
        {"--services", "URL", "base address of the account, rooms and code services",
         "QuorrelixAPIURL of the property list"},
        {"--name", "NAME", "the name viewers see", "this computer's name"},
        {"--ui-preview", "", "start without the first-install defaults and without starting the first-run steps", ""},
        {"--screenshot", "FILE", "save the main window as a PNG once its first frame is shown and a second has passed",
         ""},
        {"--quit-after", "SECONDS", "quit after this many seconds (for scripted checks)", ""},
        {"--restart-after", "SECONDS",
         "open the application again after this many seconds, as \"앱 다시 열기\" does (for scripted checks); the "
         "new instance starts without this option",
         ""},
        {"--control-gallery", "", "open only a window with every settings control over scratch values, without a host", ""},
    }};

const char* noDisplay = "zorvik: no X display; the application needs one (zorvik --help lists the commands)\n";

void report(const std::string& text) {
    Platform::Log("com.telvorani.kaldrevian", "App").notice("app_notice", {Platform::Log::pub("text", text)});
}

// The desktop's opener as this user's PATH names it.
std::string urlOpener() {
    // An unset PATH becomes an empty stream, so the loop finds nothing and the fixed path below is
    // returned.
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // By convention an empty PATH entry means the current directory; it is skipped, so an
        // opener lying there is not picked up by accident. With PATH "/opt/bin::/usr/bin" the
        // candidates are /opt/bin/xdg-open and then /usr/bin/xdg-open.
        if (folder.empty()) continue;
        const auto candidate = fs::path(folder) / "xdg-open";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    // This path is returned without a check that it exists.
    return "/usr/bin/xdg-open";
}

// This process's arguments for the new instance, without the scripted restart
// (which would otherwise repeat in every instance).
std::vector<std::string> relaunchArguments() {
    std::vector<std::string> out;
    const auto own = Platform::Process::Relauncher::ownArguments();
    for (std::size_t i = 0; i < own.size(); ++i) {
        // The option has two spellings. Here its value is the next argument and goes too:
        // "--restart-after 5 --name Desk" leaves "--name Desk". If the option comes last, the
        // extra step only moves the index past the end and the loop stops.
        if (own[i] == "--restart-after") {
            ++i;
            continue;
        }
        // rfind with position 0 matches at the start only, so this is a prefix test for the
        // one-argument spelling, such as "--restart-after=5".
        if (own[i].rfind("--restart-after=", 0) == 0) continue;
        out.push_back(own[i]);
    }
    return out;
}

// The scripted restart: once the model is idle (a capture check at start-up
// would refuse it), the model's own relaunch runs.
Platform::Task<void> restartLater(std::weak_ptr<Kaldrevian::AgentModel> weak, double seconds) {
    // Fractions of a second count down to the millisecond: 1.5 becomes 1500 ms.
    co_await Platform::sleep(Platform::milliseconds(std::int64_t(seconds * 1000)));
    // 300 tries with 100 ms between them give a busy host about 30 seconds, on top of the
    // requested delay, before the restart is given up.
    for (int i = 0; i < 300; ++i) {
        // The task holds the model weakly, so a pending restart does not keep it alive; once the
        // model is gone the task just ends.
        auto m = weak.lock();
        if (!m) co_return;
        if (!m->checkingScreenPermission.get() && !m->hasActiveConnection()) {
            report("restart requested");
            m->relaunchApp();
            co_return;
        }
        // The strong reference has to go before the wait. Kept in the suspended coroutine, it
        // would hold the model alive through the sleep, even while the application is closing.
        m.reset();
        co_await Platform::sleep(Platform::milliseconds(100));
    }
    report("restart not requested: the host stayed busy");
}

} // namespace

// Works in a fixed order: options, service addresses, display, then either the gallery or the host
// environment, updater and application. Without a usable display it returns 2; otherwise the
// status comes from help, the usage failure, the gallery or the application's run.
int runAppCommand(int argc, char** argv) {
    std::optional<std::string> display;
    std::optional<fs::path> state, screenshot;
    std::optional<double> quitAfter, restartAfter;
    std::string name;
    bool uiPreview = false, gallery = false;
    std::optional<std::string> services;
    try {
        auto args = CommandArguments::parse(appRole, argc, argv);
        if (args.help) return printHelp(appRole);
        display = args.value("--display");
        // An explicit --display wins, and a DISPLAY that is set but empty counts as none.
        if (!display)
            if (const char* d = std::getenv("DISPLAY"); d && *d) display = std::string(d);
        // Made absolute at once, so a later change of working directory cannot redirect a relative
        // path.
        if (auto s = args.value("--state")) state = fs::absolute(*s);
        if (auto s = args.value("--screenshot")) screenshot = fs::absolute(*s);
        quitAfter = args.seconds("--quit-after", 0, 24 * 3600);
        restartAfter = args.seconds("--restart-after", 0, 24 * 3600);
        name = args.value("--name").value_or(Platform::prettyHostName("Linux"));
        uiPreview = args.has("--ui-preview");
        gallery = args.has("--control-gallery");
        services = args.value("--services");
        // The result is dropped on purpose: the call is made for its UsageError, which here still
        // becomes a usage failure. The later resolve of the same value stands outside any try
        // block.
        if (services) (void)ServiceEndpoints::resolve(services);
    } catch (const UsageError& e) {
        return usageFailure(appRole, e.what());
    }
    if (!display) {
        std::fputs(noDisplay, stderr);
        return 2;
    }
    // Without --services the property list names them; an application without any still opens its windows.
    if (!services) {
        try {
            ServiceEndpoints::resolve(std::nullopt).applyToPeers();
        } catch (const UsageError& e) {
            report(e.what());
        }
    } else {
        ServiceEndpoints::resolve(services).applyToPeers();
    }
    // The application hosts and views as zorvik host and zorvik viewer do;
    // without it, its viewer's sessions with a zorvik host failed their check.
    Kaldrevian::setOwnStreamSessions(true);
    ::setenv("DISPLAY", display->c_str(), 1);
    // Its main actor presents the remote pictures, as zorvik viewer's does (see there).
    Platform::runAloneAsUserInteractive();
    try {
        Platform::UI::Application::start({*display, "Zorvik"});
    } catch (const std::exception&) {
        std::fputs(noDisplay, stderr);
        return 2;
    }

    // The gallery returns before the host environment exists, so --state, --name and --ui-preview
    // have no effect with it.
    if (gallery) {
        Kaldrevian::Interface::ControlGalleryOptions galleryOptions;
        galleryOptions.screenshot = screenshot;
        galleryOptions.quitAfter = quitAfter;
        galleryOptions.urlOpener = urlOpener();
        return Kaldrevian::Interface::runControlGallery(galleryOptions);
    }

    std::vector<std::string> arguments{"zorvik", "app"};
    if (uiPreview) arguments.push_back("--ui-preview");
    // Has to outlive the application: options.defaults points into it and createModel captures it
    // by reference. The application lives in an inner block below and is destroyed first.
    HostEnvironment environment({*display, state, name, arguments});
    Kaldrevian::Interface::QuorrelixApp::Options options;
    options.bundlePath = Kaldrevian::Interface::runningBundlePath();
    options.defaults = &environment.defaults();
    options.installFolder = ZORVIK_INSTALL_PREFIX;
    options.urlOpener = urlOpener();
    options.screenshot = screenshot;
    options.quitAfter = quitAfter;
    auto updateDialogs = Kaldrevian::Interface::UpdateDialogs::make();
    std::weak_ptr<Kaldrevian::Interface::UpdateDialogs> weakDialogs = updateDialogs;
    ApplicationUpdaterHooks updaterHooks;
    updaterHooks.userDriver = updateDialogs;
    // The callback holds the dialogs weakly; a message that arrives after they are gone is
    // dropped.
    updaterHooks.showAlert = [weakDialogs](const std::string& message) {
        if (auto d = weakDialogs.lock()) d->showAttention(message);
    };
    updaterHooks.terminate = [] {
        if (auto* a = Platform::UI::Application::current()) a->quit(0);
    };
    options.updater = makeApplicationUpdater(std::move(updaterHooks));
    options.updateDialogs = updateDialogs;
    // The model's relaunch starts this application again, then ends this one through the application's quit.
    auto quitApplication = std::make_shared<std::function<void()>>();
    options.createModel = [&environment, quitApplication, restartAfter] {
        Platform::WebRTC::prepareCertificate();
        auto env = environment.agentEnvironment();
        env.lockState = hostLockStateSource(report);
        // The sign-in page opens through the same opener as the application's other links.
        env.cloud.urlOpener = urlOpener();
        auto model = Kaldrevian::AgentModel::make(std::move(env));
        // The result tells the model whether the new instance was started. An exception is
        // reported and turned into false, so it does not escape into the model.
        model->relauncher = [] {
            try {
                Kaldrevian::Interface::MacAppRelauncher::relaunch(Kaldrevian::Interface::runningBundlePath(),
                                                                  "/proc/self/exe", relaunchArguments());
                return true;
            } catch (const std::exception& e) {
                report(std::string("the application cannot be opened again: ") + e.what());
                return false;
            }
        };
        // The shared function is still empty when this lambda is made. It is filled once the
        // application exists and cleared after its run, so a call outside that time does nothing.
        model->terminate = [quitApplication] {
            if (*quitApplication) (*quitApplication)();
        };
        // A display without a usable clipboard is only reported; the model is still returned and
        // hosts without it.
        if (!environment.attachClipboard(*model)) report("the clipboard of this display cannot be used");
        environment.attachFolderPanel(*model, nullptr, report);
        // The model is passed as a weak pointer, so the spawned task does not own it.
        if (restartAfter) Platform::spawn(restartLater(model, *restartAfter));
        model->refreshAccountAtStart();
        return model;
    };
    int status = 0;
    {
        // The quit function set next keeps a raw pointer to this object, which is why it is
        // cleared before the block ends and destroys the application.
        auto app = Kaldrevian::Interface::QuorrelixApp::make(std::move(options));
        *quitApplication = [raw = app.get()] { raw->quit(); };
        status = app->run();
        *quitApplication = nullptr;
    }
    // The condition is never true, so the loop runs for the full 100 ms. Work still queued on the
    // main actor can finish after the application is destroyed but while the environment and the
    // dialogs exist.
    Platform::MainActor::loop().runUntil([] { return false; }, Platform::milliseconds(100));
    return status;
}

} // namespace Zorvik
