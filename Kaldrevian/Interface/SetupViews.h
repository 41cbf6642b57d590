#pragma once
// The setup views' objects for QML: launch at login and the host's launch
// preferences (LoginItemView.qml), the file-access section and its guide
// (MacFileAccessSettings.qml, MacFileAccessGuide.qml) with a folder check of
// their own, and the clipboard for the background actions' details. Qt-free
// header; main actor, after Platform::UI::Application::start().
#include "Platform/Session/BackgroundItems.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QObject;

namespace Kaldrevian {
class AgentModel;
}

namespace Kaldrevian::Interface {

struct SetupViewsContext {
    std::shared_ptr<AgentModel> model;
    // The program that opens the executable's folder (empty: the desktop's).
    std::string urlOpener;
    // The login item's places; none: the install record's, else the running executable.
    std::optional<Platform::Session::AutostartLoginItem::Places> loginItem;
    // Tests: whether this computer has an internal battery; none: its power supplies.
    std::function<bool()> hasInternalBattery;
};

// Where the application's login item lives and what it runs: the installed
// application of the install record (with its desktop entry), else the
// running executable.
Platform::Session::AutostartLoginItem::Places defaultLoginItemPlaces();

// The object with properties loginItem, restartBlocked, restartNotice,
// allowMacFileRead, appFolderUrl, appIcon and the calls makeFolderCheck(),
// openPrivacy(), revealApp(), restart(), copyText(text). The caller owns it.
std::unique_ptr<QObject> makeSetupViews(SetupViewsContext context);

class MacFolderAccessCheck;
class MacFirstSetupFlow;
// Tests: the flow behind makeFirstSetupFlow's object.
std::shared_ptr<MacFirstSetupFlow> firstSetupFlowBehind(QObject* flow);
// Tests: the folder check behind a screen's check object (makeFolderCheck's); null for another object.
std::shared_ptr<MacFolderAccessCheck> folderCheckBehind(QObject* check);

} // namespace Kaldrevian::Interface
