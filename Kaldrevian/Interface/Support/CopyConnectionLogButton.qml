import QtQuick
import QtQuick.Controls.Basic
import Zorvik.Interface

// Puts the last connection failure log on the clipboard; disabled without one.
Button {
    id: button
    objectName: "diagnostics.copyLog"
    required property QtObject model
    text: model.label
    icon.name: model.icon
    icon.width: 16
    icon.height: 16
    enabled: model.enabled
    onClicked: model.press()
}
