#include "Kaldrevian/Agent/AgentEnvironment.h"
#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Agent/SharedFolder.h"
#include "Kaldrevian/Capture/MacInstalledVersionReporter.h"
#include "Kaldrevian/Capture/MacWallpaperPublisher.h"
#include "Kaldrevian/CodeAccess/ManualConnection.h"
#include "Kaldrevian/Curtain/LockScreen.h"
#include "Kaldrevian/Peer/NativePeer.h"
#include "Platform/Helpers/HelperPaths.h"
#include "Platform/Session/DefaultFileManager.h"
#include "Platform/Session/FileManagerWindows.h"
#include "Platform/Session/Inhibitor.h"
#include "Platform/X11/ActiveWindow.h"
#include "Platform/X11/ScreenCapture.h"
#include "Platform/X11/ScreenSaverSuspension.h"
#include "Kaldrevian/Protocol/KeychainSessionStore.h"
#include "Kaldrevian/Peer/RemoteAudioOutputIsolation.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Settings.h"
#include "Platform/Core/RunLoop.h"
#include "Platform/Session/ScreenLock.h"
#include "Platform/Session/SleepWatcher.h"
#include "Platform/X11/XNoticeWatcher.h"
#include "Platform/X11/HostProbes.h"
#include <fstream>
#include <unistd.h>

