#pragma once
// The desktop application: the start-up gate and the updater, the main
// window (install guide, first-run view, agent window or the start-up
// indicator), the remote-desktop window and the tray item. Qt-free header;
// main actor, after Platform::UI::Application::start().
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Kaldrevian/Interface/AgentView.h"
#include "Kaldrevian/Interface/MacStartupGate.h"
#include "Kaldrevian/Interface/WindowRegistry.h"
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QQuickWindow;
class QSystemTrayIcon;
class QMenu;
class QImage;
class QQmlEngine;

namespace Platform { class UserDefaults; }

namespace Kaldrevian {
class AgentModel;

namespace Interface {
class UpdateDialogs;

inline constexpr const char* homeSetupCompletedKey = "KaldrevianHomeSetupCompleted";
inline constexpr const char* brandIconResource = ":/Zorvik/Interface/resources/zorvik.svg";

// The one QML engine of the application's views, with the module's texts
// singleton L registered. Main actor, after Application::start().
QQmlEngine& interfaceEngine();

class QuorrelixApp {
public:
    using Gate = MacStartupGate<AgentModel>;
    struct Options {
        // The folder the application runs from (runningBundlePath()).
        std::filesystem::path bundlePath;
        std::function<std::shared_ptr<AgentModel>()> createModel;
        Platform::UserDefaults* defaults = nullptr; // for the home-setup flag; none: the standard defaults
        // What the install guide's button opens, and the program that opens it.
        std::filesystem::path installFolder;
        std::string urlOpener;
        // The tray item's mark; a missing file gives the theme icon "video-display".
        std::string brandIcon = brandIconResource;
        // Tests: a scripted updater; none: the application's own.
        std::shared_ptr<MacUpdater> updater;
        // The updater's dialogs, told of the main window once it exists.
        std::shared_ptr<UpdateDialogs> updateDialogs;
        // Tests: leave the tray out as if the desktop had none.
        bool trayAllowed = true;
        // Saves the main window once its first frame is shown and a second has passed.
        std::optional<std::filesystem::path> screenshot;
        // Runs the quit path after this many seconds.
        std::optional<double> quitAfter;
        // The "이 Mac" header reads the pretty host name here.
        std::filesystem::path machineInfo = "/etc/machine-info";
        // Tests: the licence text (empty: ThirdPartyNotices.txt beside the
        // executable) and the locale whose language picks the policy link (none: the system's).
        std::filesystem::path notices;
        std::optional<std::string> locale;
    };
    static std::unique_ptr<QuorrelixApp> make(Options options);
    ~QuorrelixApp();
    QuorrelixApp(const QuorrelixApp&) = delete;
    QuorrelixApp& operator=(const QuorrelixApp&) = delete;

    Gate& startup();
    MacUpdater& updater();
    WindowRegistry& windows();
    // Runs the application's loop until it quits; the exit status is 0.
    int run();
    // Ends the loop (the tray's quit row, --quit-after).
    void quit();

    // For view code and tests.
    QQuickWindow* mainWindow() const;
    QSystemTrayIcon* trayIcon() const; // null without a system tray
    QMenu* trayMenu() const;
    QImage trayIconImage() const;
    bool trayUsed() const;
    // Whether the gate held a model when the main window's first frame was drawn (none before it).
    std::optional<bool> modelAtFirstFrame() const;
    // How many times the updater wiring ran.
    int updaterWirings() const;
    // The agent window's page and what its reactions called.
    AgentPage agentPage() const;
    AgentViewCalls agentViewCalls() const;
    // The approval sheet or the revoke question is open in the main window.
    bool mainWindowHasDialog() const;

    struct Impl;

private:
    explicit QuorrelixApp(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace Interface
} // namespace Kaldrevian
