#include "Platform/X11/ScreenSaverSuspension.h"
#include "Platform/X11/XConnection.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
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

bool declareUserActivity(const std::optional<std::string>& displayName) {
    Connection connection(displayName);
    if (!connection) return false;
    XResetScreenSaver(connection.get());
    int event = 0, error = 0;
    if (DPMSQueryExtension(connection.get(), &event, &error) && DPMSCapable(connection.get()))
        DPMSForceLevel(connection.get(), DPMSModeOn);
    XSync(connection.get(), False);
    return true;
}

namespace {
Display* dpy(const std::shared_ptr<void>& c) { return static_cast<Connection*>(c.get())->get(); }
} // namespace

std::unique_ptr<ScreenSaverProbe> ScreenSaverProbe::open(const std::optional<std::string>& displayName) {
    auto connection = std::make_shared<Connection>(displayName);
    int event = 0, error = 0;
    if (!*connection || !XScreenSaverQueryExtension(connection->get(), &event, &error)) return nullptr;
    return std::unique_ptr<ScreenSaverProbe>(new ScreenSaverProbe(connection));
}

ScreenSaverProbe::~ScreenSaverProbe() = default;

void ScreenSaverProbe::setTimeout(int seconds) {
    XSetScreenSaver(dpy(connection_), seconds, 0, DontPreferBlanking, AllowExposures);
    XSync(dpy(connection_), False);
}

bool ScreenSaverProbe::active() const {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return false;
    const bool on = XScreenSaverQueryInfo(dpy(connection_), DefaultRootWindow(dpy(connection_)), info) &&
                    info->state == ScreenSaverOn;
    XFree(info);
    return on;
}

void ScreenSaverProbe::reset() {
    XResetScreenSaver(dpy(connection_));
    XSync(dpy(connection_), False);
}

} // namespace Platform::X11