namespace Kaldrevian {
namespace {

const Platform::Log& log() {
    static const Platform::Log l("com.telvorani.kaldrevian.agent", "AccountReports");
    return l;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(limit + 1, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    if (text.size() > limit) return std::nullopt;
    return text;
}

std::vector<std::string> processArguments() {
    std::vector<std::string> out;
    auto text = readSmallFile("/proc/self/cmdline", 1 << 20);
    if (!text) return out;
    std::string current;
    for (char c : *text) {
        if (c == '\0') {
            out.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

std::filesystem::path executableFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

} // namespace

HostAccountReports HostAccountReports::system(const Platform::InfoPlist* infoPlist, Platform::UserDefaults* defaults) {
    MacWallpaperPublisher::Services wallpaper;
    wallpaper.defaults = defaults;
    MacInstalledVersionReporter::Services version;
    version.infoPlist = infoPlist;
    version.defaults = defaults;
    auto publisher = std::make_shared<MacWallpaperPublisher>(std::move(wallpaper));
    auto reporter = std::make_shared<MacInstalledVersionReporter>(std::move(version));
    HostAccountReports r;
    r.update = [publisher, reporter](const std::shared_ptr<CloudAccount>& account) {
        reporter->update(account);
        publisher->update(account);
    };
    return r;
}

std::shared_ptr<void> startSystemNoticeSources(Platform::NoticeRegistry& registry,
                                               const std::optional<std::string>& busAddress,
                                               const std::optional<std::string>& displayName) {
    struct Sources {
        std::unique_ptr<Platform::Session::SleepWatcher> sleep;
        std::unique_ptr<Platform::X11::XNoticeWatcher> x;
        // logind waits for this lock's release before it suspends.
        std::unique_ptr<Platform::Session::Inhibitor> sleepDelay;
        std::shared_ptr<void> sleepHandled;
        std::optional<std::string> busAddress;
        void takeSleepDelay() {
            if (!sleepDelay)
                sleepDelay = Platform::Session::Inhibitor::take("sleep", "Zorvik", "Remote access stops before sleep", "delay",
                                                                busAddress);
        }
    };
    auto* target = &registry;
    auto post = [target](const char* name) { Platform::MainActor::post([target, name] { target->post(name); }); };
    auto sources = std::make_shared<Sources>();
    sources->busAddress = busAddress;
    std::weak_ptr<Sources> weak = sources;
    sources->sleep = Platform::Session::SleepWatcher::start(
        [target, weak](bool sleeping) {
            Platform::MainActor::post([target, weak, sleeping] {
                auto s = weak.lock();
                if (!s) return;
                if (sleeping) {
                    target->post(Platform::Notices::willSleep);
                } else {
                    s->takeSleepDelay();
                    target->post(Platform::Notices::didWake);
                }
            });
        },
        busAddress);
    if (sources->sleep) {
        sources->takeSleepDelay();
        sources->sleepHandled = registry.observe(Platform::Notices::willSleepHandled, [weak] {
            if (auto s = weak.lock()) s->sleepDelay.reset();
        });
    }
    using Notice = Platform::X11::XNoticeWatcher::Notice;
    sources->x = Platform::X11::XNoticeWatcher::start(
        [post](Notice n) {
            switch (n) {
            case Notice::activeWindowChanged: post(Platform::Notices::applicationDidActivate); break;
            case Notice::screenChanged: post(Platform::Notices::screenParametersChanged); break;
            case Notice::screensSlept: post(Platform::Notices::screensDidSleep); break;
            case Notice::screensWoke: post(Platform::Notices::screensDidWake); break;
            }
        },
        displayName);
    return sources;
}

std::shared_ptr<void> keepAwakeActivity(const std::string& reason, const std::optional<std::string>& busAddress,
                                        const std::optional<std::string>& displayName) {
    struct Activity {
        std::unique_ptr<Platform::Session::Inhibitor> idle;
        std::shared_ptr<void> screenSaver;
    };
    auto activity = std::make_shared<Activity>();
    activity->idle = Platform::Session::Inhibitor::take("idle", "Zorvik", reason, "block", busAddress);
    activity->screenSaver = Platform::X11::suspendScreenSaver(displayName);
    return activity;
}

std::optional<std::filesystem::path> frontmostFileManagerFolder(const std::optional<std::string>& displayName,
                                                                const std::optional<std::string>& sessionBusAddress) {
    Platform::X11::ActiveWindowReader reader(displayName);
    auto active = reader.read();
    if (!active || !active->gtkUniqueBusName || !active->gtkWindowObjectPath) return std::nullopt;
    return Platform::Session::fileManagerWindowFolder(*active->gtkUniqueBusName, *active->gtkWindowObjectPath, sessionBusAddress);
}

void AgentEnvironment::complete() {
    if (!keychain) keychain = &KeychainSessionStore::shared();
    if (!defaults) defaults = &Platform::UserDefaults::standard();
    if (!infoPlist) infoPlist = &Platform::InfoPlist::main();
    if (!arguments) arguments = processArguments();
    if (!screenCapturePreflight || !inputPostingAvailable) {
        // Both asked often: on one kept connection.
        auto probe = std::make_shared<Platform::X11::HostProbe>();
        if (!screenCapturePreflight) screenCapturePreflight = [probe] { return probe->screenCapturePreflight(); };
        if (!inputPostingAvailable) inputPostingAvailable = [probe] { return probe->inputPostingAvailable(); };
    }
    if (!lockState)
        lockState = [] { return int(Platform::Session::LockStateService::shared()->screenLockState()); };
    if (!cloud.keychain) cloud.keychain = keychain;
    if (!cloud.defaults) cloud.defaults = defaults;
    if (!cloud.infoPlist) cloud.infoPlist = infoPlist;
    if (!notices) notices = &Platform::NoticeRegistry::shared();
    if (!startNoticeSources)
        startNoticeSources = [](Platform::NoticeRegistry& r) { return startSystemNoticeSources(r, std::nullopt, std::nullopt); };
    if (!frontmostApplication) frontmostApplication = [] { return Platform::X11::XNoticeWatcher::activeApplication(); };
    if (!isFileManager)
        isFileManager = [fileManager = std::make_shared<Platform::Session::FileManagerWindowClass>()](
                            const std::optional<std::string>& windowClass) { return fileManager->matches(windowClass); };
    if (!fileManagerFolder) fileManagerFolder = [] { return frontmostFileManagerFolder(std::nullopt, std::nullopt); };
    if (!networkPath) networkPath = MacHostNetworkMonitor::systemSource();
    if (!userMainDisplayID) userMainDisplayID = [] { return Platform::X11::userMainDisplayID(); };
    if (!inputServices) inputServices = [] { return RemoteInputExecutor::defaultServices(); };
    if (audioRoutingFolder.empty()) audioRoutingFolder = FileAudioOutputJournal::defaultDirectory();
    if (!makeAudioOutputCoordinator)
        makeAudioOutputCoordinator = [](const std::filesystem::path& folder) {
            auto isolation = std::make_shared<RemoteAudioOutputIsolation>(std::make_shared<CoreAudioOutputHardware>(),
                                                                          std::make_shared<FileAudioOutputJournal>(folder));
            return RemoteAudioOutputCoordinator::create(std::move(isolation));
        };
    if (!reports.update) reports = HostAccountReports::system(infoPlist, defaults);
    if (!keepAwake)
        keepAwake = [](const std::string& reason) { return keepAwakeActivity(reason, std::nullopt, std::nullopt); };
    if (!hostDisplayName) hostDisplayName = [] { return AgentModel::localDisplayName(); };
    if (bundle.empty()) bundle = executableFolder();
    if (!displaySnapshot) displaySnapshot = [] { return Platform::X11::queryDisplays(); };
    if (!displayBackend) displayBackend = makeXRandRDisplayBackend(std::nullopt);
    if (!powerAndLid) powerAndLid = [] { return Platform::Session::readPowerAndLid(); };
    if (!observePower)
        observePower = [](std::function<void(std::optional<bool>)> changed) -> std::shared_ptr<void> {
            return Platform::Session::PowerSourceObservation::start(std::move(changed));
        };
    if (!downloadsFolder) downloadsFolder = [] { return userDownloadsFolder(); };
    if (!makeCurtain) makeCurtain = [] { return std::make_shared<MonitorCurtain>(); };
    if (!declareUserActivity)
        declareUserActivity = [](const std::string& name) {
            if (!Platform::X11::declareUserActivity()) log().info("user_activity_unavailable", {Platform::Log::pub("name", name)});
        };
    if (!makeLockScreenTyping)
        makeLockScreenTyping = [lock = lockState, posting = inputPostingAvailable, activity = declareUserActivity] {
            X11LockScreenTyping::Options o;
            o.displayName = Platform::ScreenCapture::serverName().value_or("");
            // Under a helper root (the tests' scratch root) as the helpers' fixed paths; still trusted only when root's.
            o.allowlist = Platform::Helpers::rooted(LockScreenAllowlist::systemPath);
            o.lockState = lock;
            o.inputPostingAvailable = posting;
            o.declareUserActivity = activity;
            return std::make_shared<X11LockScreenTyping>(std::move(o));
        };
    if (!makeDocumentConnection)
        makeDocumentConnection = [](bool host, const DeviceIdentity& identity) -> SavedConnection::Connection {
            auto c = ManualConnection::make(host, identity, {});
            c->peerFactory = NativePeer::factory();
            return c;
        };
}

} // namespace Kaldrevian
