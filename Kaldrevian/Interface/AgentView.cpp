/*
 * Turns the agent model's and the updater's current values into the plain values the window lays
 * out: page titles, the update entry and the choice between setup card and status block.
 * homeSetupTerms copies the model into flat terms, and showsHomeSetup decides on those alone.
 * openUpdate acts only through the callbacks it is handed. Nothing here subscribes to changes, so
 * a caller must ask again after each one.
 */
#include "Kaldrevian/Interface/AgentView.h"
#include "Platform/Core/Bytes.h"

#include "Kaldrevian/Agent/AgentModel.h"
#include "Kaldrevian/Diagnostics/MacUpdater.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/HostName.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian::Interface {

using Platform::localized;

const std::array<AgentPage, 4>& AgentPage::allCases() {
    static const std::array<AgentPage, 4> pages{AgentPage{home}, AgentPage{account}, AgentPage{settings}, AgentPage{details}};
    return pages;
}

std::string_view AgentPage::rawValue() const {
    switch (value) {
    case home: return "홈";
    case account: return "계정";
    case settings: return "설정";
    case details: return "정보·진단";
    }
    return "홈";
}

std::string_view AgentPage::caseName() const {
    switch (value) {
    case home: return "home";
    case account: return "account";
    case settings: return "settings";
    case details: return "details";
    }
    return "home";
}

// Compares with the Korean title itself, not its localized form; a translated title finds no page.
std::optional<AgentPage> AgentPage::from(std::string_view raw) {
    for (const auto& page : allCases())
        if (page.rawValue() == raw) return page;
    return std::nullopt;
}

std::string AgentSidebarUpdate::firstLine() const {
    if (busy) return localized("업데이트 준비 중");
    return localized(deferred ? "업데이트 설치" : "업데이트");
}

std::string AgentSidebarUpdate::secondLine() const {
    if (deferred && blocked) return localized("접속 종료 후 설치");
    return version;
}

std::optional<AgentSidebarUpdate> sidebarUpdate(const MacUpdater& updater, bool hasActiveConnection) {
    const auto& availability = updater.availability.get();
    if (!availability.version) return std::nullopt;
    AgentSidebarUpdate update;
    update.version = *availability.version;
    update.deferred = updater.installation.deferred.get();
    update.blocked = hasActiveConnection;
    update.busy = updater.installation.installing.get() || availability.probe.has_value();
    return update;
}

// An update already waiting is not installed during a connection: the settings page opens instead.
// With none waiting, a connection opens that page too, but the check still runs.
void openUpdate(bool deferred, bool hasActiveConnection, const OpenUpdateActions& actions) {
    if (deferred) {
        if (hasActiveConnection) {
            if (actions.select) actions.select(AgentPage{AgentPage::settings});
            return;
        }
        if (actions.install) actions.install();
        return;
    }
    if (hasActiveConnection && actions.select) actions.select(AgentPage{AgentPage::settings});
    if (actions.checkForUpdates) actions.checkForUpdates();
}

HomeSetupTerms homeSetupTerms(const AgentModel& model, bool signedIn, bool homeSetupCompleted) {
    HomeSetupTerms t;
    t.permissionRestartRequired = model.permissionRestartRequired.get();
    t.sharing = model.sharing.get();
    t.signedIn = signedIn;
    t.allowControl = model.allowControl();
    t.screenAllowed = model.screenAllowed.get();
    t.screenCaptureVerified = model.screenCaptureVerified.get();
    t.accessibilityAllowed = model.accessibilityAllowed.get();
    t.checkingScreenPermission = model.checkingScreenPermission.get();
    t.homeSetupCompleted = homeSetupCompleted;
    return t;
}

// The first test is an exception to the second, which would send every signed-out state to the
// setup card, so it has to stay first. It ignores checkingScreenPermission: a permission check
// under way does not push the status aside.
bool showsHomeSetup(const HomeSetupTerms& t) {
    // Sharing without a signed-in account shows the status.
    if (!t.permissionRestartRequired && t.sharing && !t.signedIn && t.allowControl && t.screenAllowed &&
        t.screenCaptureVerified && t.accessibilityAllowed)
        return false;
    if (t.checkingScreenPermission || t.permissionRestartRequired || !t.screenAllowed || !t.screenCaptureVerified ||
        !t.accessibilityAllowed || !t.signedIn || !t.allowControl)
        return true;
    if (t.sharing) return false;
    // Reached when permissions, account and control are all in order but sharing is off; then the
    // remembered completion decides.
    return !t.homeSetupCompleted;
}

std::string thisMacSubtitle(const std::optional<std::string>& machineInfo) {
    if (machineInfo)
        if (auto pretty = Platform::prettyHostNameFromMachineInfo(*machineInfo)) return *pretty;
    return localized("이 Mac");
}

std::string helloKeyFingerprint(Platform::ByteView publicKey) {
    const auto digest = Platform::Crypto::sha256(publicKey);
    // Eight of the digest's 32 bytes, two digits each.
    return Platform::hexString(Platform::ByteView(digest.data(), 8));
}

} // namespace Kaldrevian::Interface
