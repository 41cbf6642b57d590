#pragma once
// The settings panel of reboot recovery (MacRebootRecoverySettings.qml) over
// its controller: shown only while the switch is on, recovery is on or a
// router port is left to remove; a collapsed group "재부팅 복구 (실험)" with
// the state, the two confirmations and the controller's operations. Main
// actor (Qt's thread) only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QObject;
class QQuickWindow;

namespace Kaldrevian {
class MacRebootRecovery;
}

namespace Kaldrevian::Interface {

struct RebootRecoveryPanelServices {
    // The host's start-sharing-at-launch setting, turned on before a setup.
    std::function<void(bool)> setStartSharingOnLaunch;
    // Opens a section of the product's guide ("installing-the-helpers",
    // "remote-login-ssh-server"); empty: the installed README in the browser.
    std::function<void(const std::string& section)> openGuide;
    // The SSH server's ActiveState ("active", ...); empty: ssh.service on the system bus.
    std::function<std::optional<std::string>()> sshState;
};

class MacRebootRecoverySettings {
public:
    static constexpr const char* sshUnit = "ssh.service";
    // In a window of its own, titled "재부팅 복구 (실험)"; Application::start()
    // must have run. Null (logged) when the view cannot be made.
    static std::unique_ptr<MacRebootRecoverySettings> show(std::shared_ptr<MacRebootRecovery> recovery,
                                                           RebootRecoveryPanelServices services = {});
    ~MacRebootRecoverySettings();
    MacRebootRecoverySettings(const MacRebootRecoverySettings&) = delete;
    MacRebootRecoverySettings& operator=(const MacRebootRecoverySettings&) = delete;

    QQuickWindow* window() const;
    bool isOpen() const;
    std::function<void()> onClosed;

    // The panel's controller object for a view placed inside another window
    // (qrc:/zorvik/MacRebootRecoverySettings.qml, property `recovery`).
    static std::unique_ptr<QObject> makeBridge(std::shared_ptr<MacRebootRecovery> recovery,
                                               RebootRecoveryPanelServices services = {});

    // The installed README's address, with the section as its fragment; none outside an installed tree.
    static std::optional<std::string> guideURL(const std::string& section);

    struct Impl;

private:
    explicit MacRebootRecoverySettings(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace Kaldrevian::Interface
