import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The work-screen section for a Mac host: how the picture fills the window,
// the remote desktop's scale, and the notices of display fitting.
ColumnLayout {
    id: root
    // The sheet's state map and model (MacRemoteDisplaySettings.qml).
    required property var form
    required property var model
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)

    Layout.fillWidth: true
    spacing: 14

    DesktopDisplayModeSelector {
        selection: root.form.displayMode
        onSelectionWritten: (v) => root.model.selectDisplayMode(v)
    }
    DesktopScaleSelector {
        choices: ["large", "recommended", "compact"]
        selection: root.form.desktopScale
        available: root.form.scaleAvailable
        fitEnabled: root.form.scaleFitEnabled
        hostName: "Mac"
        unavailableFitMessage: L.t("화면 꽉 채우기에서 사용 가능")
        showsPresetSelection: true
        showsPercentages: true
        onSelectionWritten: (v) => root.model.selectDesktopScale(v)
    }
    RowLayout {
        objectName: "display.fitting"
        visible: root.form.fittingDisplay
        spacing: 8
        BusyIndicator {
            running: parent.visible
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
        }
        Label { objectName: "display.fitting.text"; text: L.t("화면 설정 적용 중…"); font.pixelSize: 12 }
    }
    // The host's texts: shown as plain text, as they come.
    Label {
        objectName: "display.fitNotice"
        visible: root.form.fitNotice !== undefined
        text: root.form.fitNotice !== undefined ? root.form.fitNotice : ""
        textFormat: Text.PlainText
        color: "orange"
        font.pixelSize: 12
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Label {
        objectName: "display.qualityNotice"
        visible: root.form.qualityNotice !== undefined
        text: root.form.qualityNotice !== undefined ? root.form.qualityNotice : ""
        textFormat: Text.PlainText
        color: root.secondary
        font.pixelSize: 11
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
