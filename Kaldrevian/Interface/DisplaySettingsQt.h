#pragma once
// The screen-and-quality sheet's model for its QML (MacRemoteDisplaySettings.qml):
// a QObject with one `state` map and the sheet's operations; it asks its
// presenter to close the sheet through its `closeRequested` signal.
#include <functional>
#include <memory>
#include <string>

class QObject;

namespace Kaldrevian {
class MacAssistanceViewer;
}

namespace Kaldrevian::Interface {

std::unique_ptr<QObject> makeDisplaySettingsModel(const std::shared_ptr<MacAssistanceViewer>& viewer);
// Runs `closed` each time the sheet asks to be closed ("완료", Return, or before the game overlay's keys).
void onDisplaySettingsClose(QObject* model, std::function<void()> closed);

// The model of a session sheet, "display", "input" or "files", owned by `owner` (the
// sheet's item), so that each opening starts afresh; null for another kind.
QObject* makeSessionSheetModel(const std::string& kind, const std::shared_ptr<MacAssistanceViewer>& viewer, QObject* owner);

} // namespace Kaldrevian::Interface
