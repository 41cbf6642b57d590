/*
 * Turns plain flags into the window content, the update command's state, the tray label and the
 * startup menu rows. Nothing is kept between calls, so a caller passes the current values again
 * after a change.
 */
#include "Kaldrevian/Interface/ApplicationScenes.h"
#include "Platform/Core/Localization.h"

namespace Kaldrevian::Interface {

MainContent mainContent(bool needsMove, bool hasModel, bool firstSetupActive) {
    // The order of the tests decides: with needsMove true and no model the answer is installGuide,
    // not starting.
    if (needsMove) return MainContent::installGuide;
    if (!hasModel) return MainContent::starting;
    return firstSetupActive ? MainContent::firstSetup : MainContent::agentView;
}

bool checkForUpdatesEnabled(bool hasModel, bool configured, bool installing, bool deferred) {
    return hasModel && configured && !installing && !deferred;
}

std::string trayToolTip(bool updateKnown) {
    return updateKnown ? Platform::localized("Zorvik 업데이트 있음") : Platform::localized("Zorvik");
}

std::vector<MenuRow> startupMenuRows(bool hasModel, const std::string& status, std::function<void()> quit) {
    std::vector<MenuRow> rows;
    if (!hasModel) {
        rows.push_back({MenuRow::Kind::text, Platform::localized("처음 설정 준비 중"), false, false, nullptr});
        rows.push_back({MenuRow::Kind::button, Platform::localized("Zorvik 종료"), true, false, std::move(quit)});
        return rows;
    }
    // The status is also passed through localized(), unlike in the branch above, which ignores it.
    rows.push_back({MenuRow::Kind::text, Platform::localized(status), false, false, nullptr});
    rows.push_back({MenuRow::Kind::button, Platform::localized("Zorvik 종료"), true, false, std::move(quit)});
    return rows;
}

} // namespace Kaldrevian::Interface
