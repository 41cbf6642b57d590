#pragma once
// The keyboard-and-mouse sheet's model for its QML (DesktopInputSettings.qml):
// a QObject with one `state` map and the sheet's operations; it asks the
// owner to close the sheet through its `closeRequested` signal.
#include <functional>
#include <memory>

class QObject;

namespace Kaldrevian {
class MacAssistanceViewer;
}

namespace Kaldrevian::Interface {

std::unique_ptr<QObject> makeInputSettingsModel(const std::shared_ptr<MacAssistanceViewer>& viewer);
// Runs `closed` each time the sheet asks to be closed ("저장" after saving, or "취소").
void onInputSettingsClose(QObject* model, std::function<void()> closed);

} // namespace Kaldrevian::Interface
