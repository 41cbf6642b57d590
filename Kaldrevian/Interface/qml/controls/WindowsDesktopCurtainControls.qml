import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The PC curtain's rows: the switch follows the PC, never the last tap.
ColumnLayout {
    id: root
    // WindowsCurtainSectionState as a map: on, enabled, busy, status, controlText, notice.
    required property var curtain
    signal curtainWritten(bool on)
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)

    Layout.fillWidth: true
    spacing: 8

    ZorvikSwitch {
        id: toggle
        objectName: "mac.remote.windows.curtain"
        text: L.t("컴퓨터 화면 가리기")
        checked: root.curtain.on
        enabled: root.curtain.enabled
        onToggled: {
            const wanted = checked
            checked = Qt.binding(() => root.curtain.on)
            root.curtainWritten(wanted)
        }
    }
    RowLayout {
        objectName: "curtain.status"
        visible: root.curtain.status !== undefined
        spacing: 8
        BusyIndicator {
            objectName: "curtain.busy"
            visible: root.curtain.busy
            running: visible
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
        }
        Label {
            objectName: "curtain.status.text"
            text: root.curtain.status !== undefined ? root.curtain.status : ""
            font.pixelSize: 12
            color: root.curtain.busy ? palette.windowText : root.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    Label {
        objectName: "curtain.controlText"
        visible: root.curtain.controlText !== undefined
        text: visible ? root.curtain.controlText : ""
        font.pixelSize: 12
        color: root.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    // The PC's text: shown as it comes, never as markup or a pattern.
    Label {
        objectName: "curtain.notice"
        visible: root.curtain.notice !== undefined
        text: visible ? root.curtain.notice : ""
        textFormat: Text.PlainText
        color: "orange"
        font.pixelSize: 12
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
