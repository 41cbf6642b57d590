import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The work-screen section for a Mac host or a Windows PC: how the picture fills the window,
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
    // Configured for the host by the form (DisplaySettings.cpp).
    DesktopScaleSelector {
        readonly property var c: root.form.scale
        choices: c.choices
        selection: c.selection
        available: c.available
        fitEnabled: c.fitEnabled
        hostName: c.hostName
        unavailableFitMessage: c.unavailableFitMessage
        originalSize: c.originalSize
        showsPresetSelection: c.showsPresetSelection
        showsPercentages: c.showsPercentages
        unavailableMessage: c.unavailableMessage
        onSelectionWritten: (v) => root.model.selectDesktopScale(v)
        onOriginalSizeWritten: (v) => root.model.setOriginalSize(v)
    }
    Label {
        objectName: "display.fitUnsupported"
        visible: root.form.displayFitUnsupported === true
        text: L.t("이 PC는 화면 비율 변경을 지원하지 않아요.")
        font.pixelSize: 12
        color: root.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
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
