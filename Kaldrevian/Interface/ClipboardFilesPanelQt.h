#pragma once
// The file copy-paste panel's model for its QML (MacClipboardFiles.qml): a
// QObject with one `state` map, the panel's actions and `closeRequested`.
#include <memory>

class QObject;

namespace Kaldrevian {
class MacAssistanceViewer;
}

namespace Kaldrevian::Interface {

// Over the viewer's Windows PC session when there is one, else over the viewer itself.
std::unique_ptr<QObject> makeClipboardFilesModel(const std::shared_ptr<MacAssistanceViewer>& viewer);

} // namespace Kaldrevian::Interface
