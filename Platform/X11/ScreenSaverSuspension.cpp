#include "Platform/X11/ScreenSaverSuspension.h"
#include "Platform/X11/XConnection.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace Platform::X11 {

std::shared_ptr<void> suspendScreenSaver(const std::optional<std::string>& displayName) {
    // The suspension belongs to the client: it ends when this connection closes.
    auto connection = std::make_shared<Connection>(displayName);
    if (!*connection) return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XScreenSaverQueryExtension(connection->get(), &event, &error) ||
        !XScreenSaverQueryVersion(connection->get(), &major, &minor) || (major == 1 && minor < 1) || major < 1)
        return nullptr;
    XScreenSaverSuspend(connection->get(), True);
    XSync(connection->get(), False);
    return connection;
}

std::optional<bool> screenSaverSuspended(const std::optional<std::string>& displayName) {
    Connection connection(displayName);
    if (!connection) return std::nullopt;
    int event = 0, error = 0;
    if (!XScreenSaverQueryExtension(connection.get(), &event, &error)) return std::nullopt;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return std::nullopt;
    std::optional<bool> result;
    if (XScreenSaverQueryInfo(connection.get(), DefaultRootWindow(connection.get()), info))
        result = info->state == ScreenSaverDisabled;
    XFree(info);
    return result;
}

} // namespace Platform::X11
