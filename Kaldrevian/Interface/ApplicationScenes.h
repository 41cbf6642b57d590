#pragma once
// The rules of the application's scenes, Qt-free: which content the main
// window shows, when the update command is enabled, the tray item's label
// and the menu it shows before the host menu exists.
#include <functional>
#include <string>
#include <vector>

namespace Kaldrevian::Interface {

enum class MainContent { installGuide, firstSetup, agentView, starting };

// Evaluated on every change: the install guide wins even over a model.
MainContent mainContent(bool needsMove, bool hasModel, bool firstSetupActive);

// "업데이트 확인…" is disabled without a model, while the updater is not
// configured, and while an installation runs or waits.
bool checkForUpdatesEnabled(bool hasModel, bool configured, bool installing, bool deferred);

// The tray item's tool tip (its accessibility label).
std::string trayToolTip(bool updateKnown);

// One row of a menu the tray item or the menu bar shows.
struct MenuRow {
    enum class Kind { text, button, toggle };
    Kind kind = Kind::text;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::function<void()> action; // none for text rows
};

// The menu while the host menu is not built: without a model "처음 설정 준비
// 중" and "Zorvik 종료"; with one the model's status and "Zorvik 종료".
std::vector<MenuRow> startupMenuRows(bool hasModel, const std::string& status, std::function<void()> quit);

} // namespace Kaldrevian::Interface
