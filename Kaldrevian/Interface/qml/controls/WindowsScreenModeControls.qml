import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The PC's screen mode: its two choices, the mode that runs, and the PC's notices.
ColumnLayout {
    id: root
    // WindowsScreenModeControlsState as a map.
    required property var controls
    signal modeWritten(string mode)
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)

    Layout.fillWidth: true
    spacing: 6

    SettingsMenuPicker {
        objectName: "windows.screenMode.picker"
        visible: root.controls.options.length > 0
        title: L.t("화면 모드")
        identifier: "windows.screenMode"
        options: root.controls.options
        selection: root.controls.selection
        onSelected: (v) => root.modeWritten(v)
    }
    Label {
        objectName: "windows.screenMode.applied"
        visible: root.controls.appliedCaption !== undefined
        text: visible ? root.controls.appliedCaption : ""
        font.pixelSize: 11
        color: root.secondary
    }
    Repeater {
        model: [["windows.screenMode.notice", root.controls.notice], ["windows.screenMode.transport", root.controls.transportNotice]]
        delegate: Label {
            required property var modelData
            objectName: modelData[0]
            visible: modelData[1] !== undefined
            text: visible ? modelData[1] : ""
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: root.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    Label {
        objectName: "windows.screenMode.realtime"
        visible: root.controls.realtimeStatus !== undefined
        text: visible ? root.controls.realtimeStatus : ""
        font.family: "Noto Sans Mono CJK KR"
        font.pixelSize: 11
        color: root.secondary
    }
}
