/*
 * Puts two factories into the viewer's shared maker slot, one for the connection controller and
 * one for the account bridge; nothing is built until the viewer calls them.
 */
#include "WindowsRemoteClient/Viewer/WindowsClientInstall.h"

#include "WindowsRemoteClient/Settings/WindowsAccountBridge.h"
#include "WindowsRemoteClient/Viewer/WindowsConnectionController.h"

namespace WindowsRemoteClient {

void installClientMakers() {
    auto& makers = Kaldrevian::WindowsClientMakers::slot();
    // The shared services are read when a controller is made, not here, so services set after this
    // call still count.
    makers.makeController = [](std::function<void(const std::string&)> localFailure)
        -> std::shared_ptr<Kaldrevian::WindowsConnectionController> { return ConnectionController::make(std::move(localFailure)); };
    makers.makeBridge = [](const std::shared_ptr<Kaldrevian::CloudAccount>& account) { return AccountBridge::seam(account); };
}

} // namespace WindowsRemoteClient
