import QtQuick
import QtQuick.Controls.Basic
import Zorvik.Interface

// The remote-desktop scene while there is no host model: empty.
ApplicationWindow {
    objectName: "mac-remote-desktop"
    title: L.t("원격 화면")
    width: 1100
    height: 740
    visible: true
}
