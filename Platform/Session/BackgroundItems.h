#pragma once
// Background items of the product, registered with the system: for the
// power daemon a systemd system unit, read and enabled over systemd's
// manager on the system bus (org.freedesktop.systemd1); for the application
// itself its XDG autostart entry.
#include <filesystem>
#include <optional>
#include <string>

namespace Platform::Session {

enum class BackgroundItemStatus : long { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

struct BackgroundItem {
    std::string unit;                      // "zorvik-power-helper.service"
    std::optional<std::string> busAddress; // none: the system bus
};

// "enabled" and "enabled-runtime" are enabled; no unit file (or no systemd
// to ask) is not found; a unit file that an enable was refused for, for want
// of an administrator, requires approval until it is enabled; anything else
// is not registered.
BackgroundItemStatus backgroundItemStatus(const BackgroundItem& item);

struct BackgroundRegistration {
    BackgroundItemStatus status = BackgroundItemStatus::notFound;
    std::optional<std::string> diagnostic;
};

// One item the system can report, register and unregister.
class AppService {
public:
    // Why a call failed: "<domain> (<code>)" is its diagnostic.
    struct Failure {
        std::string domain;
        long code = 0;
        std::string text() const { return domain + " (" + std::to_string(code) + ")"; }
    };
    virtual ~AppService() = default;
    virtual BackgroundItemStatus status() = 0;
    virtual std::optional<Failure> registerService() = 0;
    virtual std::optional<Failure> unregisterService() = 0;
};

// Registers the item only when it is not registered or not found, then reads
// its status again. A failed call gives "<domain> (<code>)"; a status other
// than enabled or requires approval without one gives "macOS 상태 " and the
// number. Never throws.
BackgroundRegistration registerAppService(AppService& item);
// The same, with one info line "Registration <name>:" under "BackgroundRegistration".
BackgroundRegistration registerBackgroundItem(AppService& item, const std::string& name);

// The application's login item: $XDG_CONFIG_HOME/autostart/zorvik.desktop, a
// copy of the installed desktop entry that runs the installed executable with
// "app". Enabled while the file is ours (X-Zorvik-LoginItem=true) and not
// disabled (Hidden=true, X-GNOME-Autostart-enabled=false); not registered
// when absent or disabled; a foreign file of that name is not found, and is
// never written or removed. No approval step exists here.
class AutostartLoginItem : public AppService {
public:
    static constexpr const char* fileName = "zorvik.desktop";
    // The entry an earlier version wrote to run "<executable> host"; the
    // first status read moves an enabled one to this item and removes it.
    static constexpr const char* earlierFileName = "zorvik-host.desktop";

    struct Places {
        std::filesystem::path autostartFolder;             // empty: $XDG_CONFIG_HOME/autostart
        std::optional<std::filesystem::path> executable;   // the installed zorvik; none: not installed
        std::optional<std::filesystem::path> desktopEntry; // the installed entry to copy; none: a plain one
    };
    explicit AutostartLoginItem(Places places);

    BackgroundItemStatus status() override;
    std::optional<Failure> registerService() override;
    std::optional<Failure> unregisterService() override;
    std::filesystem::path file() const;

private:
    void migrateEarlierEntry();
    Places places_;
    bool migrated_ = false;
};

// Enables and starts the unit when it is not registered or not found. The
// diagnostic of a failed call is the D-Bus error name, a space and the error
// code in parentheses; a status other than enabled or requires approval with
// no such diagnostic gets "macOS 상태 " and the status number. Logs
// "Registration <name>: status=N diagnostic=TEXT" under "BackgroundRegistration".
BackgroundRegistration registerBackgroundItem(const BackgroundItem& item, const std::string& name);

// Stops the unit and disables its unit file. None on success; else the
// diagnostic of the failed call, in the form above.
std::optional<std::string> unregisterBackgroundItem(const BackgroundItem& item);

// The unit's ActiveState ("active", "inactive", "failed", ...); none when
// systemd cannot be asked.
std::optional<std::string> backgroundItemActiveState(const BackgroundItem& item);

} // namespace Platform::Session
