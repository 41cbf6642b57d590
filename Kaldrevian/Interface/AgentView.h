#pragma once
// The agent window's rules, Qt-free: its pages, the sidebar's update entry
// and what pressing it does, and the home page's choice between the setup
// card and the status block. The views only lay these out.
#include "Platform/Core/ByteTypes.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Kaldrevian {
class AgentModel;
class MacUpdater;
} // namespace Kaldrevian

namespace Kaldrevian::Interface {

struct AgentPage {
    enum Case { home, account, settings, details };
    Case value = home;

    static const std::array<AgentPage, 4>& allCases();
    // The page whose title is `raw`; none for any other text.
    static std::optional<AgentPage> from(std::string_view raw);
    // The title: "홈", "계정", "설정", "정보·진단".
    std::string_view rawValue() const;
    // "home" … "details", for the sidebar rows' identifiers.
    std::string_view caseName() const;
    bool operator==(const AgentPage&) const = default;
};

// What the window's reactions called, for tests.
struct AgentViewCalls {
    int resumeCaptureVerification = 0;
    int automaticProbes = 0;
    int accountMacRefreshes = 0;
    int remoteDesktopOpens = 0;
};

// The sidebar's update entry.
struct AgentSidebarUpdate {
    std::string version;
    bool deferred = false; // the installation waits
    bool blocked = false;  // a connection is under way
    bool busy = false;     // the updater is working
    std::string firstLine() const;
    std::string secondLine() const;
    bool operator==(const AgentSidebarUpdate&) const = default;
};

// Absent while no update is known.
std::optional<AgentSidebarUpdate> sidebarUpdate(const MacUpdater& updater, bool hasActiveConnection);

struct OpenUpdateActions {
    std::function<void(AgentPage)> select;
    std::function<void()> install;
    std::function<void()> checkForUpdates;
};
// The update entry's action.
void openUpdate(bool deferred, bool hasActiveConnection, const OpenUpdateActions& actions);

// The terms of the choice between the home setup card and the status block.
struct HomeSetupTerms {
    bool permissionRestartRequired = false;
    bool sharing = false;
    bool signedIn = false;
    bool allowControl = false;
    bool screenAllowed = false;
    bool screenCaptureVerified = false;
    bool accessibilityAllowed = false;
    bool checkingScreenPermission = false;
    bool homeSetupCompleted = false;
};
HomeSetupTerms homeSetupTerms(const AgentModel& model, bool signedIn, bool homeSetupCompleted);
// True: the setup card; false: the status block.
bool showsHomeSetup(const HomeSetupTerms& terms);

// The "이 Mac" header's subtitle: the pretty host name of a machine-info
// text, else "이 Mac".
std::string thisMacSubtitle(const std::optional<std::string>& machineInfo);

// The hello block's key line: the first 16 hexadecimal digits of the
// SHA-256 of the hello's public key, since the name is only the remote's claim.
std::string helloKeyFingerprint(Platform::ByteView publicKey);

} // namespace Kaldrevian::Interface
