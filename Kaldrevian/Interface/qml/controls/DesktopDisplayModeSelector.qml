import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// How the remote picture fills the window: one row per mode with its picture and a radio mark.
ColumnLayout {
    id: root
    // "normal", "safeFill" or "edgeFill".
    property string selection: "normal"
    signal selectionWritten(string value)
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)

    spacing: 16
    Layout.fillWidth: true

    Repeater {
        model: SettingsRules.displayModes(root.selection)
        delegate: AbstractButton {
            id: row
            required property var modelData
            objectName: modelData.identifier
            Layout.fillWidth: true
            checked: modelData.selected
            Accessible.name: modelData.title
            Accessible.role: Accessible.RadioButton
            Accessible.checkable: true
            Accessible.checked: modelData.selected
            onClicked: root.selectionWritten(modelData.mode)
            background: Item {}
            contentItem: RowLayout {
                spacing: 14
                DesktopDisplayIllustration {
                    objectName: row.modelData.identifier + ".illustration"
                    mode: row.modelData.mode
                    primary: palette.windowText
                    implicitWidth: 108
                    implicitHeight: 76
                    Layout.preferredWidth: 108
                    Layout.preferredHeight: 76
                    Accessible.ignored: true
                }
                Label {
                    text: row.modelData.title
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                }
                Image {
                    objectName: row.modelData.identifier + ".mark"
                    source: row.modelData.selected ? "image://symbol/radio-checked-symbolic" : "image://symbol/radio-symbolic"
                    sourceSize: Qt.size(18, 18)
                    opacity: row.modelData.selected ? 1 : 0.6
                }
            }
        }
    }
}
