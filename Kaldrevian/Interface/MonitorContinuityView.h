#pragma once
// The standby display's settings view (MonitorContinuityView.qml), bound to
// its controller and to the host's `host.monitorContinuity` preference.
#include <functional>
#include <memory>

class QQuickItem;

namespace Kaldrevian {
class MonitorContinuityController;
}

namespace Kaldrevian::Interface {

struct MonitorContinuityPreference {
    std::function<bool()> read;
    std::function<void(bool)> write;
};

// The view as a child item of `parent`; it follows the controller (held
// weakly) while it lives, and re-reads the preference on each change. Null
// with the QML error logged when the component cannot be made.
QQuickItem* makeMonitorContinuityView(QQuickItem* parent, std::shared_ptr<MonitorContinuityController> controller,
                                      MonitorContinuityPreference preference);

} // namespace Kaldrevian::Interface
